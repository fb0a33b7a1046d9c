// A dead driver's COM names never reach a pty that is not the port's: the
// driver's own pty instance, its stale mount replaced at the next start, and
// where the mount is refused, the dead driver's links removed by the next
// start and by portvane-service.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/registry.h"
#include "serial/pty_instance.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace portvane::serial::testing {
namespace {

constexpr const char* kParams = "SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters";

std::string Target(const std::string& link) {
  char buf[256] = {};
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool MountedAt(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  return false;
}

// Whether this machine lets root mount a devpts instance of its own.
bool CanMountPtyInstance() {
  const std::string dir = portvane::testing::MakeTempDir("devpts-probe");
  if (mount("devpts", dir.c_str(), "devpts", 0, "newinstance,ptmxmode=0600") != 0) return false;
  umount2(dir.c_str(), MNT_DETACH);
  return true;
}

// Ptys of another program: made on the system's /dev/ptmx, as any terminal
// program makes them, enough of them to take the number a dead port had.
class OtherPrograms {
 public:
  OtherPrograms() {
    for (int i = 0; i < 16; ++i) {
      int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        if (m >= 0) close(m);
        continue;
      }
      char name[64];
      if (ptsname_r(m, name, sizeof name) == 0) slaves_.push_back(name);
      masters_.push_back(m);
    }
  }
  ~OtherPrograms() {
    for (int m : masters_) close(m);
  }
  size_t count() const { return masters_.size(); }
  bool Has(const std::string& slave) const {
    for (const auto& s : slaves_)
      if (s == slave) return true;
    return false;
  }
  // Whether any of them got bytes from their terminal's side.
  bool AnyGotInput() const {
    for (int m : masters_) {
      pollfd pf{m, POLLIN, 0};
      char buf[64];
      if (poll(&pf, 1, 0) == 1 && read(m, buf, sizeof buf) > 0) return true;
    }
    return false;
  }

 private:
  std::vector<int> masters_;
  std::vector<std::string> slaves_;
};

class PtyInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::Store::ResetMachine();
    AddPort("Vanelink0", "COM5");
    com5_ = paths::DevDir() + "/COM5";
    run_link_ = paths::RunDir() + "/dev/Vanelink0";
    instance_ = paths::RunDir() + "/pts-vanelink";
  }
  void TearDown() override {
    daemon_.reset();
    // Whatever a failed test left mounted goes, so the test folder can go.
    UnmountInstancesAt(instance_);
  }
  void AddPort(const std::string& key, const std::string& dos) {
    reg::Key port;
    ASSERT_EQ(reg::Key::LocalMachine().Create(std::string(kParams) + "\\" + key, &port),
              ERROR_SUCCESS);
    ASSERT_EQ(port.SetString("DosDevices", dos), ERROR_SUCCESS);
  }
  void StartDaemon() {
    daemon_ = std::make_unique<portvane::testing::ChildProcess>(
        PORTVANE_VANELINK_BINARY, std::vector<std::string>{"--foreground", "--loopback-device"});
    // Ready once the pid file names this daemon (a killed one leaves its own).
    const std::string pid_file = paths::RunDir() + "/vanelink.pid";
    const std::string want = std::to_string(daemon_->pid()) + "\n";
    for (int i = 0; i < 1000 && portvane::testing::ReadFile(pid_file) != want; ++i) {
      ASSERT_EQ(daemon_->Ended(), -1) << "the daemon ended";
      usleep(5000);
    }
    ASSERT_EQ(portvane::testing::ReadFile(pid_file), want);
  }
  void KillDaemon() {
    ASSERT_EQ(kill(daemon_->pid(), SIGKILL), 0);
    EXPECT_EQ(daemon_->Wait(), 128 + SIGKILL);
  }
  // Opens COM5 as a program would; -1 when it does not open.
  int OpenCom5() { return open(com5_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }
  // The port answers through COM5 (the loopback device echoes).
  bool PortEchoes() {
    int fd = OpenCom5();
    if (fd < 0) return false;
    bool ok = write(fd, "ping", 4) == 4;
    std::string got;
    for (int i = 0; ok && i < 500 && got.size() < 4; ++i) {
      pollfd pf{fd, POLLIN, 0};
      char buf[16];
      if (poll(&pf, 1, 10) == 1) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    return got == "ping";
  }

  std::unique_ptr<portvane::testing::ChildProcess> daemon_;
  std::string com5_, run_link_, instance_;
};

TEST_F(PtyInstanceTest, AfterAKillTheComNameNeverReachesAnotherProgramsPty) {
  if (!CanMountPtyInstance()) GTEST_SKIP() << "mounting a pty instance is refused here";
  StartDaemon();
  const std::string slave = Target(run_link_);
  ASSERT_FALSE(slave.empty());
  EXPECT_EQ(slave.rfind(instance_ + "/", 0), 0u) << slave;
  ASSERT_TRUE(PortEchoes());
  KillDaemon();

  OtherPrograms others;
  ASSERT_GT(others.count(), 0u);
  EXPECT_FALSE(others.Has(slave));
  int fd = OpenCom5();
  EXPECT_LT(fd, 0) << "COM5 opened " << Target(run_link_);
  if (fd >= 0) {
    (void)!write(fd, "leak", 4);
    close(fd);
  }
  EXPECT_FALSE(others.AnyGotInput());

  // The next start replaces the dead instance and serves the port again; an
  // orderly stop unmounts it and leaves no folder behind.
  StartDaemon();
  EXPECT_TRUE(PortEchoes());
  EXPECT_EQ(daemon_->Stop(), 0);
  EXPECT_FALSE(MountedAt(instance_));
  EXPECT_FALSE(Exists(instance_));
}

TEST_F(PtyInstanceTest, WhereTheMountIsRefusedTheDeadDriversLinksAreRemoved) {
  // A file where the instance would be mounted: the driver falls back to the
  // system's ptys.
  portvane::testing::WriteFile(instance_, "not a folder\n");
  AddPort("Vanelink1", "COM6");
  // The service entry that portvane-service answers for.
  reg::Key svc;
  ASSERT_EQ(reg::Key::LocalMachine().Create("SYSTEM\\CurrentControlSet\\Services\\Vanelink", &svc),
            ERROR_SUCCESS);
  ASSERT_EQ(svc.SetDword("Type", 1), ERROR_SUCCESS);
  ASSERT_EQ(svc.SetDword("Start", 3), ERROR_SUCCESS);
  ASSERT_EQ(svc.SetString("ImagePath", std::string(PORTVANE_VANELINK_BINARY) + " --loopback-device"),
            ERROR_SUCCESS);
  // Links an older instance left for a port that is configured no more.
  const std::string old_run = paths::RunDir() + "/dev/Vanelink7";
  const std::string old_dev = paths::DevDir() + "/COM9";
  ASSERT_TRUE(paths::MakeDirs(paths::RunDir() + "/dev"));
  ASSERT_EQ(symlink("/dev/pts/4000", old_run.c_str()), 0);
  ASSERT_EQ(symlink(old_run.c_str(), old_dev.c_str()), 0);
  // A file of someone else in the device dir is never touched.
  ASSERT_EQ(symlink("/dev/null", (paths::DevDir() + "/COM10").c_str()), 0);

  StartDaemon();
  const std::string slave = Target(run_link_);
  EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
  EXPECT_FALSE(Exists(old_run));
  EXPECT_FALSE(Exists(old_dev));
  ASSERT_TRUE(PortEchoes());
  KillDaemon();
  EXPECT_TRUE(Exists(com5_));  // nobody has looked yet

  const std::string cmd = "PORTVANE_SERVICE_BACKEND=builtin " + std::string(PORTVANE_SERVICE_BINARY) +
                          " query Vanelink >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  for (const std::string& gone : {com5_, paths::DevDir() + "/COM6", run_link_,
                                  paths::RunDir() + "/dev/Vanelink1"})
    EXPECT_FALSE(Exists(gone)) << gone;
  EXPECT_TRUE(Exists(paths::DevDir() + "/COM10"));

  OtherPrograms others;
  ASSERT_GT(others.count(), 0u);
  int fd = OpenCom5();
  EXPECT_LT(fd, 0);
  if (fd >= 0) {
    (void)!write(fd, "leak", 4);
    close(fd);
  }
  EXPECT_FALSE(others.AnyGotInput());
}

TEST_F(PtyInstanceTest, QueryLeavesTheLinksOfARunningDriver) {
  StartDaemon();
  const std::string cmd = "PORTVANE_SERVICE_BACKEND=builtin " + std::string(PORTVANE_SERVICE_BINARY) +
                          " query Vanelink >/dev/null 2>&1";
  (void)!std::system(cmd.c_str());
  EXPECT_TRUE(Exists(com5_));
  EXPECT_TRUE(PortEchoes());
  EXPECT_EQ(daemon_->Stop(), 0);
}

}  // namespace
}  // namespace portvane::serial::testing
