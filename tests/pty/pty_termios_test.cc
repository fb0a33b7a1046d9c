// Translation between a slave's termios and the port's settings, on a real
// pty so that the kernel's own encoding of speeds is what is tested.
#include "serial/internal/pty_termios.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace portvane::serial::internal {
namespace {

// Checks both directions of the translation between termios flags and serial settings. The fixture
// tests push a PtyTermios through a pty master with SetPtyTermios and read it back with
// GetPtyTermios, so the comparison is against what the kernel kept. The other tests need no
// descriptor: they fill flag words in a plain PtyTermios, convert them with PtyLineOf, and in two
// of the three tests patch the result into a second one, which must gain the translated bits and
// keep the unrelated ones.
class PtyTermiosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(unlockpt(master_), 0);
  }
  void TearDown() override {
    // TearDown runs even after a failed assertion in SetUp, and master_ is then -1 if posix_openpt
    // failed.
    if (master_ >= 0) close(master_);
  }
  int master_ = -1;
};

TEST_F(PtyTermiosTest, SpeedsSurviveTheKernelStandardAndOdd) {
  // The first four rates have a B code on Linux; 31250 and 250000 have none, so they come back
  // only if the rate itself is carried as a number.
  for (uint32_t rate : {300u, 9600u, 115200u, 921600u, 31250u, 250000u}) {
    PtyTermios t;
    ASSERT_TRUE(GetPtyTermios(master_, &t));
    SetPtyBaud(&t, rate);
    ASSERT_TRUE(SetPtyTermios(master_, t));
    PtyTermios back;
    ASSERT_TRUE(GetPtyTermios(master_, &back));
    EXPECT_EQ(PtyBaud(back), rate);
  }
  // A standard rate is stored as its B code, which <termios.h> programs read.
  PtyTermios t;
  ASSERT_TRUE(GetPtyTermios(master_, &t));
  SetPtyBaud(&t, 57600);
  ASSERT_TRUE(SetPtyTermios(master_, t));
  termios g{};
  ASSERT_EQ(tcgetattr(master_, &g), 0);
  EXPECT_EQ(cfgetospeed(&g), static_cast<speed_t>(B57600));
}

TEST_F(PtyTermiosTest, SerialDefaultsAre9600EightNoneOneWithHupcl) {
  PtyTermios t;
  ASSERT_TRUE(GetPtyTermios(master_, &t));
  PtySerialDefaults(&t);
  ASSERT_TRUE(SetPtyTermios(master_, t));
  // Reading back into t makes the checks below see what the pty holds, not what was just computed.
  ASSERT_TRUE(GetPtyTermios(master_, &t));
  const PtyLine l = PtyLineOf(t);
  EXPECT_EQ(l.baud, 9600u);
  EXPECT_EQ(l.line.WordLength, 8);
  EXPECT_EQ(l.line.Parity, NO_PARITY);
  EXPECT_EQ(l.line.StopBits, STOP_BIT_1);
  EXPECT_TRUE(PtyHupcl(t));
  EXPECT_TRUE(PtyHasExtproc(t));
}

struct LineCase {
  uint32_t cflag;
  uint8_t word, parity, stop;
};

TEST(PtyLineTest, LineControlFromCflagAndBack) {
  // 1.5 and 2 stop bits share CSTOPB and the word length decides: CS5 gives STOP_BITS_1_5, CS7
  // gives STOP_BITS_2. Under CMSPAR, PARODD selects mark parity and its absence space parity.
  const LineCase cases[] = {
      {CS8, 8, NO_PARITY, STOP_BIT_1},
      {CS7 | PARENB, 7, EVEN_PARITY, STOP_BIT_1},
      {CS7 | PARENB | PARODD | CSTOPB, 7, ODD_PARITY, STOP_BITS_2},
      {CS5 | CSTOPB, 5, NO_PARITY, STOP_BITS_1_5},
      {CS8 | PARENB | CMSPAR | PARODD, 8, MARK_PARITY, STOP_BIT_1},
      {CS6 | PARENB | CMSPAR, 6, SPACE_PARITY, STOP_BIT_1},
  };
  for (const LineCase& c : cases) {
    PtyTermios t;
    t.c_cflag = c.cflag | CREAD;
    const PtyLine l = PtyLineOf(t);
    EXPECT_EQ(l.line.WordLength, c.word) << std::oct << c.cflag;
    EXPECT_EQ(l.line.Parity, c.parity) << std::oct << c.cflag;
    EXPECT_EQ(l.line.StopBits, c.stop) << std::oct << c.cflag;
    PtyTermios back;
    // HUPCL is no part of the line control and must outlive the patch.
    back.c_cflag = CREAD | HUPCL;
    PatchPtyLine(&back, l.line);
    EXPECT_EQ(back.c_cflag, c.cflag | CREAD | HUPCL) << std::oct << c.cflag;
  }
}

TEST(PtyLineTest, FlowFromTermiosAndBack) {
  struct Case {
    uint32_t cflag, iflag;
    uint32_t handshake, replace;
  };
  // IXON lets received XON and XOFF steer the output, hence SERIAL_AUTO_TRANSMIT; IXOFF makes the
  // input side send them, hence SERIAL_AUTO_RECEIVE.
  const Case cases[] = {
      {0, 0, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL},
      {CRTSCTS, 0, SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE},
      {0, IXON, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT},
      {0, IXON | IXOFF, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE},
  };
  // Termios has no fields for the two limits, so 2048 and 512 must come through from here.
  const SERIAL_HANDFLOW current{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 2048, 512};
  for (const Case& c : cases) {
    PtyTermios t;
    t.c_cflag = CS8 | c.cflag;
    t.c_iflag = c.iflag;
    const SERIAL_HANDFLOW h = HandflowFor(PtyLineOf(t), current);
    EXPECT_EQ(h.ControlHandShake, c.handshake);
    EXPECT_EQ(h.FlowReplace, c.replace);
    EXPECT_EQ(h.XonLimit, 2048);
    EXPECT_EQ(h.XoffLimit, 512);
    PtyTermios back;
    back.c_cflag = CS8;
    back.c_iflag = ICRNL;
    PatchPtyHandflow(&back, h);
    EXPECT_EQ(back.c_cflag, CS8 | c.cflag);
    EXPECT_EQ(back.c_iflag, ICRNL | c.iflag);
  }
}

TEST(PtyLineTest, CharsKeepWhatTheSlaveHasNoFieldFor) {
  PtyTermios t;
  t.c_cc[VSTART] = 0x01;
  t.c_cc[VSTOP] = 0x02;
  // VSTART and VSTOP replace the 0x11 and 0x13 passed in; the other characters pass through.
  const SERIAL_CHARS c = CharsFor(PtyLineOf(t), SERIAL_CHARS{0x1A, 0x3F, 0, 0x0D, 0x11, 0x13});
  EXPECT_EQ(c.XonChar, 0x01);
  EXPECT_EQ(c.XoffChar, 0x02);
  EXPECT_EQ(c.EofChar, 0x1A);
  EXPECT_EQ(c.ErrorChar, 0x3F);
  EXPECT_EQ(c.EventChar, 0x0D);
}

}  // namespace
}  // namespace portvane::serial::internal
