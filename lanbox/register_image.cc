/*
 * Turns the raw bytes of a command-link packet into state the session can act on. An indication is
 * first framed as a status, a password request or nothing; the reply bookkeeping then decides
 * whether it answers the last send, and the interpretation functions translate an accepted status
 * into 16550-style line bits and hold reasons. Nothing here locks, so callers serialize access to
 * the shared bookkeeping.
 */
#include "lanbox/register_image.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/eventlog.h"

namespace portvane::lanbox {

using namespace serial;

Indication FrameIndication(const uint8_t* bytes, size_t n, size_t beyond) {
  Indication ind;
  // The password request is tested first and at any length, so it needs no full image and never
  // counts as discarded.
  if (n > 0 && IsPasswordRequest(bytes, n)) {
    ind.kind = Indication::Kind::kPasswordRequest;
    return ind;
  }
  // Set whether or not the image is valid. With 30 bytes here and 30 beyond it is true; with 12
  // here and 30 beyond it stays false.
  ind.discarded = n > kImageSize || (n >= kImageSize && beyond > 0);
  if (n >= kImageSize && IsValidStatus(bytes, kImageSize)) {
    ind.kind = Indication::Kind::kStatus;
    std::copy_n(bytes, kImageSize, ind.status.begin());
  }
  return ind;
}

void ReportDiscarded(const Indication& ind, const std::string& port, const eventlog::EventLog& log,
                     PortLogMarks* marks) {
  if (!ind.discarded) return;
  // Without marks there is no memory of earlier reports, and each such indication is logged.
  if (marks && !PortLogMarks::First(marks->several_status)) return;
  log.Write(port, 0xa00400d1, 601, STATUS_SUCCESS);
}

bool CommandLinkState::BeginSend(int64_t now, uint32_t command_timeout_s) {
  // Refusing before any store keeps the send time and deadline of the packet still in flight.
  if (in_flight_) return false;
  last_send_ = now;
  watchdog_deadline_ = now + static_cast<int64_t>(command_timeout_s) * k100nsPerSecond;
  in_flight_ = true;
  reply_pending_ = true;
  return true;
}

bool CommandLinkState::OnIndication(int64_t now, const Indication& ind) {
  switch (ind.kind) {
    case Indication::Kind::kNothing:
      return false;
    case Indication::Kind::kPasswordRequest:
      reply_pending_ = false;
      password_requested_ = true;
      return true;
    case Indication::Kind::kStatus:
      reply_pending_ = false;
      status_received_ = true;
      status_seen_ = true;
      // Sent at 1000 and answered at 1400, the status is fresh until 1800. Only a status moves
      // this limit; a password request leaves it alone.
      fresh_until_ = now + std::max<int64_t>(0, now - last_send_);
      return true;
  }
  return false;
}

namespace {

// MsrFake source coding: 0 off, 1 follows DSR, 2 follows CTS, 3 on.
bool FakeLine(uint32_t source, bool cts, bool dsr) {
  switch (source & 3) {
    case 0:
      return false;
    case 1:
      return dsr;
    case 2:
      return cts;
    default:
      return true;
  }
}

}  // namespace

StatusReport InterpretStatus(const RegisterImage& status, uint32_t msr_fake) {
  StatusReport r;
  const uint8_t b1 = status[kImgLineStatus1];
  const uint8_t b2 = status[kImgLineStatus2];
  const uint8_t b3 = status[kImgModem];
  r.receive_overflow = b2 & kLs2ReceiveOverflow;
  if (b2 & kLs2Overrun) r.line_status |= kLsrOverrun;
  if (b2 & kLs2Parity) r.line_status |= kLsrParity;
  if (b2 & kLs2Framing) r.line_status |= kLsrFraming;
  if (b1 & kLs1BreakReceived) r.line_status |= kLsrBreak;

  const bool cts = b3 & kModemCts;
  const bool dsr = b3 & kModemDsr;
  bool ri = b3 & kModemRi;
  bool dcd = b3 & kModemDcd;
  // A set flag replaces the real line even with source 0, which forces it off. The RI source sits
  // eight bits above the DCD source.
  if (msr_fake & kMsrFakeDcd) dcd = FakeLine(msr_fake, cts, dsr);
  if (msr_fake & kMsrFakeRi) ri = FakeLine(msr_fake >> 8, cts, dsr);
  r.modem_lines = static_cast<uint8_t>((cts ? kMsrCts : 0) | (dsr ? kMsrDsr : 0) |
                                       (ri ? kMsrRi : 0) | (dcd ? kMsrDcd : 0));
  r.dtr = b3 & kModemDtr;
  r.rts = b3 & kModemRts;
  r.tx_held_by_xoff = b3 & kModemHeldByXoff;
  r.device_sent_xoff = b3 & kModemSentXoff;
  r.tx_count = TxCount(status);
  r.baud_code = status[kImgBaud] & kBaudCodeMask;
  return r;
}

uint8_t NextModemStatus(uint8_t previous, uint8_t lines) {
  lines &= 0xF0;
  const uint8_t changed = static_cast<uint8_t>(((previous ^ lines) & 0xF0) >> 4);
  uint8_t delta = changed & (kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd);
  // From 0x40 to 0x00 this gives 0x04; RI coming on gives no change bit.
  if ((changed & kMsrTrailingRi) && !(lines & kMsrRi)) delta |= kMsrTrailingRi;
  return static_cast<uint8_t>(lines | delta);
}

uint32_t DeviceHoldReasons(const StatusReport& report, uint32_t control_handshake,
                           uint32_t flow_replace) {
  uint32_t h = 0;
  // A line counts as a reason only if its handshake is enabled; the reasons add up, so CTS and DSR
  // both missing give 0x03.
  if ((control_handshake & SERIAL_CTS_HANDSHAKE) && !(report.modem_lines & kMsrCts)) h |= 0x01;
  if ((control_handshake & SERIAL_DSR_HANDSHAKE) && !(report.modem_lines & kMsrDsr)) h |= 0x02;
  if ((flow_replace & SERIAL_AUTO_TRANSMIT) && report.tx_held_by_xoff) h |= 0x08;
  if ((flow_replace & SERIAL_AUTO_RECEIVE) && report.device_sent_xoff) h |= 0x10;
  return h;
}

}  // namespace portvane::lanbox
