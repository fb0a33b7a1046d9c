// Blocking socket steps with time limits, for the network work of the Qt
// programs (which runs off the GUI thread). Every socket is non-blocking;
// every function answers 0 or an errno value, ETIMEDOUT when its limit ran
// out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace portvane::apps {

// A socket that is closed when it goes out of scope.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void Reset(int fd);

 private:
  int fd_ = -1;
};

// A point in time limit_ms from now.
class Deadline {
 public:
  explicit Deadline(int limit_ms);
  // Milliseconds left, 0 once passed.
  int Remaining() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

// A non-blocking TCP connect to address (network order):port, waiting at
// most limit_ms for it to complete or fail. *s holds the socket afterwards
// in every case, so that the caller's scope closes it.
int ConnectWithin(Socket* s, uint32_t address, uint16_t port, int limit_ms);
// Waits until fd is readable (data, a close or an error), at most limit_ms.
int WaitReadable(int fd, int limit_ms);
// One receive into buf (at most capacity bytes), adding to *have. EAGAIN
// when nothing is there yet; a close by the peer sets *closed and answers 0.
int ReceiveSome(int fd, uint8_t* buf, size_t capacity, size_t* have, bool* closed);
// Sends all of buf, waiting at most 2 s in all for room in the socket.
int SendAll(int fd, const uint8_t* buf, size_t length);

}  // namespace portvane::apps
