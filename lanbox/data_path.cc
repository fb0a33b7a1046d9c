/*
 * Carries the bytes of the current write through the transmit ring to the data link, decides when
 * that write completes, and turns received TLS records into plaintext for the read path. The
 * worker's Step does the sending side in a fixed order: observe the write, settle purge and link
 * loss, fill the ring, complete the write, start a send. The completion, reconnect and device
 * status entries only update state that the next Step acts on. TlsReceive is independent of this:
 * network bytes are appended to one buffer, and Process decrypts them into a second one and
 * delivers from there.
 */
#include "lanbox/data_path.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "lanbox/port_config.h"
#include "platform/clock.h"
#include "serial/port_context.h"
#include "serial/request.h"
#include "serial/serial_defs.h"
#include "tls/tessel.h"

namespace portvane::lanbox {

namespace {

// The smallest value, so a clock reading is at or past it and the brake counts as expired.
constexpr int64_t kExpired = std::numeric_limits<int64_t>::min();
constexpr int64_t kStallPoll = 500 * k100nsPerMs;

bool PacedByBaud(uint32_t flags) {
  return (flags & (kFlagWriteDelay | kFlagWriteDelay2)) == (kFlagWriteDelay | kFlagWriteDelay2);
}

}  // namespace

DataPath::DataPath(serial::PortContext& port, DataLinkSink& link, const DataPathConfig& config)
    : port_(port), link_(link), config_(config), clock_(port.timers().clock()) {
  // The ring needs its storage before ResetForOpen resets it.
  ring_.Allocate(kTransmitRingSize);
  ResetForOpen();
}

DataPath::~DataPath() { port_.write_brake_timer().Cancel(); }

void DataPath::ResetForOpen() {
  port_.write_brake_timer().Cancel();
  ring_.Reset();
  sending_ = Sending::kNone;
  lost_in_flight_ = 0;
  // A write that is already current at the reset is taken as seen; only a different serial starts
  // the brake.
  seen_serial_ = port_.CurrentWrite().serial;
  seen_active_ = false;
  seen_not_taken_ = 0;
  rejected_ = false;
  virtual_end_ = BrakeNow();
  brake_deadline_.store(kExpired, std::memory_order_release);
  held_back_ = 0;
  device_empty_ = true;
  poll_armed_ = false;
  poll_time_ = 0;
  last_pending_ = 0;
  imm_taken_ = false;
  purge_state_ = PurgeState::kNone;
  warned_ = false;
}

int64_t DataPath::BrakeNow() const { return clock_.TickCount() * kTickIncrement; }

// At least 1, because StartBrake divides by it.
uint32_t DataPath::CharTime() const { return std::max<uint32_t>(1, port_.Settings().char_time); }

bool DataPath::disturbed() const { return !link_.Up() && !(config_.flags & kFlagAccumulate); }

bool DataPath::brake_expired() const {
  return clock_.Now() >= brake_deadline_.load(std::memory_order_acquire);
}

// Notices a write that became current (and runs the brake for it) and one
// that ended with bytes never taken (whose share of the virtual end time is
// given back).
void DataPath::ObserveWrite() {
  const serial::PortContext::WriteProgress w = port_.CurrentWrite();
  if (seen_active_ && (!w.active || w.serial != seen_serial_)) {
    // In follow-output mode StartBrake added nothing to the virtual end, so there is nothing to
    // give back. Otherwise a write that ends with 40 bytes untaken returns 40 character times, and
    // the next write is not delayed for them.
    if (seen_not_taken_ && !(config_.flags & kFlagFollowOutput))
      virtual_end_ -= static_cast<int64_t>(seen_not_taken_) * CharTime();
    seen_active_ = false;
    seen_not_taken_ = 0;
    held_back_ = 0;
    rejected_ = false;
  }
  if (w.active && w.serial != seen_serial_) {
    seen_serial_ = w.serial;
    seen_active_ = true;
    rejected_ = false;
    StartBrake(w.length, w.total_timeout);
  }
  if (w.active && seen_active_) seen_not_taken_ = w.not_taken;
}

// Works out how long the write must stay pending to look as if a UART had sent it. For example,
// with a character time of 10000, a tick of 100000 and an idle line, 100 bytes move the virtual
// end to now + 1000000, and the delay is 1000000 - 100000 - 10000 = 890000. Writes that follow
// closely add up, since each starts from the virtual end of the one before.
void DataPath::StartBrake(uint32_t n, int64_t total_timeout) {
  held_back_ = 0;
  if (config_.flags & kFlagFollowOutput) {
    brake_deadline_.store(kExpired, std::memory_order_release);
    return;
  }
  const int64_t ct = CharTime();
  const int64_t now = BrakeNow();
  // Idle time earns no credit: an end in the past is pulled up to now before the new bytes are
  // added.
  if (virtual_end_ < now) virtual_end_ = now;
  virtual_end_ += static_cast<int64_t>(n) * ct;
  const int64_t delay = virtual_end_ - kTickIncrement - ct - now;
  if (delay < kTickIncrement) {
    brake_deadline_.store(kExpired, std::memory_order_release);
    return;
  }
  // The total timeout strikes before the brake ends, so the bytes a UART could not have sent by
  // then are held back. With a delay of 890000, a timeout of 500000 and a character time of 10000
  // that is 39 bytes, which Step leaves untaken.
  if (total_timeout > 0 && total_timeout < delay)
    held_back_ = static_cast<uint32_t>(std::min<int64_t>(n, (delay - total_timeout) / ct));
  // The deadline is on the precise clock so that a late callback of an
  // earlier arming cannot end this brake early.
  brake_deadline_.store(clock_.Now() + delay, std::memory_order_release);
  port_.write_brake_timer().Set(delay);
}

// Only wakes the worker. Step checks the deadline itself, so a stale callback costs one extra pass
// and completes nothing early.
void DataPath::OnBrakeTimer() { link_.Wake(); }

bool DataPath::Disturb() {
  bool progress = false;
  const bool reject = config_.flags & kFlagReject;
  const serial::PortContext::WriteProgress w = port_.CurrentWrite();
  if (w.active && w.not_taken) {
    if (reject) {
      // Progress is reported for the first refusal only; otherwise the worker, which repeats Step
      // while it reports progress, would not come to rest.
      if (!rejected_) progress = true;
      rejected_ = true;
    } else if (port_.DiscardWriteData() > 0) {
      progress = true;
    }
  }
  while (ring_.RemoveNewest()) progress = true;
  // A character taken earlier was counted then; one discarded now counts as
  // sent.
  const bool fresh =
      !imm_taken_ && sending_ != Sending::kImmediate && port_.TakeImmediateChar(&imm_byte_);
  // A character whose send is still in flight is left alone here; OnSendComplete or OnLinkRestored
  // settles it.
  if (fresh || (imm_taken_ && sending_ != Sending::kImmediate)) {
    imm_taken_ = false;
    if (fresh && !reject) port_.CountTransmitted(1);
    port_.CompleteImmediateChar(reject ? STATUS_IO_TIMEOUT : STATUS_SUCCESS);
    progress = true;
  }
  return progress;
}

bool DataPath::Step() {
  bool progress = false;
  const uint32_t flags = config_.flags;
  const int64_t ct = CharTime();
  ObserveWrite();

  if (purge_state_ == PurgeState::kRequested) {
    while (ring_.RemoveNewest()) {
    }
    purge_state_ = ring_.in_flight() ? PurgeState::kAwaitInFlight : PurgeState::kNone;
  }

  const bool dist = disturbed();
  if (dist && Disturb()) progress = true;

  // Take bytes of the current write into the ring.
  serial::PortContext::WriteProgress w = port_.CurrentWrite();
  if (w.active && w.not_taken && !rejected_) {
    size_t room = ring_.Free();
    // Accumulating while the link is down: the bytes wait in the write
    // (which stays pending) until the reconnect, as the ring cannot drain.
    if (!link_.Up()) room = 0;
    // Without this flag a new batch is taken only after the device reported empty. Taking bytes
    // clears device_empty_, but room is already computed, so both runs of a wrapped ring can still
    // be filled.
    if (!(flags & kFlagWriteDelay2) && !device_empty_) room = 0;
    // Without kFlagWriteDelay the last byte stays behind until the device is empty. A 10-byte
    // write gives 9 bytes first and the last one after the next empty report; a 1-byte write goes
    // at once if the device is empty. A held-back count replaces either value.
    uint32_t keep = (flags & kFlagWriteDelay) ? 0 : 1;
    if (w.not_taken == 1 && device_empty_) keep = 0;
    if (held_back_) keep = held_back_;
    // Keeps the unsigned subtraction below from wrapping.
    if (w.not_taken >= keep) {
      size_t want = std::min<size_t>(room, w.not_taken - keep);
      // Straight into the ring's free space (two runs when it wraps).
      while (want > 0) {
        const std::span<uint8_t> run = ring_.FreeTail();
        if (run.empty()) break;
        const size_t k = port_.TakeWriteData(run.data(), std::min(want, run.size()));
        if (k == 0) break;
        ring_.Commit(k);
        want -= k;
        device_empty_ = false;
        progress = true;
      }
    }
    // Refreshes seen_not_taken_, so that a write ending before the next pass gives back only the
    // bytes really left untaken.
    ObserveWrite();
  }

  // Follow-output polling.
  if (!device_empty_ && !PacedByBaud(flags) && !poll_armed_) {
    // Expected drain time of the ring plus 5 percent: 200 bytes at a character time of 10000 give
    // 2100000.
    poll_time_ = clock_.Now() + static_cast<int64_t>(ring_.Count()) * ct * 21 / 20;
    poll_armed_ = true;
  }

  // Completion of the current write.
  w = port_.CurrentWrite();
  // Having all bytes taken is not enough: the brake must be over too, and without kFlagWriteDelay2
  // the device must have reported empty, unless the link is down and writes are not accumulated.
  if (w.active && (w.not_taken == 0 || rejected_) && brake_expired() &&
      (device_empty_ || dist || (flags & kFlagWriteDelay2))) {
    if (rejected_)
      port_.CompleteCurrentWrite(STATUS_TIMEOUT);
    else
      port_.CompleteWriteIfTaken();
    ObserveWrite();
    progress = true;
  }

  // The immediate character, outside the write queue.
  if (!imm_taken_ && !dist && port_.TakeImmediateChar(&imm_byte_)) {
    imm_taken_ = true;
    // Counted when taken, not when sent, so a repeated send after a failure does not count it
    // twice.
    port_.CountTransmitted(1);
    progress = true;
  }

  if (!link_.Up()) return progress;

  // One send at a time: the immediate character alone and ahead of the
  // ring, else everything the ring holds; none while a transmit purge
  // waits for the device to be told again (state 1).
  if (sending_ == Sending::kNone && lost_in_flight_ == 0 &&
      purge_state_ != PurgeState::kAwaitInFlight) {
    if (imm_taken_) {
      const NTSTATUS st = link_.Send({&imm_byte_, 1}, {});
      if (st == STATUS_PENDING || NT_SUCCESS(st)) {
        sending_ = Sending::kImmediate;
        progress = true;
      }
    } else if (ring_.Available() > 0) {
      // The ring may wrap, so the marked bytes go out as two runs of one send. They stay in the
      // ring until OnSendComplete confirms them.
      const size_t n = ring_.MarkInFlight(std::min(ring_.Available(), kMaxSendRecord));
      const NTSTATUS st = link_.Send(ring_.InFlightRun(0), ring_.InFlightRun(1));
      if (st == STATUS_PENDING || NT_SUCCESS(st)) {
        sending_ = Sending::kRing;
        progress = true;
      } else {
        // Nothing was sent, so the bytes become available again for a later Step.
        ring_.GiveBack(n);
      }
    }
  }
  return progress;
}

void DataPath::OnSendComplete(NTSTATUS status) {
  const Sending was = sending_;
  sending_ = Sending::kNone;
  if (was == Sending::kRing) {
    if (NT_SUCCESS(status))
      ring_.Confirm(ring_.in_flight());
    else
      lost_in_flight_ = ring_.in_flight();
  } else if (was == Sending::kImmediate) {
    // A failed immediate send is kept for the reconnect.
    if (NT_SUCCESS(status)) {
      imm_taken_ = false;
      port_.CompleteImmediateChar(STATUS_SUCCESS);
    }
  }
}

void DataPath::OnLinkRestored() {
  // Whatever was in flight on the old connection is lost, also when its
  // completion never came.
  if (ring_.in_flight()) ring_.Confirm(ring_.in_flight());
  lost_in_flight_ = 0;
  if (sending_ == Sending::kImmediate) imm_taken_ = true;  // sent again
  sending_ = Sending::kNone;
}

void DataPath::OnDeviceStatus(uint32_t device_tx_count) {
  const uint64_t pending = ring_.Count() + static_cast<uint64_t>(device_tx_count);
  if (pending == 0) {
    device_empty_ = true;
    poll_armed_ = false;
  } else if (poll_armed_) {
    const int64_t drain = static_cast<int64_t>(pending) * CharTime() * 21 / 20;
    // If the count has not moved since the last report, the next poll waits at least 500 ms, so a
    // stalled device is not polled at the pace of a short drain time.
    const int64_t stall = pending == last_pending_ ? kStallPoll : 0;
    poll_time_ = clock_.Now() + std::max(drain, stall);
  }
  last_pending_ = pending;
}

bool DataPath::FollowPollDue() const { return poll_armed_ && clock_.Now() >= poll_time_; }

NTSTATUS DataPath::AdmitWrite(const serial::Request& r, bool* tx_empty) {
  const uint32_t flags = config_.flags;
  if (link_.Up() || (flags & kFlagAccumulate)) return STATUS_PENDING;
  const bool immediate = r.major_function == serial::IRP_MJ_DEVICE_CONTROL &&
                         r.ioctl_code == serial::IOCTL_SERIAL_IMMEDIATE_CHAR;
  // Refusal comes before the counting, so only discarded bytes count as transmitted.
  if (flags & kFlagReject) return immediate ? STATUS_IO_TIMEOUT : STATUS_TIMEOUT;
  const size_t n = r.major_function == serial::IRP_MJ_WRITE ? r.input.size() : 1;
  port_.CountTransmitted(n);
  const bool empty = port_.BytesQueuedForOutput() == 0;
  // tx_empty is written on this path alone; a caller should set it to false beforehand.
  if (tx_empty) *tx_empty = empty;
  else if (empty) port_.SignalEvent(serial::kEvTxEmpty);
  return STATUS_SUCCESS;
}

bool DataPath::ByteByByteWarning() {
  if (warned_) return false;
  if (port_.MaxWriteLength() != 1 || port_.Stats().TransmittedCount <= 32 ||
      PacedByBaud(config_.flags))
    return false;
  warned_ = true;
  return true;
}

// ------------------------------------------------------------- receive

size_t NextReceiveBufferSize(size_t size) {
  if (size == 0) return 512;
  // 512 -> 768 (x 1.5) -> 1024 (x 4/3) -> 1536 -> ...
  if ((size & (size - 1)) == 0) return size + size / 2;
  // Dividing first is exact for three times a power of two: 768 / 3 * 4 = 1024.
  return size / 3 * 4;
}

TlsReceive::TlsReceive(TlsSession* session, size_t initial)
    : session_(session), net_(initial), dec_(initial) {}

std::span<uint8_t> TlsReceive::FreeSpace() {
  if (net_read_) {
    std::memmove(net_.data(), net_.data() + net_read_, net_fill_ - net_read_);
    net_fill_ -= net_read_;
    net_read_ = 0;
  }
  return {net_.data() + net_fill_, net_.size() - net_fill_};
}

void TlsReceive::Commit(size_t n) {
  n = std::min(n, net_.size() - net_fill_);
  net_fill_ += n;
  // A position in the stream, not in the buffer: moving bytes to the front does not change it.
  appended_ += n;
}

size_t TlsReceive::Append(const uint8_t* data, size_t n) {
  std::span<uint8_t> room = FreeSpace();
  n = std::min(n, room.size());
  std::memcpy(room.data(), data, n);
  net_fill_ += n;
  appended_ += n;
  return n;
}

void TlsReceive::Clear() {
  net_fill_ = net_read_ = dec_fill_ = dec_read_ = 0;
  appended_ = discard_end_ = 0;
}

void TlsReceive::DiscardReceived(size_t more) {
  dec_fill_ = dec_read_ = 0;
  // With 1000 bytes appended and 200 more to come the mark is 1200. A record starting at 1100 is
  // decrypted and dropped, one starting at 1200 is delivered.
  discard_end_ = appended_ + more;
}

size_t TlsReceive::Deliver(serial::PortContext& port) {
  if (dec_fill_ == dec_read_) return 0;
  // The port may take less than offered. The rest stays, and Process decrypts no further record
  // until it is gone.
  const size_t n = port.ReceiveBytes(dec_.data() + dec_read_, dec_fill_ - dec_read_);
  dec_read_ += n;
  if (dec_read_ == dec_fill_) dec_read_ = dec_fill_ = 0;
  return n;
}

bool TlsReceive::Grow() {
  const size_t next = NextReceiveBufferSize(net_.size());
  try {
    // Both buffers are allocated before either is swapped, so a failed allocation leaves the pair
    // unchanged and equal in size.
    std::vector<uint8_t> net(next), dec(next);
    std::memcpy(net.data(), net_.data(), net_fill_);
    std::memcpy(dec.data(), dec_.data(), dec_fill_);
    net_.swap(net);
    dec_.swap(dec);
  } catch (const std::bad_alloc&) {
    return false;  // the buffers keep their size
  }
  return true;
}

TlsReceive::Result TlsReceive::Process(serial::PortContext& port, bool receive_in_flight) {
  // Plaintext left from an earlier call goes first, which keeps the byte order.
  Deliver(port);
  for (;;) {
    if (dec_fill_ != dec_read_ || net_fill_ == net_read_) return Result::kIdle;
    uint64_t out_len = 0, consumed = 0;
    const TesselResult r =
        tessel_decrypt(session_, dec_.data(), dec_.size(), &out_len, net_.data() + net_read_,
                       net_fill_ - net_read_, &consumed);
    if (r == TESSEL_INCOMPLETE_MESSAGE) {
      FreeSpace();  // unread bytes to the front
      // Still full after the move means the record cannot fit at this size. Growing replaces the
      // storage, which must not happen while the link is writing into it.
      if (!receive_in_flight && net_fill_ == net_.size() && Grow()) return Result::kGrown;
      return Result::kNeedMore;
    }
    if (r != TESSEL_OK) return Result::kFailed;
    // Taken before net_read_ advances: 1000 bytes appended with 300 unread put the record's start
    // at 700.
    const uint64_t record_start = appended_ - (net_fill_ - net_read_);
    net_read_ += consumed;
    dec_read_ = 0;
    // A record that began before a receive purge is not delivered.
    dec_fill_ = record_start < discard_end_ ? 0 : out_len;
    Deliver(port);
  }
}

}  // namespace portvane::lanbox
