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

}  // namespace
}  // namespace portvane
