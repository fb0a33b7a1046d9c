// The vanedial daemon builds a modem for every port at start: its profiles
// are loaded (and written for a fresh port) and its one-time command runs,
// before any application opens the port; an application in another process
// then types AT commands through libportvane and reads the answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "modem/modem_device.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "serial/client/port_client.h"
#include "serial/serial_defs.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace portvane::modem {
namespace {

// The daemon in the foreground, stopped by its pid when the test ends.
struct Child : portvane::testing::ChildProcess {
  explicit Child(const std::vector<std::string>& args)
      : ChildProcess(PORTVANE_VANEDIAL_BINARY, args) {}
};

// The daemon's effects show up only in files and the registry, so the tests poll for them, with
// one more check after the last sleep.
bool Eventually(const std::function<bool()>& done, int ms = 5000) {
  for (int i = 0; i < ms; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class VanedialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = portvane::testing::MakeTempDir("vanedial");
    for (const char* s : {"root", "run", "dev"}) paths::MakeDirs(dir + "/" + s);
    // The variables have to be in place before a test starts the daemon, which takes over this
    // environment and so works in the same folders.
    setenv("PORTVANE_ROOT", (dir + "/root").c_str(), 1);
    setenv("PORTVANE_RUNDIR", (dir + "/run").c_str(), 1);
    setenv("PORTVANE_DEVDIR", (dir + "/dev").c_str(), 1);
    reg::Store::ResetMachine();
    for (const char* k : {"Vanedial0", "Vanedial1"}) {
      reg::Key sub;
      ASSERT_EQ(reg::Key::LocalMachine().Create(ModemPortKey(k), &sub), ERROR_SUCCESS);
      // Index 8 is the digit after the eight letters of "Vanedial", so Vanedial0 becomes COM7 and
      // Vanedial1 becomes COM8. keys_ has the same order.
      ASSERT_EQ(sub.SetString("DosDevices", k[8] == '0' ? "COM7" : "COM8"), ERROR_SUCCESS);
      keys_.push_back(sub);
    }
    // Only the first port gets a one-time command; the second stays without modem settings and
    // shows what a plain start writes.
    ASSERT_EQ(keys_[0].SetString("ExecuteOnce", "S7=77&W"), ERROR_SUCCESS);
  }
  // The pid file counts as the sign that the daemon is up; the tests wait for it before they open
  // a port or send a signal.
  bool Ready() {
    struct stat st;
    return stat((paths::RunDir() + "/vanedial.pid").c_str(), &st) == 0;
  }
  bool HasOnce() {
    std::string v;
    return keys_[0].QueryString("ExecuteOnce", &v) == ERROR_SUCCESS;
  }
  int StoredS7(size_t port) {
    std::vector<uint8_t> p;
    // A register is 0 to 255, so -1 can only mean that the profile is missing or too short.
    if (keys_[port].QueryBinary("Profile0", &p) != ERROR_SUCCESS || p.size() <= 7) return -1;
    return p[7];
  }
  std::vector<reg::Key> keys_;
};

TEST_F(VanedialTest, EveryPortGetsItsModemAtStart) {
  Child d({"--foreground"});
  ASSERT_TRUE(Eventually([&] { return Ready(); }));
  // Both conditions are polled together: the command is deleted before it runs, so its absence
  // alone does not yet mean that &W has stored 77.
  EXPECT_TRUE(Eventually([&] { return !HasOnce() && StoredS7(0) == 77; }));
  // The other port had no modem settings: the factory profiles were written.
  EXPECT_EQ(StoredS7(1), 50);
  ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

TEST_F(VanedialTest, ApplicationTypesCommandsThroughTheChannel) {
  Child d({"--foreground"});
  ASSERT_TRUE(Eventually([&] { return Ready(); }));
  std::unique_ptr<client::PortHandle> h;
  ASSERT_EQ(client::PortHandle::Open("COM8", &h), STATUS_SUCCESS);
  // A read ends after 3 s at the latest, so a missing answer fails the comparison instead of
  // blocking the test.
  serial::SERIAL_TIMEOUTS t{0, 0, 3000, 0, 0};
  ASSERT_EQ(h->Ioctl(serial::IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0), STATUS_SUCCESS);
  struct Case {
    std::string typed, answer;
  } cases[] = {
      {"AT\r", "AT\r\r\nOK\r\n"},
      {"ATD0.0.0.0\r", "ATD0.0.0.0\r\r\nERROR\r\n"},
      {"ATI3\r", "ATI3\r\r\nV3.92, 13.10.2021\r\n\r\nOK\r\n"},
  };
  for (const Case& c : cases) {
    uint32_t done = 0;
    ASSERT_EQ(h->Write(c.typed.data(), static_cast<uint32_t>(c.typed.size()), &done),
              STATUS_SUCCESS);
    EXPECT_EQ(done, c.typed.size());
    // The buffer has exactly the size of the expected answer, so the read ends with its last byte.
    // A shorter answer is cut to n after the timeout, and surplus bytes would turn up at the start
    // of the next case.
    std::string got(c.answer.size(), '\0');
    uint32_t n = 0;
    ASSERT_EQ(h->Read(got.data(), static_cast<uint32_t>(got.size()), &n), STATUS_SUCCESS);
    got.resize(n);
    EXPECT_EQ(got, c.answer) << c.typed;
  }
  // While the port is open its marker names this process.
  reg::Key dp;
  ASSERT_EQ(reg::Key::LocalMachine().Open(
                "SYSTEM\\CurrentControlSet\\Enum\\VANEDIAL\\PNP0501\\Vanedial1\\Device Parameters",
                &dp),
            ERROR_SUCCESS);
  uint32_t pid = 0;
  EXPECT_EQ(dp.QueryDword("OpenedByProcess", &pid), ERROR_SUCCESS);
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
  h->Close();
  // The marker is removed by the other process, perhaps only after Close has returned, hence the
  // polling.
  EXPECT_TRUE(Eventually([&] { return dp.QueryDword("OpenedByProcess", &pid) != ERROR_SUCCESS; }));
  ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

TEST_F(VanedialTest, LoopbackDeviceReplacesTheModem) {
  Child d({"--foreground", "--loopback-device"});
  ASSERT_TRUE(Eventually([&] { return Ready(); }));
  ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
  // No modem was built, so the one-time command is untouched and the second port has no profile.
  // This is checked after the daemon has exited, when it can no longer write anything.
  EXPECT_TRUE(HasOnce());
  EXPECT_EQ(StoredS7(1), -1);
}

}  // namespace
}  // namespace portvane::modem
