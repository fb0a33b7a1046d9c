// An ordinary Linux program on the COM link of a running vanelink: the
// termios settings it makes reach the Lanbox device as baud code, line
// control, handshake and XON/XOFF characters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lanbox/protocol.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/win32_error.h"
#include "sim/lanbox/lanbox_sim.h"
#include "tests/lanbox_worker/vanelink_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace portvane {
namespace {

using namespace std::chrono_literals;


bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class LanboxPtyTermiosTest : public testing::VanelinkFixture {
 protected:
  void SetUp() override {
    sim::SimOptions o = SimDefaults();
    // The device starts at 115200, so that 9600 is a change it must be told.
    o.ports[0].baud_code = 15;
    StartSimAndDaemon(o, std::nullopt);
  }
};

TEST_F(LanboxPtyTermiosTest, TermiosSettingsReachTheDevice) {
  Fd app(open((paths::DevDir() + "/COM5").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(app.get(), 0) << errno;
  termios t{};
  ASSERT_EQ(tcgetattr(app.get(), &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(cfsetspeed(&t, B9600), 0);
  t.c_cflag |= CSTOPB | CRTSCTS | CLOCAL | CREAD;
  ASSERT_EQ(tcsetattr(app.get(), TCSANOW, &t), 0);
  // Software flow control as a second change, with characters of its own.
  constexpr uint8_t kXon = 0x12;
  constexpr uint8_t kXoff = 0x14;
  t.c_iflag |= IXON | IXOFF;
  t.c_cc[VSTART] = kXon;
  t.c_cc[VSTOP] = kXoff;
  ASSERT_EQ(tcsetattr(app.get(), TCSANOW, &t), 0);

  using namespace lanbox;
  constexpr uint8_t kWantLo = kHsLoCtsHandshake | kHsLoRtsHandshake | kHsLoAutoTransmit |
                              kHsLoAutoReceive;
  auto matches = [&](const RegisterImage& img) {
    return (img[kImgBaud] & kBaudCodeMask) == 3 &&
           (img[kImgLineControl] & (kLcrDataBitsMask | kLcrTwoStopBits | kLcrParityEnable)) ==
               (3 | kLcrTwoStopBits) &&
           (img[kImgHandshakeLo] & kWantLo) == kWantLo && img[kImgXonChar] == kXon &&
           img[kImgXoffChar] == kXoff;
  };
  // The device was told in a command image that applies line settings...
  sim::SimEvent applied;
  ASSERT_TRUE(sim_->WaitForEvent(
      [&](const sim::SimEvent& e) {
        if (e.link != "command" || e.what != "command" || e.bytes.size() != kImageSize) return false;
        RegisterImage img{};
        std::copy(e.bytes.begin(), e.bytes.end(), img.begin());
        return (img[kImgUpdateFlags] & kUpdApplyLineSettings) && matches(img);
      },
      5s, &applied));
  EXPECT_NE(applied.detail.find("apply"), std::string::npos) << applied.ToString();
  // ...and runs with them.
  const RegisterImage status = sim_->Status(0);
  EXPECT_TRUE(matches(status));
  EXPECT_EQ(status[kImgBaud] & kBaudCodeMask, 3);
  EXPECT_EQ(status[kImgLineControl] & kLcrTwoStopBits, kLcrTwoStopBits);
  EXPECT_EQ(status[kImgLineControl] & kLcrDataBitsMask, 3);
  EXPECT_EQ(status[kImgHandshakeLo] & kWantLo, kWantLo);
  EXPECT_EQ(status[kImgHandshakeLo] & kHsLoDtrHandshake, 0);
  EXPECT_EQ(status[kImgXonChar], kXon);
  EXPECT_EQ(status[kImgXoffChar], kXoff);
  // The line still carries data through the device's loopback plug.
  ASSERT_EQ(write(app.get(), "ok", 2), 2);
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    pollfd p{app.get(), POLLIN, 0};
    if (poll(&p, 1, 100) != 1 || !(p.revents & POLLIN)) return false;
    char buf[8];
    const ssize_t n = read(app.get(), buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.size() >= 2;
  }));
  EXPECT_EQ(got, "ok");
}

// The port's device as the session just closed left it: the settings of
// stty's tcsetattr, which closed at once.
TEST_F(LanboxPtyTermiosTest, SttyThenAnImmediateCloseReachesTheDevice) {
  using namespace lanbox;
  const std::string com5 = paths::DevDir() + "/COM5";
  struct Want {
    const char* args;
    uint8_t baud_code;
    bool two_stop;
    bool cts;
  };
  const Want kRounds[] = {{"19200 cstopb crtscts", 2, true, true}, {"9600 -cstopb -crtscts", 3, false, false}};
  for (int round = 0; round < 6; ++round) {
    const Want& w = kRounds[round % 2];
    const uint64_t from = sim_->NextEventSeq();
    testing::ChildProcess stty("/bin/sh", {"-c", std::string("stty -F ") + com5 + " " + w.args});
    ASSERT_EQ(stty.Wait(5000), 0) << w.args;
    // The session ends with the command packet that says so.
    ASSERT_TRUE(sim_->WaitForEvent(
        [](const sim::SimEvent& e) {
          return e.link == "command" && e.what == "command" && e.detail.find("session") != std::string::npos &&
                 e.bytes.size() == kImageSize && (e.bytes[kImgUpdateFlags] & kUpdSession) &&
                 e.detail.find("purge-tx") != std::string::npos;
        },
        10s, nullptr, from))
        << w.args;
    const RegisterImage st = sim_->Status(0);
    EXPECT_EQ(st[kImgBaud] & kBaudCodeMask, w.baud_code) << w.args;
    EXPECT_EQ((st[kImgLineControl] & kLcrTwoStopBits) != 0, w.two_stop) << w.args;
    EXPECT_EQ((st[kImgHandshakeLo] & kHsLoCtsHandshake) != 0, w.cts) << w.args;
  }
}

// A program that sent its own XOFF through the device's looped-back line
// finds its next write blocked, and its write timeout fires.
TEST_F(LanboxPtyTermiosTest, WriteBlocksWhileTheDeviceHoldsItsOutput) {
  reg::Key port;
  ASSERT_EQ(reg::Key::LocalMachine().Open(
                "SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters\\Vanelink0", &port,
                reg::KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  // The device's hold is known with its next status.
  ASSERT_EQ(port.SetDword("PollRate", 100), ERROR_SUCCESS);
  const std::string dir = portvane::testing::MakeTempDir("xoff");
  const std::string script = dir + "/xoff.py";
  const std::string out = dir + "/out.txt";
  portvane::testing::WriteFile(script, R"(
import os, sys, time, serial
s = serial.Serial(sys.argv[1], 9600, timeout=1, write_timeout=1.0, xonxoff=True)
s.write(serial.XOFF)
end = time.time() + 10
while not os.path.exists(sys.argv[3]) and time.time() < end:
    time.sleep(0.01)
try:
    s.write(b'timeout please' * 200)
    result = 'written'
except serial.SerialTimeoutException:
    result = 'timeout'
s.reset_output_buffer()
s.close()
open(sys.argv[2], 'w').write(result)
)");
  const std::string go = dir + "/go";
  testing::ChildProcess py("/usr/bin/python3", {script, paths::DevDir() + "/COM5", out, go});
  // The XOFF went round the device's loopback plug; the driver learns of
  // the hold with the device's next status (PollRate).
  ASSERT_TRUE(WaitUntil([&] { return (sim_->Status(0)[lanbox::kImgModem] & lanbox::kModemHeldByXoff) != 0; }, 10s));
  std::this_thread::sleep_for(1s);
  portvane::testing::WriteFile(go, "");
  ASSERT_EQ(py.Wait(20000), 0);
  EXPECT_EQ(portvane::testing::ReadFile(out), "timeout");
}

}  // namespace
}  // namespace portvane
