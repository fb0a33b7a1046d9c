/*
 * Runs an epoll loop on its own thread and hands each ready descriptor to its watcher under the
 * transport lock. Watch files a watcher under a fresh token, epoll carries that token back with
 * the event, and Run looks it up again before calling. An eventfd registered under token 0
 * interrupts the wait at shutdown.
 */
#include "net/transport_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace portvane::net {

TransportLoop::TransportLoop(TimerService* timers)
    : scratch_(new uint8_t[kScratchSize]) {
  if (!timers) {
    own_timers_ = std::make_unique<ThreadTimerService>();
    timers = own_timers_.get();
  }
  timers_ = timers;
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || wakefd_ < 0) std::abort();  // no transport without them
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  // Started last, because Run uses both descriptors at once.
  thread_ = std::thread([this] { Run(); });
}

TransportLoop::~TransportLoop() {
  stop_.store(true);
  uint64_t one = 1;
  // The wait has no timeout, so this write is what gets an idle thread to see stop_, set just
  // before.
  [[maybe_unused]] ssize_t n = write(wakefd_, &one, sizeof one);
  thread_.join();
  close(wakefd_);
  close(epfd_);
}

void TransportLoop::SetLocalPortRange(uint32_t min_port, uint32_t max_port) {
  min_port_.store(min_port);
  max_port_.store(max_port);
}

uint16_t TransportLoop::NextLocalPort() {
  const uint32_t lo = min_port_.load();
  const uint32_t hi = max_port_.load();
  if (lo == 0) return 0;
  // The counter is driver-wide; concurrent opens each take a distinct value.
  uint16_t cur = next_port_.load();
  uint16_t port;
  do {
    // With a range of 5000 to 5002 the calls return 5000, 5001, 5002, then 5000 again, as the
    // stored 5003 is above hi. After 65535 the counter wraps to 0, which is below lo and also
    // restarts the range.
    port = (cur < lo || cur > hi) ? static_cast<uint16_t>(lo) : cur;
  } while (!next_port_.compare_exchange_weak(cur, static_cast<uint16_t>(port + 1)));
  return port;
}

bool TransportLoop::Watch(int fd, uint32_t events, Watcher* w, uint64_t* token) {
  // Tokens are not reused, unlike descriptor numbers, so a stale event cannot reach a newer
  // registration.
  const uint64_t t = next_token_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = t;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  watchers_[t] = w;
  *token = t;
  return true;
}

void TransportLoop::Modify(int fd, uint64_t token, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

void TransportLoop::Unwatch(int fd, uint64_t* token) {
  if (*token == 0) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  watchers_.erase(*token);
  *token = 0;
}

void TransportLoop::Run() {
  epoll_event events[64];
  while (!stop_.load()) {
    const int n = epoll_wait(epfd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t t = events[i].data.u64;
      if (t == 0) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = read(wakefd_, &v, sizeof v);
        continue;
      }
      std::lock_guard<std::recursive_mutex> lk(mu_);
      // A registration removed after epoll_wait returned is skipped here.
      auto it = watchers_.find(t);
      // The handler may unwatch itself, which invalidates the iterator, so nothing touches it
      // after the call.
      if (it != watchers_.end()) it->second->OnEvents(events[i].events);
    }
  }
}

}  // namespace portvane::net
