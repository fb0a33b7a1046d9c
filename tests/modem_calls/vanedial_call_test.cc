// The vanedial daemon as a process: a call between two of its modem ports
// through the native channel, and a soft-link pair that two ordinary
// programs use through their ptys without any AT command.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modem/modem_device.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "serial/client/port_client.h"
#include "serial/serial_defs.h"
#include "tests/modem_calls/call_fixture.h"
#include "tests/support/child_process.h"

namespace portvane::modem::testing {
namespace {

// Starts the daemon binary as a child process and drives it from outside, through the registry,
// the port client and the device links. The fixture writes four port keys before a test constructs
// its Daemon, and Ready then waits for the pid file before a port is opened. One test types AT
// commands into COM7 and COM6, while the other leaves COM8 and COM9 to a script whose exit code is
// the result. Both end by stopping the daemon and expecting 0 from it.
struct Daemon : portvane::testing::ChildProcess {
  Daemon() : ChildProcess(PORTVANE_VANEDIAL_BINARY, {"--foreground"}) {}
};

class VanedialCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshRoot();
    call_port_ = FreePort();
    link_port_ = FreePort();
    Port("Vanedial0", "COM7", {});
    Port("Vanedial1", "COM6", {}, call_port_);
    // The two ends of the soft link meet in link_port_: COM8 listens on it, and COM9 gets the same
    // number in its ExecuteOnce string. Both free ports must therefore be chosen before the keys
    // are written.
    Port("Vanedial2", "COM8", "&F2S2=128&W", link_port_);
    Port("Vanedial3", "COM9", "&F3S2=128&W&Z0=127.0.0.1:" + std::to_string(link_port_));
  }
  // An empty once or a listen of 0 leaves its value out of the key. An ASSERT that fails here
  // leaves this helper only, so SetUp goes on with the next port, but gtest then skips the test
  // body.
  void Port(const char* key, const char* dos, const std::string& once, uint32_t listen = 0) {
    reg::Key k;
    ASSERT_EQ(reg::Key::LocalMachine().Create(ModemPortKey(key), &k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("DosDevices", dos), ERROR_SUCCESS);
    if (!once.empty()) {
      ASSERT_EQ(k.SetString("ExecuteOnce", once), ERROR_SUCCESS);
    }
    if (listen) {
      ASSERT_EQ(k.SetDword("ListenPort", listen), ERROR_SUCCESS);
    }
  }
  bool Ready() { return Within(10000, [] { return access((paths::RunDir() + "/vanedial.pid").c_str(), F_OK) == 0; }); }

  uint16_t call_port_ = 0, link_port_ = 0;
};

// Reads from h until the text holds needle or the read times out.
std::string ReadUntil(client::PortHandle& h, const std::string& needle) {
  std::string got;
  // A timeout uses up one of the 50 rounds but does not end the loop. With the 200 ms set by the
  // call test, silence is given up after about 10 s.
  for (int i = 0; i < 50 && got.find(needle) == std::string::npos; ++i) {
    char buf[256];
    uint32_t n = 0;
    const NTSTATUS st = h.Read(buf, sizeof buf, &n);
    if (st != STATUS_SUCCESS && st != STATUS_TIMEOUT) break;
    got.append(buf, n);
  }
  return got;
}

TEST_F(VanedialCallTest, TwoPortsOfTheDaemonCallEachOther) {
  Daemon d;
  ASSERT_TRUE(Ready());
  std::unique_ptr<client::PortHandle> a, b;
  ASSERT_EQ(client::PortHandle::Open("COM7", &a), STATUS_SUCCESS);
  ASSERT_EQ(client::PortHandle::Open("COM6", &b), STATUS_SUCCESS);
  // Both MAXULONG values with a constant of 200 make a read return at once with what is there, or
  // wait up to 200 ms for a first byte.
  serial::SERIAL_TIMEOUTS t{serial::MAXULONG, serial::MAXULONG, 200, 0, 0};
  for (auto* h : {a.get(), b.get()})
    ASSERT_EQ(h->Ioctl(serial::IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0), STATUS_SUCCESS);
  auto type = [](client::PortHandle& h, const std::string& s) {
    uint32_t done = 0;
    EXPECT_EQ(h.Write(s.data(), static_cast<uint32_t>(s.size()), &done), STATUS_SUCCESS);
  };
  type(*b, "ATS0=1\r");
  EXPECT_NE(ReadUntil(*b, "OK").find("OK"), std::string::npos);
  type(*a, "ATD127.0.0.1:" + std::to_string(call_port_) + "\r");
  const std::string dialled = ReadUntil(*a, "CONNECT");
  EXPECT_NE(dialled.find("CONNECT"), std::string::npos) << dialled;
  // COM6 must report its CONNECT before data is typed: ReadUntil drops nothing it read, but the
  // next call starts afresh, so text arriving in the same read as CONNECT would be missed below.
  EXPECT_NE(ReadUntil(*b, "CONNECT").find("CONNECT"), std::string::npos);
  type(*a, "over the call");
  EXPECT_NE(ReadUntil(*b, "over the call").find("over the call"), std::string::npos);
  a->Close();  // &D2: DTR drops with the close and ends the call
  EXPECT_NE(ReadUntil(*b, "NO CARRIER").find("NO CARRIER"), std::string::npos);
  b->Close();
  EXPECT_EQ(d.Stop(), 0);
}

TEST_F(VanedialCallTest, SoftLinkPairCarriesAMegabyteEachWayThroughThePtys) {
  Daemon d;
  ASSERT_TRUE(Ready());
  const std::string dev = paths::DevDir();
  portvane::testing::ChildProcess py("/usr/bin/python3",
                                     {PORTVANE_SOFTLINK_SCRIPT, dev + "/COM8", dev + "/COM9"});
  EXPECT_EQ(py.Wait(90000), 0);
  EXPECT_EQ(d.Stop(), 0);
}

}  // namespace
}  // namespace portvane::modem::testing
