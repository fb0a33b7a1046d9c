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

// Last: its macros would rename the registry's own constants.
#include <windows.h>

namespace portvane {
namespace {

constexpr const char* kParams = "SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters";

std::string ToHex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// The daemon, stopped and reaped by its pid when the test ends.
class Daemon {
 public:
  Daemon() {
    pid_ = fork();
    if (pid_ == 0) {
      execl(PORTVANE_VANELINK_BINARY, "vanelink", "--foreground", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // How the daemon ended, or -1 while it runs.
  int Ended() {
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return -1;
  }
  bool WaitReady() {
    const std::string pid_file = paths::RunDir() + "/vanelink.pid";
    for (int i = 0; i < 1000; ++i) {
      if (access(pid_file.c_str(), F_OK) == 0) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

class VanelinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions o;
    o.bind_address = "127.0.0.1";
    o.data_port_base = 0;
    o.name_port = -1;
    o.search_port = -1;
    sim_ = std::make_unique<sim::LanboxSim>(o);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;

    reg::Store::ResetMachine();
    reg::Key port;
    ASSERT_EQ(reg::Key::LocalMachine().Create(std::string(kParams) + "\\Vanelink0", &port),
              ERROR_SUCCESS);
    ASSERT_EQ(port.SetString("DosDevices", "COM5"), ERROR_SUCCESS);
    ASSERT_EQ(port.SetString("TargetAddress", "127.0.0.1"), ERROR_SUCCESS);
    ASSERT_EQ(port.SetDword("DataPort", sim_->DataPort(0)), ERROR_SUCCESS);
    ASSERT_EQ(port.SetDword("ConnectTimeout", 500), ERROR_SUCCESS);
    ASSERT_EQ(port.SetDword("Flags", 0x040E), ERROR_SUCCESS);
    daemon_ = std::make_unique<Daemon>();
    ASSERT_TRUE(daemon_->WaitReady());
  }
  void TearDown() override {
    if (HasFailure()) {
      ADD_FAILURE() << "daemon state " << daemon_->Ended();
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
    daemon_.reset();
    sim_.reset();
  }

  std::unique_ptr<sim::LanboxSim> sim_;
  std::unique_ptr<Daemon> daemon_;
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
