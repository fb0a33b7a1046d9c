// Service control: create, delete, start, stop and query services, with the
// system's start types, states and error codes.
//
// The service database is the registry: every service is the key
// HKLM\SYSTEM\CurrentControlSet\Services\<name> with `Type` (REG_DWORD),
// `Start` (REG_DWORD), `ImagePath` (REG_EXPAND_SZ or REG_SZ: the program and
// its arguments, split as a Windows command line is split) and `DisplayName`.
// Whatever writes those values (the configuration library writes `Start`)
// changes the service; every verb reads them again.
//
// Processes are run by one of two backends, chosen once per process
// (PORTVANE_SERVICE_BACKEND=builtin or systemd overrides the choice, for
// demonstrations that must leave the machine's units alone):
//  - systemd, when /run/systemd/system exists: each service is the unit
//    "portvane-<name>.service" (Type=notify), written from the registry
//    values before every start, and driven with systemctl.
//  - the built-in backend otherwise: the daemon is spawned directly (no
//    shell, the program named by its full path), in a session of its own,
//    in the folder "/", with stdin on /dev/null and stdout and stderr
//    appended to root/log/<name>.log (the name in lower case); its pid file
//    lives in the run dir. The caller's environment is passed on, with
//    PORTVANE_SERVICE set to the service name and without NOTIFY_SOCKET.
//
// Readiness: a daemon is running once it calls ServiceDaemon::SignalReady
// (after publishing its ports). Start waits for that or for the daemon's
// exit; a daemon that exits first is a failed start (its reported Win32 code,
// or ERROR_SERVICE_SPECIFIC_ERROR with its exit status).
//
// Names are compared without regard to case. A name must be 1 to 256
// characters without "/", "\" or control characters and must not be "." or ".."
// (ERROR_INVALID_NAME otherwise).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/win32_error.h"

namespace portvane::svc {

// Service types (`Type`).
inline constexpr uint32_t SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x00000010;

// Start types (`Start`).
inline constexpr uint32_t SERVICE_BOOT_START = 0;
inline constexpr uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;

// Current states.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;

// The key below HKLM that holds one subkey per service.
inline constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

struct ServiceConfig {
  uint32_t type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start_type = SERVICE_DEMAND_START;
  std::string image_path;          // program and arguments
  std::string display_name;        // empty: the service name
  bool expand_image_path = false;  // stored as REG_EXPAND_SZ (%NAME% expanded)
};

struct ServiceStatus {
  uint32_t state = SERVICE_STOPPED;
  pid_t pid = 0;  // the daemon's process id while it runs
  // Why the last start failed or the daemon ended: ERROR_SUCCESS, a Win32
  // code the daemon reported, or ERROR_SERVICE_SPECIFIC_ERROR with the exit
  // status in service_specific_exit_code.
  Win32Error win32_exit_code = ERROR_SUCCESS;
  uint32_t service_specific_exit_code = 0;
};

namespace internal {
class ServiceDatabase;
class ServiceBackend;
}  // namespace internal

struct ServiceTimeouts {
  int start_ms = 30000;  // a daemon that is not ready by then: ERROR_SERVICE_REQUEST_TIMEOUT
  int stop_ms = 20000;   // a daemon that neither exits nor reports stop pending by then
};

class ServiceControl {
 public:
  // The machine's services: the registry database and the backend that fits
  // the running system. Lives for the whole process.
  static ServiceControl& Machine();

  ServiceControl(std::unique_ptr<internal::ServiceDatabase> db,
                 std::unique_ptr<internal::ServiceBackend> backend, ServiceTimeouts timeouts = {});
  ~ServiceControl();
  ServiceControl(const ServiceControl&) = delete;
  ServiceControl& operator=(const ServiceControl&) = delete;

  // ERROR_SERVICE_EXISTS when the key exists, ERROR_SERVICE_MARKED_FOR_DELETE
  // when an earlier Delete waits for the daemon to end,
  // ERROR_INVALID_PARAMETER for a bad type or start type, an empty image path
  // or one with a line break.
  [[nodiscard]] Win32Error Create(std::string_view name, const ServiceConfig& config);
  // Deletes a stopped service at once. A service that still runs is marked
  // for deletion (`DeleteFlag` = 1) and removed when it is seen stopped;
  // meanwhile Start and Create answer ERROR_SERVICE_MARKED_FOR_DELETE.
  [[nodiscard]] Win32Error Delete(std::string_view name);
  [[nodiscard]] Win32Error QueryConfig(std::string_view name, ServiceConfig* config);

  // ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_DISABLED (start type 4),
  // ERROR_SERVICE_ALREADY_RUNNING (any state but stopped), ERROR_FILE_NOT_FOUND
  // or another code for a program that cannot be run,
  // ERROR_SERVICE_REQUEST_TIMEOUT (the daemon stays start pending), or the
  // failed start's code (see ServiceStatus). status may be null.
  [[nodiscard]] Win32Error Start(std::string_view name, ServiceStatus* status = nullptr);
  // Asks the daemon to stop and waits until it has ended or reports stop
  // pending. ERROR_SERVICE_NOT_ACTIVE when stopped,
  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL while start or stop pending,
  // ERROR_SERVICE_REQUEST_TIMEOUT when it does not answer in time.
  [[nodiscard]] Win32Error Stop(std::string_view name, ServiceStatus* status = nullptr);
  [[nodiscard]] Win32Error Query(std::string_view name, ServiceStatus* status);
  // Polls Query every 10 ms until the state is reached or timeout_ms passed
  // (ERROR_TIMEOUT).
  [[nodiscard]] Win32Error WaitForState(std::string_view name, uint32_t state, int timeout_ms,
                                        ServiceStatus* status = nullptr);

 private:
  Win32Error FinishDeleteIfStopped(const std::string& name, const ServiceStatus& st);

  std::mutex mu_;  // serialises the verbs of this object
  std::unique_ptr<internal::ServiceDatabase> db_;
  std::unique_ptr<internal::ServiceBackend> backend_;
  ServiceTimeouts timeouts_;
};

// Convenience calls on ServiceControl::Machine().
[[nodiscard]] Win32Error CreateService(std::string_view name, const ServiceConfig& config);
[[nodiscard]] Win32Error DeleteService(std::string_view name);
[[nodiscard]] Win32Error StartService(std::string_view name, ServiceStatus* status = nullptr);
[[nodiscard]] Win32Error StopService(std::string_view name, ServiceStatus* status = nullptr);
[[nodiscard]] Win32Error QueryService(std::string_view name, ServiceStatus* status);

// Splits a command line as Windows programs split theirs: blanks and tabs
// separate arguments; double quotes group; 2n backslashes before a quote
// give n backslashes and a quote that groups, 2n+1 give n backslashes and a
// literal quote; other backslashes are literal.
std::vector<std::string> SplitCommandLine(std::string_view line);
// Replaces every %NAME% whose variable is set by its value; others stay.
std::string ExpandEnvironmentStrings(std::string_view text);
// A valid service name (see above).
bool IsValidServiceName(std::string_view name);

// The daemon side: what a driver daemon (or any service program) calls.
//
// The daemon calls SignalReady once its ports are published. A stop request
// (SIGTERM or SIGINT when CatchStopSignals was called, or RequestStop) is
// reported as stop pending at once; the daemon may exit when no port is open
// any more (PortOpened/PortClosed keep the count), which ExitAllowed and
// exit_fd() tell it. Before exiting it calls SignalStopped, or ReportStartFailure
// when it gives up before it was ready. All members are thread-safe.
class ServiceDaemon {
 public:
  // name: the service name; empty takes PORTVANE_SERVICE from the
  // environment (set by both backends).
  explicit ServiceDaemon(std::string_view name = {});
  ~ServiceDaemon();
  ServiceDaemon(const ServiceDaemon&) = delete;
  ServiceDaemon& operator=(const ServiceDaemon&) = delete;

  const std::string& name() const { return name_; }

  // Blocks SIGTERM and SIGINT in the calling thread (call it in main before
  // any other thread exists, so every thread inherits the mask) and starts a
  // thread that turns them into RequestStop.
  void CatchStopSignals();

  // Writes the pid file (state running, or stop pending when a stop was
  // already requested) and tells systemd READY=1 when NOTIFY_SOCKET is set.
  [[nodiscard]] Win32Error SignalReady();
  // Records the Win32 code of a failed start (for example ERROR_SERIAL_NO_DEVICE)
  // for the starter; the daemon then exits with a non-zero status.
  void ReportStartFailure(Win32Error code);
  // Removes the pid file: the service is stopped.
  void SignalStopped();

  void RequestStop();
  void PortOpened();
  void PortClosed();

  bool StopRequested() const;
  int OpenPorts() const;
  // A stop was requested and no port is open.
  bool ExitAllowed() const;
  // An eventfd that becomes readable once ExitAllowed(), for poll/epoll loops.
  int exit_fd() const { return exit_fd_; }
  // Waits until ExitAllowed() or timeout_ms passed (negative: no limit).
  bool WaitForExitAllowed(int timeout_ms = -1);

 private:
  void UpdateLocked();
  void WriteStateLocked(uint32_t state, Win32Error code);

  std::string name_;
  int exit_fd_ = -1;
  mutable std::mutex mu_;  // guards the fields below
  bool ready_ = false;
  bool stop_requested_ = false;
  bool exit_signalled_ = false;
  int open_ports_ = 0;
  bool catching_ = false;
  bool quitting_ = false;
  std::thread signal_thread_;
};

}  // namespace portvane::svc
