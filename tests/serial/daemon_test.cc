// The vanelink and vanedial daemons as processes: command line, start,
// readiness, unload on SIGTERM, and the start without any port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "serial/driver_host.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"
#include "tests/support/event_records.h"

namespace portvane::serial {
namespace {

using Child = portvane::testing::ChildProcess;

// A daemon that detached from its starter: stopped by the pid it wrote.
class DaemonGuard {
 public:
  explicit DaemonGuard(pid_t pid) : pid_(pid) {}
  ~DaemonGuard() {
    // Takes effect when a test ends early; a daemon that has already left is not signalled.
    if (pid_ > 0 && Alive()) kill(pid_, SIGKILL);
  }
  // Signal 0 only asks whether the process exists. One that has exited but was not yet reaped
  // still answers, so its state is read from /proc, where Z marks a zombie. If the stat file
  // vanishes in between, state stays empty and the process counts as alive until the next call,
  // which WaitGone makes a millisecond later.
  bool Alive() const {
    if (kill(pid_, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    // Splitting at blanks relies on a program name without spaces, since the name is the second
    // field and the state the third.
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    return state != "Z";
  }
  // ms counts polls with a sleep of 1 ms each, so the real limit is somewhat longer than the
  // number says.
  bool WaitGone(int ms = 5000) const {
    for (int i = 0; i < ms; ++i) {
      if (!Alive()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  pid_t pid_;
};

// lstat looks at the link itself, so a device link whose target has gone still counts as present
// and a forgotten one is noticed.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool WaitFor(const std::string& path, int ms = 5000) {
  for (int i = 0; i < ms; ++i) {
    if (Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class DaemonTest : public ::testing::Test {
 protected:
  // The daemons inherit these variables, so they and the test share one private root, run
  // directory and device directory. The registry store is reset after the variables are set, so
  // that it is next used under the new root.
  void SetUp() override {
    const std::string dir = portvane::testing::MakeTempDir("daemon");
    for (const char* s : {"root", "run", "dev"}) paths::MakeDirs(dir + "/" + s);
    setenv("PORTVANE_ROOT", (dir + "/root").c_str(), 1);
    setenv("PORTVANE_RUNDIR", (dir + "/run").c_str(), 1);
    setenv("PORTVANE_DEVDIR", (dir + "/dev").c_str(), 1);
    reg::Store::ResetMachine();
  }
  // A failed assertion leaves this helper only, not the calling test, which then goes on without
  // the port.
  void AddPort(const DriverIdentity& id, const std::string& key, const std::string& dos) {
    reg::Key sub;
    ASSERT_EQ(reg::Key::LocalMachine().Create(ParametersPath(id) + "\\" + key, &sub), ERROR_SUCCESS);
    ASSERT_EQ(sub.SetString("DosDevices", dos), ERROR_SUCCESS);
  }
  std::vector<uint32_t> EventIds() {
    std::vector<uint32_t> ids;
    for (auto& r : portvane::test_support::EventRecords()) ids.push_back(r.message_id);
    return ids;
  }
};

struct Program {
  const char* binary;
  // Held as a function pointer, so filling the table calls nothing during static initialisation.
  const DriverIdentity& (*id)();
  // The tests tell the programs apart by the fifth character, key[4]: 'l' in Vanelink0 and 'd' in
  // Vanedial0.
  const char* key;
};
const Program kPrograms[] = {{PORTVANE_VANELINK_BINARY, &LanboxDriver, "Vanelink0"},
                             {PORTVANE_VANEDIAL_BINARY, &ModemDriver, "Vanedial0"}};

TEST_F(DaemonTest, HelpAndBadOptions) {
  for (const Program& p : kPrograms) {
    Child help(p.binary, {"--help"});
    EXPECT_EQ(help.Wait(), 0) << p.binary;
    Child bad(p.binary, {"--no-such-option"});
    EXPECT_EQ(bad.Wait(), 2) << p.binary;
    // The option is known but its value is absent, which gives the same exit code as an unknown
    // option.
    Child missing(p.binary, {"--root"});
    EXPECT_EQ(missing.Wait(), 2) << p.binary;
  }
}

TEST_F(DaemonTest, WithoutPortsTheStartFailsAndLogsIt) {
  for (const Program& p : kPrograms) {
    // In the foreground the program stays the test's own child, so Wait returns its exit code
    // directly.
    Child c(p.binary, {"--foreground"});
    EXPECT_EQ(c.Wait(), 1) << p.binary;
  }
  // One record from each program: both write to the same event log under the shared root.
  EXPECT_EQ(EventIds(), (std::vector<uint32_t>{MSG_NO_ACTIVE_PORT, MSG_NO_ACTIVE_PORT}));
}

TEST_F(DaemonTest, ForegroundDaemonPublishesAndUnloadsOnSigterm) {
  for (const Program& p : kPrograms) {
    AddPort(p.id(), p.key, std::string("COM") + (p.key[4] == 'l' ? "5" : "6"));
  }
  for (const Program& p : kPrograms) {
    const std::string name = p.id().name;
    const std::string pid_file = paths::RunDir() + "/" + (p.key[4] == 'l' ? "vanelink" : "vanedial") + ".pid";
    const std::string link = paths::DevDir() + (p.key[4] == 'l' ? "/COM5" : "/COM6");
    Child c(p.binary, {"--foreground", "--loopback-device"});
    // The pid file marks the end of the start; the link is expected without further waiting once
    // it has appeared.
    ASSERT_TRUE(WaitFor(pid_file)) << name;
    // rfind at position 0 tests for a prefix, and the newline keeps pid 123 from matching a file
    // that says 1234.
    EXPECT_EQ(portvane::testing::ReadFile(pid_file).rfind(std::to_string(c.pid()) + "\n", 0), 0u);
    EXPECT_TRUE(Exists(link));
    // A second instance of the same driver is refused.
    Child second(p.binary, {"--foreground"});
    EXPECT_EQ(second.Wait(), 3);
    // The refused instance must leave the link of the running one alone.
    EXPECT_TRUE(Exists(link));
    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_FALSE(Exists(link));
    EXPECT_FALSE(Exists(pid_file));
  }
}

TEST_F(DaemonTest, EachStartGivesTheRegistryItsAccessRights) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.binary);
    // Both programs can use COM5 because the first daemon has ended before the second one starts.
    AddPort(p.id(), p.key, "COM5");
    // Rights as an older installation left them: readable by everyone.
    const std::string key_dir = paths::RegistryDir() + "/k_system/k_currentcontrolset/k_services/k_" +
                                (p.key[4] == 'l' ? std::string("vanelink") : std::string("vanedial")) +
                                "/k_parameters/k_" +
                                (p.key[4] == 'l' ? std::string("vanelink0") : std::string("vanedial0"));
    // The rights are widened before the start, so 0750 and 0640 afterwards can only come from the
    // daemon. On disk a key is a directory with the prefix k_ and a value a file with v_.
    ASSERT_EQ(chmod(key_dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod((key_dir + "/v_dosdevices").c_str(), 0644), 0);
    const std::string pid_file =
        paths::RunDir() + "/" + (p.key[4] == 'l' ? "vanelink" : "vanedial") + ".pid";
    Child c(p.binary, {"--foreground", "--loopback-device"});
    ASSERT_TRUE(WaitFor(pid_file));
    struct stat st;
    ASSERT_EQ(stat(key_dir.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat((key_dir + "/v_dosdevices").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    EXPECT_EQ(c.Wait(), 0);
  }
}

TEST_F(DaemonTest, DetachedDaemonReportsReadinessThroughItsStarter) {
  AddPort(LanboxDriver(), "Vanelink0", "COM5");
  const std::string pid_file = paths::RunDir() + "/vanelink.pid";
  Child starter(PORTVANE_VANELINK_BINARY, {"--run-dir", paths::RunDir()});
  ASSERT_EQ(starter.Wait(), 0);  // returns once the daemon is ready
  ASSERT_TRUE(Exists(pid_file));
  // The daemon is not the process that was started here, so its pid has to come from the file;
  // stoi stops at the newline after the number.
  DaemonGuard daemon(std::stoi(portvane::testing::ReadFile(pid_file)));
  EXPECT_TRUE(daemon.Alive());
  EXPECT_TRUE(Exists(paths::DevDir() + "/COM5"));
  ASSERT_EQ(kill(daemon.pid_, SIGTERM), 0);
  EXPECT_TRUE(daemon.WaitGone());
  for (int i = 0; i < 5000 && Exists(pid_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(Exists(paths::DevDir() + "/COM5"));
}

TEST_F(DaemonTest, ServiceLayerStartsAndStopsTheDriver) {
  setenv("PORTVANE_SERVICE_BACKEND", "builtin", 1);
  svc::ServiceConfig cfg;
  cfg.type = svc::SERVICE_KERNEL_DRIVER;
  // The image path is a command line: the argument after the binary must reach the driver too.
  cfg.image_path = std::string(PORTVANE_VANELINK_BINARY) + " --loopback-device";
  ASSERT_EQ(svc::CreateService("Vanelink", cfg), ERROR_SUCCESS);
  // Without a port the start fails with the driver's code.
  svc::ServiceStatus st;
  EXPECT_EQ(svc::StartService("Vanelink", &st), ERROR_SERIAL_NO_DEVICE);
  AddPort(LanboxDriver(), "Vanelink0", "COM5");
  ASSERT_EQ(svc::StartService("Vanelink", &st), ERROR_SUCCESS);
  DaemonGuard daemon(st.pid);
  EXPECT_EQ(st.state, svc::SERVICE_RUNNING);
  EXPECT_TRUE(Exists(paths::DevDir() + "/COM5"));
  ASSERT_EQ(svc::StopService("Vanelink", &st), ERROR_SUCCESS);
  // The stop may be reported before the driver has finished, so the stopped state is awaited
  // before the process and its link are checked.
  ASSERT_EQ(svc::ServiceControl::Machine().WaitForState("Vanelink", svc::SERVICE_STOPPED, 5000, &st), ERROR_SUCCESS);
  EXPECT_TRUE(daemon.WaitGone());
  EXPECT_FALSE(Exists(paths::DevDir() + "/COM5"));
}

}  // namespace
}  // namespace portvane::serial
