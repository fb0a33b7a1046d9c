// portvane-service: the service verbs for administrators and scripts, in the
// manner of the Windows service control command.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "platform/service.h"
#include "platform/version.h"
#include "platform/win32_error.h"
#include "serial/driver_host.h"

namespace {

using namespace portvane;
using namespace portvane::svc;

// The caller picks the stream: --help prints to stdout and exits 0, a usage error prints to stderr
// and exits 2, so scripts can tell it from the 1 of a failed operation.
void Usage(FILE* out) {
  std::fprintf(out,
               "usage: portvane-service create NAME --image \"PROGRAM ARGS\" [--start "
               "auto|demand|disabled]\n"
               "                               [--type driver|process] [--display TEXT]\n"
               "       portvane-service start|stop|query|delete NAME\n"
               "       portvane-service wait NAME running|stopped [SECONDS]\n"
               "\n"
               "The service database is the registry (HKLM\\%s\\NAME).\n"
               "query and stop of Vanelink or Vanedial remove the COM links that a\n"
               "driver which is no longer running left behind.\n"
               "Exit code 0 on success, 1 on failure with the system's message.\n",
               kServicesKey);
}

// Print shows the number beside this name, so a state outside the four cases still reaches the
// user as its number followed by UNKNOWN.
const char* StateName(uint32_t s) {
  switch (s) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
  }
  return "UNKNOWN";
}

// Turns the result of a service call into the exit code of main: 0 and no output on success, else
// 1 after one line on stderr. st is optional because create and delete have no status to show.
int Report(const char* verb, const char* name, Win32Error e, const ServiceStatus* st = nullptr) {
  if (e == ERROR_SUCCESS) return 0;
  std::fprintf(stderr, "portvane-service %s %s: %s", verb, name, Win32ErrorText(e).c_str());
  // This error says only that the service failed with a code of its own. That code is in the
  // status, so it is added when the caller passed one.
  if (st && e == ERROR_SERVICE_SPECIFIC_ERROR)
    std::fprintf(stderr, " (exit code %u)", st->service_specific_exit_code);
  std::fprintf(stderr, "\n");
  return 1;
}

void Print(const char* name, const ServiceStatus& st) {
  std::printf("SERVICE_NAME: %s\n        STATE              : %u  %s\n", name, st.state,
              StateName(st.state));
  // A pid of 0 means there is no process to name, and the line is left out.
  if (st.pid) std::printf("        PID                : %d\n", static_cast<int>(st.pid));
  std::printf("        WIN32_EXIT_CODE    : %u\n", st.win32_exit_code);
}

// A port driver found stopped leaves no COM name behind: a link of a driver
// that died would otherwise lead to whatever pty the system hands out next
// under the same number.
void ClearDeadDriver(ServiceControl& sc, const char* name) {
  // Names are compared without regard to case, as Windows does for service names, so "vanelink"
  // and "Vanelink" match alike. A name that belongs to neither port driver falls through the loop
  // without effect.
  for (const serial::DriverIdentity* id : {&serial::LanboxDriver(), &serial::ModemDriver()}) {
    if (strcasecmp(name, id->name.c_str()) != 0) continue;
    // The state is asked for again into a local status. The caller's own status stays untouched
    // for the Report call that follows, and links are removed only when this fresh answer says
    // stopped.
    ServiceStatus st;
    if (sc.Query(name, &st) == ERROR_SUCCESS && st.state == SERVICE_STOPPED)
      serial::RemoveDeadDriverLinks(*id);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The version and help switches come before the count check below, which would otherwise reject
  // them for lack of a service name.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    portvane::PrintVersion("portvane-service");
    return 0;
  }
  if (argc >= 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    Usage(stdout);
    return 0;
  }
  if (argc < 3) {
    Usage(stderr);
    return 2;
  }
  const std::string verb = argv[1];
  const char* name = argv[2];
  ServiceControl& sc = ServiceControl::Machine();
  // Filled by start, stop, query and wait. Report reads it after a failure for the service's own
  // exit code.
  ServiceStatus st;
  if (verb == "create") {
    ServiceConfig cfg;
    // Options come in pairs from argv[3] on. For "create X --image P" argc is 5: i is 3 at the
    // option, the value is argv[4], and the loop ends at 5. An option in last place has no partner
    // and ends the command before anything is created. When an option is repeated, the last value
    // counts.
    for (int i = 3; i < argc; ++i) {
      const std::string opt = argv[i];
      if (i + 1 >= argc) {
        std::fprintf(stderr, "portvane-service: %s needs a value\n", opt.c_str());
        return 2;
      }
      const std::string v = argv[++i];
      if (opt == "--image") {
        cfg.image_path = v;
      } else if (opt == "--display") {
        cfg.display_name = v;
      } else if (opt == "--start") {
        if (v == "auto") cfg.start_type = SERVICE_AUTO_START;
        else if (v == "demand") cfg.start_type = SERVICE_DEMAND_START;
        else if (v == "disabled") cfg.start_type = SERVICE_DISABLED;
        else {
          std::fprintf(stderr, "portvane-service: --start must be auto, demand or disabled\n");
          return 2;
        }
      } else if (opt == "--type") {
        if (v == "driver") cfg.type = SERVICE_KERNEL_DRIVER;
        else if (v == "process") cfg.type = SERVICE_WIN32_OWN_PROCESS;
        else {
          std::fprintf(stderr, "portvane-service: --type must be driver or process\n");
          return 2;
        }
      } else {
        std::fprintf(stderr, "portvane-service: unknown option %s\n", opt.c_str());
        return 2;
      }
    }
    // Checked after the loop because options may come in any order. Options not given keep the
    // defaults of ServiceConfig.
    if (cfg.image_path.empty()) {
      std::fprintf(stderr, "portvane-service: create needs --image\n");
      return 2;
    }
    return Report("create", name, sc.Create(name, cfg));
  }
  if (verb == "start") {
    const Win32Error e = sc.Start(name, &st);
    if (e == ERROR_SUCCESS) Print(name, st);
    return Report("start", name, e, &st);
  }
  if (verb == "stop") {
    const Win32Error e = sc.Stop(name, &st);
    if (e == ERROR_SUCCESS) Print(name, st);
    // Runs whether or not Stop succeeded, so the links of a driver that had already died are
    // cleared too. The outcome is already in e, so this step does not change the exit code.
    ClearDeadDriver(sc, name);
    return Report("stop", name, e, &st);
  }
  if (verb == "query") {
    const Win32Error e = sc.Query(name, &st);
    if (e == ERROR_SUCCESS) Print(name, st);
    // As with stop, the query result is held in e before the cleanup, and Print has already shown
    // the state it describes.
    ClearDeadDriver(sc, name);
    return Report("query", name, e, &st);
  }
  if (verb == "delete") return Report("delete", name, sc.Delete(name));
  if (verb == "wait" && argc >= 4) {
    const std::string want = argv[3];
    // 0 serves as the mark for a word that is neither running nor stopped, and is refused below
    // before any waiting starts.
    const uint32_t state = want == "running" ? SERVICE_RUNNING
                           : want == "stopped" ? SERVICE_STOPPED
                                               : 0;
    if (!state) {
      std::fprintf(stderr, "portvane-service: wait for running or stopped\n");
      return 2;
    }
    // Without a number the wait lasts 30 seconds, passed on as 30000 milliseconds.
    const int seconds = argc >= 5 ? std::atoi(argv[4]) : 30;
    return Report("wait", name, sc.WaitForState(name, state, seconds * 1000, &st), &st);
  }
  std::fprintf(stderr, "portvane-service: unknown command %s\n", verb.c_str());
  Usage(stderr);
  return 2;
}
