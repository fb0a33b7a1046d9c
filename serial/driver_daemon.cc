/*
 * Runs a port driver as a process, from command line to orderly exit. Unless it stays in the
 * foreground it forks, and the parent waits on a pipe for a one-byte exit code. The daemon then
 * brings its parts up in a fixed order: stop signals, run dir, timers, the DriverHost with its
 * ports, the ChannelServer, and last the readiness signal. A fatal failure on the way sends its
 * exit code through the pipe. Once ready, the daemon serves until a stop is requested and no port
 * is open, then stops the channel before it unloads the host.
 */
#include "serial/driver_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/version.h"
#include "platform/win32_error.h"
#include "serial/channel_server.h"
#include "serial/loopback_device.h"

namespace portvane::serial {

namespace {

void Usage(const char* program, const DriverIdentity& id, FILE* out) {
  std::fprintf(out,
               "Usage: %s [options]\n"
               "The %s port driver: creates and publishes the ports configured under\n"
               "HKLM\\%s and serves them until SIGTERM.\n"
               "\n"
               "Options:\n"
               "  --help              show this text and exit\n"
               "  --version           show the version and build and exit\n"
               "  --foreground        stay in the foreground (default: detach once ready)\n"
               "  --root DIR          data root (default $PORTVANE_ROOT or /var/lib/portvane)\n"
               "  --run-dir DIR       run dir (default $PORTVANE_RUNDIR or /run/portvane)\n"
               "  --dev-dir DIR       device dir for the COM links (default $PORTVANE_DEVDIR or /dev)\n"
               "  --loopback-device   attach a loopback device to every port (for tests):\n"
               "                      written bytes come back as received bytes\n"
               "\n"
               "Ready once every port is published (the service pid file in the run dir\n"
               "names the process; under systemd it also notifies READY=1).\n"
               "Exit status: 0 after an orderly unload, 1 no port could be created,\n"
               "2 bad command line, 3 another instance runs, 4 set-up failure.\n",
               program, id.name.c_str(), ParametersPath(id).c_str());
}

// The loopback device of tests, with the opened-by marker a real device
// side writes at open and deletes at close.
class MarkedLoopback final : public PortDevice {
 public:
  // Takes the address of the host pointer, not the host: the factory that makes this device is
  // built before the host exists. The pointer is read again at each open and close.
  MarkedLoopback(DriverHost* const* host, DriverHost::Port& port)
      : host_(host), port_(port), inner_([] {
          LoopbackDevice::Options o;
          o.echo = true;
          o.threaded = true;
          o.inline_pump = true;
          o.record_sent = false;
          return o;
        }()) {}
  NTSTATUS Open(PortContext& p, Request& create) override {
    const NTSTATUS st = inner_.Open(p, create);
    // The marker is written only after the inner device accepted the open, so a refused open
    // doesn't name a process as the port's user.
    if (NT_SUCCESS(st) && *host_) (*host_)->WriteOpenedBy(port_, create.process_id);
    return st;
  }
  void Close(PortContext& p) override {
    inner_.Close(p);
    if (*host_) (*host_)->DeleteOpenedBy(port_);
  }
  void Wake(PortContext& p) override { inner_.Wake(p); }
  ControlDecision OnControl(PortContext& p, Request& r) override { return inner_.OnControl(p, r); }
  void PurgeReceive(PortContext& p) override { inner_.PurgeReceive(p); }

 private:
  DriverHost* const* host_;
  DriverHost::Port& port_;
  LoopbackDevice inner_;
};

// Sends the exit code to the waiting parent and closes the pipe, so it can be called once per run.
// In the foreground fd is -1 and nothing happens. A write broken off by a signal is repeated.
void Report(int fd, unsigned char code) {
  if (fd < 0) return;
  ssize_t n;
  do {
    n = write(fd, &code, 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
}

}  // namespace

int RunDriverDaemon(const DriverIdentity& id, const char* program, int argc, char** argv,
                    HostDeviceFactory devices) {
  bool foreground = false;
  bool loopback = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and steps i past it, so the loop doesn't read
    // it as an option. The value goes into the environment, overriding what was set there:
    // "--run-dir /tmp/r" sets PORTVANE_RUNDIR to /tmp/r. A missing or empty value is a usage
    // error.
    auto value = [&](const char* env) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "%s: %s needs a folder\n", program, a.c_str());
        return false;
      }
      setenv(env, argv[++i], 1);
      return true;
    };
    if (a == "--help" || a == "-h") {
      Usage(program, id, stdout);
      return kExitOk;
    } else if (a == "--version") {
      PrintVersion(program);
      return kExitOk;
    } else if (a == "--foreground") {
      foreground = true;
    } else if (a == "--loopback-device") {
      loopback = true;
    } else if (a == "--root") {
      if (!value("PORTVANE_ROOT")) return kExitUsage;
    } else if (a == "--run-dir") {
      if (!value("PORTVANE_RUNDIR")) return kExitUsage;
    } else if (a == "--dev-dir") {
      if (!value("PORTVANE_DEVDIR")) return kExitUsage;
    } else {
      std::fprintf(stderr, "%s: unknown option '%s' (see --help)\n", program, a.c_str());
      return kExitUsage;
    }
  }

  // Started by the service layer (either backend), the daemon stays in the
  // foreground: the service layer supervises the process itself.
  if (std::getenv("PORTVANE_SERVICE") != nullptr || std::getenv("NOTIFY_SOCKET") != nullptr)
    foreground = true;

  int ready_fd = -1;
  if (!foreground) {
    int fds[2];
    if (pipe(fds) != 0) {
      std::perror("pipe");
      return kExitFailure;
    }
    // The fork comes before the timers, host and channel are made, because threads don't carry
    // over into a child process.
    pid_t child = fork();
    if (child < 0) {
      std::perror("fork");
      return kExitFailure;
    }
    if (child > 0) {
      // The parent returns once the daemon is ready or has given up.
      close(fds[1]);
      // Stays a failure unless a byte arrives. If the daemon dies early, its end of the pipe
      // closes and read returns 0; that works only because the parent closed its own write end
      // first.
      unsigned char code = kExitFailure;
      ssize_t n;
      do {
        n = read(fds[0], &code, 1);
      } while (n < 0 && errno == EINTR);
      close(fds[0]);
      return n == 1 ? code : kExitFailure;
    }
    close(fds[0]);
    ready_fd = fds[1];
    // A session of its own keeps the daemon from being hung up with the terminal it was started
    // from.
    setsid();
  }

  // Stop signals become stop requests; every thread started from here on
  // inherits the blocked mask.
  svc::ServiceDaemon service(id.name);
  service.CatchStopSignals();
  // A write to a peer that has gone then fails with EPIPE instead of ending the whole daemon.
  signal(SIGPIPE, SIG_IGN);

  if (!paths::MakeDirs(paths::RunDir())) {
    std::fprintf(stderr, "%s: cannot create the run dir %s: %s\n", program,
                 paths::RunDir().c_str(), std::strerror(errno));
    service.ReportStartFailure(ERROR_PATH_NOT_FOUND);
    Report(ready_fd, kExitFailure);
    return kExitFailure;
  }
  // A store written before its access rights were kept (or changed by hand)
  // gets them back before any port is published from it.
  if (Win32Error e = reg::RepairMachineAccess(); e != ERROR_SUCCESS)
    std::fprintf(stderr, "%s: cannot set the registry's access rights: %s\n", program,
                 Win32ErrorText(e).c_str());
  // Declared before the host, so it is destroyed after it: the port contexts use these timers
  // until they are gone.
  ThreadTimerService timers;
  DriverHost::DeviceFactory factory;
  // The host exists before its ports (made during Start) ask for devices.
  DriverHost* host_ptr = nullptr;
  // With neither a device factory nor the loopback option, factory stays empty and the ports have
  // no device side.
  if (devices && !loopback) {
    factory = [&devices, &host_ptr](DriverHost::Port& p) { return devices(*host_ptr, p); };
  }
  if (loopback) {
    factory = [&host_ptr](DriverHost::Port& port) -> std::unique_ptr<PortDevice> {
      return std::make_unique<MarkedLoopback>(&host_ptr, port);
    };
  }
  DriverHost host(id, timers, factory);
  // Must be set before Start, which creates the ports and calls the factory; the driver's own
  // factory dereferences this pointer.
  host_ptr = &host;
  const NTSTATUS st = host.Start();
  if (st == STATUS_DEVICE_BUSY) {
    std::fprintf(stderr, "%s: another instance of %s is running\n", program, id.name.c_str());
    Report(ready_fd, kExitRunning);
    return kExitRunning;
  }
  if (st != STATUS_SUCCESS) {
    std::fprintf(stderr, "%s: no port could be created (%s)\n", program, NtStatusName(st));
    service.ReportStartFailure(ERROR_SERIAL_NO_DEVICE);
    Report(ready_fd, kExitNoPort);
    return kExitNoPort;
  }
  // The native request channel: one connection per open handle.
  ChannelServer::Limits limits;
  // Zero leaves the ChannelServer's built-in limit in place; the same goes for the limit per user.
  if (host.parameters().max_channel_connections)
    limits.max_connections = host.parameters().max_channel_connections;
  if (host.parameters().max_channel_connections_per_user)
    limits.max_connections_per_user = host.parameters().max_channel_connections_per_user;
  // The lookup hands out a bare pointer to a context the host owns, or null for an unknown device
  // name. The channel must therefore be stopped before the host unloads.
  ChannelServer channel(paths::RunDir() + "/" + id.name + ".sock",
                        [&host](std::string_view device) -> PortContext* {
                          for (DriverHost::Port* p : host.ports())
                            if (p->entry.device_name == device) return p->context.get();
                          return nullptr;
                        },
                        limits);
  std::string channel_error;
  if (!channel.Start(&channel_error)) {
    std::fprintf(stderr, "%s: cannot serve the request channel: %s\n", program,
                 channel_error.c_str());
    // Unloads before reporting, so the published links are withdrawn by the time the parent
    // returns.
    host.Unload();
    service.ReportStartFailure(ERROR_SERVICE_NO_THREAD);
    Report(ready_fd, kExitFailure);
    return kExitFailure;
  }
  if (Win32Error e = service.SignalReady(); e != ERROR_SUCCESS) {
    std::fprintf(stderr, "%s: cannot signal readiness: %s\n", program, Win32ErrorText(e).c_str());
    channel.Stop();
    host.Unload();
    Report(ready_fd, kExitFailure);
    return kExitFailure;
  }
  if (ready_fd >= 0) {
    // The standard streams are given up only now, so the start-up messages above still reach the
    // terminal. If one of descriptors 0 to 2 was closed, open may return that number, and it must
    // then stay open.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
  }
  Report(ready_fd, kExitOk);

  // Like a driver with open handles, the daemon stays until a stop was
  // requested and the last port is closed.
  for (;;) {
    // A stop request alone doesn't end the loop: while a port is open, it goes round and checks
    // all ports again.
    if (!service.WaitForExitAllowed(100)) continue;
    bool open = false;
    for (DriverHost::Port* p : host.ports()) open = open || p->context->is_open();
    if (!open) break;
  }
  // The channel goes first because its lookup returns contexts that Unload destroys.
  channel.Stop();
  host.Unload();
  service.SignalStopped();
  return kExitOk;
}

}  // namespace portvane::serial
