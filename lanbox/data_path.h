// The data path of a Lanbox port: how the bytes of the application's writes
// reach the data link through the 512-byte transmit ring, when a write is
// reported complete, what happens to writes while the data link is down, and
// how received TLS records reach the read path.
//
// Three write-completion modes follow from `Flags`:
// - delay according to the baud rate (0x000C): bytes are taken as soon as
//   the ring has room; the write completes once all are taken and the brake
//   timer expired, about when a UART would have sent the last character;
// - complete as fast as possible (0x040C): once all bytes are in the ring;
// - follow the serial output (0x0400): bytes are taken only while the device
//   reports empty, the last one only after everything before it has left the
//   device; the write completes when the device reports empty after it.
//
// Threads: Step, the status and send-completion entries and every query run
// in the worker thread. OnBrakeTimer may run in the timer thread, AdmitWrite
// in the application's. The port's own lock guards the write bookkeeping;
// the data path never calls the link while the port is locked.
//
// How a worker drives it:
// - at open (after the port's buffers exist): ResetForOpen, SetConfig;
// - PortDevice::AdmitWrite answers DataPath::AdmitWrite; OnBrakeTimer calls
//   DataPath::OnBrakeTimer (which wakes the worker through the link sink);
// - every pass after the command-link service: Step, repeated while it
//   reports progress; with TLS, TlsReceive::Process on the received bytes;
// - send completion of the data link: OnSendComplete; reconnect done:
//   OnLinkRestored;
// - every status packet: OnDeviceStatus with the device's transmit count;
//   the command-link service polls when FollowPollDue;
// - PURGE with SERIAL_PURGE_TXCLEAR under `Flags` 0x1000:
//   RequestPurgeTransmit, and FinishPurge once state 1 is settled;
// - PURGE with SERIAL_PURGE_RXCLEAR completed: TlsReceive::DiscardReceived;
// - at close: ByteByByteWarning, and log kMsgByteByByte when it says so.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/ntstatus.h"
#include "serial/port_buffer.h"

struct TlsSession;

namespace portvane {
class Clock;
}

namespace portvane::serial {
class PortContext;
class Request;
}  // namespace portvane::serial

namespace portvane::lanbox {

// The transmit ring of a port: the data path keeps it; the port only reports
// its size.
inline constexpr size_t kTransmitRingSize = 512;
// Largest plaintext of one TLS record the data path sends.
inline constexpr size_t kMaxSendRecord = 552;
// Event id of the byte-by-byte warning.
inline constexpr uint32_t kMsgByteByByte = 0x60040066;

// The configuration values the data path obeys.
struct DataPathConfig {
  uint32_t flags = 0x0E;  // `Flags`
};

// The data link as the data path sees it. Every call comes from the worker
// thread.
class DataLinkSink {
 public:
  virtual ~DataLinkSink() = default;
  // The link is connected and has not failed. Also called by AdmitWrite in
  // the application's thread.
  virtual bool Up() const = 0;
  // Starts one send of the bytes first + second (in this order; with
  // encryption as one record). STATUS_PENDING or a success status: the
  // bytes are in flight until DataPath::OnSendComplete. Anything else: the
  // send failed at once and nothing is in flight.
  virtual NTSTATUS Send(std::span<const uint8_t> first, std::span<const uint8_t> second) = 0;
  // Wakes the worker (the brake expired); any thread.
  virtual void Wake() = 0;
};

class DataPath {
 public:
  DataPath(serial::PortContext& port, DataLinkSink& link, const DataPathConfig& config);
  ~DataPath();
  DataPath(const DataPath&) = delete;
  DataPath& operator=(const DataPath&) = delete;

  // Per-open reset: virtual end time now, brake expired, device empty, no
  // poll armed, nothing in flight, ring empty, no purge.
  void ResetForOpen();
  void SetConfig(const DataPathConfig& config) { config_ = config; }

  // One pass of the data path. Returns true when it changed anything (a
  // write or the immediate character completed, bytes were taken or sent),
  // so that the worker can run it again before it waits.
  bool Step();

  // The data-link send started by the last Step completed.
  void OnSendComplete(NTSTATUS status);
  // The reconnect succeeded: the bytes that were in flight when the link
  // failed are lost.
  void OnLinkRestored();
  // The port's brake timer fired (PortDevice::OnBrakeTimer).
  void OnBrakeTimer();

  // A status report of the device: device_tx_count is what the device still
  // has to send. Keeps the device-empty flag and the follow-output poll.
  void OnDeviceStatus(uint32_t device_tx_count);
  // The follow-output poll is due: the command link should poll now. It
  // stays due until the next status report moves or disarms it.
  bool FollowPollDue() const;
  bool follow_poll_armed() const { return poll_armed_; }
  int64_t follow_poll_time() const { return poll_time_; }

  // The write-entry rule while the data link is down, for
  // PortDevice::AdmitWrite: STATUS_PENDING admits the request. A discarded
  // write that leaves nothing queued for output signals EV_TXEMPTY, which
  // may complete a wait; a caller that holds a lock of its own passes
  // tx_empty and signals the event itself once it has let go.
  NTSTATUS AdmitWrite(const serial::Request& request, bool* tx_empty = nullptr);

  // PURGE with SERIAL_PURGE_TXCLEAR under `Flags` 0x1000: the next Step
  // empties the ring except the bytes in flight.
  void RequestPurgeTransmit() { purge_state_ = PurgeState::kRequested; }
  // While a purge waits for the send in flight no new send starts: the
  // device is told to purge once more after the bytes in flight, and
  // before anything written later.
  enum class PurgeState { kNone = 0, kAwaitInFlight = 1, kRequested = 2 };
  PurgeState purge_state() const { return purge_state_; }
  // The command-link service finished a purge that waited for the send in
  // flight (once it completed) and asked the device to purge again.
  void FinishPurge() { purge_state_ = PurgeState::kNone; }

  // At close: true once when every write of the open was one byte long,
  // more than 32 bytes were transmitted and the port was not pacing by the
  // baud rate. The caller logs kMsgByteByByte.
  bool ByteByByteWarning();

  // Bookkeeping, for the worker and tests.
  bool device_empty() const { return device_empty_; }
  bool brake_expired() const;
  uint32_t held_back() const { return held_back_; }
  int64_t virtual_end_time() const { return virtual_end_; }
  size_t ring_count() const { return ring_.Count(); }
  size_t in_flight() const { return ring_.in_flight(); }
  bool send_in_flight() const { return sending_ != Sending::kNone; }
  bool disturbed() const;

 private:
  enum class Sending { kNone, kRing, kImmediate };

  int64_t BrakeNow() const;
  uint32_t CharTime() const;
  void ObserveWrite();
  void StartBrake(uint32_t n, int64_t total_timeout);
  bool Disturb();

  serial::PortContext& port_;
  DataLinkSink& link_;
  DataPathConfig config_;
  const Clock& clock_;

  serial::PortBuffer ring_{serial::PortBuffer::Mode::kRing};
  Sending sending_ = Sending::kNone;
  size_t lost_in_flight_ = 0;  // bytes of a failed send, dropped at reconnect

  // Write bookkeeping.
  uint64_t seen_serial_ = 0;
  bool seen_active_ = false;
  uint32_t seen_not_taken_ = 0;
  bool rejected_ = false;  // the current write's untaken bytes were refused

  // Brake.
  int64_t virtual_end_ = 0;
  // The brake has expired once the clock reaches this (written by the
  // worker, read by the timer thread's wake-up path).
  std::atomic<int64_t> brake_deadline_{0};
  uint32_t held_back_ = 0;

  // Device side.
  bool device_empty_ = true;
  bool poll_armed_ = false;
  int64_t poll_time_ = 0;
  uint64_t last_pending_ = 0;

  // Immediate character.
  bool imm_taken_ = false;
  uint8_t imm_byte_ = 0;

  PurgeState purge_state_ = PurgeState::kNone;
  bool warned_ = false;
};

// Next size of the receive buffers: 512, 768, 1024, 1536, 2048, 3072, ...
size_t NextReceiveBufferSize(size_t size);

// Receive through TLS: the network receive buffer (linear, what the data
// link delivered) and the decrypted buffer (plaintext the read path has not
// taken yet), both growing together when a record does not fit.
class TlsReceive {
 public:
  explicit TlsReceive(TlsSession* session, size_t initial = 512);

  // Room for a receive: the free tail after moving the unread bytes to the
  // front, and the commit of n bytes written there.
  std::span<uint8_t> FreeSpace();
  void Commit(size_t n);
  // Appends up to the free space; returns what was taken.
  size_t Append(const uint8_t* data, size_t n);

  enum class Result {
    kIdle,      // nothing left to do
    kNeedMore,  // a record is incomplete
    kGrown,     // the buffers grew: receive more
    kFailed,    // a record did not decrypt; its bytes stay
  };
  // Decrypts records while the decrypted buffer is empty and feeds the
  // plaintext to port.ReceiveBytes. receive_in_flight: the link still
  // fills the network buffer (then the buffers do not grow).
  [[nodiscard]] Result Process(serial::PortContext& port, bool receive_in_flight = false);

  // Starts over with a new record stream (a new connection).
  void Clear();
  // PURGE with SERIAL_PURGE_RXCLEAR: the plaintext not yet delivered is
  // dropped, and so is that of every record that begins before the purge:
  // in the bytes held here or in the next `more` bytes appended (those the
  // link had received but not yet handed over). The records are still
  // decrypted, so the stream stays in step.
  void DiscardReceived(size_t more);
  size_t capacity() const { return net_.size(); }
  size_t unread() const { return net_fill_ - net_read_; }
  size_t plaintext() const { return dec_fill_ - dec_read_; }

 private:
  bool Grow();
  size_t Deliver(serial::PortContext& port);

  TlsSession* session_;
  std::vector<uint8_t> net_;
  size_t net_fill_ = 0, net_read_ = 0;
  std::vector<uint8_t> dec_;
  size_t dec_fill_ = 0, dec_read_ = 0;
  // Stream positions: bytes appended since Clear, and where the records
  // whose plaintext is delivered again begin.
  uint64_t appended_ = 0;
  uint64_t discard_end_ = 0;
};

}  // namespace portvane::lanbox
