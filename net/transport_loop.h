// The transport's context: one epoll loop thread per driver that runs every
// indication and completion of the driver's links, plus the driver-wide
// settings of the transport (the local port range and its next-port counter)
// and the timer service that limits connects.
//
// Locking: one lock per loop (the transport lock) serialises everything the
// links keep: operations of the workers take it for the duration of their
// socket calls, and indications and completions run with it held. A handler
// therefore sees a consistent link and must only store statuses and counts
// and set events; it may call the link's asynchronous operations (Receive,
// Send), never a synchronous one. Once Unwatch returns, the watcher is never
// called again for that registration. Every link of a loop is closed or
// destroyed before the loop.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/timer.h"

namespace portvane::net {

class TransportLoop {
 public:
  // Something with a file descriptor in the loop.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    // Runs on the loop thread with the transport lock held.
    virtual void OnEvents(uint32_t events) = 0;
  };

  // The connect timers run on timers (a driver's timer service); without
  // one the loop keeps a timer thread of its own.
  explicit TransportLoop(TimerService* timers = nullptr);
  ~TransportLoop();
  TransportLoop(const TransportLoop&) = delete;
  TransportLoop& operator=(const TransportLoop&) = delete;

  TimerService& timers() { return *timers_; }
  std::recursive_mutex& lock() { return mu_; }
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Local port range for outgoing TCP links of the driver (the `MinLocalPort`
  // and `MaxLocalPort` values read at driver start). Min 0 lets the stack
  // choose.
  void SetLocalPortRange(uint32_t min_port, uint32_t max_port);
  uint32_t min_local_port() const { return min_port_.load(); }
  uint32_t max_local_port() const { return max_port_.load(); }
  // The next local port of the round robin, or 0 when the stack chooses.
  uint16_t NextLocalPort();

  // Registration of descriptors. Locking: take lock() around these (they
  // are called by the links, which already hold it). A token of 0 means
  // "not watched".
  [[nodiscard]] bool Watch(int fd, uint32_t events, Watcher* w, uint64_t* token);
  void Modify(int fd, uint64_t token, uint32_t events);
  void Unwatch(int fd, uint64_t* token);

  // A scratch buffer for indications (loop thread only, lock held).
  uint8_t* scratch() { return scratch_.get(); }
  static constexpr size_t kScratchSize = 65536;

 private:
  void Run();

  std::unique_ptr<ThreadTimerService> own_timers_;
  TimerService* timers_;
  std::recursive_mutex mu_;
  int epfd_ = -1;
  int wakefd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> min_port_{0};
  std::atomic<uint32_t> max_port_{5000};
  std::atomic<uint16_t> next_port_{0};
  uint64_t next_token_ = 1;                         // guarded by mu_
  std::unordered_map<uint64_t, Watcher*> watchers_;  // guarded by mu_
  std::unique_ptr<uint8_t[]> scratch_;
  std::thread thread_;
};

}  // namespace portvane::net
