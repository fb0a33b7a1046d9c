/*
 * Does reloads and restart steps on a single thread, so the two never overlap; other threads only
 * set flags under mu_, which is released during the work so that they need not wait for it.
 */
#include "helper/reload_thread.h"

#include <chrono>

namespace portvane::helper {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(100);

void ReloadThread::Start() { thread_ = std::thread([this] { Run(); }); }

bool ReloadThread::AcceptReload() {
  // Accept refuses while an earlier reload is unfinished, so one flag is enough and no queue is
  // needed.
  if (!reloader_.Accept()) return false;
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  wake_.notify_one();
  return true;
}

void ReloadThread::Stop() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  wake_.notify_one();
  // Stop runs again from the destructor; after the first join the thread is no longer joinable.
  if (thread_.joinable()) thread_.join();
}

void ReloadThread::Run() {
  auto next = Clock::now() + kTick;
  std::unique_lock lock(mu_);
  while (!quit_) {
    wake_.wait_until(lock, next, [this] { return quit_ || pending_; });
    if (quit_) break;
    if (pending_) {
      pending_ = false;
      lock.unlock();
      reloader_.Reload();
      lock.lock();
      // Looks at quit_ again before any tick.
      continue;
    }
    auto now = Clock::now();
    if (now < next) continue;
    next += kTick;
    // A long step does not make the ticks that fell into it come in a burst.
    if (next <= now) next = now + kTick;
    lock.unlock();
    Tick();
    lock.lock();
  }
}

void ReloadThread::Tick() {
  // From 1000 the first tick gives 999 and the tenth 990, the first multiple of ten, about one
  // second after the start.
  tick_counter_ = tick_counter_ == 0 ? 1000 : tick_counter_ - 1;
  if (tick_counter_ % 10 == 0 && reloader_.restart_flags() != 0) reloader_.RestartStep();
}

}  // namespace portvane::helper
