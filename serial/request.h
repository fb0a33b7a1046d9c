// The request object: one application request (open, read, write, control,
// ...) on its way through a port, modelled on an I/O request packet.
//
// Contract:
// - Complete() runs the completion callback exactly once; the request is
//   owned through shared pointers, so whoever still holds one (a canceller, a
//   front end) may touch it after completion.
// - The cancel routine slot is exchanged atomically. Cancel() marks the
//   request cancelled and takes the routine out of the slot; whoever takes a
//   non-null routine out of the slot owns the decision: the canceller runs
//   it, the completer that took it back knows no cancel routine will run.
//   So exactly one of cancellation and completion wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ntstatus.h"
#include "serial/serial_defs.h"

namespace portvane::serial {

class Request;
using RequestPtr = std::shared_ptr<Request>;
using CancelRoutine = void (*)(Request&);
using CompletionFn = std::function<void(Request&)>;

// Who still uses the current request of a queue; it completes when no holder
// is left.
enum Holder : uint32_t {
  kHolderWorker = 0x01,    // the device side still takes or fills its bytes
  kHolderCancel = 0x02,    // its cancel routine is armed
  kHolderTotal = 0x04,     // its total timer is armed
  kHolderInterval = 0x08,  // its read-interval timer is armed
  kHolderXoff = 0x10,      // it waits on the XOFF-counter path
};

class Request {
 public:
  Request(uint8_t major, uint32_t ioctl = 0) : major_function(major), ioctl_code(ioctl) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  static RequestPtr Make(uint8_t major, uint32_t ioctl = 0) {
    return std::make_shared<Request>(major, ioctl);
  }

  // ---- What the caller supplies ----
  const uint8_t major_function;
  const uint32_t ioctl_code;          // device control only
  std::vector<uint8_t> input;         // write data, control input
  uint32_t output_length = 0;         // read length, control output size
  uint32_t info_class = 0;            // query and set information
  bool open_directory = false;        // create of a directory
  uint32_t process_id = 0;            // create: the opener
  uint64_t id = 0;                    // the front end's own number

  // ---- Results ----
  NTSTATUS status = STATUS_PENDING;
  uint64_t information = 0;
  std::vector<uint8_t> output;        // sized to output_length when started

  void SetCompletion(CompletionFn fn) { completion_ = std::move(fn); }

  // Marks the request cancelled and runs its cancel routine if one is
  // armed. Safe from any thread, at any time, also after completion.
  void Cancel();
  bool cancel_requested() const { return cancel_requested_.load(std::memory_order_acquire); }

  // Arms or disarms the cancel routine; returns the previous one.
  CancelRoutine ExchangeCancelRoutine(CancelRoutine r) {
    return cancel_routine_.exchange(r, std::memory_order_acq_rel);
  }

  // Sets status and information and runs the completion callback. Must be
  // called once; a second call is a bug and aborts in testing builds.
  void Complete(NTSTATUS st, uint64_t info);
  // True once status, information and output are final (they may then be
  // read from any thread).
  bool completed() const { return finished_.load(std::memory_order_acquire); }

  // ---- Port bookkeeping, guarded by the owning port's lock ----
  void* owner = nullptr;      // the PortContext it was queued on
  uint32_t holders = 0;       // Holder bits while current
  int location = 0;           // where the port keeps it (PortContext::Where)
  NTSTATUS decided = STATUS_PENDING;  // first outcome decided while holders remained
  std::unique_ptr<uint8_t[]> block;   // SET_QUEUE_SIZE: the new read ring
  uint32_t block_size = 0;

 private:
  std::atomic<CancelRoutine> cancel_routine_{nullptr};
  std::atomic<bool> cancel_requested_{false};
  std::atomic<bool> completed_{false};  // Complete() has begun
  std::atomic<bool> finished_{false};   // results written
  CompletionFn completion_;
};

}  // namespace portvane::serial
