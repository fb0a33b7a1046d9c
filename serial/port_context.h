// PortContext: the per-port record that every application request of a
// virtual COM port operates on, with its four request queues, timers,
// buffers, line and event state.
//
// Requests enter through Dispatch (any thread) and are completed through
// their completion callbacks, exactly once, either at once from local state
// or later by the device side, a timer or cancellation.
//
// Locking: one mutex (the port lock) guards the queues, current slots,
// holders, buffers, line, flow and event state. It is never held while a
// request completes, a start routine runs, or the device is called; the
// statistics are atomics. Functions named ...Locked expect it held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/timer.h"
#include "serial/port_buffer.h"
#include "serial/port_device.h"
#include "serial/request.h"
#include "serial/serial_defs.h"

namespace portvane::serial {

// Size limit of a read ring asked for with SET_QUEUE_SIZE; larger requests
// fail with STATUS_INSUFFICIENT_RESOURCES instead of exhausting memory.
inline constexpr uint32_t kMaxQueueSize = 16u * 1024 * 1024;

// The settable-baud mask of GET_PROPERTIES: SERIAL_BAUD_USER plus the bit of
// every standard rate (134.5 tested as 135) that accepts(rate, ctx) takes.
uint32_t SettableBaudMask(bool (*accepts)(uint32_t rate, const void* ctx), const void* ctx);

// Settings and line state as the device side reads them.
struct LineSettings {
  uint32_t baud_rate = 0;
  uint32_t char_time = 0;  // 100-ns units per character
  uint8_t line_control = 0;  // 16550 layout
  uint8_t data_mask = 0xFF;
  SERIAL_HANDFLOW handflow{};
  SERIAL_CHARS chars{};
  uint8_t lsrmst_escape = 0;
  SERIAL_TIMEOUTS timeouts{};
  uint8_t modem_status = 0;
  uint32_t errors = 0;
  bool held_by_xoff = false;
  // Why the transmit side waits (SERIAL_TX_WAITING_* of the hold reasons):
  // handshake lines, an XOFF the device received, SET_XOFF, break.
  uint32_t tx_hold = 0;
  bool break_on = false;
  uint32_t dtr_rts = 0;
};

class PortContext {
 public:
  struct Naming {
    std::string key_name;     // Vanelink0
    std::string device_name;  // \Device\Vanelink0
    std::string dos_name;     // COM5
    std::string link_name;    // \??\COM5
    std::string name8;        // at most 19 characters, for debug output
    bool link_published = false;
  };

  explicit PortContext(TimerService& timers);
  ~PortContext();
  PortContext(const PortContext&) = delete;
  PortContext& operator=(const PortContext&) = delete;

  Naming& naming() { return naming_; }
  const Naming& naming() const { return naming_; }
  TimerService& timers() { return timers_; }

  // The device side; set before the first request, kept for the port's life.
  // SetDevice(nullptr) detaches it before the device goes away.
  void SetDevice(PortDevice* device) { device_.store(device, std::memory_order_release); }
  PortDevice* device() const { return device_.load(std::memory_order_acquire); }

  // Port options of the driver configuration that the core obeys: an
  // IMMEDIATE_CHAR bypasses the write queue (own slot) when set.
  void SetImmediateCharDirect(bool on);
  // The settable-baud mask that GET_PROPERTIES reports.
  void SetSettableBaud(uint32_t mask);

  // Line defaults of a new port: 1200 baud, 7 data bits, no parity, one stop
  // bit, XON 0x11, XOFF 0x13, DTR control, RTS control.
  void SetLineDefaults();
  // Buffers: the read ring, and the size of the device's transmit ring
  // (the device keeps the ring itself; the port only reports its size).
  // Sets XonLimit and XoffLimit from the read ring's size.
  void AllocateBuffers(size_t read_ring, size_t transmit_ring);
  void FreeBuffers();
  // Per-open reset: buffers emptied, bytes queued, pending events, wait mask,
  // error flags, statistics, largest write length, LSRMST character.
  void ResetForOpen();

  // ---- Requests from the front ends ----
  // Every request completes through its callback exactly once.
  void Dispatch(const RequestPtr& request);

  // ---- Device side ----
  // Completes a create the device left pending (the port holds the request
  // until then).
  void CompleteOpen(NTSTATUS status);
  bool is_open() const;
  // Takes up to max bytes to send: a pending immediate character first, then
  // the current write's bytes unless output is held by XOFF.
  size_t TakeWriteBytes(uint8_t* out, size_t max);
  // Takes the current write's bytes only (never the immediate character),
  // unless output is held by XOFF.
  size_t TakeWriteData(uint8_t* out, size_t max);
  // Drops the current write's bytes not yet taken as if they had been sent
  // (counted as transmitted), also while output is held by XOFF: a write
  // the device side discards. Returns how many were dropped.
  size_t DiscardWriteData();
  // Takes the pending direct immediate character, if one waits untaken. It
  // is not counted as transmitted: the caller counts it once it goes out.
  bool TakeImmediateChar(uint8_t* out);
  // Counts bytes as transmitted that the device side disposed of itself (a
  // write discarded while the link is down).
  void CountTransmitted(size_t n);
  // The current write as the device side's pacing sees it.
  struct WriteProgress {
    uint64_t serial = 0;  // changes whenever a write becomes current
    bool active = false;  // a write is in progress
    uint32_t length = 0;  // 1 for IMMEDIATE_CHAR and XOFF_COUNTER
    uint32_t not_taken = 0;
    int64_t total_timeout = 0;  // 100-ns units; 0: none
  };
  WriteProgress CurrentWrite() const;
  // Completes the current write with success once all its bytes were taken.
  bool CompleteWriteIfTaken();
  // Completes the current write now with status (the link failed, ...).
  void CompleteCurrentWrite(NTSTATUS status);
  // Completes the direct immediate character once its byte was taken.
  bool CompleteImmediateChar(NTSTATUS status = STATUS_SUCCESS);
  // Receive processing of bytes from the network: returns how many were
  // consumed. Without input flow control a full read ring drops the rest
  // (all are consumed); with it the rest stays with the caller.
  size_t ReceiveBytes(const uint8_t* data, size_t n);
  // Room for received bytes right now: the free space of the current read's
  // own buffer while it is the target, plus that of the read ring (less the
  // one byte the ring keeps free). A device that must not lose input hands
  // ReceiveBytes at most this many.
  size_t ReceiveRoom() const;
  // Asks for a Wake of the device once a read has taken bytes from the
  // receive side (the device stopped receiving for want of room).
  void WantReceiveRoom() { receive_room_wanted_.store(true, std::memory_order_release); }
  // Delivers bytes as received (no XON/XOFF handling, no events): for
  // locally produced input such as a modem's command responses.
  void DeliverBytes(const uint8_t* data, size_t n);
  // Line errors in the 16550 line-status layout (overrun 0x02, parity 0x04,
  // framing 0x08, break 0x10).
  void ReportLineStatus(uint8_t lsr);
  // The device's own receive buffer overflowed: input was lost before it
  // reached the port, which counts as a buffer overrun (with the error
  // character in its place under SERIAL_ERROR_CHAR).
  void ReportReceiveOverflow();
  // New modem input lines (16550 MSR upper nibble: CTS 0x10, DSR 0x20,
  // RI 0x40, DCD 0x80); change bits, events and hold reasons follow.
  void SetModemLines(uint8_t lines);
  // Device-reported states.
  void SetDtrRts(uint32_t dtr_rts);
  void SetDeviceFlowState(bool tx_held_by_xoff, bool rx_xoff_sent);
  // Signals event n (0..12) to the wait machinery.
  void SignalEvent(int n);
  // The control request waiting for the device, if any (with what it needs).
  RequestPtr WaitingControl(DeviceNeed* need = nullptr);
  // Completes the waiting control request (which == nullptr: whichever
  // waits); answers are filled from the state at this moment.
  void CompleteControl(const Request* which, NTSTATUS status);

  LineSettings Settings() const;
  SERIALPERF_STATS Stats() const;
  size_t ReadRingCount() const;
  size_t BytesQueuedForOutput() const;
  uint32_t MaxWriteLength() const;
  bool WritePending() const;  // a current write still has bytes to take

 private:
  enum QueueId : int { kRead = 0, kWrite = 1, kMask = 2, kControl = 3 };
  // Where a request is kept (Request::location).
  enum Where : int {
    kNowhere = 0,
    kQueued = 1,   // + queue id * 16
    kCurrent = 2,  // + queue id * 16
    kPendingWait = 100,
    kXoffSlot = 101,
    kImmediateSlot = 102,
  };
  static int QueuedAt(QueueId q) { return kQueued + q * 16; }
  static int CurrentAt(QueueId q) { return kCurrent + q * 16; }

  struct Queue {
    std::list<RequestPtr> waiting;
    RequestPtr current;
  };
  struct Done {
    RequestPtr request;
    NTSTATUS status;
    uint64_t info;
  };
  // Work collected under the lock and run after it is released.
  struct Batch {
    std::vector<Done> done;
    std::vector<std::pair<QueueId, RequestPtr>> start;
    bool error_abort = false;
    bool wake = false;
    bool purge_receive = false;
  };
  enum class StartKind { kPending, kDone, kMoved };
  struct StartResult {
    StartKind kind;
    NTSTATUS status = STATUS_SUCCESS;
    uint64_t info = 0;
  };

  // Read completion codes besides byte counts.
  static constexpr int64_t kCodeCancelled = -1;
  static constexpr int64_t kCodeTotal = -2;
  static constexpr int64_t kCodeSatisfied = -3;

  static void CancelEntry(Request& r);
  void OnCancel(Request& r);

  void Run(Batch& b);
  void RunStart(QueueId q, RequestPtr r);
  StartResult Start(QueueId q, const RequestPtr& r);
  void StartOrQueue(QueueId q, const RequestPtr& r);
  void KillAll(QueueId q);
  void CancelSlot(RequestPtr r);
  static uint32_t OutputLength(const Request& r);

  // Arms the cancel routine of r; false when r was cancelled meanwhile (the
  // routine is then disarmed again and r must complete as cancelled).
  bool ArmCancelLocked(Request& r);
  void TryCompleteCurrentLocked(QueueId q, uint32_t holder, NTSTATUS status, Batch& b);
  void GrabLocked(QueueId q, Request& r);
  RequestPtr FinishCurrentLocked(QueueId q, const RequestPtr& r, StartKind kind, NTSTATUS st,
                                 uint64_t info, Batch& b);
  RequestPtr NextLocked(QueueId q);
  void TryCompleteXoffLocked(uint32_t holder, NTSTATUS status, Batch& b);
  void TryCompleteImmediateLocked(uint32_t holder, NTSTATUS status, Batch& b);

  // Start routines.
  StartResult StartRead(const RequestPtr& r);
  StartResult StartQueueSize(const RequestPtr& r);
  StartResult StartWrite(const RequestPtr& r);
  StartResult StartMask(const RequestPtr& r);
  StartResult StartControl(const RequestPtr& r);

  // Dispatch entries.
  void DispatchCreate(const RequestPtr& r);
  void DispatchClose(const RequestPtr& r);
  void DispatchCleanup(const RequestPtr& r);
  // SERIAL_ERROR_ABORT is set and an error is recorded: reads and writes
  // are refused until GET_COMMSTATUS reads the errors.
  bool ErrorAbortPending() const;
  void DispatchRead(const RequestPtr& r);
  void DispatchWrite(const RequestPtr& r);
  void DispatchQueryInformation(const RequestPtr& r);
  void DispatchSetInformation(const RequestPtr& r);
  void DispatchDeviceControl(const RequestPtr& r);
  void DispatchImmediateChar(const RequestPtr& r);
  void DispatchQueueSize(const RequestPtr& r);
  NTSTATUS HandleNowLocked(Request& r, uint64_t* info, Batch& b);

  // Control requests.
  NTSTATUS ValidateControlLocked(const Request& r) const;
  void ApplyControlLocked(const Request& r);
  uint64_t FillControlAnswerLocked(Request& r);
  void RecomputeHoldLocked();

  // Receive side.
  void DeliverByteLocked(uint8_t c, Batch& b);
  // Stores a block of plain received bytes; returns how many fit.
  size_t BulkReceiveLocked(const uint8_t* data, size_t n, Batch& b);
  void RecordErrorLocked(uint32_t error, Batch& b);

  // Events.
  void SignalEventLocked(int n, bool defer, Batch& b);
  void CompleteWaitLocked(bool take_events, Batch& b);
  uint32_t TakeEventsLocked();
  void CompactEventsLocked();
  void AppendEventLocked(int n);

  // Timer callbacks.
  void OnReadTotalTimer();
  void OnReadIntervalTimer();
  void OnWriteTotalTimer();
  void OnImmediateTimer();
  void OnXoffTimer();

  TimerService& timers_;
  std::atomic<PortDevice*> device_{nullptr};
  Naming naming_;

  mutable std::mutex mu_;

  // ---- Guarded by mu_ ----
  bool open_ = false;
  bool open_pending_ = false;
  RequestPtr pending_create_;  // the create a device completes later
  bool immediate_direct_ = false;
  Queue queues_[4];
  RequestPtr pending_wait_;
  RequestPtr xoff_counter_;
  RequestPtr immediate_;
  int32_t xoff_count_ = 0;

  // Read-interval bookkeeping.
  int64_t interval_ = 0;     // 100-ns units
  int64_t poll_period_ = 0;  // 100-ns units
  int64_t last_byte_time_ = 0;
  uint32_t bytes_since_check_ = 0;
  int64_t read_code_ = 0;
  bool read_target_is_request_ = false;

  // Write bookkeeping.
  uint64_t bytes_queued_ = 0;
  bool tx_empty_armed_ = false;
  uint32_t not_taken_ = 0;
  uint32_t next_offset_ = 0;
  uint8_t write_byte_ = 0;  // the byte of an XOFF_COUNTER or IMMEDIATE_CHAR write
  bool write_single_ = false;
  uint32_t max_write_length_ = 0;
  bool write_in_progress_ = false;
  uint64_t write_serial_ = 0;
  uint32_t write_length_ = 0;
  int64_t write_total_ = 0;
  bool imm_taken_ = false;
  uint8_t imm_char_ = 0;

  // Buffers.
  PortBuffer read_ring_{PortBuffer::Mode::kRing};
  PortBuffer read_request_;  // the current read's own buffer while it is the target
  size_t tx_queue_size_ = 0;  // the device's transmit ring, for GET_PROPERTIES

  // Event state.
  uint32_t wait_mask_ = 0;
  uint32_t pending_events_ = 0;
  std::array<uint8_t, 16> event_queue_{};
  size_t event_count_ = 0;
  int last_queued_ = -1;

  // Line state.
  uint32_t baud_rate_ = 0;
  uint32_t char_time_ = 1;
  uint32_t settable_baud_ = 0;
  SERIAL_TIMEOUTS timeouts_{};
  SERIAL_HANDFLOW handflow_{};
  SERIAL_CHARS chars_{};
  uint8_t lsrmst_ = 0;
  uint8_t line_control_ = 0;
  uint8_t data_mask_ = 0xFF;
  uint8_t modem_status_ = 0;
  uint32_t errors_ = 0;
  uint32_t tx_hold_ = 0;
  uint32_t rx_hold_ = 0;
  bool held_by_xoff_ = false;
  bool break_on_ = false;
  bool dev_tx_xoff_ = false;
  bool dev_rx_xoff_sent_ = false;
  uint32_t dtr_rts_ = 0;
  DeviceNeed control_need_ = DeviceNeed::kNone;

  // ---- Atomic ----
  std::atomic<uint32_t> stats_[6] = {};
  std::atomic<bool> receive_room_wanted_{false};

  // Declared last: destroyed first, so no callback outlives the state.
  Timer read_total_timer_;
  Timer read_interval_timer_;
  Timer write_total_timer_;
  Timer write_brake_timer_;
  Timer immediate_timer_;
  Timer xoff_timer_;

 public:
  // The brake timer belongs to the device side's pacing.
  Timer& write_brake_timer() { return write_brake_timer_; }
};

}  // namespace portvane::serial
