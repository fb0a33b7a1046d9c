// vaneweave-aux: the helper service VaneweaveAux. It applies Weaveport.ini
// to the registry on request and restarts the drivers whose ports changed.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helper/aux_identity.h"
#include "helper/aux_state.h"
#include "helper/reload_thread.h"
#include "helper/reloader.h"
#include "helper/request_server.h"
#include "platform/paths.h"
#include "platform/service.h"

namespace {

using namespace portvane;
using namespace portvane::helper;

// Exit codes.
constexpr int kExitOk = 0;
// The run dir could not be made, the socket could not listen, or readiness could not be signalled.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRunning = 3;
// Only the low eight bits of an exit status reach the parent, so -3 is seen as 256 - 3 = 253.
constexpr int kExitNotAService = -3;

// The arguments after the text fill its %s marks strictly in order, with kServiceName used three
// times; a line that is moved or added needs its argument moved or added too.
void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: %s [--help]\n"
               "The helper service %s (\"%s\"):\n"
               "applies Weaveport.ini to the drivers' registry data on request and\n"
               "restarts the drivers whose ports changed, once none of their ports is open.\n"
               "\n"
               "It runs only as a service, started by the service layer:\n"
               "  portvane-service start %s\n"
               "Clients (portvane-config apply, the configuration tool) send \"RELOAD\" to\n"
               "the socket run dir/%s. Its state is in HKLM\\%s:\n"
               "%s (0 idle, 1 applying or waiting for open ports, 2 restarting\n"
               "drivers, 3 failed) and %s (the error code).\n"
               "\n"
               "Exit status: 0 after an orderly stop, 1 set-up failure, 2 bad command line,\n"
               "3 another instance runs, 253 (-3) not started as a service.\n",
               kBinaryName, kServiceName, kDisplayName, kServiceName, kServiceName, kStateKey,
               kBusyValue, kMoreInfoValue);
}

// One instance per run dir.
int LockInstance() {
  // The lock belongs to the open descriptor, which the caller must keep for as long as it runs.
  // The kernel drops it when the process ends, even after a crash, so a lock file that is still
  // there blocks nobody.
  std::string path = paths::RunDir() + "/" + kBinaryName + ".lock";
  // O_CLOEXEC keeps a program started from here from holding the lock on; O_NOFOLLOW refuses a
  // symbolic link in place of the lock file.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // LOCK_NB makes a second instance fail at once instead of waiting for the first to end.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument decides: help or an error, and the program ends either way.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      Usage(stdout);
      return kExitOk;
    }
    std::fprintf(stderr, "%s: unknown option '%s' (see --help)\n", kBinaryName, argv[i]);
    return kExitUsage;
  }
  // Both backends of the service layer name the service they run.
  if (std::getenv("PORTVANE_SERVICE") == nullptr) {
    std::fprintf(stderr,
                 "%s: not started as a service; start it with 'portvane-service start %s'\n",
                 kBinaryName, kServiceName);
    return kExitNotAService;
  }

  svc::ServiceDaemon daemon;
  // Every thread started from here on inherits the blocked stop signals.
  daemon.CatchStopSignals();
  // A client may hang up before its answer is written. The write then fails with an error instead
  // of ending the whole service.
  signal(SIGPIPE, SIG_IGN);

  // The lock file and the socket both live in this directory, so it has to exist before either is
  // made.
  if (!paths::MakeDirs(paths::RunDir())) {
    std::fprintf(stderr, "%s: cannot create the run dir %s: %s\n", kBinaryName,
                 paths::RunDir().c_str(), std::strerror(errno));
    daemon.ReportStartFailure(ERROR_PATH_NOT_FOUND);
    return kExitFailure;
  }
  // Taken before the state is written and the socket opened; otherwise a second instance could
  // show idle over a reload that the first one is running.
  int lock_fd = LockInstance();
  if (lock_fd < 0) {
    std::fprintf(stderr, "%s: another instance runs in %s\n", kBinaryName, paths::RunDir().c_str());
    daemon.ReportStartFailure(ERROR_SERVICE_ALREADY_RUNNING);
    return kExitRunning;
  }
  // Idle at the start: a reload that an earlier instance left unfinished is
  // over.
  WriteAuxStatus(AuxStatus{});

  // Declared in order of use: the thread refers to the reloader, and the server's callback to the
  // thread. Destruction runs in reverse, so none of them outlives what it refers to.
  Reloader reloader(svc::ServiceControl::Machine());
  ReloadThread reload_thread(reloader);
  RequestServer server(SocketPath(), [&reload_thread] { return reload_thread.AcceptReload(); });
  // Listening comes before readiness is signalled, so a client that sees the service running finds
  // the socket.
  if (Win32Error e = server.Listen(); e != ERROR_SUCCESS) {
    std::fprintf(stderr, "%s: cannot listen on %s: %s\n", kBinaryName, SocketPath().c_str(),
                 Win32ErrorText(e).c_str());
    daemon.ReportStartFailure(e);
    // The reload thread has not been started yet, so only the lock is given back.
    close(lock_fd);
    return kExitFailure;
  }
  reload_thread.Start();
  if (Win32Error e = daemon.SignalReady(); e != ERROR_SUCCESS) {
    std::fprintf(stderr, "%s: cannot signal readiness: %s\n", kBinaryName,
                 Win32ErrorText(e).c_str());
    // From here on the thread runs and has to be joined before main returns.
    reload_thread.Stop();
    close(lock_fd);
    return kExitFailure;
  }
  std::fprintf(stderr, "%s: serving %s\n", kBinaryName, SocketPath().c_str());

  // The main thread spends the service's life here, until a stop arrives through exit_fd.
  server.Serve(daemon.exit_fd());

  // Gone before the service shows stopped: nobody connects to a stopped service.
  server.Close();
  // Waits for a reload or restart step in progress, so the thread writes no more state once the
  // service shows stopped.
  reload_thread.Stop();
  daemon.SignalStopped();
  // Released last: a new instance cannot take over while this one is still finishing.
  close(lock_fd);
  return kExitOk;
}
