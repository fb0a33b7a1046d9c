/*
 * Gives non-blocking sockets the behaviour of blocking calls with a time limit. Each operation
 * tries the system call and, when it cannot finish yet, waits in WaitFor, which polls against a
 * Deadline on the steady clock, so changes to the system time do not matter.
 */
#include "apps/common/internal/socket_wait.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace portvane::apps {

namespace {

constexpr int kSendLimitMs = 2000;

// Waits for events on fd; 0, ETIMEDOUT or the poll error.
int WaitFor(int fd, short events, int limit_ms) {
  const Deadline deadline(limit_ms);
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is computed anew in each round, so signals that interrupt poll do not lengthen
    // the wait. An error or hang-up also counts as ready; the caller's next call on the socket
    // reports it.
    const int n = ::poll(&p, 1, deadline.Remaining());
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Socket::~Socket() { Reset(-1); }

// Takes ownership of fd and closes the one held before; -1 only closes.
void Socket::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Deadline::Deadline(int limit_ms)
    : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms)) {}

int Deadline::Remaining() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      end_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int ConnectWithin(Socket* s, uint32_t address, uint16_t port, int limit_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  s->Reset(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
  // An interrupted connect carries on in the background, so it is waited for like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (int w = WaitFor(fd, POLLOUT, limit_ms); w != 0) return w;
  // Writable means only that the connect has ended; SO_ERROR tells whether it succeeded.
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

int WaitReadable(int fd, int limit_ms) { return WaitFor(fd, POLLIN, limit_ms); }

int ReceiveSome(int fd, uint8_t* buf, size_t capacity, size_t* have, bool* closed) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, capacity, 0);
    if (n > 0) {
      *have += static_cast<size_t>(n);
      return 0;
    }
    if (n == 0) {
      *closed = true;
      return 0;
    }
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
}

int SendAll(int fd, const uint8_t* buf, size_t length) {
  const Deadline deadline(kSendLimitMs);
  while (length > 0) {
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which by default
    // ends the process; this way it returns EPIPE.
    const ssize_t n = ::send(fd, buf, length, MSG_NOSIGNAL);
    if (n > 0) {
      buf += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int w = WaitFor(fd, POLLOUT, deadline.Remaining()); w != 0) return w;
      continue;
    }
    return errno;
  }
  return 0;
}

}  // namespace portvane::apps
