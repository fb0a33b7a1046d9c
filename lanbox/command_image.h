// The driver's side of the register image: the command image built from the
// port's serial settings, the changes that control requests make to it, and
// the packets the driver sends on the command link (password, full command,
// poll). Pure functions over byte buffers: the session worker does the I/O
// and holds the session's lock (Session::mu_) around every call that
// touches a port's images; the port's own lock is never held there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lanbox/port_config.h"
#include "lanbox/protocol.h"
#include "serial/serial_defs.h"

namespace portvane {
namespace eventlog {
class EventLog;
}
}  // namespace portvane

namespace portvane::lanbox {

// The port's serial settings as the image needs them.
struct PortSettings {
  uint32_t baud_rate = 9600;
  uint8_t line_control = 0x03;  // 16550 layout; 8 data bits, no parity, 1 stop bit
  uint32_t control_handshake = serial::SERIAL_DTR_CONTROL;
  uint32_t flow_replace = serial::SERIAL_RTS_CONTROL;
  uint8_t xon_char = 0x11;
  uint8_t xoff_char = 0x13;
  uint8_t error_char = 0;
};

// Handshake configuration (image bytes 27 and 28) and the modem outputs that
// input flow control by DTR or RTS needs switched on.
struct HandshakeConfig {
  uint8_t lo = kHsLoAlways;
  uint8_t hi = kHsHiAlways;
  bool dtr_on = false;  // DTR handshake: the device drives DTR, start with it on
  bool rts_on = false;  // RTS handshake likewise

  uint16_t value() const { return static_cast<uint16_t>(lo | hi << 8); }
};

// The device cannot do transmit toggle, DCD handshake or DSR sensitivity:
// they contribute nothing to the configuration (transmit toggle leaves RTS
// to the application) and are reported by WarnUnsupportedHandshake.
HandshakeConfig ComputeHandshake(uint32_t control_handshake, uint32_t flow_replace);

// Logs each unsupported handshake mode of the settings once per port while
// the driver runs (0xa00400cd transmit toggle, 0xa00400cc DCD handshake,
// 0xa00400ce DSR sensitivity), with STATUS_INVALID_PARAMETER and the
// device-control major function.
void WarnUnsupportedHandshake(uint32_t control_handshake, uint32_t flow_replace,
                              const std::string& port, const eventlog::EventLog& log,
                              PortLogMarks* marks);

// FIFO setting of image byte 9 (bits 5-7) for a `FifoLevel` at a baud rate.
// Levels above 3 count as 3 (FIFO off).
uint8_t FifoBits(uint32_t fifo_level, uint32_t baud_rate);

// A packet the driver sends on the command link.
struct CommandPacket {
  enum class Kind { kPassword, kFull, kPoll };
  Kind kind = Kind::kPoll;
  std::array<uint8_t, kMaxPasswordPacket> bytes{};
  size_t size = 0;

  const uint8_t* data() const { return bytes.data(); }
  ~CommandPacket();  // a password packet is wiped
};

// The password packet: the password's bytes and one 0x00 (a port without
// password sends the single byte 0x00).
CommandPacket PasswordPacket(const PortConfig& cfg);

// The wanted image with its changed mark. Locking: the caller holds the
// session's lock (Session::mu_) around every call: the control requests on
// the application's thread change it, the worker takes its packets.
class CommandImage {
 public:
  RegisterImage& bytes() { return img_; }
  const RegisterImage& bytes() const { return img_; }
  bool changed() const { return changed_; }
  void MarkChanged() { changed_ = true; }

  // Initial image of an open, from the first status packet: flags cleared,
  // session bit and break-off, the port's line control, handshake and baud
  // code (the device's code stays when the port allows a custom divisor and
  // the device reports one, or when the rate is not settable), FIFO, and
  // apply-line-settings. Special characters and, without DTR or RTS
  // handshake, DTR and RTS stay as the device reported them. Marks the
  // image changed.
  void Initialize(const RegisterImage& status, const PortSettings& settings, const PortConfig& cfg,
                  const BaudRates& rates);

  // Changes by control requests. Each returns true when the device shows a
  // different value, or when the value differs from what the image asked
  // for before (the device's status may not show an earlier change yet,
  // whose packet is on its way; taking it back must reach the device too).
  // Then the image is marked changed (and apply-line-settings or
  // apply-DTR/RTS set).
  bool SetBaud(uint8_t code, bool keep_device_code, uint8_t fifo_bits, const RegisterImage& status);
  bool SetLineControl(uint8_t line_control, const RegisterImage& status);
  bool SetChars(uint8_t error_char, uint8_t xon_char, uint8_t xoff_char,
                const RegisterImage& status);
  bool SetHandshake(const HandshakeConfig& hs, const RegisterImage& status);
  bool SetDtr(bool on, const RegisterImage& status);
  bool SetRts(bool on, const RegisterImage& status);
  // Always sent.
  void BreakOn();
  void BreakOff();
  void PurgeReceive();
  void PurgeTransmit();

  // Final image of a close: restore (`Flags` 0x0020) takes the saved image
  // from the open, with DTR and RTS only as the saved handshake configuration
  // keeps them; stop (`Flags` 0x0200) drops the handshake outputs; both set
  // purge-receive and apply-line-settings. Then session bit, break-off and
  // purge-transmit. Marks the image changed.
  void PrepareFinal(const RegisterImage& saved, uint32_t flags);

  // Takes the next command packet (send modes 0 and 1): a full packet when
  // the image changed or apply is asked for, else a poll. A full send
  // clears the command flags (bits 0-1 kept) and the update bits (bits 6-7
  // kept) in the image and its changed mark; with apply the sent copy
  // carries apply-line-settings. A sent copy that applies line settings
  // while DTR or RTS handshake is configured also carries apply-DTR/RTS, so
  // that the device takes the outputs the handshake needs.
  CommandPacket TakeSend(bool apply);

 private:
  void ApplyLineSettings();

  RegisterImage img_{};
  bool changed_ = false;
};

}  // namespace portvane::lanbox
