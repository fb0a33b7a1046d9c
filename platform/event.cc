#include "platform/event.h"

#include <thread>

namespace portvane {

Event::~Event() {
  // A waiter may return, and its owner destroy the event, while the Set that
  // woke it is still notifying: the destruction waits for that Set.
  while (setting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void Event::Set() {
  // Notified after the lock is released, so that the woken thread does not
  // block on it at once; setting_ keeps the event alive until then (it is
  // raised before set_ becomes visible to any waiter).
  setting_.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> lk(mu_);
    set_ = true;
  }
  if (kind_ == Kind::kAutoReset)
    cv_.notify_one();
  else
    cv_.notify_all();
  setting_.fetch_sub(1, std::memory_order_release);
}

void Event::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lk(mu_);
  return set_;
}

bool Event::Wait(int64_t timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  if (timeout < 0) {
    cv_.wait(lk, [&] { return set_; });
  } else {
    const int64_t deadline = clock_->Now() + timeout;
    while (!set_) {
      if (!clock_->WaitUntil(cv_, lk, deadline) && !set_) return false;
    }
  }
  if (kind_ == Kind::kAutoReset) set_ = false;
  return true;
}

}  // namespace portvane
