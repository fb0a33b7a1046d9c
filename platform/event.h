// A kernel-style event: auto-reset (a wait that succeeds clears it, waking
// one waiter) or manual-reset (stays set until Reset, waking every waiter).
// Waits are measured on a Clock, so workers run on simulated time in tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace portvane {

class Event {
 public:
  enum class Kind { kAutoReset, kManualReset };

  explicit Event(Kind kind = Kind::kAutoReset, const Clock& clock = SystemClock())
      : kind_(kind), clock_(&clock) {}
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;

  // Waits until the event is set or timeout (100-ns units) has passed on the
  // event's clock; a negative timeout waits without limit. Returns true when
  // the event was set (an auto-reset event is then clear again).
  bool Wait(int64_t timeout = -1);

 private:
  const Kind kind_;
  const Clock* clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  std::atomic<int> setting_{0};  // Set calls still between their lock and their notify
};

}  // namespace portvane
