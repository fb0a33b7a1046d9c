// A running vanelink daemon with the loopback device, used by an application
// in another process through libportvane.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace portvane {
namespace {

// Each test starts from an empty machine registry in which one port is named COM5 before the
// daemon is launched, and goes on only once the daemon's pid file exists. One test judges the
// application by its exit status and output. The other stops it between open and checks with a
// pair of pipes, so that OpenedByProcess can be read from the registry while the port is open and
// again after it has closed.
constexpr const char* kParams = "SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters";
constexpr const char* kDeviceParams =
    "SYSTEM\\CurrentControlSet\\Enum\\VANELINK\\PNP0501\\Vanelink0\\Device Parameters";

class DaemonChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::Store::ResetMachine();
    reg::Key port;
    ASSERT_EQ(reg::Key::LocalMachine().Create(std::string(kParams) + "\\Vanelink0", &port),
              ERROR_SUCCESS);
    ASSERT_EQ(port.SetString("DosDevices", "COM5"), ERROR_SUCCESS);
    daemon_ = std::make_unique<portvane::testing::ChildProcess>(
        PORTVANE_VANELINK_BINARY, std::vector<std::string>{"--foreground", "--loopback-device"});
    ASSERT_TRUE(daemon_->WaitForFile(paths::RunDir() + "/vanelink.pid"));
  }
  std::unique_ptr<portvane::testing::ChildProcess> daemon_;
};

TEST_F(DaemonChannel, ApplicationInAnotherProcess) {
  const std::string cmd = std::string(PORTVANE_SERIAL_PROGRAM) + " COM5 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("PASS"), std::string::npos) << out;
}

TEST_F(DaemonChannel, OpenedByProcessWhileOpen) {
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    // exec keeps the process id, so the opener the daemon records must be the pid that fork
    // returned.
    execl(PORTVANE_SERIAL_PROGRAM, "serial_program", "COM5", "--hold",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  // With this copy open, the read below would never see end of file if the child died early.
  close(from_child[1]);
  char line[64] = {};
  // The program prints its line only after the open succeeded, so the marker must be there once
  // this read returns.
  ssize_t n = read(from_child[0], line, sizeof line - 1);
  ASSERT_GT(n, 0);
  ASSERT_EQ(std::string(line, 5), "OPEN ");
  reg::Key dp;
  uint32_t pid = 0;
  ASSERT_EQ(reg::Key::LocalMachine().Open(kDeviceParams, &dp), ERROR_SUCCESS);
  EXPECT_EQ(dp.QueryDword("OpenedByProcess", &pid), ERROR_SUCCESS);
  EXPECT_EQ(pid, static_cast<uint32_t>(child));
  ASSERT_EQ(write(to_child[1], "go\n", 3), 3);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(to_child[1]);
  close(from_child[0]);
  // Closed: the marker is gone.
  bool gone = false;
  // The daemon removes the value in its own time, so allow 200 tries of 10 ms, about 2 s.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = dp.QueryDword("OpenedByProcess", &pid) == ERROR_FILE_NOT_FOUND;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace portvane
