// A tiny service daemon for the service control tests.
//
//   service_test_daemon [--exit N] [--fail-win32 CODE] [--never-ready]
//                       [--ready-delay MS] [--listen SOCKET] [--ignore-term]
//                       [--say TEXT]...
//
// Every connection to SOCKET counts as an open port until it closes. The
// service name comes from PORTVANE_SERVICE, as both backends set it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/service.h"

using portvane::svc::ServiceDaemon;

// Runs in three stages: read the options, signal readiness unless told to fail or stay silent,
// then poll until a stop is allowed. Distinct exit codes tell the failures apart: 1 for a reported
// failure, 2 for a bad option, 3 for the socket, 4 for readiness.
int main(int argc, char** argv) {
  ServiceDaemon daemon;
  bool ignore_term = false;
  // This option is looked for ahead of the others so that SIGTERM is handled or ignored before any
  // slower work begins.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--ignore-term") == 0) ignore_term = true;
  if (ignore_term)
    signal(SIGTERM, SIG_IGN);
  else
    daemon.CatchStopSignals();
  // Minus one means that the option was not given, which keeps it apart from --exit 0.
  int exit_code = -1;
  unsigned fail_win32 = 0;
  bool never_ready = false;
  int ready_delay_ms = 0;
  std::string listen_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and steps the loop past it. A missing value reads as an empty
    // string, which the number options turn into 0.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--help") {
      std::printf(
          "usage: %s [--exit N] [--fail-win32 CODE] [--never-ready] [--ready-delay MS]"
          " [--listen SOCKET] [--ignore-term] [--say TEXT]\n",
          argv[0]);
      return 0;
    } else if (a == "--exit") {
      exit_code = std::atoi(next());
    } else if (a == "--fail-win32") {
      fail_win32 = static_cast<unsigned>(std::strtoul(next(), nullptr, 10));
    } else if (a == "--never-ready") {
      never_ready = true;
    } else if (a == "--ready-delay") {
      ready_delay_ms = std::atoi(next());
    } else if (a == "--listen") {
      listen_path = next();
    } else if (a == "--ignore-term") {
    } else if (a == "--say") {
      std::printf("say: [%s]\n", next());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const char* notify = std::getenv("NOTIFY_SOCKET");
  std::printf("service: [%s] notify: [%s]\n", daemon.name().c_str(), notify ? notify : "");
  // Written out now because a daemon that is killed later would lose the buffered lines.
  std::fflush(stdout);
  if (fail_win32 != 0) {
    daemon.ReportStartFailure(fail_win32);
    return 1;
  }
  if (exit_code >= 0) return exit_code;

  int listen_fd = -1;
  if (!listen_path.empty()) {
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", listen_path.c_str());
    // A socket file left by an earlier run would make bind fail.
    unlink(listen_path.c_str());
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd, 8) != 0) {
      std::perror("listen");
      return 3;
    }
  }
  if (ready_delay_ms > 0) usleep(static_cast<useconds_t>(ready_delay_ms) * 1000);
  // The socket already listens here, so clients can connect as soon as the starter sees the
  // service running. With --never-ready the loop is entered without the signal.
  if (!never_ready && daemon.SignalReady() != portvane::ERROR_SUCCESS) return 4;

  std::vector<int> ports;
  while (true) {
    // Built anew on each turn: the exit descriptor at index 0, the listener at 1 if there is one,
    // then the ports.
    std::vector<pollfd> fds;
    fds.push_back({daemon.exit_fd(), POLLIN, 0});
    if (listen_fd >= 0) fds.push_back({listen_fd, POLLIN, 0});
    for (int p : ports) fds.push_back({p, POLLIN, 0});
    // A signal can interrupt poll; the next turn simply rebuilds the list.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (daemon.ExitAllowed()) break;
    size_t i = 1;
    int accepted = -1;
    if (listen_fd >= 0) {
      if (fds[i].revents & POLLIN) {
        accepted = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
          daemon.PortOpened();
          // Tell the client its port is open only once it is counted.
          (void)!write(accepted, "O", 1);
        }
      }
      ++i;
    }
    for (; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[16];
        // Data from a client is thrown away; end of file or an error counts as the port closing.
        if (read(fds[i].fd, buf, sizeof buf) <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          daemon.PortClosed();
        }
      }
    }
    std::vector<int> still;
    // The ports begin at 2 with a listener and at 1 without. A connection accepted on this turn
    // was not in the list and is added afterwards.
    for (size_t j = (listen_fd >= 0 ? 2 : 1); j < fds.size(); ++j)
      if (fds[j].fd >= 0) still.push_back(fds[j].fd);
    if (accepted >= 0) still.push_back(accepted);
    ports = still;
  }
  if (listen_fd >= 0) {
    close(listen_fd);
    unlink(listen_path.c_str());
  }
  std::printf("stopped\n");
  // The log is a file (fully buffered): it holds the line before anyone can
  // see the service stopped.
  std::fflush(stdout);
  daemon.SignalStopped();
  return 0;
}
