// The vanelink daemon with its Lanbox ports: an application opens COM5 and
// through libportvane and its bytes travel through the device and back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "sim/lanbox/lanbox_sim.h"
#include "tests/lanbox_worker/vanelink_fixture.h"

// Last: its macros would rename the registry's own constants.
#include <windows.h>

namespace portvane {
namespace {


std::string ToHex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

class VanelinkTest : public testing::VanelinkFixture {
 protected:
  void SetUp() override { StartSimAndDaemon(SimDefaults(), 0x040E); }
  void TearDown() override {
    if (HasFailure()) {
      if (daemon_) ADD_FAILURE() << "daemon state " << daemon_->Ended();
      // What the driver said, for the failure's report.
      std::vector<eventlog::Record> records;
      std::vector<eventlog::Damage> damaged;
      std::string error;
      eventlog::LogFileReader reader(paths::EventLogFile());
      reader.Poll(&records, &damaged, &error);
      for (const auto& r : records) {
        std::string line = "event 0x" + ToHex(r.message_id) + " unique " +
                           std::to_string(r.unique_value) + " status 0x" + ToHex(r.final_status);
        for (const auto& s : r.strings) line += " [" + s + "]";
        ADD_FAILURE() << line;
      }
    }
    VanelinkFixture::TearDown();
  }
};

TEST_F(VanelinkTest, ApplicationOpenConnectsToTheDevice) {
  HANDLE h = CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0,
                         NULL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(sim_->CommandConnected(0));
  EXPECT_TRUE(sim_->DataConnected(0));
  COMMTIMEOUTS t{};
  t.ReadTotalTimeoutConstant = 2000;
  ASSERT_TRUE(SetCommTimeouts(h, &t));
  const char msg[] = "through the lanbox";
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, msg, sizeof msg - 1, &n, NULL));
  EXPECT_EQ(n, sizeof msg - 1);
  char buf[64] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof msg - 1, &got, NULL));
  EXPECT_EQ(std::string(buf, got), msg);
  EXPECT_TRUE(CloseHandle(h));
  for (int i = 0; i < 200 && sim_->CommandConnected(0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(sim_->CommandConnected(0));
}

}  // namespace
}  // namespace portvane
