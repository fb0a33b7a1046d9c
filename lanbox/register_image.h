// The device's side of the register image as the driver sees it: the three
// copies a port keeps, the framing of what one receive indication of the
// command link delivers, the command link's reply bookkeeping (send in
// flight, reply pending, freshness, watchdog), and the interpretation of a
// status image into the port's line state.
//
// Framing: an indication is what one readiness event of the command link
// finds (or, with TLS, the plaintext of the one record taken from it). It
// is a status when at least 30 bytes came and the first 30 pass the checks
// of byte 0 and byte 29; bytes beyond the first packet are discarded with
// the indication, and that is reported once per port (0xa00400d1). A packet
// that begins with "PASSW" is the device's password request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lanbox/command_image.h"
#include "lanbox/port_config.h"
#include "lanbox/protocol.h"

namespace portvane {
namespace eventlog {
class EventLog;
}
}  // namespace portvane

namespace portvane::lanbox {

// The copies of the image a port keeps. Locking: guarded by the session's
// lock (Session::mu_); the port's own lock is never taken under it.
struct RegisterImages {
  RegisterImage status{};  // the last valid status packet
  RegisterImage saved{};   // the first status packet of this open (restore at close)
  CommandImage command;    // what the driver wants
};

struct Indication {
  enum class Kind { kNothing, kStatus, kPasswordRequest };
  Kind kind = Kind::kNothing;
  RegisterImage status{};
  bool discarded = false;  // more than one packet came: the rest was dropped
};

// Frames one indication: bytes are what it carried (the plaintext of its
// TLS record when encrypted; an undecryptable record is n = 0), beyond the
// bytes that came with it after that record (0 on a plain link).
Indication FrameIndication(const uint8_t* bytes, size_t n, size_t beyond = 0);

// Logs 0xa00400d1 for an indication that dropped packets, once per port.
void ReportDiscarded(const Indication& ind, const std::string& port, const eventlog::EventLog& log,
                     PortLogMarks* marks);

// Reply bookkeeping of one command link. Times are Clock::Now() values.
// Locking: the caller holds the session's lock (Session::mu_): the receive
// indication on the transport's thread and the worker both touch it.
class CommandLinkState {
 public:
  // Called before a send: records the send time and the watchdog deadline
  // and marks the send in flight and a reply pending. False, and nothing
  // changes, while the previous send is still in flight.
  [[nodiscard]] bool BeginSend(int64_t now, uint32_t command_timeout_s);
  // The send finished (or failed): the next one may go.
  void SendDone() { in_flight_ = false; }

  // A framed indication arrived. A status or a password request is an
  // answer: it clears reply-pending and makes the status fresh for one
  // round trip (now + (now - last send)). A packet that is neither answers
  // nothing, so the watchdog still fires when no valid answer follows.
  // Returns true when ind is an answer.
  bool OnIndication(int64_t now, const Indication& ind);

  // The cached status answers a status query: while it is fresh, or always
  // with `Flags` 0x0002.
  bool Fresh(int64_t now) const { return status_seen_ && now < fresh_until_; }
  bool CacheAnswers(int64_t now, uint32_t flags) const {
    return (flags & kFlagNoStatusOnDemand) || Fresh(now);
  }

  // A reply is pending beyond the watchdog deadline.
  bool WatchdogExpired(int64_t now) const { return reply_pending_ && now > watchdog_deadline_; }

  void ClearReplyPending() { reply_pending_ = false; }
  void ClearAnswerFlags() { status_received_ = password_requested_ = false; }
  void Reset() { *this = CommandLinkState{}; }

  bool in_flight() const { return in_flight_; }
  bool reply_pending() const { return reply_pending_; }
  bool status_received() const { return status_received_; }
  bool password_requested() const { return password_requested_; }
  int64_t last_send() const { return last_send_; }
  int64_t watchdog_deadline() const { return watchdog_deadline_; }
  int64_t fresh_until() const { return fresh_until_; }

 private:
  bool in_flight_ = false;
  bool reply_pending_ = false;
  bool status_received_ = false;
  bool password_requested_ = false;
  bool status_seen_ = false;
  int64_t last_send_ = 0;
  int64_t watchdog_deadline_ = 0;
  int64_t fresh_until_ = 0;
};

// What a status image says about the serial line.
struct StatusReport {
  bool receive_overflow = false;  // the device's receive buffer overflowed
  uint8_t line_status = 0;  // 16550 LSR layout: overrun 0x02, parity 0x04, framing 0x08, break 0x10
  uint8_t modem_lines = 0;  // 16550 MSR layout bits 4-7 (CTS, DSR, RI, DCD), `MsrFake` applied
  bool dtr = false;
  bool rts = false;
  bool tx_held_by_xoff = false;  // the device's transmitter waits for XON
  bool device_sent_xoff = false;
  uint16_t tx_count = 0;  // bytes in the device's transmit buffer
  uint8_t baud_code = 0;
};

inline constexpr uint8_t kLsrOverrun = 0x02;
inline constexpr uint8_t kLsrParity = 0x04;
inline constexpr uint8_t kLsrFraming = 0x08;
inline constexpr uint8_t kLsrBreak = 0x10;

inline constexpr uint8_t kMsrCts = 0x10;
inline constexpr uint8_t kMsrDsr = 0x20;
inline constexpr uint8_t kMsrRi = 0x40;
inline constexpr uint8_t kMsrDcd = 0x80;
inline constexpr uint8_t kMsrDeltaCts = 0x01;
inline constexpr uint8_t kMsrDeltaDsr = 0x02;
inline constexpr uint8_t kMsrTrailingRi = 0x04;
inline constexpr uint8_t kMsrDeltaDcd = 0x08;

StatusReport InterpretStatus(const RegisterImage& status, uint32_t msr_fake);

// The next modem-status image (16550 MSR): lines from report, change bits
// against the previous image; the RI change bit only when RI went off.
uint8_t NextModemStatus(uint8_t previous, uint8_t lines);

// Hold reasons (SERIAL_STATUS.HoldReasons layout) that the device's state
// gives under the port's handshake: waiting for CTS 0x01, for DSR 0x02, for
// XON 0x08, XOFF sent 0x10.
uint32_t DeviceHoldReasons(const StatusReport& report, uint32_t control_handshake,
                           uint32_t flow_replace);

}  // namespace portvane::lanbox
