#include "platform/event.h"

namespace portvane {

void Event::Set() {
  // Notified under the lock: a waiter cannot return (and its owner destroy
  // the event) before Set is done with it.
  std::lock_guard<std::mutex> lk(mu_);
  set_ = true;
  if (kind_ == Kind::kAutoReset)
    cv_.notify_one();
  else
    cv_.notify_all();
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
