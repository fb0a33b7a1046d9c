// A running vanelink daemon with the loopback device: programs use the
// port's COM link (device dir/COM5 -> run dir/dev/Vanelink0 -> pty slave),
// and the native channel sees the same port.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/registry.h"
#include "serial/client/port_client.h"
#include "serial/serial_defs.h"
#include "tests/pty/pty_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace portvane::serial::testing {
namespace {

// Runs the daemon as a child process with one port, COM5, and drives that port from both sides:
// through the pty link as a program would, and through the native client. The fixture writes the
// registry before it starts the daemon, then waits for the pid file before a test touches the
// links. The daemon reacts to opens and closes in its own time, so the tests poll for links,
// registry values and open results to change.
constexpr const char* kParams = "SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters";
constexpr const char* kDeviceParams =
    "SYSTEM\\CurrentControlSet\\Enum\\VANELINK\\PNP0501\\Vanelink0\\Device Parameters";

// Sends 200 bytes (a 20-byte line ten times) and reads them back. The verdict is printed before
// the port closes, and the port then stays open until the release file appears or 5 seconds pass,
// so the test can look at the port while it is held.
constexpr const char* kPyserialScript = R"(
import os, sys, time, serial
port = serial.Serial(sys.argv[1], 115200, bytesize=8, parity='N', stopbits=1, timeout=3)
data = b'portvane over a pty\n' * 10
port.write(data)
got = port.read(len(data))
print('ok' if got == data else 'mismatch %d' % len(got), flush=True)
end = time.time() + 5
while not os.path.exists(sys.argv[2]) and time.time() < end:
    time.sleep(0.01)
port.close()
sys.exit(0 if got == data else 1)
)";

// Follows one link only, so the COM link gives the run-dir link and not the slave. Empty when the
// link can't be read.
std::string Target(const std::string& link) {
  char buf[256] = {};
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class PtyDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::Store::ResetMachine();
    reg::Key port;
    ASSERT_EQ(reg::Key::LocalMachine().Create(std::string(kParams) + "\\Vanelink0", &port), ERROR_SUCCESS);
    ASSERT_EQ(port.SetString("DosDevices", "COM5"), ERROR_SUCCESS);
    daemon_ = std::make_unique<portvane::testing::ChildProcess>(
        PORTVANE_VANELINK_BINARY, std::vector<std::string>{"--foreground", "--loopback-device"});
    ASSERT_TRUE(daemon_->WaitForFile(paths::RunDir() + "/vanelink.pid"));
    com5_ = paths::DevDir() + "/COM5";
    run_link_ = paths::RunDir() + "/dev/Vanelink0";
  }
  // False when the key or the value is missing, which is how a test sees that the opener is gone.
  bool OpenedBy(uint32_t* pid) {
    reg::Key dp;
    return reg::Key::LocalMachine().Open(kDeviceParams, &dp) == ERROR_SUCCESS &&
           dp.QueryDword("OpenedByProcess", pid) == ERROR_SUCCESS;
  }

  std::unique_ptr<portvane::testing::ChildProcess> daemon_;
  std::string com5_;
  std::string run_link_;
};

TEST_F(PtyDaemonTest, PyserialOnTheComLinkSetsThePortAndMarksTheOpener) {
  EXPECT_EQ(Target(com5_), run_link_);
  // The slave is in the driver's own pty instance (the system's where the
  // mount is refused).
  const std::string slave = Target(run_link_);
  // rfind with position 0 tests for a prefix.
  EXPECT_TRUE(slave.rfind(paths::RunDir() + "/pts-vanelink/", 0) == 0 ||
              slave.rfind("/dev/pts/", 0) == 0)
      << slave;
  const std::string dir = portvane::testing::MakeTempDir("pyserial");
  const std::string script = dir + "/roundtrip.py";
  const std::string out = dir + "/out.txt";
  const std::string release = dir + "/release";
  portvane::testing::WriteFile(script, kPyserialScript);
  Child py({"/usr/bin/python3", script, com5_, release}, out);
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(out).find('\n') != std::string::npos; }, 8s)) << ReadAll(out);
  // Stderr goes to the same file, so a Python traceback fails this too.
  EXPECT_EQ(ReadAll(out), "ok\n");
  uint32_t pid = 0;
  EXPECT_TRUE(OpenedBy(&pid));
  // Python is spawned without a shell between, so the child's pid is the opener's.
  EXPECT_EQ(pid, static_cast<uint32_t>(py.pid()));
  // The port is exclusive: the native channel is refused while the pty has it.
  std::unique_ptr<client::PortHandle> h;
  EXPECT_EQ(client::PortHandle::Open("COM5", &h), STATUS_ACCESS_DENIED);
  portvane::testing::WriteFile(release, "");
  EXPECT_EQ(py.Wait(), 0);
  ASSERT_TRUE(WaitUntil([&] { return !OpenedBy(&pid); }));
  // The settings stay with the port after the close.
  ASSERT_TRUE(WaitUntil([&] { return client::PortHandle::Open("COM5", &h) == STATUS_SUCCESS; }));
  SERIAL_BAUD_RATE b{};
  ASSERT_EQ(h->Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &b, sizeof b), STATUS_SUCCESS);
  // This handle has set nothing; the rate is the one the script chose.
  EXPECT_EQ(b.BaudRate, 115200u);
  SERIAL_LINE_CONTROL lc{};
  ASSERT_EQ(h->Ioctl(IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &lc, sizeof lc), STATUS_SUCCESS);
  EXPECT_EQ(lc.WordLength, 8);
  EXPECT_EQ(lc.Parity, NO_PARITY);
  EXPECT_EQ(lc.StopBits, STOP_BIT_1);
  h->Close();
}

TEST_F(PtyDaemonTest, APtyOpenWhileTheChannelHoldsThePortIsHungUp) {
  std::unique_ptr<client::PortHandle> h;
  ASSERT_EQ(client::PortHandle::Open("COM5", &h), STATUS_SUCCESS);
  // Taken before the refused open, to tell the fresh pty from this one.
  const std::string first = Target(run_link_);
  Fd app(open(com5_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(app.get(), 0);
  // The open itself succeeds, and the refusal arrives later as a hangup. poll reports POLLHUP even
  // though only POLLIN is asked for.
  EXPECT_TRUE(WaitUntil([&] {
    pollfd p{app.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }));
  errno = 0;
  EXPECT_EQ(write(app.get(), "x", 1), -1);
  EXPECT_EQ(errno, EIO);
  app.reset();
  // The run-dir link names a fresh pty; the COM link still leads to it.
  ASSERT_TRUE(WaitUntil([&] { return Target(run_link_) != first && !Target(run_link_).empty(); }));
  // The channel must let go first, or the next open would be hung up as well.
  h->Close();
  app.reset(open(com5_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(app.get(), 0);
  termios t{};
  ASSERT_EQ(tcgetattr(app.get(), &t), 0);
  // In canonical mode the read would wait for a newline that never comes, and with ECHO on the
  // returned byte would be sent out again.
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(app.get(), TCSANOW, &t), 0);
  ASSERT_EQ(write(app.get(), "z", 1), 1);
  pollfd p{app.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char c = 0;
  EXPECT_EQ(read(app.get(), &c, 1), 1);
  EXPECT_EQ(c, 'z');
}

}  // namespace
}  // namespace portvane::serial::testing
