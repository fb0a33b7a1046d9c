/*
 * Keeps armed timers in a queue ordered by deadline and runs their callbacks one at a time with
 * the lock released. Arming inserts an entry; a driver loop, either the service's own thread or
 * Advance, pops the earliest due entry and passes it to RunPopped. The service's mutex guards the
 * queue and the state of its timers. The running marks left by RunPopped let a timer's destructor
 * decide whether to wait for its callback or return at once.
 */
#include "platform/timer.h"

namespace portvane {

// Removing the old entry first keeps at most one queue entry per timer. Timers with equal
// deadlines fire in the order they were armed.
bool TimerService::SetLocked(Timer* t, int64_t deadline) {
  const bool was_pending = CancelLocked(t);
  t->generation_++;
  t->where_ = queue_.emplace(deadline, Entry{t, t->generation_});
  t->pending_ = true;
  QueueChangedLocked(deadline);
  return was_pending;
}

// where_ is a valid iterator only while pending_ is true, so the flag must be tested before the
// erase.
bool TimerService::CancelLocked(Timer* t) {
  if (!t->pending_) return false;
  queue_.erase(t->where_);
  t->pending_ = false;
  return true;
}

bool TimerService::PopDueLocked(int64_t now, Timer** out, uint64_t* generation) {
  if (queue_.empty() || queue_.begin()->first > now) return false;
  auto it = queue_.begin();
  Timer* t = it->second.timer;
  *generation = it->second.generation;
  queue_.erase(it);
  // Clearing pending_ before the callback starts makes a Cancel from now on return false, and lets
  // the callback re-arm its own timer.
  t->pending_ = false;
  t->running_ = true;
  *out = t;
  return true;
}

void TimerService::RunPopped(std::unique_lock<std::mutex>& lk, Timer* t) {
  callback_thread_ = std::this_thread::get_id();
  running_timer_ = t;
  running_deleted_ = false;
  // The callback object stays valid: ~Timer waits while running_ is set,
  // unless the callback destroys its own timer (then t is not touched again).
  std::function<void()> cb = t->callback_;
  lk.unlock();
  cb();
  lk.lock();
  // If the callback destroyed its own timer, t dangles and must not be written.
  if (!running_deleted_) t->running_ = false;
  running_timer_ = nullptr;
  callback_thread_ = std::thread::id();
  idle_cv_.notify_all();
}

Timer::Timer(TimerService& service, std::function<void()> callback)
    : service_(service), callback_(std::move(callback)) {}

Timer::~Timer() {
  std::unique_lock<std::mutex> lk(service_.mu_);
  service_.CancelLocked(this);
  if (service_.callback_thread_ == std::this_thread::get_id()) {
    // Called from a callback: only this timer's own callback can be running.
    if (service_.running_timer_ == this) service_.running_deleted_ = true;
    // Waiting here would deadlock, since running_ is cleared only after the current callback
    // returns.
    return;
  }
  service_.idle_cv_.wait(lk, [&] { return !running_; });
}

bool Timer::Set(int64_t due) {
  std::lock_guard<std::mutex> lk(service_.mu_);
  return service_.SetLocked(this, service_.clock().Now() + (due > 0 ? due : 0));
}

bool Timer::Cancel() {
  std::lock_guard<std::mutex> lk(service_.mu_);
  return service_.CancelLocked(this);
}

bool Timer::Pending() const {
  std::lock_guard<std::mutex> lk(service_.mu_);
  return pending_;
}

ThreadTimerService::ThreadTimerService(const Clock& clock)
    : clock_(clock), thread_([this] { Run(); }) {}

// stop_ is set under the lock so that Run cannot miss the wake-up between testing it and sleeping.
// A running callback finishes first; timers still queued do not fire.
ThreadTimerService::~ThreadTimerService() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ThreadTimerService::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    Timer* t = nullptr;
    uint64_t gen = 0;
    const int64_t now = clock_.Now();
    if (PopDueLocked(now, &t, &gen)) {
      RunPopped(lk, t);
      continue;
    }
    // Sleeps until the earliest deadline, but at most kMaxSleep: with a timer due in 60 seconds
    // the thread still looks again after 100 ms.
    planned_wake_ = now + kMaxSleep;
    if (!queue_.empty() && queue_.begin()->first < planned_wake_)
      planned_wake_ = queue_.begin()->first;
    clock_.WaitUntil(wake_, lk, planned_wake_);
    // Until the next plan, every arming wakes the thread.
    planned_wake_ = 0;
  }
}

void SimulatedTimerService::Advance(int64_t interval) {
  std::unique_lock<std::mutex> lk(mu_);
  const int64_t end = clock_.Now() + (interval > 0 ? interval : 0);
  for (;;) {
    if (!queue_.empty() && queue_.begin()->first <= end) {
      const int64_t at = queue_.begin()->first;
      // An overdue timer runs at the current time; the clock is never set back.
      if (at > clock_.Now()) clock_.Set(at);
      Timer* t = nullptr;
      uint64_t gen = 0;
      if (PopDueLocked(clock_.Now(), &t, &gen)) RunPopped(lk, t);
      // The callback ran unlocked and may have changed the queue, so it is examined afresh. From
      // 0, Advance(100) with a timer at 30 whose callback arms one for 50 stops at 30, 50 and then
      // 100.
      continue;
    }
    break;
  }
  if (end > clock_.Now()) clock_.Set(end);
}

int64_t SimulatedTimerService::NextDeadline() {
  std::lock_guard<std::mutex> lk(mu_);
  return queue_.empty() ? -1 : queue_.begin()->first;
}

}  // namespace portvane
