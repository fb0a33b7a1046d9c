/*
 * Sends a reload request to a Unix stream socket, classifies the text that comes back, and
 * separately reads two status values from the registry. SendReload connects, sends and receives on
 * one non-blocking socket. Whenever a step would block it waits in WaitFor against the same
 * deadline, so the limit covers the whole exchange and not each step. Failures leave through Fail,
 * and the Fd guard closes the socket on every way out.
 */
#include "apps/portdesk/helper_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "config/helper_state.h"
#include "platform/registry.h"

namespace portvane::portdesk {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for events on fd until deadline; 0 on time-out, -1 on error.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  // The remaining time is worked out again in each round, so a signal does not restart the limit:
  // interrupted after 300 of 1000 ms, the next poll gets about 700.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative time-out would make poll wait without limit, so a passed deadline must end here.
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

ReloadResult Fail(ReloadResult::Outcome outcome, const char* operation, int err) {
  ReloadResult r;
  r.outcome = outcome;
  r.operation = operation;
  r.errno_value = err;
  return r;
}

}  // namespace

ReloadResult SendReload(const std::string& socket_path, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the closing zero that addr{} already supplies: with the 108 bytes
  // of Linux, 107 characters fit and 108 are refused.
  if (socket_path.size() >= sizeof addr.sun_path)
    return Fail(ReloadResult::kFailed, "connect", ENAMETOOLONG);
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  Fd s;
  s.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return Fail(ReloadResult::kFailed, "socket", errno);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    // No socket file, or a file nobody listens on: the service does not run.
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTSOCK)
      return Fail(ReloadResult::kNotRunning, "connect", e);
    if (e != EINPROGRESS && e != EAGAIN) return Fail(ReloadResult::kFailed, "connect", e);
    const int w = WaitFor(s.fd, POLLOUT, deadline);
    if (w <= 0) return Fail(ReloadResult::kFailed, "connect", w == 0 ? ETIMEDOUT : errno);
    // Writable only means that a pending connect has ended; SO_ERROR tells how.
    int so = 0;
    socklen_t len = sizeof so;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &so, &len);
    if (so == ECONNREFUSED) return Fail(ReloadResult::kNotRunning, "connect", so);
    if (so != 0) return Fail(ReloadResult::kFailed, "connect", so);
  }

  // The terminating zero of the literal is not sent: "RELOAD\r\n" goes out as 8 bytes.
  const size_t request_len = sizeof config::kHelperReload - 1;
  size_t sent = 0;
  while (sent < request_len) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error; without it SIGPIPE could end
    // the program.
    const ssize_t n = send(s.fd, config::kHelperReload + sent, request_len - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const int w = WaitFor(s.fd, POLLOUT, deadline);
      if (w <= 0) return Fail(ReloadResult::kFailed, "send", w == 0 ? ETIMEDOUT : errno);
      continue;
    }
    return Fail(ReloadResult::kFailed, "send", errno);
  }

  char answer[config::kHelperMaxAnswer];
  size_t got = 0;
  while (got < sizeof answer) {
    const ssize_t n = recv(s.fd, answer + got, sizeof answer - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;  // the helper closed after its answer
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      const int w = WaitFor(s.fd, POLLIN, deadline);
      if (w < 0) return Fail(ReloadResult::kFailed, "recv", errno);
      if (w == 0) {
        if (got > 0) break;  // an answer without the close: judge what came
        return Fail(ReloadResult::kFailed, "recv", ETIMEDOUT);
      }
      continue;
    }
    if (got > 0 && errno == ECONNRESET) break;
    return Fail(ReloadResult::kFailed, "recv", errno);
  }

  // The whole answer must match. "OK\r\n" with one more byte, or a close without any byte, gives
  // kUnexpected.
  const std::string a(answer, got);
  ReloadResult r;
  if (a == config::kHelperOk)
    r.outcome = ReloadResult::kAccepted;
  else if (a == config::kHelperBusy)
    r.outcome = ReloadResult::kBusy;
  else
    r.outcome = ReloadResult::kUnexpected;
  return r;
}

bool ReadHelperStatus(HelperStatus* status) {
  reg::Key key;
  if (reg::Key::LocalMachine().Open(config::kOrvaneKeyPath, &key) != ERROR_SUCCESS) return false;
  // Both values are collected in a local copy, and a failed query is set to 0 explicitly.
  HelperStatus s;
  if (key.QueryDword(config::kWeaveportAuxBusy, &s.state) != ERROR_SUCCESS) s.state = 0;
  if (key.QueryDword(config::kWeaveportAuxMoreInfo, &s.more_info) != ERROR_SUCCESS) s.more_info = 0;
  *status = s;
  return true;
}

}  // namespace portvane::portdesk
