// Small helpers for the device's own tests: a raw TCP client with time
// limits, and a guard that stops a child process by pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "lanbox/protocol.h"
#include "sim/lanbox/lanbox_sim.h"

namespace portvane::sim::testing {

// Options for a device on 127.0.0.1 with free ports everywhere, so suites
// can run in parallel.
inline SimOptions EphemeralOptions() {
  SimOptions o;
  o.bind_address = "127.0.0.1";
  o.data_port_base = 0;
  o.name_port = 0;
  o.search_port = 0;
  return o;
}

// Connect result: fd >= 0, or -1 with err = errno value (ETIMEDOUT when the
// connect neither completed nor failed in time).
struct ConnectResult {
  int fd = -1;
  int err = 0;
};

inline ConnectResult ConnectTcp(const std::string& addr, uint16_t port, int timeout_ms = 2000) {
  ConnectResult r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    r.err = errno;
    close(fd);
    return r;
  }
  pollfd pf{fd, POLLOUT, 0};
  if (poll(&pf, 1, timeout_ms) != 1) {
    r.err = ETIMEDOUT;
    close(fd);
    return r;
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr) {
    r.err = soerr;
    close(fd);
    return r;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  r.fd = fd;
  return r;
}

// A raw client of one TCP link.
class RawClient {
 public:
  RawClient() = default;
  explicit RawClient(int fd) : fd_(fd) {}
  RawClient(RawClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawClient& operator=(RawClient&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) {
        pollfd pf{fd_, POLLOUT, 0};
        poll(&pf, 1, 100);
        continue;
      }
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void Send(const lanbox::RegisterImage& img) {
    Send(std::string(reinterpret_cast<const char*>(img.data()), img.size()));
  }

  // One read's worth of bytes, waiting at most timeout_ms for it ("" on
  // timeout or end).
  std::string RecvOnce(int timeout_ms = 2000) {
    pollfd pf{fd_, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) != 1) return {};
    char buf[8192];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  // Reads until n bytes arrived, the peer closed, or the time is up.
  std::string RecvN(size_t n, int timeout_ms = 2000) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) break;
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, left) != 1) break;
      char buf[8192];
      ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  // Status image answered to one packet.
  lanbox::RegisterImage Exchange(const std::string& packet) {
    Send(packet);
    std::string r = RecvOnce();
    lanbox::RegisterImage img{};
    if (r.size() == img.size()) std::copy(r.begin(), r.end(), img.begin());
    return img;
  }

 private:
  int fd_ = -1;
};

inline RawClient Connect(const std::string& addr, uint16_t port) {
  return RawClient(ConnectTcp(addr, port).fd);
}

inline std::string Poll() { return std::string(1, '\0'); }

// A child process stopped and reaped by pid when the guard goes, also when
// the test fails.
class ChildGuard {
 public:
  ChildGuard() = default;
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() { Stop(); }
  void Reset(pid_t pid) {
    Stop();
    pid_ = pid;
  }
  pid_t pid() const { return pid_; }
  // Waits for the child to end by itself; returns the wait status.
  int Wait() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // Stops the child (SIGTERM, then SIGKILL); returns the wait status.
  int Stop() {
    int status = 0;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return status;
        }
        usleep(10000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Starts argv[0] with stdin and stdout on pipes. *in_fd writes to its stdin,
// *out_fd reads its stdout (non-blocking).
inline pid_t Spawn(const std::vector<std::string>& argv, int* in_fd, int* out_fd) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  *in_fd = in[1];
  *out_fd = out[0];
  return pid;
}

// Reads from fd until `until` appears or the time is up.
inline std::string ReadUntil(int fd, const std::string& until, int timeout_ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.find(until) == std::string::npos) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, left) != 1) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace portvane::sim::testing
