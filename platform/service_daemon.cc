// The daemon side of service control.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/internal/service_internal.h"
#include "platform/service.h"

namespace portvane::svc {
namespace {

// Tells systemd about our state when it supervises us; a no-op otherwise.
void Notify(const char* message) {
  // The socket address is taken from the environment on each call. A value that starts with
  // neither '/' (a file path) nor '@' (an abstract name) is ignored, as is an unset one.
  const char* sock = std::getenv("NOTIFY_SOCKET");
  if (!sock || (sock[0] != '/' && sock[0] != '@')) return;
  size_t len = std::strlen(sock);
  sockaddr_un addr{};
  // A name must be shorter than sun_path, so the zeroed addr always leaves a terminating zero
  // after a file path.
  if (len >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The length covers only the bytes of the name. In an abstract address every byte within the
  // length counts, so passing sizeof addr would name a different socket, one with trailing zeros.
  socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  (void)sendto(fd, message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
               alen);
  close(fd);
}

}  // namespace

ServiceDaemon::ServiceDaemon(std::string_view name) : name_(name) {
  if (name_.empty()) {
    const char* env = std::getenv("PORTVANE_SERVICE");
    if (env) name_ = env;
  }
  // The counter starts at 0 and becomes readable once UpdateLocked writes to it. Nothing here
  // reads it back, so it stays readable for later polls.
  exit_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ServiceDaemon::~ServiceDaemon() {
  bool catching;
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
    catching = catching_;
  }
  // The signal thread sits in sigwait, so a SIGTERM sent to it wakes it. quitting_ was set first,
  // which makes it return instead of calling RequestStop. The join happens outside mu_ because the
  // thread takes that lock before it can leave.
  if (catching) {
    pthread_kill(signal_thread_.native_handle(), SIGTERM);
    signal_thread_.join();
  }
  if (exit_fd_ >= 0) close(exit_fd_);
}

// Blocks SIGTERM and SIGINT in the calling thread and hands them to a thread that turns each into
// RequestStop. Threads inherit the mask of their creator, so call this before starting others; a
// thread with the signals unblocked could receive one and end the process by default action. A
// second call does nothing.
void ServiceDaemon::CatchStopSignals() {
  std::lock_guard lock(mu_);
  if (catching_) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  catching_ = true;
  signal_thread_ = std::thread([this, set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      {
        std::lock_guard lock(mu_);
        if (quitting_) return;
      }
      RequestStop();
    }
  });
}

// Call with mu_ held. The result of the write is dropped, so callers that must know about a
// failure, such as SignalReady, write the record themselves.
void ServiceDaemon::WriteStateLocked(uint32_t state, Win32Error code) {
  if (!IsValidServiceName(name_)) return;
  internal::PidRecord rec;
  rec.pid = getpid();
  auto start = internal::ProcessStartTime(rec.pid);
  // A start time that cannot be read is recorded as 0.
  rec.start_time = start ? *start : 0;
  rec.state = state;
  rec.code = code;
  internal::WritePidRecord(internal::PidFilePath(name_), rec);
}

Win32Error ServiceDaemon::SignalReady() {
  std::lock_guard lock(mu_);
  if (!IsValidServiceName(name_)) return ERROR_INVALID_NAME;
  internal::PidRecord rec;
  rec.pid = getpid();
  auto start = internal::ProcessStartTime(rec.pid);
  rec.start_time = start ? *start : 0;
  // A stop may arrive before the daemon is ready. RequestStop then writes no record, so the
  // pending stop is published here instead of a running state.
  rec.state = stop_requested_ ? SERVICE_STOP_PENDING : SERVICE_RUNNING;
  if (!internal::WritePidRecord(internal::PidFilePath(name_), rec))
    return Win32ErrorFromErrno(errno);
  // Set only after the record is written: on failure ready_ keeps its value, and RequestStop
  // writes its stop-pending record only when it is true.
  ready_ = true;
  Notify(stop_requested_ ? "READY=1\nSTOPPING=1" : "READY=1");
  return ERROR_SUCCESS;
}

// Leaves a stopped record carrying the failure code behind, unlike SignalStopped, which removes
// the record.
void ServiceDaemon::ReportStartFailure(Win32Error code) {
  std::lock_guard lock(mu_);
  WriteStateLocked(SERVICE_STOPPED, code);
}

void ServiceDaemon::SignalStopped() {
  std::lock_guard lock(mu_);
  if (!IsValidServiceName(name_)) return;
  std::string path = internal::PidFilePath(name_);
  internal::PidRecord rec;
  // Only our own record: a newer instance's file stays.
  if (internal::ReadPidRecord(path, &rec) && rec.pid == getpid())
    internal::RemovePidRecord(path);
  ready_ = false;
}

// Only the first call has an effect. With two ports open it just records the request, and the
// second PortClosed signals the exit; with none open, UpdateLocked signals it at once.
void ServiceDaemon::RequestStop() {
  std::lock_guard lock(mu_);
  if (stop_requested_) return;
  stop_requested_ = true;
  // Stop pending from now until the daemon ends: at once when no port is
  // open, after the last close otherwise.
  if (ready_) WriteStateLocked(SERVICE_STOP_PENDING, ERROR_SUCCESS);
  Notify("STOPPING=1");
  UpdateLocked();
}

void ServiceDaemon::PortOpened() {
  std::lock_guard lock(mu_);
  ++open_ports_;
}

void ServiceDaemon::PortClosed() {
  std::lock_guard lock(mu_);
  // A close without a matching open leaves the count at 0 rather than making it negative.
  if (open_ports_ > 0) --open_ports_;
  UpdateLocked();
}

// Call with mu_ held after stop_requested_ is set or open_ports_ drops. The exit is signalled once
// and never withdrawn, even if a port opens afterwards.
void ServiceDaemon::UpdateLocked() {
  if (!stop_requested_ || open_ports_ > 0 || exit_signalled_) return;
  exit_signalled_ = true;
  uint64_t one = 1;
  if (exit_fd_ >= 0) (void)!write(exit_fd_, &one, sizeof one);
}

bool ServiceDaemon::StopRequested() const {
  std::lock_guard lock(mu_);
  return stop_requested_;
}

int ServiceDaemon::OpenPorts() const {
  std::lock_guard lock(mu_);
  return open_ports_;
}

bool ServiceDaemon::ExitAllowed() const {
  std::lock_guard lock(mu_);
  return exit_signalled_;
}

// The flag behind ExitAllowed decides the result; the descriptor only ends the sleep early. A
// negative timeout_ms waits without limit, and a timeout returns whatever the flag says then.
bool ServiceDaemon::WaitForExitAllowed(int timeout_ms) {
  pollfd p{exit_fd_, POLLIN, 0};
  while (!ExitAllowed()) {
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return ExitAllowed();
  }
  return true;
}

}  // namespace portvane::svc
