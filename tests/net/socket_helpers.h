// Plain blocking sockets that play the peer of a link in the tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace portvane::net::testing {

// An owned descriptor, closed at scope end.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in Loopback(uint16_t port, uint32_t addr = htonl(INADDR_LOOPBACK)) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  return sa;
}

inline uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A listening socket on 127.0.0.1 and an ephemeral port.
inline Fd Listener(int backlog = 16) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = Loopback(0);
  bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(fd.get(), backlog);
  return fd;
}

// A TCP port that was free a moment ago (for a listening port of our own).
inline uint16_t FreePort() {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return PortOf(fd.get());
}

inline Fd AcceptWithin(int listener, int timeout_ms = 2000) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return Fd();
  return Fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Connects a blocking client; returns the descriptor and errno in *err.
inline Fd ConnectTo(uint16_t port, int* err, uint32_t addr = htonl(INADDR_LOOPBACK)) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = Loopback(port, addr);
  *err = connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
  return fd;
}

// Starts a non-blocking connect and leaves it to the kernel.
inline Fd StartConnect(uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in sa = Loopback(port);
  connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// Reads exactly n bytes (or until EOF, error or timeout).
inline std::string ReadN(int fd, size_t n, int timeout_ms = 2000) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) break;
    const ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

inline void AbortiveClose(Fd& fd) {
  linger lg{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  fd.Reset();
}

}  // namespace portvane::net::testing
