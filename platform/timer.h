// One-shot timers with deferred callbacks, the carrier of kernel timers and
// their DPCs.
//
// A TimerService owns the queue of armed timers and runs each expired
// timer's callback: ThreadTimerService on a thread of its own (one per
// driver), SimulatedTimerService on the thread that advances its simulated
// clock, so that tests see timeouts fire deterministically.
//
// Timer rules (the request holders rely on them):
// - Set arms or re-arms the timer and reports whether it was still pending.
// - Cancel reports whether the timer was still pending; when it returns true
//   the callback will not run for that arming. When it returns false the
//   callback has run, is running, or the timer was never armed.
// - A callback may Set or Cancel any timer, its own included.
// - Destroying a Timer cancels it and waits for a running callback of it to
//   finish (unless the destructor runs inside that very callback).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace portvane {

class Timer;

class TimerService {
 public:
  virtual ~TimerService() = default;
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  virtual const Clock& clock() const = 0;

 protected:
  TimerService() = default;

  friend class Timer;
  struct Entry {
    Timer* timer;
    uint64_t generation;
  };

  // Locking: mu_ guards the queue and every Timer's pending state.
  bool SetLocked(Timer* t, int64_t deadline);
  bool CancelLocked(Timer* t);
  // Pops the first expired entry (deadline <= now) and marks it running.
  // Returns false when none is due.
  bool PopDueLocked(int64_t now, Timer** out, uint64_t* generation);
  // Runs a popped timer's callback without the lock, then clears running.
  void RunPopped(std::unique_lock<std::mutex>& lk, Timer* t);
  // Called after an arming with its deadline.
  virtual void QueueChangedLocked(int64_t /*deadline*/) {}

  std::mutex mu_;
  std::condition_variable idle_cv_;  // a callback finished
  std::multimap<int64_t, Entry> queue_;
  std::thread::id callback_thread_;
  Timer* running_timer_ = nullptr;
  bool running_deleted_ = false;  // the running timer destroyed itself
};

class Timer {
 public:
  Timer(TimerService& service, std::function<void()> callback);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire `due` (100-ns units, relative; <= 0 fires at the
  // next chance). Returns true when the timer was already pending.
  bool Set(int64_t due);
  // Returns true when the timer was pending and is now cancelled.
  bool Cancel();
  bool Pending() const;

 private:
  friend class TimerService;
  TimerService& service_;
  std::function<void()> callback_;
  // Guarded by service_.mu_.
  bool pending_ = false;
  bool running_ = false;
  uint64_t generation_ = 0;
  std::multimap<int64_t, TimerService::Entry>::iterator where_;
};

// Runs callbacks on its own thread against the given clock (normally the
// system clock).
class ThreadTimerService final : public TimerService {
 public:
  explicit ThreadTimerService(const Clock& clock = SystemClock());
  ~ThreadTimerService() override;
  const Clock& clock() const override { return clock_; }

 private:
  // The thread is woken only for a deadline before the time it is going to
  // wake anyway: it never sleeps longer than kMaxSleep, so a far deadline
  // (a read's 60-second limit, armed for every read) costs no wake-up.
  void QueueChangedLocked(int64_t deadline) override {
    if (deadline < planned_wake_) wake_.notify_one();
  }
  static constexpr int64_t kMaxSleep = 100 * k100nsPerMs;
  void Run();

  const Clock& clock_;
  std::condition_variable wake_;
  int64_t planned_wake_ = 0;  // guarded by mu_: when the thread wakes next
  bool stop_ = false;
  std::thread thread_;
};

// Simulated time: nothing fires until Advance, which moves the clock to each
// due deadline in turn and runs the callbacks there, on the calling thread.
class SimulatedTimerService final : public TimerService {
 public:
  explicit SimulatedTimerService(SimulatedClock& clock) : clock_(clock) {}
  const Clock& clock() const override { return clock_; }

  // Advances the clock by interval, running every callback that falls due on
  // the way at its own deadline (callbacks that arm timers inside the
  // interval run too).
  void Advance(int64_t interval);
  // Runs the callbacks already due at the current time.
  void RunDue() { Advance(0); }
  // Deadline of the earliest armed timer, or -1 when none is armed.
  int64_t NextDeadline();

 private:
  SimulatedClock& clock_;
};

}  // namespace portvane
