/*
 * Keeps a register image of what the port should be and turns it into packets for the device.
 * ComputeHandshake and FifoBits translate serial settings into image bits; Initialize lays them
 * over the first status, and the setters then edit the image in place. An edit that must reach the
 * device sets one-shot flags in the image and the changed mark, which TakeSend consumes when it
 * copies the image into a packet. PrepareFinal readies the image for the close and so goes before
 * the final TakeSend.
 */
#include "lanbox/command_image.h"

#include <algorithm>

#include "platform/eventlog.h"

namespace portvane::lanbox {

using namespace serial;

// Only adds bits to the defaults of HandshakeConfig, so kHsLoAlways and kHsHiAlways are part of
// every result.
HandshakeConfig ComputeHandshake(uint32_t control_handshake, uint32_t flow_replace) {
  HandshakeConfig hs;
  if (flow_replace & SERIAL_AUTO_RECEIVE) hs.lo |= kHsLoAutoReceive;
  if (flow_replace & SERIAL_AUTO_TRANSMIT) hs.lo |= kHsLoAutoTransmit;
  if (control_handshake & SERIAL_CTS_HANDSHAKE) hs.lo |= kHsLoCtsHandshake;
  if (control_handshake & SERIAL_DSR_HANDSHAKE) hs.lo |= kHsLoDsrHandshake;
  // The DTR and RTS fields are two-bit selectors; transmit toggle (both RTS
  // bits) is a mode of its own that the device lacks, not RTS handshake.
  const uint32_t dtr = control_handshake & SERIAL_DTR_MASK;
  const uint32_t rts = flow_replace & SERIAL_RTS_MASK;
  if (dtr == SERIAL_DTR_HANDSHAKE) {
    hs.lo |= kHsLoDtrHandshake;
    hs.dtr_on = true;
  }
  if (rts == SERIAL_RTS_HANDSHAKE) {
    hs.lo |= kHsLoRtsHandshake;
    hs.rts_on = true;
  }
  if (flow_replace & SERIAL_ERROR_CHAR) hs.hi |= kHsHiErrorChar;
  if (rts == SERIAL_RTS_CONTROL) hs.hi |= kHsHiRtsControl;
  if (dtr == SERIAL_DTR_CONTROL) hs.hi |= kHsHiDtrControl;
  return hs;
}

// Each mode has its own mark: settings with two unsupported modes log both, and one already logged
// does not silence another.
void WarnUnsupportedHandshake(uint32_t control_handshake, uint32_t flow_replace,
                              const std::string& port, const eventlog::EventLog& log,
                              PortLogMarks* marks) {
  auto warn = [&](std::atomic<bool>& mark, uint32_t id, uint32_t unique) {
    if (PortLogMarks::First(mark)) {
      log.Write(port, id, unique, STATUS_INVALID_PARAMETER, 0, eventlog::NumberFormat::kNone,
                std::nullopt, eventlog::kMajorDeviceControl);
    }
  };
  PortLogMarks unmarked;  // without marks every call logs
  PortLogMarks& m = marks ? *marks : unmarked;
  if ((flow_replace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE) {
    warn(m.transmit_toggle, 0xa00400cd, 500);
  }
  if (control_handshake & SERIAL_DCD_HANDSHAKE) warn(m.dcd_handshake, 0xa00400cc, 501);
  if (control_handshake & SERIAL_DSR_SENSITIVITY) warn(m.dsr_sensitivity, 0xa00400ce, 502);
}

// The early return leaves levels 0 to 2, which become 0x20, 0x60 and 0xA0. From 4800 baud the rate
// limits the level: level 2 at 19200 is cut to 1, giving (1 + 2) << 5 = 0x60, while at 115200 it
// stays 2 and gives 0xA0.
uint8_t FifoBits(uint32_t fifo_level, uint32_t baud_rate) {
  if (fifo_level >= 3) return kFifoOff;
  uint32_t level;
  if (baud_rate < 4800) {
    level = fifo_level;
  } else if (baud_rate < 9600) {
    level = 0;
  } else if (baud_rate < 33600) {
    level = std::min<uint32_t>(1, fifo_level);
  } else {
    level = std::min<uint32_t>(2, fifo_level);
  }
  return static_cast<uint8_t>((1 + 2 * level) << 5);
}

// ---------------------------------------------------------------------------
// CommandImage

void CommandImage::ApplyLineSettings() {
  img_[kImgUpdateFlags] =
      static_cast<uint8_t>((img_[kImgUpdateFlags] & ~kUpdClearedByApply) | kUpdApplyLineSettings);
}

void CommandImage::Initialize(const RegisterImage& status, const PortSettings& settings,
                              const PortConfig& cfg, const BaudRates& rates) {
  img_ = status;
  img_[kImgZero0] = 0;
  img_[kImgZero29] = 0;
  // In a status this byte holds the device's own flags; left in, they would go back to it as
  // commands.
  img_[kImgCommandFlags] =
      static_cast<uint8_t>((img_[kImgCommandFlags] & kCmdKeptMask) | kCmdBreakOff);
  img_[kImgUpdateFlags] =
      static_cast<uint8_t>((img_[kImgUpdateFlags] & kUpdKeptMask) | kUpdSession);
  img_[kImgLineControl] = static_cast<uint8_t>((settings.line_control & ~kLcrKeptBit) |
                                               (status[kImgLineControl] & kLcrKeptBit));
  const HandshakeConfig hs = ComputeHandshake(settings.control_handshake, settings.flow_replace);
  img_[kImgHandshakeLo] = hs.lo;
  img_[kImgHandshakeHi] = hs.hi;
  if (hs.dtr_on) img_[kImgModem] |= kModemDtr;
  if (hs.rts_on) img_[kImgModem] |= kModemRts;
  const uint8_t device_code = status[kImgBaud] & kBaudCodeMask;
  const BaudRates::Match m = rates.Find(settings.baud_rate, device_code);
  const uint8_t code = m.accepted && !m.keep_device_code ? m.code : device_code;
  // The FIFO bits follow the rate the port asked for, even when the device's own baud code stays.
  img_[kImgBaud] = static_cast<uint8_t>(code | FifoBits(cfg.fifo_level, settings.baud_rate));
  ApplyLineSettings();
  changed_ = true;
}

// The FIFO bits are stored but not compared: a change of them alone returns false and travels with
// the next full packet.
bool CommandImage::SetBaud(uint8_t code, bool keep_device_code, uint8_t fifo_bits,
                           const RegisterImage& status) {
  const uint8_t device_code = status[kImgBaud] & kBaudCodeMask;
  // Read before the image is overwritten. With device code 5 and an unsent or unconfirmed 7 in the
  // image, a return to 5 equals the device's code but not the asked one, so it is still sent.
  const uint8_t asked = img_[kImgBaud] & kBaudCodeMask;
  const uint8_t c = keep_device_code ? device_code : static_cast<uint8_t>(code & kBaudCodeMask);
  img_[kImgBaud] = static_cast<uint8_t>(c | (fifo_bits & kFifoMask));
  if (c == device_code && c == asked) return false;
  ApplyLineSettings();
  changed_ = true;
  return true;
}

// The caller's kLcrKeptBit is ignored; the image keeps the one it has.
bool CommandImage::SetLineControl(uint8_t line_control, const RegisterImage& status) {
  const uint8_t asked = img_[kImgLineControl];
  img_[kImgLineControl] =
      static_cast<uint8_t>((line_control & ~kLcrKeptBit) | (img_[kImgLineControl] & kLcrKeptBit));
  if (img_[kImgLineControl] == status[kImgLineControl] && img_[kImgLineControl] == asked)
    return false;
  ApplyLineSettings();
  changed_ = true;
  return true;
}

// The three characters count as one value: a difference in any of them sends all.
bool CommandImage::SetChars(uint8_t error_char, uint8_t xon_char, uint8_t xoff_char,
                            const RegisterImage& status) {
  const bool same_as_asked = error_char == img_[kImgErrorChar] && xon_char == img_[kImgXonChar] &&
                             xoff_char == img_[kImgXoffChar];
  img_[kImgErrorChar] = error_char;
  img_[kImgXonChar] = xon_char;
  img_[kImgXoffChar] = xoff_char;
  if (same_as_asked && error_char == status[kImgErrorChar] && xon_char == status[kImgXonChar] &&
      xoff_char == status[kImgXoffChar]) {
    return false;
  }
  ApplyLineSettings();
  changed_ = true;
  return true;
}

bool CommandImage::SetHandshake(const HandshakeConfig& hs, const RegisterImage& status) {
  const uint16_t asked = Handshake(img_);
  img_[kImgHandshakeLo] = hs.lo;
  img_[kImgHandshakeHi] = hs.hi;
  // Handshake only switches outputs on. Leaving a handshake mode does not clear them here; that
  // takes SetDtr or SetRts.
  if (hs.dtr_on) img_[kImgModem] |= kModemDtr;
  if (hs.rts_on) img_[kImgModem] |= kModemRts;
  if (hs.value() == Handshake(status) && hs.value() == asked) return false;
  ApplyLineSettings();
  changed_ = true;
  return true;
}

namespace {
// Compares just the one output bit, so a pending change of the other output does not affect the
// result. Asks for apply-DTR/RTS alone, without applying the line settings again.
bool SetOutput(RegisterImage& img, uint8_t bit, bool on, const RegisterImage& status) {
  const uint8_t asked = img[kImgModem] & bit;
  img[kImgModem] = static_cast<uint8_t>(on ? img[kImgModem] | bit : img[kImgModem] & ~bit);
  if ((img[kImgModem] & bit) == (status[kImgModem] & bit) && (img[kImgModem] & bit) == asked)
    return false;
  img[kImgCommandFlags] |= kCmdApplyDtrRts;
  return true;
}
}  // namespace

bool CommandImage::SetDtr(bool on, const RegisterImage& status) {
  bool c = SetOutput(img_, kModemDtr, on, status);
  // The mark is only ever added to: a call that changes nothing must not cancel an earlier change
  // still waiting to be sent.
  changed_ = changed_ || c;
  return c;
}

bool CommandImage::SetRts(bool on, const RegisterImage& status) {
  bool c = SetOutput(img_, kModemRts, on, status);
  changed_ = changed_ || c;
  return c;
}

// A one-shot command, with no status value to compare against. The bit waits in the image until a
// full send clears it, so two calls before that send go out as one.
void CommandImage::BreakOn() {
  img_[kImgCommandFlags] |= kCmdBreakOn;
  changed_ = true;
}

void CommandImage::BreakOff() {
  img_[kImgCommandFlags] |= kCmdBreakOff;
  changed_ = true;
}

void CommandImage::PurgeReceive() {
  img_[kImgCommandFlags] |= kCmdPurgeReceive;
  changed_ = true;
}

void CommandImage::PurgeTransmit() {
  img_[kImgCommandFlags] |= kCmdPurgeTransmit;
  changed_ = true;
}

// Without either flag the wanted settings stay as they are and only the closing commands are
// added. Commands not yet sent are dropped first.
void CommandImage::PrepareFinal(const RegisterImage& saved, uint32_t flags) {
  img_[kImgCommandFlags] &= kCmdKeptMask;
  if (flags & kFlagRestoreAtClose) {
    img_ = saved;
    // The saved image is a status: its byte 4 holds the device's own flags
    // and its update bits the device's echo, neither of which is a command.
    img_[kImgCommandFlags] &= kCmdKeptMask;
    img_[kImgUpdateFlags] &= kUpdKeptMask;
    // The mask can only clear: a saved handshake bit leaves the output as it was saved and does
    // not raise it.
    if (!(saved[kImgHandshakeLo] & 0x02)) img_[kImgModem] &= static_cast<uint8_t>(~kModemDtr);
    if (!(saved[kImgHandshakeLo] & 0x01)) img_[kImgModem] &= static_cast<uint8_t>(~kModemRts);
    img_[kImgCommandFlags] |= kCmdPurgeReceive;
    ApplyLineSettings();
  }
  // Not an alternative to restore: with both flags set it works on the restored image, so it must
  // come second or the saved handshake bits would return.
  if (flags & kFlagStopAtClose) {
    img_[kImgHandshakeLo] &=
        static_cast<uint8_t>(~(0x01 | 0x02 | kHsLoDtrHandshake | kHsLoRtsHandshake));
    img_[kImgHandshakeHi] &= static_cast<uint8_t>(~(kHsHiRtsControl | kHsHiDtrControl));
    img_[kImgCommandFlags] |= kCmdPurgeReceive;
    ApplyLineSettings();
  }
  // Set after the restore, which replaces the whole image and would lose these bits.
  img_[kImgUpdateFlags] |= kUpdSession;
  img_[kImgCommandFlags] |= kCmdBreakOff | kCmdPurgeTransmit;
  changed_ = true;
}

CommandPacket CommandImage::TakeSend(bool apply) {
  CommandPacket p;
  if (!changed_ && !apply) {
    p.kind = CommandPacket::Kind::kPoll;
    p.bytes[0] = kPollByte;  // byte 0 of every full command
    p.size = kPollSize;
    return p;
  }
  // The copy is taken before the flags are cleared below; the packet carries them, the image does
  // not keep them.
  RegisterImage sent = img_;
  if (apply) {
    sent[kImgUpdateFlags] =
        static_cast<uint8_t>((sent[kImgUpdateFlags] & ~kUpdClearedByApply) | kUpdApplyLineSettings);
  }
  // Tests the sent copy, after apply has been added, so an unchanged image sent with apply also
  // raises the handshake outputs.
  if ((sent[kImgUpdateFlags] & 0x0F) &&
      (sent[kImgHandshakeLo] & (kHsLoDtrHandshake | kHsLoRtsHandshake))) {
    sent[kImgCommandFlags] |= kCmdApplyDtrRts;
  }
  // Keeps a purge or break from being repeated by the next full packet. Nothing here remembers
  // what was taken, so a packet that is not delivered loses its commands.
  img_[kImgCommandFlags] &= kCmdKeptMask;
  img_[kImgUpdateFlags] &= kUpdKeptMask;
  changed_ = false;
  p.kind = CommandPacket::Kind::kFull;
  std::copy(sent.begin(), sent.end(), p.bytes.begin());
  p.size = kImageSize;
  return p;
}

// ---------------------------------------------------------------------------
// Packets

CommandPacket::~CommandPacket() {
  if (kind != Kind::kPassword) return;
  // Writes through volatile must take place; plain writes to an object about to die could be
  // dropped by the compiler.
  volatile uint8_t* b = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) b[i] = 0;
}

// The kind is set before the password is copied, because the destructor wipes by kind. A length
// above kMaxPasswordLength is cut; a password of 5 bytes gives a size of 6.
CommandPacket PasswordPacket(const PortConfig& cfg) {
  CommandPacket p;
  p.kind = CommandPacket::Kind::kPassword;
  const size_t n = std::min(cfg.password.length, kMaxPasswordLength);
  std::copy_n(cfg.password.bytes.begin(), n, p.bytes.begin());
  p.bytes[n] = 0;
  p.size = n + 1;
  return p;
}

}  // namespace portvane::lanbox
