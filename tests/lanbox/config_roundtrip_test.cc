// What the configuration library saves, the driver reads: address, port,
// FIFO, baud table and the scrambled secrets under a fresh scrambling key.
#include <gtest/gtest.h>

#include <string>

#include "config/config_data.h"
#include "lanbox/port_config.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/registry.h"

namespace portvane::lanbox {
namespace {

TEST(ConfigRoundTrip, SavedPortReadsBack) {
  reg::Store::ResetMachine();
  config::CConfigData data;
  config::PortEntry* e = data.CreatePortEntry(config::LanboxPort);
  ASSERT_NE(e, nullptr);
  e->target_address = "10.20.30.40";
  e->data_port = 8200;
  e->fifo = true;
  e->baud_table = 0x05;
  e->password = "geheim!";
  e->encryption = 1;
  e->psk_identity = "portvane-7";
  const std::string key = "0123456789abcdef0123";  // not a whole number of words
  std::copy(key.begin(), key.end(), e->psk.begin());
  e->psk_length = key.size();
  const std::string key_name = e->KeyName();
  ASSERT_TRUE(data.SaveToRegistry());

  reg::Key machine = reg::Key::LocalMachine();
  SimulatedClock clock;
  eventlog::EventLog log(eventlog::Source::kVanelink);
  PortLogMarks marks;
  ConfigSource src{&machine, key_name, "COM5", &clock, &log, &marks};
  PortConfig cfg;
  BaudRates rates;
  ASSERT_EQ(ReadConfiguration(src, ReadPurpose::kOpen, &cfg, &rates), STATUS_SUCCESS);
  EXPECT_EQ(cfg.target_address, "10.20.30.40");
  EXPECT_EQ(cfg.data_port, 8200u);
  EXPECT_EQ(cfg.command_port, 9294u);
  EXPECT_EQ(cfg.fifo_level, 2u);
  EXPECT_EQ(cfg.baud_table, 0x05u);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(cfg.password.bytes.data()), cfg.password.length),
      "geheim!");
  EXPECT_EQ(cfg.encryption, 1u);
  EXPECT_EQ(cfg.PskIdentityUtf8(), "portvane-7");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cfg.preshared_key.bytes.data()),
                        cfg.preshared_key.length),
            key);
  EXPECT_NE(cfg.scramble, 0u);  // the save drew a key, so the stored bytes were not clear
}

}  // namespace
}  // namespace portvane::lanbox
