// Request discipline of a port: queues, current slots, holders, completion
// and cancellation, and the read and write paths.
#include "serial/port_context.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace portvane::serial {

namespace {

enum Stat { kReceived = 0, kTransmitted, kFraming, kHwOverrun, kBufOverrun, kParity };

// M * N + K milliseconds as 100-ns units, saturated so that MAXULONG values
// cannot overflow.
int64_t TotalTimeout(uint32_t m, uint64_t n, uint32_t k) {
  // The product is computed in 128 bits and cut to about 2.3e14 ms, a quarter of what 64 bits can
  // hold in 100-ns units. So m = 2, n = 100 and k = 50 give 250 ms, or 2,500,000 units, while
  // MAXULONG for both m and n stops at the limit.
  constexpr int64_t kLimitMs = std::numeric_limits<int64_t>::max() / k100nsPerMs / 4;
  unsigned __int128 ms = static_cast<unsigned __int128>(m) * n + k;
  if (ms > static_cast<unsigned __int128>(kLimitMs)) ms = kLimitMs;
  return static_cast<int64_t>(ms) * k100nsPerMs;
}

bool IsWriteLike(const Request& r) {
  return r.major_function == IRP_MJ_WRITE ||
         (r.major_function == IRP_MJ_DEVICE_CONTROL &&
          (r.ioctl_code == IOCTL_SERIAL_IMMEDIATE_CHAR || r.ioctl_code == IOCTL_SERIAL_XOFF_COUNTER));
}

}  // namespace

PortContext::PortContext(TimerService& timers)
    : timers_(timers),
      read_total_timer_(timers, [this] { OnReadTotalTimer(); }),
      read_interval_timer_(timers, [this] { OnReadIntervalTimer(); }),
      write_total_timer_(timers, [this] { OnWriteTotalTimer(); }),
      write_brake_timer_(timers,
                         [this] {
                           if (PortDevice* d = device()) d->OnBrakeTimer(*this);
                         }),
      immediate_timer_(timers, [this] { OnImmediateTimer(); }),
      xoff_timer_(timers, [this] { OnXoffTimer(); }) {
  SetLineDefaults();
  settable_baud_ = SERIAL_BAUD_USER | 0x7FFFF;
}

PortContext::~PortContext() {
  // Nothing may stay pending on a port that goes away.
  KillAll(kWrite);
  KillAll(kRead);
  KillAll(kMask);
  KillAll(kControl);
  RequestPtr w, x, i;
  {
    std::lock_guard<std::mutex> lk(mu_);
    w = pending_wait_;
    x = xoff_counter_;
    i = immediate_;
  }
  CancelSlot(w);
  CancelSlot(x);
  CancelSlot(i);
  read_total_timer_.Cancel();
  read_interval_timer_.Cancel();
  write_total_timer_.Cancel();
  write_brake_timer_.Cancel();
  immediate_timer_.Cancel();
  xoff_timer_.Cancel();
}

void PortContext::SetImmediateCharDirect(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  immediate_direct_ = on;
}

void PortContext::SetSettableBaud(uint32_t mask) {
  std::lock_guard<std::mutex> lk(mu_);
  settable_baud_ = mask;
}

void PortContext::SetLineDefaults() {
  std::lock_guard<std::mutex> lk(mu_);
  baud_rate_ = 1200;
  // Ten bit times in 100-ns units: 100,000,000 / 1200 is 83,333, about 8.3 ms. It describes the
  // same rate as baud_rate_, so the two are set together.
  char_time_ = 100000000 / 1200;
  line_control_ = 0x02;
  data_mask_ = 0x7F;
  chars_ = SERIAL_CHARS{0, 0, 0, 0, 0x11, 0x13};
  handflow_ = SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
}

void PortContext::AllocateBuffers(size_t read_ring, size_t transmit_ring) {
  std::lock_guard<std::mutex> lk(mu_);
  if (read_target_is_request_) return;  // never while a read owns the target
  read_ring_.Allocate(read_ring);
  tx_queue_size_ = transmit_ring;
  // Half the ring and an eighth of it, so 4096 bytes give 2048 and 512. ResetForOpen and
  // StartQueueSize use the same fractions and have to agree with this.
  handflow_.XonLimit = static_cast<int32_t>(read_ring / 2);
  handflow_.XoffLimit = static_cast<int32_t>(read_ring / 8);
}

void PortContext::FreeBuffers() {
  std::lock_guard<std::mutex> lk(mu_);
  if (read_target_is_request_) return;
  read_ring_.Release();
  tx_queue_size_ = 0;
}

// Clears the counts, events and errors of the previous handle, but keeps the rate, the timeouts
// and the ring's block. DispatchCreate calls it before the device's Open, so nothing that the
// device sets up while opening is wiped.
void PortContext::ResetForOpen() {
  std::lock_guard<std::mutex> lk(mu_);
  read_ring_.Reset();
  bytes_queued_ = 0;
  tx_empty_armed_ = false;
  wait_mask_ = 0;
  pending_events_ = 0;
  event_count_ = 0;
  last_queued_ = -1;
  errors_ = 0;
  for (auto& s : stats_) s.store(0, std::memory_order_relaxed);
  max_write_length_ = 0;
  lsrmst_ = 0;
  held_by_xoff_ = false;
  handflow_.XonLimit = static_cast<int32_t>(read_ring_.size() / 2);
  handflow_.XoffLimit = static_cast<int32_t>(read_ring_.size() / 8);
}

bool PortContext::is_open() const {
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

// ---------------------------------------------------------------- dispatch

void PortContext::Dispatch(const RequestPtr& r) {
  r->owner = this;
  switch (r->major_function) {
    case IRP_MJ_CREATE: return DispatchCreate(r);
    case IRP_MJ_CLOSE: return DispatchClose(r);
    case IRP_MJ_CLEANUP: return DispatchCleanup(r);
    case IRP_MJ_READ: return DispatchRead(r);
    case IRP_MJ_WRITE: return DispatchWrite(r);
    case IRP_MJ_FLUSH_BUFFERS: return StartOrQueue(kWrite, r);
    case IRP_MJ_QUERY_INFORMATION: return DispatchQueryInformation(r);
    case IRP_MJ_SET_INFORMATION: return DispatchSetInformation(r);
    case IRP_MJ_DEVICE_CONTROL: return DispatchDeviceControl(r);
    default: r->Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

void PortContext::DispatchCreate(const RequestPtr& r) {
  if (r->open_directory) return r->Complete(STATUS_NOT_A_DIRECTORY, 0);
  NTSTATUS refused = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (open_ || open_pending_) {
      // The device is exclusive: one open handle at a time.
      refused = STATUS_ACCESS_DENIED;
    } else if (device() == nullptr) {
      refused = STATUS_DEVICE_NOT_CONNECTED;
    } else {
      // Set under the same lock as the check, so a second create that arrives while Open runs
      // unlocked is refused.
      open_pending_ = true;
      // Kept here while the device may finish the open on a thread of its own.
      pending_create_ = r;
    }
  }
  // Completion runs without the port lock: its callback may call the port.
  if (refused != STATUS_SUCCESS) return r->Complete(refused, 0);
  ResetForOpen();
  PortDevice* dev = device();
  // Open runs without the lock and may call into the port. After STATUS_PENDING the request must
  // be left alone here, as CompleteOpen may already have run on another thread.
  NTSTATUS st = dev ? dev->Open(*this, *r) : STATUS_DEVICE_NOT_CONNECTED;
  if (st == STATUS_PENDING) return;  // the device calls CompleteOpen
  {
    std::lock_guard<std::mutex> lk(mu_);
    open_pending_ = false;
    open_ = NT_SUCCESS(st);
    pending_create_.reset();
  }
  r->Complete(st, 0);
}

void PortContext::CompleteOpen(NTSTATUS status) {
  RequestPtr create;
  {
    std::lock_guard<std::mutex> lk(mu_);
    open_pending_ = false;
    open_ = NT_SUCCESS(status);
    create = std::move(pending_create_);
  }
  if (create) create->Complete(status, 0);
}

void PortContext::DispatchClose(const RequestPtr& r) {
  if (PortDevice* d = device()) d->Close(*this);
  {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = false;
    open_pending_ = false;
  }
  r->Complete(STATUS_SUCCESS, 0);
}

// Cancels what the handle has outstanding; closing the device is left to DispatchClose.
// xoff_counter_ is read only after the write queue is killed, because FinishCurrentLocked can turn
// a finishing write into the XOFF counter.
void PortContext::DispatchCleanup(const RequestPtr& r) {
  KillAll(kWrite);
  KillAll(kRead);
  RequestPtr wait, xoff, imm;
  KillAll(kMask);
  {
    std::lock_guard<std::mutex> lk(mu_);
    wait = pending_wait_;
  }
  CancelSlot(wait);
  KillAll(kControl);
  {
    std::lock_guard<std::mutex> lk(mu_);
    xoff = xoff_counter_;
    imm = immediate_;
  }
  CancelSlot(xoff);
  CancelSlot(imm);
  r->Complete(STATUS_SUCCESS, 0);
}

// With SERIAL_ERROR_ABORT set, new reads and writes are turned away with STATUS_CANCELLED for as
// long as errors_ is not zero.
bool PortContext::ErrorAbortPending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return (handflow_.ControlHandShake & SERIAL_ERROR_ABORT) && errors_ != 0;
}

void PortContext::DispatchRead(const RequestPtr& r) {
  if (ErrorAbortPending()) return r->Complete(STATUS_CANCELLED, 0);
  if (r->output_length == 0) return r->Complete(STATUS_SUCCESS, 0);
  StartOrQueue(kRead, r);
}

void PortContext::DispatchWrite(const RequestPtr& r) {
  if (ErrorAbortPending()) return r->Complete(STATUS_CANCELLED, 0);
  {
    std::lock_guard<std::mutex> lk(mu_);
    max_write_length_ = std::max<uint32_t>(max_write_length_, r->input.size());
  }
  if (r->input.empty()) return r->Complete(STATUS_SUCCESS, 0);
  if (PortDevice* d = device()) {
    // STATUS_PENDING sends the write down the normal path through the queue. Any other status ends
    // it here, reported as fully written for STATUS_SUCCESS and as 0 bytes otherwise.
    NTSTATUS st = d->AdmitWrite(*this, *r);
    if (st != STATUS_PENDING) return r->Complete(st, st == STATUS_SUCCESS ? r->input.size() : 0);
  }
  StartOrQueue(kWrite, r);
}

void PortContext::DispatchQueryInformation(const RequestPtr& r) {
  uint32_t size = 0;
  if (r->info_class == FileStandardInformation) size = kFileStandardInformationSize;
  else if (r->info_class == FilePositionInformation) size = kFilePositionInformationSize;
  else return r->Complete(STATUS_INVALID_PARAMETER, 0);
  if (r->output_length < size) return r->Complete(STATUS_BUFFER_TOO_SMALL, 0);
  r->output.assign(size, 0);
  r->Complete(STATUS_SUCCESS, size);
}

void PortContext::DispatchSetInformation(const RequestPtr& r) {
  if (r->info_class == FileEndOfFileInformation || r->info_class == FileAllocationInformation)
    return r->Complete(STATUS_SUCCESS, 0);
  r->Complete(STATUS_INVALID_PARAMETER, 0);
}

// ------------------------------------------------------ request discipline

uint32_t PortContext::OutputLength(const Request& r) {
  // This is what a request adds to bytes_queued_ and has to take away again when it leaves: its
  // length for a write, 1 for an immediate or XOFF character, 0 for a flush.
  if (r.major_function == IRP_MJ_WRITE) return static_cast<uint32_t>(r.input.size());
  if (IsWriteLike(r)) return 1;
  return 0;
}

void PortContext::CancelEntry(Request& r) { static_cast<PortContext*>(r.owner)->OnCancel(r); }

// The routine is installed first and the flag checked second, so a cancel that came before the
// install is noticed too. False means that the routine was taken back and the caller must complete
// the request. If the exchange yields null, the cancelling side already owns the routine; the
// result is then true and OnCancel, which needs mu_, finishes the request later.
bool PortContext::ArmCancelLocked(Request& r) {
  r.ExchangeCancelRoutine(&CancelEntry);
  if (r.cancel_requested() && r.ExchangeCancelRoutine(nullptr) != nullptr) return false;
  return true;
}

void PortContext::StartOrQueue(QueueId q, const RequestPtr& r) {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    r->owner = this;
    if (q == kWrite && IsWriteLike(*r)) {
      // Running and waiting writes both count, so writes of 10 and 20 bytes make 30. Disarming the
      // empty event here means that it takes a byte handed out after this point to arm it again.
      bytes_queued_ += OutputLength(*r);
      tx_empty_armed_ = false;
    }
    Queue& Q = queues_[q];
    // Requests can be waiting without a current one, when each of them was being cancelled as the
    // slot fell free. A new request then queues behind them, and OnCancel starts it.
    if (Q.waiting.empty() && !Q.current) {
      Q.current = r;
      r->location = CurrentAt(q);
      r->holders = 0;
      r->decided = STATUS_PENDING;
      b.start.emplace_back(q, r);
    } else {
      r->location = QueuedAt(q);
      Q.waiting.push_back(r);
      if (!ArmCancelLocked(*r)) {
        Q.waiting.pop_back();
        r->location = kNowhere;
        if (q == kWrite) bytes_queued_ -= OutputLength(*r);
        b.done.push_back({r, STATUS_CANCELLED, 0});
      }
    }
  }
  Run(b);
}

// Carries out, without the lock, what was collected under it. Completion callbacks and device
// calls may enter the port again, which would deadlock if mu_ were held. The starts come last, so
// a finished request is completed before its successor runs.
void PortContext::Run(Batch& b) {
  PortDevice* dev = device();
  // The device's receive buffers are empty by the time the purge is seen
  // complete: bytes that arrive after it are kept.
  if (b.purge_receive && dev) dev->PurgeReceive(*this);
  for (Done& d : b.done) d.request->Complete(d.status, d.info);
  b.done.clear();
  if (b.wake && dev) dev->Wake(*this);
  if (b.error_abort) {
    KillAll(kWrite);
    KillAll(kRead);
  }
  auto starts = std::move(b.start);
  for (auto& [q, r] : starts) RunStart(q, r);
}

// Starts r and, as long as requests finish at once, those behind it. The successor comes back
// through next and not through b.start, so a hundred reads satisfied from the ring go round this
// loop instead of nesting a hundred calls.
void PortContext::RunStart(QueueId q, RequestPtr r) {
  while (r) {
    StartResult res = Start(q, r);
    // A read has taken bytes out of the ring: a device that stopped for
    // want of room goes on.
    if (q == kRead && receive_room_wanted_.exchange(false, std::memory_order_acq_rel)) {
      if (PortDevice* d = device()) d->Wake(*this);
    }
    if (res.kind == StartKind::kPending) return;
    Batch b;
    RequestPtr next;
    {
      std::lock_guard<std::mutex> lk(mu_);
      next = FinishCurrentLocked(q, r, res.kind, res.status, res.info, b);
    }
    Run(b);
    r = std::move(next);
  }
}

PortContext::StartResult PortContext::Start(QueueId q, const RequestPtr& r) {
  switch (q) {
    case kRead: return StartRead(r);
    case kWrite: return StartWrite(r);
    case kMask: return StartMask(r);
    case kControl: return StartControl(r);
  }
  return {StartKind::kDone, STATUS_INTERNAL_ERROR, 0};
}

RequestPtr PortContext::NextLocked(QueueId q) {
  Queue& Q = queues_[q];
  for (auto it = Q.waiting.begin(); it != Q.waiting.end(); ++it) {
    RequestPtr n = *it;
    // A request whose cancel routine is already taken belongs to that
    // routine, which unlinks and completes it.
    if (n->ExchangeCancelRoutine(nullptr) == nullptr) continue;
    Q.waiting.erase(it);
    Q.current = n;
    n->location = CurrentAt(q);
    n->holders = 0;
    n->decided = STATUS_PENDING;
    return n;
  }
  return nullptr;
}

// The request r leaves the current slot of q: it completes (kDone) or has
// moved to a slot of its own (kMoved). Returns the next current request.
RequestPtr PortContext::FinishCurrentLocked(QueueId q, const RequestPtr& r, StartKind kind,
                                            NTSTATUS st, uint64_t info, Batch& b) {
  Queue& Q = queues_[q];
  if (Q.current == r) Q.current.reset();
  if (kind == StartKind::kDone) {
    if (r->location == CurrentAt(q)) r->location = kNowhere;
    if (st == STATUS_CANCELLED) info = 0;
    b.done.push_back({r, st, info});
  }
  if (q == kWrite) {
    bool moved_xoff = false;
    if (IsWriteLike(*r)) {
      bytes_queued_ -= std::min<uint64_t>(bytes_queued_, OutputLength(*r));
      // An XOFF counter whose XOFF character went out keeps running in its
      // own slot until the counted bytes arrive or its timer fires.
      if (kind == StartKind::kDone && st == STATUS_SUCCESS &&
          r->ioctl_code == IOCTL_SERIAL_XOFF_COUNTER && info == 1 && !xoff_counter_) {
        SERIAL_XOFF_COUNTER xc{};
        std::memcpy(&xc, r->input.data(), sizeof xc);
        // The completion queued above is withdrawn, since the request stays pending in its new
        // slot with fresh holders. Its byte has already left bytes_queued_, and the write queue
        // moves on without it.
        b.done.pop_back();
        xoff_counter_ = r;
        r->location = kXoffSlot;
        r->holders = kHolderXoff;
        r->decided = STATUS_PENDING;
        xoff_count_ = xc.Counter;
        moved_xoff = true;
        if (!ArmCancelLocked(*r)) {
          xoff_counter_.reset();
          r->location = kNowhere;
          b.done.push_back({r, STATUS_CANCELLED, 0});
        } else {
          r->holders |= kHolderCancel;
          if (xc.Timeout != 0) {
            r->holders |= kHolderTotal;
            xoff_timer_.Set(static_cast<int64_t>(xc.Timeout) * k100nsPerMs);
          }
        }
      }
    }
    (void)moved_xoff;
  }
  RequestPtr next = NextLocked(q);
  if (q == kWrite && !next && Q.waiting.empty() && bytes_queued_ == 0 && tx_empty_armed_) {
    // Once per emptying: a flush or another request leaving the empty queue
    // sent nothing and signals nothing.
    tx_empty_armed_ = false;
    SignalEventLocked(kEvTxEmpty, false, b);
  }
  return next;
}

// Completes the current request once everyone who can still touch it has let go. The first caller
// fixes the status. The cancel routine and the timers are then taken back, and a bit stays set
// where that fails because the callback is under way. Say the total timer fires during a cancel:
// decided becomes STATUS_TIMEOUT, kHolderCancel remains and the method returns. OnCancel later
// drops that bit, and the request completes with STATUS_TIMEOUT.
void PortContext::TryCompleteCurrentLocked(QueueId q, uint32_t holder, NTSTATUS status,
                                           Batch& b) {
  RequestPtr r = queues_[q].current;
  if (!r) return;
  r->holders &= ~holder;
  if (r->decided == STATUS_PENDING) r->decided = status;
  GrabLocked(q, *r);
  if (r->holders & kHolderCancel) {
    if (r->ExchangeCancelRoutine(nullptr) != nullptr) r->holders &= ~kHolderCancel;
  }
  if (r->holders & kHolderTotal) {
    Timer& t = q == kRead ? read_total_timer_ : write_total_timer_;
    if (t.Cancel()) r->holders &= ~kHolderTotal;
  }
  if ((r->holders & kHolderInterval) && read_interval_timer_.Cancel())
    r->holders &= ~kHolderInterval;
  if (r->holders != 0) return;  // the last holder completes it
  NTSTATUS st = r->decided;
  uint64_t info = r->information;
  if (q == kControl && NT_SUCCESS(st)) info = FillControlAnswerLocked(*r);
  if (q == kControl && st == STATUS_SUCCESS && r->ioctl_code == IOCTL_SERIAL_PURGE &&
      r->input.size() >= 4) {
    uint32_t mask;
    std::memcpy(&mask, r->input.data(), 4);
    if (mask & SERIAL_PURGE_RXCLEAR) {
      // The ring is emptied here under the lock; the device's own buffers follow in Run, before
      // the purge is completed.
      read_ring_.Reset();
      b.purge_receive = true;
    }
  }
  RequestPtr next = FinishCurrentLocked(q, r, StartKind::kDone, st, info, b);
  if (next) b.start.emplace_back(q, next);
}

// The grab step: the queue's bookkeeping when its current request is
// decided; the device side stops using it.
void PortContext::GrabLocked(QueueId q, Request& r) {
  // This can run once for each holder that lets go. The flags cleared below keep a later call from
  // overwriting information, which the first call settled.
  r.holders &= ~kHolderWorker;
  if (q == kRead) {
    if (read_target_is_request_) {
      // Detaching the target keeps later bytes out of the request's output once the read is
      // decided. The fill includes what StartRead copied: 30 bytes from the ring and 20 received
      // make 50.
      r.information = read_request_.fill();
      read_request_.Attach(nullptr, 0, PortBuffer::Mode::kLinear);
      read_target_is_request_ = false;
    }
  } else if (q == kWrite) {
    if (write_in_progress_) {
      // A write of 10 bytes with 3 not taken reports 7; a single character reports 1 or 0.
      if (write_single_) r.information = not_taken_ == 0 ? 1 : 0;
      else r.information = r.input.size() - not_taken_;
      not_taken_ = 0;
      write_in_progress_ = false;
    }
  } else if (q == kControl) {
    control_need_ = DeviceNeed::kNone;
  }
}

void PortContext::OnCancel(Request& r) {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Read under the lock, because the request may have moved since the cancel began. For a place
    // in a queue, the low four bits give the kind of place and the value divided by 16 gives the
    // queue.
    int where = r.location;
    if (where == kPendingWait) {
      if (pending_wait_.get() == &r) {
        RequestPtr p = std::move(pending_wait_);
        r.location = kNowhere;
        b.done.push_back({p, STATUS_CANCELLED, 0});
      }
    } else if (where == kXoffSlot) {
      TryCompleteXoffLocked(kHolderCancel, STATUS_CANCELLED, b);
    } else if (where == kImmediateSlot) {
      TryCompleteImmediateLocked(kHolderCancel, STATUS_CANCELLED, b);
    } else if (where != kNowhere && (where & 15) == kQueued) {
      QueueId q = static_cast<QueueId>(where / 16);
      auto& W = queues_[q].waiting;
      auto it = std::find_if(W.begin(), W.end(), [&](const RequestPtr& p) { return p.get() == &r; });
      if (it != W.end()) {
        RequestPtr p = *it;
        W.erase(it);
        r.location = kNowhere;
        if (q == kWrite) bytes_queued_ -= std::min<uint64_t>(bytes_queued_, OutputLength(r));
        r.block.reset();  // a SET_QUEUE_SIZE gives its new buffer back
        b.done.push_back({p, STATUS_CANCELLED, 0});
        // A queue whose slot fell free while this request was being
        // cancelled (it was skipped then) starts its next request here.
        if (!queues_[q].current) {
          if (RequestPtr n = NextLocked(q)) b.start.emplace_back(q, n);
        }
      }
    } else if (where != kNowhere && (where & 15) == kCurrent) {
      QueueId q = static_cast<QueueId>(where / 16);
      if (queues_[q].current.get() == &r) {
        if (q == kRead) read_code_ = kCodeCancelled;
        TryCompleteCurrentLocked(q, kHolderCancel, STATUS_CANCELLED, b);
      }
    }
  }
  Run(b);
}

// Waiting requests go first, so that cancelling the current one afterwards does not start one of
// them. The copied pointer keeps the current request alive should it complete between the unlock
// and the cancel.
void PortContext::KillAll(QueueId q) {
  Batch b;
  RequestPtr current;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto& W = queues_[q].waiting;
    for (auto it = W.begin(); it != W.end();) {
      RequestPtr p = *it;
      if (p->ExchangeCancelRoutine(nullptr) == nullptr) {
        ++it;  // its cancel routine is on the way and completes it
        continue;
      }
      it = W.erase(it);
      p->location = kNowhere;
      if (q == kWrite) bytes_queued_ -= std::min<uint64_t>(bytes_queued_, OutputLength(*p));
      p->block.reset();
      b.done.push_back({p, STATUS_CANCELLED, 0});
    }
    current = queues_[q].current;
  }
  Run(b);
  CancelSlot(current);
}

void PortContext::CancelSlot(RequestPtr r) {
  if (r) r->Cancel();
}

// The same holder scheme as in TryCompleteCurrentLocked, for the counter in its own slot. The slot
// has no queue, so nothing is started after it, and information is 0 for every outcome.
void PortContext::TryCompleteXoffLocked(uint32_t holder, NTSTATUS status, Batch& b) {
  RequestPtr r = xoff_counter_;
  if (!r) return;
  r->holders &= ~holder;
  if (r->decided == STATUS_PENDING) r->decided = status;
  r->holders &= ~kHolderXoff;  // decided: the counting path lets go
  if ((r->holders & kHolderCancel) && r->ExchangeCancelRoutine(nullptr) != nullptr)
    r->holders &= ~kHolderCancel;
  if ((r->holders & kHolderTotal) && xoff_timer_.Cancel()) r->holders &= ~kHolderTotal;
  if (r->holders != 0) return;
  xoff_counter_.reset();
  r->location = kNowhere;
  b.done.push_back({r, r->decided, 0});
}

void PortContext::TryCompleteImmediateLocked(uint32_t holder, NTSTATUS status, Batch& b) {
  RequestPtr r = immediate_;
  if (!r) return;
  r->holders &= ~holder;
  if (r->decided == STATUS_PENDING) r->decided = status;
  r->holders &= ~kHolderWorker;
  if ((r->holders & kHolderCancel) && r->ExchangeCancelRoutine(nullptr) != nullptr)
    r->holders &= ~kHolderCancel;
  if ((r->holders & kHolderTotal) && immediate_timer_.Cancel()) r->holders &= ~kHolderTotal;
  if (r->holders != 0) return;
  immediate_.reset();
  r->location = kNowhere;
  NTSTATUS st = r->decided;
  // A character that was taken is reported even when the request timed out, so STATUS_TIMEOUT
  // comes with 1 and STATUS_IO_TIMEOUT with 0. A cancel reports 0 in either case.
  b.done.push_back({r, st, st == STATUS_CANCELLED ? 0u : (imm_taken_ ? 1u : 0u)});
  imm_taken_ = false;
}

// ------------------------------------------------------------------- read

PortContext::StartResult PortContext::StartRead(const RequestPtr& r) {
  // Resizes travel through the read queue, so they take effect between reads and not under a
  // read's target.
  if (r->major_function == IRP_MJ_DEVICE_CONTROL) return StartQueueSize(r);
  std::lock_guard<std::mutex> lk(mu_);
  const SERIAL_TIMEOUTS t = timeouts_;
  uint32_t n = r->output_length;
  bool immediate = false, if_any = false, crunch = false, use_total = false, use_interval = false;
  int64_t total = 0;
  // An interval of MAXULONG selects the special modes. Constant and multiplier both 0 return what
  // the ring holds, even nothing. A constant of MAXULONG waits for all n bytes. The other two
  // return at once with whatever the ring holds, and wait up to the total time if it is empty.
  if (t.ReadIntervalTimeout == MAXULONG) {
    if (t.ReadTotalTimeoutConstant == 0 && t.ReadTotalTimeoutMultiplier == 0) {
      immediate = true;
    } else if (t.ReadTotalTimeoutConstant == MAXULONG) {
      // wait for all N bytes, no timer
    } else if (t.ReadTotalTimeoutMultiplier == MAXULONG) {
      use_total = true;
      total = TotalTimeout(0, 0, t.ReadTotalTimeoutConstant);
      if_any = true;
      // This matters only when the ring was empty, as a copied byte completes the read below. The
      // target is then cut to one byte, so the first arrival fills it.
      crunch = true;
    } else {
      use_total = true;
      total = TotalTimeout(t.ReadTotalTimeoutMultiplier, n, t.ReadTotalTimeoutConstant);
      if_any = true;
    }
  } else {
    if (t.ReadTotalTimeoutMultiplier || t.ReadTotalTimeoutConstant) {
      use_total = true;
      total = TotalTimeout(t.ReadTotalTimeoutMultiplier, n, t.ReadTotalTimeoutConstant);
    }
    if (t.ReadIntervalTimeout) {
      use_interval = true;
      interval_ = static_cast<int64_t>(t.ReadIntervalTimeout) * k100nsPerMs;
      // 4000 units for each millisecond is two fifths of the interval: 10 ms of allowed silence is
      // polled every 4 ms.
      poll_period_ = std::max<int64_t>(1, static_cast<int64_t>(t.ReadIntervalTimeout) * 4000);
    }
  }
  // A read cancelled before it started takes nothing out of the ring.
  if (r->cancel_requested()) return {StartKind::kDone, STATUS_CANCELLED, 0};
  r->output.assign(n, 0);
  uint32_t copied = static_cast<uint32_t>(read_ring_.Read(r->output.data(), n));
  if (immediate || copied == n || (if_any && copied > 0)) return {StartKind::kDone, STATUS_SUCCESS, copied};
  if (!ArmCancelLocked(*r)) {
    // Cancelled while the bytes were copied: the bytes have left the ring,
    // so the read keeps them (it completes as if just before the cancel).
    if (copied > 0) return {StartKind::kDone, STATUS_SUCCESS, copied};
    return {StartKind::kDone, STATUS_CANCELLED, 0};
  }
  r->holders = kHolderCancel | kHolderWorker;
  if (crunch) n = 1;
  // Later bytes go straight into the request's output, behind those already copied: with n = 100
  // and copied = 30, Commit leaves 70 free.
  read_request_.Attach(r->output.data(), n, PortBuffer::Mode::kLinear);
  read_request_.Commit(copied);
  read_target_is_request_ = true;
  r->information = copied;
  // Holds a byte count until the read is decided, then one of the kCode values. If the ring
  // supplied bytes, the interval runs from now; a 0 makes the interval timer wait for the first
  // byte.
  read_code_ = copied;
  bytes_since_check_ = 0;
  if (use_total) {
    r->holders |= kHolderTotal;
    read_total_timer_.Set(total);
  }
  if (use_interval) {
    r->holders |= kHolderInterval;
    last_byte_time_ = timers_.clock().Now();
    read_interval_timer_.Set(poll_period_);
  }
  return {StartKind::kPending};
}

PortContext::StartResult PortContext::StartQueueSize(const RequestPtr& r) {
  std::lock_guard<std::mutex> lk(mu_);
  // Only a larger block is put in place, and the stored bytes move into it. A request for the same
  // size or less succeeds and leaves the ring as it is.
  if (r->block && r->block_size > read_ring_.size() && !read_target_is_request_) {
    if (read_ring_.ResizeInto(std::move(r->block), r->block_size)) {
      handflow_.XonLimit = static_cast<int32_t>(r->block_size / 2);
      handflow_.XoffLimit = static_cast<int32_t>(r->block_size / 8);
    }
  }
  r->block.reset();
  return {StartKind::kDone, STATUS_SUCCESS, 0};
}

void PortContext::OnReadTotalTimer() {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    RequestPtr r = queues_[kRead].current;
    if (!r || !(r->holders & kHolderTotal)) return;
    read_code_ = kCodeTotal;
    TryCompleteCurrentLocked(kRead, kHolderTotal, STATUS_TIMEOUT, b);
  }
  Run(b);
}

void PortContext::OnReadIntervalTimer() {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    RequestPtr r = queues_[kRead].current;
    if (!r || !(r->holders & kHolderInterval)) return;
    const int64_t now = timers_.clock().Now();
    // A kCode value means that another path decided the read while this callback was on its way.
    // The call then only drops the interval's bit; the status passed has no effect, since decided
    // is already set.
    if (read_code_ == kCodeTotal) {
      TryCompleteCurrentLocked(kRead, kHolderInterval, STATUS_TIMEOUT, b);
    } else if (read_code_ == kCodeSatisfied) {
      TryCompleteCurrentLocked(kRead, kHolderInterval, STATUS_SUCCESS, b);
    } else if (read_code_ == kCodeCancelled) {
      TryCompleteCurrentLocked(kRead, kHolderInterval, STATUS_CANCELLED, b);
    } else if (read_code_ == 0 && bytes_since_check_ == 0) {
      // The interval starts with the first byte.
      read_interval_timer_.Set(poll_period_);
    } else if (bytes_since_check_ != 0) {
      // Silence is counted from the poll that saw the bytes, not from their arrival. With a 10 ms
      // interval and polls every 4 ms, a byte at 1 ms is seen at 4. The polls at 8 and 12 find 4
      // and 8 ms of silence; the one at 16 finds 12 and ends the read.
      read_code_ = bytes_since_check_;
      bytes_since_check_ = 0;
      last_byte_time_ = now;
      read_interval_timer_.Set(poll_period_);
    } else if (now - last_byte_time_ >= interval_) {
      TryCompleteCurrentLocked(kRead, kHolderInterval, STATUS_TIMEOUT, b);
    } else {
      read_interval_timer_.Set(poll_period_);
    }
  }
  Run(b);
}

// ------------------------------------------------------------------ write

PortContext::StartResult PortContext::StartWrite(const RequestPtr& r) {
  // The writes ahead of a flush have left the queue by the time it becomes current, so it has
  // nothing to wait for.
  if (r->major_function == IRP_MJ_FLUSH_BUFFERS) return {StartKind::kDone, STATUS_SUCCESS, 0};
  Batch b;
  StartResult res{StartKind::kPending};
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A new write ends a running XOFF counter, which Run completes below. A flush has already
    // returned and leaves the counter alone.
    if (xoff_counter_ && (xoff_counter_->holders & kHolderXoff))
      TryCompleteXoffLocked(kHolderXoff, STATUS_SERIAL_MORE_WRITES, b);
    const bool single = r->major_function != IRP_MJ_WRITE;
    const uint32_t n = single ? 1 : static_cast<uint32_t>(r->input.size());
    int64_t total = 0;
    if (timeouts_.WriteTotalTimeoutMultiplier || timeouts_.WriteTotalTimeoutConstant)
      total = TotalTimeout(timeouts_.WriteTotalTimeoutMultiplier, n,
                           timeouts_.WriteTotalTimeoutConstant);
    if (!ArmCancelLocked(*r)) {
      res = {StartKind::kDone, STATUS_CANCELLED, 0};
    } else {
      r->holders = kHolderCancel | kHolderWorker;
      write_single_ = single;
      // While the write is in progress, not_taken_ and next_offset_ add up to n: after 4 of 10
      // bytes they are 6 and 4.
      not_taken_ = n;
      next_offset_ = 0;
      // In SERIAL_XOFF_COUNTER the character follows two 32-bit fields, hence offset 8.
      if (r->ioctl_code == IOCTL_SERIAL_XOFF_COUNTER) write_byte_ = r->input[8];
      else if (single) write_byte_ = r->input[0];
      write_in_progress_ = true;
      ++write_serial_;
      write_length_ = n;
      write_total_ = total;
      r->information = 0;
      if (total) {
        r->holders |= kHolderTotal;
        write_total_timer_.Set(total);
      }
      // The wake may finish the write before this method returns. The kPending result still holds,
      // because RunStart then leaves the request alone.
      b.wake = true;
    }
  }
  Run(b);
  return res;
}

void PortContext::OnWriteTotalTimer() {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    RequestPtr r = queues_[kWrite].current;
    if (!r || !(r->holders & kHolderTotal)) return;
    NTSTATUS st = STATUS_TIMEOUT;
    // An immediate character that was not yet taken gets STATUS_IO_TIMEOUT. Other writes end with
    // STATUS_TIMEOUT and report the bytes taken so far.
    if (r->ioctl_code == IOCTL_SERIAL_IMMEDIATE_CHAR && write_in_progress_ && not_taken_ != 0)
      st = STATUS_IO_TIMEOUT;
    TryCompleteCurrentLocked(kWrite, kHolderTotal, st, b);
  }
  Run(b);
}

// There are two routes. With immediate_direct_ the character gets a slot of its own and passes
// queued writes; otherwise it waits its turn in the write queue. The slot holds one request, so a
// second one is refused with STATUS_INVALID_PARAMETER.
void PortContext::DispatchImmediateChar(const RequestPtr& r) {
  if (PortDevice* d = device()) {
    NTSTATUS st = d->AdmitWrite(*this, *r);
    if (st != STATUS_PENDING) return r->Complete(st, st == STATUS_SUCCESS ? 1 : 0);
  }
  Batch b;
  NTSTATUS refused = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!immediate_direct_) {
      // falls through to the write queue below
    } else if (immediate_) {
      refused = STATUS_INVALID_PARAMETER;
    } else if (!ArmCancelLocked(*r)) {
      refused = STATUS_CANCELLED;
    } else {
      immediate_ = r;
      r->location = kImmediateSlot;
      r->holders = kHolderCancel | kHolderWorker;
      r->decided = STATUS_PENDING;
      imm_char_ = r->input[0];
      imm_taken_ = false;
      // The multiplier counts for one byte, so 10 and a constant of 500 give 510 ms. The sum is 64
      // bits wide because both values may be near MAXULONG.
      uint64_t ms = static_cast<uint64_t>(timeouts_.WriteTotalTimeoutMultiplier) +
                    timeouts_.WriteTotalTimeoutConstant;
      if (ms) {
        r->holders |= kHolderTotal;
        immediate_timer_.Set(static_cast<int64_t>(ms) * k100nsPerMs);
      }
      b.wake = true;
    }
  }
  if (refused != STATUS_SUCCESS) return r->Complete(refused, 0);
  // b.wake was set only where the slot was filled, so here it tells the two routes apart.
  if (!b.wake) return StartOrQueue(kWrite, r);
  Run(b);
}

void PortContext::OnImmediateTimer() {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!immediate_ || !(immediate_->holders & kHolderTotal)) return;
    TryCompleteImmediateLocked(kHolderTotal, imm_taken_ ? STATUS_TIMEOUT : STATUS_IO_TIMEOUT, b);
  }
  Run(b);
}

void PortContext::OnXoffTimer() {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!xoff_counter_ || !(xoff_counter_->holders & kHolderTotal)) return;
    TryCompleteXoffLocked(kHolderTotal, STATUS_SERIAL_COUNTER_TIMEOUT, b);
  }
  Run(b);
}

// The immediate character goes first, even past a write held by XOFF. With max 512 and a write of
// 600 bytes, one call yields it and 511 bytes, the next call the other 89. Taking completes
// nothing; that is left to CompleteImmediateChar and CompleteWriteIfTaken.
size_t PortContext::TakeWriteBytes(uint8_t* out, size_t max) {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  if (immediate_ && !imm_taken_ && n < max && (immediate_->holders & kHolderWorker)) {
    out[n++] = imm_char_;
    imm_taken_ = true;
  }
  RequestPtr w = queues_[kWrite].current;
  if (!held_by_xoff_ && w && write_in_progress_ && not_taken_ > 0 && n < max) {
    size_t k = std::min<size_t>(max - n, not_taken_);
    if (write_single_) {
      out[n] = write_byte_;
    } else {
      std::memcpy(out + n, w->input.data() + next_offset_, k);
    }
    next_offset_ += k;
    not_taken_ -= k;
    n += k;
  }
  if (n) {
    stats_[kTransmitted].fetch_add(n, std::memory_order_relaxed);
    tx_empty_armed_ = true;
  }
  return n;
}

// Takes from the current write only and leaves an immediate character to TakeImmediateChar. A
// result of 0 can mean no write, one already taken in full, or one held by XOFF.
size_t PortContext::TakeWriteData(uint8_t* out, size_t max) {
  std::lock_guard<std::mutex> lk(mu_);
  RequestPtr w = queues_[kWrite].current;
  if (held_by_xoff_ || !w || !write_in_progress_ || not_taken_ == 0 || max == 0) return 0;
  const size_t k = std::min<size_t>(max, not_taken_);
  if (write_single_) out[0] = write_byte_;
  else std::memcpy(out, w->input.data() + next_offset_, k);
  next_offset_ += k;
  not_taken_ -= k;
  stats_[kTransmitted].fetch_add(k, std::memory_order_relaxed);
  tx_empty_armed_ = true;
  return k;
}

// Counts the rest of the write as transmitted without handing it out, so that CompleteWriteIfTaken
// can then report the full length. A hold by XOFF does not stop it.
size_t PortContext::DiscardWriteData() {
  std::lock_guard<std::mutex> lk(mu_);
  RequestPtr w = queues_[kWrite].current;
  if (!w || !write_in_progress_ || not_taken_ == 0) return 0;
  const size_t k = not_taken_;
  next_offset_ += not_taken_;
  not_taken_ = 0;
  stats_[kTransmitted].fetch_add(k, std::memory_order_relaxed);
  tx_empty_armed_ = true;
  return k;
}

bool PortContext::TakeImmediateChar(uint8_t* out) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!immediate_ || imm_taken_ || !(immediate_->holders & kHolderWorker)) return false;
  *out = imm_char_;
  imm_taken_ = true;
  tx_empty_armed_ = true;
  return true;
}

void PortContext::CountTransmitted(size_t n) {
  stats_[kTransmitted].fetch_add(n, std::memory_order_relaxed);
}

PortContext::WriteProgress PortContext::CurrentWrite() const {
  std::lock_guard<std::mutex> lk(mu_);
  WriteProgress p;
  p.serial = write_serial_;
  p.active = write_in_progress_ && queues_[kWrite].current != nullptr;
  if (p.active) {
    p.length = write_length_;
    p.not_taken = not_taken_;
    p.total_timeout = write_total_;
  }
  return p;
}

bool PortContext::CompleteWriteIfTaken() {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    RequestPtr w = queues_[kWrite].current;
    // A write that a timeout or cancel decided first also gives false, since GrabLocked has then
    // cleared write_in_progress_ and the worker's bit.
    if (!w || !(w->holders & kHolderWorker) || !write_in_progress_ || not_taken_ != 0) return false;
    TryCompleteCurrentLocked(kWrite, kHolderWorker, STATUS_SUCCESS, b);
  }
  Run(b);
  return true;
}

// Ends the write however much was taken: after 4 of 10 bytes a failure reports 4, except
// STATUS_CANCELLED, which reports 0.
void PortContext::CompleteCurrentWrite(NTSTATUS status) {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    RequestPtr w = queues_[kWrite].current;
    if (!w || !(w->holders & kHolderWorker)) return;
    TryCompleteCurrentLocked(kWrite, kHolderWorker, status, b);
  }
  Run(b);
}

bool PortContext::CompleteImmediateChar(NTSTATUS status) {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!immediate_ || !imm_taken_ || !(immediate_->holders & kHolderWorker)) return false;
    TryCompleteImmediateLocked(kHolderWorker, status, b);
  }
  Run(b);
  return true;
}

size_t PortContext::ReadRingCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return read_ring_.Count();
}

// Bytes that the device has already taken still count, because the total falls when a request
// leaves the queue and not as its bytes go out.
size_t PortContext::BytesQueuedForOutput() const {
  std::lock_guard<std::mutex> lk(mu_);
  return bytes_queued_;
}

uint32_t PortContext::MaxWriteLength() const {
  std::lock_guard<std::mutex> lk(mu_);
  return max_write_length_;
}

bool PortContext::WritePending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return (write_in_progress_ && not_taken_ > 0 && !held_by_xoff_) || (immediate_ && !imm_taken_);
}

// Read without the lock, so counters that change close together may be seen a moment apart.
SERIALPERF_STATS PortContext::Stats() const {
  SERIALPERF_STATS s{};
  s.ReceivedCount = stats_[kReceived].load(std::memory_order_relaxed);
  s.TransmittedCount = stats_[kTransmitted].load(std::memory_order_relaxed);
  s.FrameErrorCount = stats_[kFraming].load(std::memory_order_relaxed);
  s.SerialOverrunErrorCount = stats_[kHwOverrun].load(std::memory_order_relaxed);
  s.BufferOverrunErrorCount = stats_[kBufOverrun].load(std::memory_order_relaxed);
  s.ParityErrorCount = stats_[kParity].load(std::memory_order_relaxed);
  return s;
}

}  // namespace portvane::serial

