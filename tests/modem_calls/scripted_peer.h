// A remote modem played byte by byte by the test: a plain TCP socket on
// loopback that calls a modem port or takes its call, so that bad
// identifications, old protocol versions, silence and missing keep-alives
// can be played.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace portvane::modem::testing {

class ScriptedPeer {
 public:
  ScriptedPeer() = default;
  ~ScriptedPeer() {
    Close();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Listens on 127.0.0.1 and an ephemeral port; returns the port.
  uint16_t Listen() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Addr(0);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listen_fd_, 4);
    socklen_t len = sizeof sa;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  bool Accept(int limit_ms = 10000) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, limit_ms) != 1) return false;
    fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    NoDelay();
    return fd_ >= 0;
  }
  bool Connect(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Addr(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    NoDelay();
    return true;
  }
  bool connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Reads what arrives within limit_ms (at least one byte if any comes).
  std::string Recv(int limit_ms = 2000) {
    std::string out;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, limit_ms) != 1) return out;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
    if (n == 0) eof_ = true;
    return out;
  }
  // Reads until n bytes have come or limit_ms passed.
  std::string RecvBytes(size_t n, int limit_ms = 5000) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (out.size() < n && std::chrono::steady_clock::now() < end && !eof_) out += Recv(20);
    return out;
  }
  // True once the modem has closed or reset the connection.
  bool Closed(int limit_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!eof_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char buf[512];
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) eof_ = true;
    }
    return eof_;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    eof_ = false;
  }

 private:
  static sockaddr_in Addr(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
  }
  void NoDelay() {
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  int listen_fd_ = -1;
  int fd_ = -1;
  bool eof_ = false;
};

}  // namespace portvane::modem::testing
