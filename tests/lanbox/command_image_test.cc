// The command image: FIFO setting, handshake configuration and its warnings,
// the initial image of an open, changes by control requests, and the
// packets taken from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lanbox/command_image.h"
#include "platform/eventlog.h"
#include "platform/paths.h"
#include "tests/support/event_records.h"

namespace portvane::lanbox {
namespace {

using namespace serial;

// Runs a CommandImage against a made-up device status and compares the packets taken from it byte
// by byte. The fixture holds the status, port settings, configuration and rate table; a test fills
// these in first, then calls Open(), which builds the image and takes its first packet, and after
// that makes changes and takes further packets. The status array stands for what the device last
// reported, and a test that wants the device to have taken a packet must write it there. The free
// functions for FIFO bits, handshake and password packets are called directly, and the warnings
// are checked through the log records read back here.
std::vector<eventlog::Record> ReadLog() { return portvane::test_support::EventRecords(); }

// A device status at 9600 baud with every echo byte distinct, so that a
// test sees which bytes were echoed.
RegisterImage DeviceStatus() {
  RegisterImage s{};
  // The first and last bytes are skipped and stay 0. The bytes with a meaning of their own are
  // overwritten below, so the order of loop and assignments matters.
  for (size_t i = 1; i < kImageSize - 1; ++i) s[i] = static_cast<uint8_t>(0x40 + i);
  s[kImgLineStatus1] = 0;
  s[kImgLineStatus2] = 0;
  s[kImgModem] = kModemCts | kModemDsr;  // DTR and RTS off
  s[kImgCommandFlags] = 0xFD;            // device's own flags, bits 0-1 = 01
  s[kImgBaud] = 3 | kFifoOff;
  s[kImgLineControl] = 0x43;  // 8N1 and the device's bit 6
  s[kImgXonChar] = 0x11;
  s[kImgXoffChar] = 0x13;
  s[kImgErrorChar] = 0x3F;
  s[kImgUpdateFlags] = 0xFF;
  s[kImgHandshakeLo] = 0x03;
  s[kImgHandshakeHi] = 0x01;
  return s;
}

// For level 2 the rows pin both sides of each limit: 0xA0 below 4800, 0x20 from 4800 to 9599, 0x60
// from 9600 to 33599 and 0xA0 again from 33600. The rows for levels 0, 1 and 3 give one value at
// low and high rates alike.
TEST(FifoBits, LevelsByBaudRate) {
  struct Case {
    uint32_t level, baud;
    uint8_t bits;
  } cases[] = {
      {2, 2400, 0xA0},   {2, 19200, 0x60}, {2, 57600, 0xA0}, {3, 2400, 0xC0},   {3, 19200, 0xC0},
      {3, 57600, 0xC0},  {2, 4799, 0xA0},  {2, 4800, 0x20},  {2, 9599, 0x20},   {2, 9600, 0x60},
      {2, 33599, 0x60},  {2, 33600, 0xA0}, {0, 2400, 0x20},  {0, 115200, 0x20}, {1, 300, 0x60},
      {1, 115200, 0x60}, {7, 2400, 0xC0},  // out of range: off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " baud " << c.baud);
    EXPECT_EQ(FifoBits(c.level, c.baud), c.bits);
  }
}

// An empty request gives the base value 0x03/0x01, and supported modes add bits to it: DTR
// handshake 0x40, RTS handshake 0x80, CTS with DSR 0x30, automatic receive 0x04 and automatic
// transmit 0x08 in lo; the error character 0x02 and DTR with RTS control 0x30 in hi. Only the
// handshake modes set dtr_on and rts_on; the plain control modes leave both false.
TEST(Handshake, Configuration) {
  struct Case {
    uint32_t control, flow;
    uint8_t lo, hi;
    bool dtr_on, rts_on;
  } cases[] = {
      {0, 0, 0x03, 0x01, false, false},
      {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0x03, 0x31, false, false},
      {SERIAL_DTR_HANDSHAKE, 0, 0x43, 0x01, true, false},
      {0, SERIAL_RTS_HANDSHAKE, 0x83, 0x01, false, true},
      {SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE, 0, 0x33, 0x01, false, false},
      {0, SERIAL_AUTO_RECEIVE, 0x07, 0x01, false, false},
      {0, SERIAL_AUTO_TRANSMIT, 0x0B, 0x01, false, false},
      {0, SERIAL_ERROR_CHAR, 0x03, 0x03, false, false},
      // Transmit toggle is neither RTS control nor RTS handshake.
      {0, SERIAL_TRANSMIT_TOGGLE, 0x03, 0x01, false, false},
      // Unsupported modes add nothing.
      {SERIAL_DCD_HANDSHAKE | SERIAL_DSR_SENSITIVITY, 0, 0x03, 0x01, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "control " << c.control << " flow " << c.flow);
    HandshakeConfig hs = ComputeHandshake(c.control, c.flow);
    EXPECT_EQ(hs.lo, c.lo);
    EXPECT_EQ(hs.hi, c.hi);
    EXPECT_EQ(hs.dtr_on, c.dtr_on);
    EXPECT_EQ(hs.rts_on, c.rts_on);
  }
}

TEST(Handshake, UnsupportedModesAreReportedOncePerPort) {
  eventlog::EventLog log(eventlog::Source::kVanelink);
  PortLogMarks marks, other_port;
  // The second pass uses the same marks and must add no record, so COM5 ends with three records
  // and not six.
  for (int i = 0; i < 2; ++i) {
    WarnUnsupportedHandshake(SERIAL_DCD_HANDSHAKE | SERIAL_DSR_SENSITIVITY, SERIAL_TRANSMIT_TOGGLE,
                             "COM5", log, &marks);
  }
  // Fresh marks let the DCD warning appear again for another port. This call asks for DCD alone,
  // which ties record 0xa00400cc with value 501 to that mode.
  WarnUnsupportedHandshake(SERIAL_DCD_HANDSHAKE, 0, "COM6", log, &other_port);
  // CTS and RTS handshake are supported, so COM7 must not show up in the log.
  WarnUnsupportedHandshake(SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, "COM7", log, &other_port);
  auto records = ReadLog();
  struct Want {
    uint32_t id, unique;
    const char* port;
  } want[] = {{0xa00400cd, 500, "COM5"},
              {0xa00400cc, 501, "COM5"},
              {0xa00400ce, 502, "COM5"},
              {0xa00400cc, 501, "COM6"}};
  // The count is exact, so the log must hold no records from before this test. It is an ASSERT
  // because the loop below indexes want by the number of records.
  ASSERT_EQ(records.size(), std::size(want));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].message_id, want[i].id);
    EXPECT_EQ(records[i].unique_value, want[i].unique);
    EXPECT_EQ(records[i].final_status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(records[i].major_function, eventlog::kMajorDeviceControl);
    EXPECT_EQ(records[i].strings, std::vector<std::string>{want[i].port});
  }
}

class CommandImageTest : public ::testing::Test {
 protected:
  // What SET_BAUD_RATE does to the image; false when the rate is refused.
  bool SetBaud(uint32_t rate) {
    // The lookup gets the requested rate and the code the device reports now. A refused rate
    // returns before the image is touched.
    BaudRates::Match m = rates_.Find(rate, status_[kImgBaud] & kBaudCodeMask);
    if (!m.accepted) return false;
    image_.SetBaud(m.code, m.keep_device_code, FifoBits(cfg_.fifo_level, rate), status_);
    return true;
  }
  // Settings, configuration, rates and status must be in place before this call. It can be called
  // again within a test: the image is then built anew from the current members.
  void Open() {
    image_.Initialize(status_, settings_, cfg_, rates_);
    // The first packet after Initialize() must be a full one even if nothing else was changed.
    // Taking it also clears the pending change, so a test starts from an image with nothing left
    // to send.
    CommandPacket first = image_.TakeSend(false);
    ASSERT_EQ(first.kind, CommandPacket::Kind::kFull);
    first_ = RegisterImage{};
    // The packet type also carries polls and passwords, so only the kImageSize bytes of the image
    // are copied.
    std::copy_n(first.bytes.begin(), kImageSize, first_.begin());
  }

  RegisterImage status_ = DeviceStatus();
  PortSettings settings_;
  PortConfig cfg_;
  // Not tied to cfg_.baud_table: a test that needs another table has to call Build() itself before
  // Open().
  BaudRates rates_{0x03};
  CommandImage image_;
  // The opening packet as it was sent, including the one-time flags that image_ drops after the
  // send.
  RegisterImage first_{};
};

TEST_F(CommandImageTest, InitialImage) {
  settings_.baud_rate = 19200;
  settings_.line_control = 0x1A;  // 7E1
  settings_.control_handshake = SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE;
  settings_.flow_replace = SERIAL_RTS_CONTROL;
  cfg_.fifo_level = 2;
  Open();
  EXPECT_EQ(first_[kImgZero0], 0);
  EXPECT_EQ(first_[kImgZero29], 0);
  for (size_t b : kEchoBytes) EXPECT_EQ(first_[b], status_[b]) << "byte " << b;
  // Of the device's flags 0xFD only bits 0-1 are kept, which gives 0x01; the open adds break-off.
  EXPECT_EQ(first_[kImgCommandFlags], 0x01 | kCmdBreakOff);
  // Of the reported 0xFF only bits 6-7 are kept, which gives 0xC0; the session and apply flags are
  // added for this send.
  EXPECT_EQ(first_[kImgUpdateFlags], 0xC0 | kUpdSession | kUpdApplyLineSettings);
  EXPECT_EQ(first_[kImgLineControl], 0x5A);  // the port's line control, the device's bit 6
  // Rate 19200 has code 2, and FIFO level 2 gives 0x60 at that rate, so the byte is 0x62.
  EXPECT_EQ(first_[kImgBaud], 0x60 | 2);
  // CTS handshake adds 0x10 to the base 0x03. DTR control leaves no trace in this byte; it shows
  // in the high byte together with RTS control, as 0x01 + 0x30.
  EXPECT_EQ(first_[kImgHandshakeLo], 0x13);
  EXPECT_EQ(first_[kImgHandshakeHi], 0x31);
  // Characters and outputs stay as the device reported them.
  EXPECT_EQ(first_[kImgXonChar], 0x11);
  EXPECT_EQ(first_[kImgErrorChar], 0x3F);
  EXPECT_EQ(first_[kImgModem], status_[kImgModem]);
  // After the send the image keeps only the device's bits of bytes 4 and 24.
  EXPECT_FALSE(image_.changed());
  EXPECT_EQ(image_.bytes()[kImgCommandFlags], 0x01);
  EXPECT_EQ(image_.bytes()[kImgUpdateFlags], 0xC0);
}

TEST_F(CommandImageTest, InitialImageWithInputFlowControlSwitchesTheOutputsOn) {
  settings_.control_handshake = SERIAL_DTR_HANDSHAKE;
  settings_.flow_replace = SERIAL_RTS_HANDSHAKE;
  Open();
  // The status reports both outputs off, so the two bits can only come from the handshake
  // settings.
  EXPECT_EQ(first_[kImgModem] & (kModemDtr | kModemRts), kModemDtr | kModemRts);
  EXPECT_EQ(first_[kImgHandshakeLo], 0xC3);
  // Line settings applied under DTR/RTS handshake carry apply-DTR/RTS.
  EXPECT_NE(first_[kImgCommandFlags] & kCmdApplyDtrRts, 0);
}

TEST_F(CommandImageTest, CustomDivisorKeepsTheDeviceCode) {
  status_[kImgBaud] = kBaudCodeCustom;
  // The same table as 0x03 with bit 0x08 added, which is the custom option.
  cfg_.baud_table = 0x0B;
  rates_.Build(cfg_.baud_table);
  settings_.baud_rate = 31250;
  Open();
  // The rate 31250 does not reach the packet; the code the device already has is sent back to it.
  EXPECT_EQ(first_[kImgBaud], kBaudCodeCustom | kFifoOff);
  // Without the custom option the port's rate is sent.
  cfg_.baud_table = 0x03;
  rates_.Build(cfg_.baud_table);
  settings_.baud_rate = 38400;
  Open();
  // status_ still reports the custom code here, so code 1 for 38400 shows that the port's rate has
  // replaced it.
  EXPECT_EQ(first_[kImgBaud], 1 | kFifoOff);
}

TEST_F(CommandImageTest, SameBaudSendsAPollOtherBaudAFullPacket) {
  Open();  // the device is at 9600 (code 3)
  // Code 3 and the FIFO bits both equal what the device reports, so the rate is accepted but
  // leaves nothing to send.
  ASSERT_TRUE(SetBaud(9600));
  EXPECT_FALSE(image_.changed());
  CommandPacket p = image_.TakeSend(false);
  EXPECT_EQ(p.kind, CommandPacket::Kind::kPoll);
  ASSERT_EQ(p.size, 1u);
  EXPECT_EQ(p.bytes[0], 0x00);

  ASSERT_TRUE(SetBaud(19200));
  EXPECT_TRUE(image_.changed());
  p = image_.TakeSend(false);
  ASSERT_EQ(p.kind, CommandPacket::Kind::kFull);
  ASSERT_EQ(p.size, kImageSize);
  EXPECT_EQ(p.bytes[kImgBaud] & kBaudCodeMask, 2);
  EXPECT_NE(p.bytes[kImgUpdateFlags] & kUpdApplyLineSettings, 0);
  // The session flag goes with the opening and final images, not with a change in between.
  EXPECT_EQ(p.bytes[kImgUpdateFlags] & kUpdSession, 0);
}

TEST_F(CommandImageTest, BaudTableDecidesTheCode) {
  // The same rate depends on the table: 115200 is refused under 0x01 and gets code 0 under 0x05,
  // where bit 0x04 is added.
  struct Case {
    uint32_t table, rate;
    bool accepted;
    uint8_t code;
  } cases[] = {{0x01, 115200, false, 0}, {0x05, 115200, true, 0}, {0x06, 128000, true, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "table " << c.table << " rate " << c.rate);
    rates_.Build(c.table);
    Open();
    // The whole byte is kept for comparison, so a refused rate may alter neither the code nor the
    // FIFO bits.
    const uint8_t before = image_.bytes()[kImgBaud];
    EXPECT_EQ(SetBaud(c.rate), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(image_.bytes()[kImgBaud] & kBaudCodeMask, c.code);
      EXPECT_TRUE(image_.changed());
    } else {
      EXPECT_EQ(image_.bytes()[kImgBaud], before);
      EXPECT_FALSE(image_.changed());
    }
  }
}

TEST_F(CommandImageTest, FifoBitsTravelWithTheBaudCode) {
  struct Case {
    uint32_t level, rate;
    uint8_t byte9;
  } cases[] = {{2, 2400, 0xA0 | 6}, {2, 19200, 0x60 | 2}, {2, 57600, 0xA0 | 0},
               {3, 2400, 0xC0 | 6}, {3, 19200, 0xC0 | 2}, {3, 57600, 0xC0 | 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " rate " << c.rate);
    // The level must be set before both Open() and SetBaud(), as each reads it from cfg_. The
    // rates in the table all differ from the device's 9600, so each row yields a full packet.
    cfg_.fifo_level = c.level;
    Open();
    ASSERT_TRUE(SetBaud(c.rate));
    CommandPacket p = image_.TakeSend(false);
    ASSERT_EQ(p.kind, CommandPacket::Kind::kFull);
    EXPECT_EQ(p.bytes[kImgBaud], c.byte9);
  }
}

TEST_F(CommandImageTest, ChangesAreSentOnlyWhenTheDeviceDiffers) {
  Open();
  EXPECT_FALSE(image_.SetLineControl(0x03, status_));  // device has 0x43: bit 6 is the device's
  EXPECT_TRUE(image_.SetLineControl(0x1B, status_));
  // Taking the packet clears the change, so that the next steps are judged on their own. status_
  // stays as it was.
  image_.TakeSend(false);
  // The order of the characters is error, XON, XOFF. These three equal the device's; the next call
  // alters only XOFF, from 0x13 to 0x14.
  EXPECT_FALSE(image_.SetChars(0x3F, 0x11, 0x13, status_));
  EXPECT_TRUE(image_.SetChars(0x3F, 0x11, 0x14, status_));
  image_.TakeSend(false);
  // The device took the handshake of the open: asking for it again sends nothing.
  status_[kImgHandshakeLo] = first_[kImgHandshakeLo];
  status_[kImgHandshakeHi] = first_[kImgHandshakeHi];
  EXPECT_FALSE(image_.SetHandshake(
      ComputeHandshake(settings_.control_handshake, settings_.flow_replace), status_));
  EXPECT_TRUE(image_.SetHandshake(ComputeHandshake(SERIAL_CTS_HANDSHAKE, 0), status_));
  image_.TakeSend(false);
  EXPECT_FALSE(image_.SetDtr(false, status_));
  EXPECT_FALSE(image_.changed());
  EXPECT_TRUE(image_.SetDtr(true, status_));
  CommandPacket p = image_.TakeSend(false);
  ASSERT_EQ(p.kind, CommandPacket::Kind::kFull);
  EXPECT_NE(p.bytes[kImgModem] & kModemDtr, 0);
  EXPECT_NE(p.bytes[kImgCommandFlags] & kCmdApplyDtrRts, 0);
  // Switching an output needs the apply-DTR/RTS command flag but must not make the device apply
  // its line settings again.
  EXPECT_EQ(p.bytes[kImgUpdateFlags] & kUpdApplyLineSettings, 0);
  // The status shows both outputs off, yet the two calls here differ: RTS was never switched on
  // through the image, while DTR was, in the packet just taken.
  EXPECT_FALSE(image_.SetRts(false, status_));
  // The status does not show DTR on yet: taking it back is sent all the same.
  EXPECT_TRUE(image_.SetDtr(false, status_));
}

TEST_F(CommandImageTest, FlagCommandsAreAlwaysSentAndClearedAfterwards) {
  Open();
  image_.BreakOn();
  image_.PurgeReceive();
  image_.PurgeTransmit();
  CommandPacket p = image_.TakeSend(false);
  ASSERT_EQ(p.kind, CommandPacket::Kind::kFull);
  // The three requests gather in one packet on top of the device's bits 0x01, and none overwrites
  // another.
  EXPECT_EQ(p.bytes[kImgCommandFlags], 0x01 | kCmdBreakOn | kCmdPurgeReceive | kCmdPurgeTransmit);
  EXPECT_EQ(image_.bytes()[kImgCommandFlags], 0x01);
  image_.BreakOff();
  p = image_.TakeSend(false);
  EXPECT_EQ(p.bytes[kImgCommandFlags], 0x01 | kCmdBreakOff);
}

TEST_F(CommandImageTest, FullSendWithApply) {
  Open();
  image_.bytes()[kImgUpdateFlags] |= 0x0E;  // bits 1-3 must not go out with apply
  // Nothing is pending, so without the apply argument this would be a one-byte poll.
  CommandPacket p = image_.TakeSend(true);
  ASSERT_EQ(p.kind, CommandPacket::Kind::kFull);
  EXPECT_EQ(p.bytes[kImgUpdateFlags] & 0x0F, kUpdApplyLineSettings);
  EXPECT_EQ(p.bytes[kImgCommandFlags] & kCmdApplyDtrRts, 0);  // no DTR/RTS handshake
  // The bits set by hand are gone from the image too: 0xCE before the send, 0xC0 after it.
  EXPECT_EQ(image_.bytes()[kImgUpdateFlags], 0xC0);
}

TEST_F(CommandImageTest, FinalImage) {
  settings_.control_handshake = SERIAL_DTR_HANDSHAKE;
  settings_.flow_replace = SERIAL_RTS_CONTROL;
  settings_.baud_rate = 19200;
  Open();
  RegisterImage saved = status_;
  // Both outputs are on in the saved image, so that the restore case can show one kept and one
  // dropped by the handshake bits below.
  saved[kImgModem] = kModemDtr | kModemRts;
  saved[kImgHandshakeLo] = 0x02;  // bit 1: DTR stays; bit 0 clear: RTS goes

  struct Case {
    const char* name;
    uint32_t flags;
  } cases[] = {{"neither", 0}, {"restore", kFlagRestoreAtClose}, {"stop", kFlagStopAtClose}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a copy, so that all three start from the same image just after the open.
    CommandImage img = image_;
    const RegisterImage before = img.bytes();
    img.PrepareFinal(saved, c.flags);
    CommandPacket p = img.TakeSend(false);
    ASSERT_EQ(p.kind, CommandPacket::Kind::kFull);
    EXPECT_NE(p.bytes[kImgUpdateFlags] & kUpdSession, 0);
    EXPECT_NE(p.bytes[kImgCommandFlags] & kCmdBreakOff, 0);
    EXPECT_NE(p.bytes[kImgCommandFlags] & kCmdPurgeTransmit, 0);
    // Break-off, transmit purge and the session flag go out in all three cases; the receive purge
    // and the apply flag only when the close restores or stops.
    const bool applies = c.flags != 0;
    EXPECT_EQ((p.bytes[kImgCommandFlags] & kCmdPurgeReceive) != 0, applies);
    EXPECT_EQ((p.bytes[kImgUpdateFlags] & kUpdApplyLineSettings) != 0, applies);
    if (c.flags == kFlagRestoreAtClose) {
      // The saved byte has code 3 while the open port runs at 19200 with code 2, so this tells a
      // restored rate from one left alone.
      EXPECT_EQ(p.bytes[kImgBaud], saved[kImgBaud]);
      EXPECT_EQ(p.bytes[kImgModem] & (kModemDtr | kModemRts), kModemDtr);
      EXPECT_EQ(p.bytes[kImgCommandFlags] & (kCmdBreakOn | kCmdApplyDtrRts), 0);
    } else if (c.flags == kFlagStopAtClose) {
      // The image had 0x43 here, from the base 0x03 and DTR handshake 0x40; stopping clears all of
      // these bits but leaves the baud byte as it was.
      EXPECT_EQ(p.bytes[kImgHandshakeLo] & 0xC3, 0);
      EXPECT_EQ(p.bytes[kImgHandshakeHi] & 0x30, 0);
      EXPECT_EQ(p.bytes[kImgBaud], before[kImgBaud]);
    } else {
      EXPECT_EQ(p.bytes[kImgHandshakeLo], before[kImgHandshakeLo]);
      EXPECT_EQ(p.bytes[kImgBaud], before[kImgBaud]);
    }
  }
}

TEST(PasswordPacket, BytesAndTerminator) {
  PortConfig cfg;
  CommandPacket none = PasswordPacket(cfg);
  // An empty password gives the same single zero byte as a poll, so only the kind tells the two
  // apart.
  EXPECT_EQ(none.kind, CommandPacket::Kind::kPassword);
  ASSERT_EQ(none.size, 1u);
  EXPECT_EQ(none.bytes[0], 0x00);

  const std::string pw = "abc";
  std::copy(pw.begin(), pw.end(), cfg.password.bytes.begin());
  // The password is stored as bytes and a length, without a terminator; the packet adds the zero
  // byte, which makes 3 + 1 = 4.
  cfg.password.length = pw.size();
  CommandPacket p = PasswordPacket(cfg);
  ASSERT_EQ(p.size, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data()), 3), "abc");
  EXPECT_EQ(p.bytes[3], 0x00);

  // With the whole buffer filled there is no zero byte left in it by chance, so the terminator
  // must come from PasswordPacket().
  cfg.password.bytes.fill('z');
  cfg.password.length = kMaxPasswordLength;
  CommandPacket longest = PasswordPacket(cfg);
  ASSERT_EQ(longest.size, kMaxPasswordPacket);
  EXPECT_EQ(longest.bytes[kMaxPasswordLength], 0x00);
}

}  // namespace
}  // namespace portvane::lanbox
