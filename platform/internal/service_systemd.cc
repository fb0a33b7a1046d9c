// The systemd backend: one notify unit per service, written from the
// service's registry values and driven with systemctl.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/file_replace.h"
#include "platform/internal/service_internal.h"
#include "platform/paths.h"

// RunCommand hands this to the child, so a command sees the environment of this process even
// though its program is never looked up through PATH.
extern char** environ;

namespace portvane::svc::internal {
namespace {

// Quotes one word for a unit file: C-style quoting, and % and $ doubled so
// that neither specifiers nor variables are expanded.
std::string UnitQuote(const std::string& s, bool dollars) {
  // With dollars set, the text a $b%c comes out as "a $$b%%c". Environment= entries pass false:
  // systemd does not expand $ there, so a doubled one would reach the daemon as two characters.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (dollars && c == '$') out.push_back('$');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string NoSpecifiers(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

// Tabs, line breaks and DEL count; bytes from 0x80 up do not, so UTF-8 text passes. The loop
// variable must stay unsigned: as negative chars those bytes would fall below 0x20.
bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A missing or unreadable file reads as empty. Sync then sees a difference and writes the unit,
// since a unit text is never empty.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The error code is copied to errno because Sync reports a failure of this call and one of
// MakeDirs from errno alike.
bool WriteWhole(const std::string& path, const std::string& text) {
  const int err = ReplaceFileContents(path, text, 0644);
  errno = err;
  return err == 0;
}

std::map<std::string, std::string> ParseProperties(const std::string& text) {
  std::map<std::string, std::string> props;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return props;
}

using Clock = std::chrono::steady_clock;

// Keeps no service state of its own: each Query asks systemd afresh, and Start brings the unit
// file up to date through Sync before it starts the unit. The one field that changes is
// start_timeout_ms_. It goes into the unit text, so an Install after a Start uses the timeout of
// that Start.
class SystemdBackend : public ServiceBackend {
 public:
  SystemdBackend(std::string unit_dir, CommandRunner runner)
      : unit_dir_(std::move(unit_dir)), run_(std::move(runner)) {}

  Win32Error Install(const std::string& name, const ServiceConfig& config) override {
    return Sync(name, config, /*force=*/true);
  }

  Win32Error Uninstall(const std::string& name) override {
    // Disabling comes before the unlink, while systemctl can still read the unit's [Install]
    // section, and the reload after it, so that systemd notices the file is gone. A file that is
    // already missing is no error, and the results of both commands are ignored. A running service
    // is not stopped here.
    std::string unit = SystemdUnitName(name);
    run_({"systemctl", "disable", "--quiet", unit}, nullptr);
    if (unlink(UnitPath(name).c_str()) != 0 && errno != ENOENT) return Win32ErrorFromErrno(errno);
    run_({"systemctl", "daemon-reload"}, nullptr);
    return ERROR_SUCCESS;
  }

  Win32Error Start(const std::string& name, const ServiceConfig& config, int timeout_ms,
                   ServiceStatus* status) override {
    start_timeout_ms_ = timeout_ms;
    Win32Error e = Sync(name, config, /*force=*/false);
    if (e != ERROR_SUCCESS) return e;
    // A failure record of an earlier run must not be taken for this one's.
    RemovePidRecord(PidFilePath(name));
    // Waits for the start job to end. By RunCommand's convention a negative rc means systemctl did
    // not run to an exit, a positive one that the start failed; in that case the state Query finds
    // decides which error is returned.
    int rc = run_({"systemctl", "start", SystemdUnitName(name)}, nullptr);
    if (rc < 0) return ERROR_FILE_NOT_FOUND;
    e = Query(name, status);
    if (e != ERROR_SUCCESS) return e;
    if (rc == 0) return ERROR_SUCCESS;
    if (status->state == SERVICE_START_PENDING) return ERROR_SERVICE_REQUEST_TIMEOUT;
    // Running or stop pending counts as started even though the command failed. Only a stopped
    // service yields its exit code, or ERROR_PROCESS_ABORTED when Query found none.
    if (status->state != SERVICE_STOPPED) return ERROR_SUCCESS;
    return status->win32_exit_code != ERROR_SUCCESS ? status->win32_exit_code
                                                    : ERROR_PROCESS_ABORTED;
  }

  Win32Error Stop(const std::string& name, int timeout_ms, ServiceStatus* status) override {
    // Only queues the stop: the unit has TimeoutStopSec=infinity, so waiting for systemctl could
    // outlast timeout_ms. The loop ends as soon as the state leaves SERVICE_RUNNING, so success
    // may come with SERVICE_STOP_PENDING in status.
    int rc = run_({"systemctl", "stop", "--no-block", SystemdUnitName(name)}, nullptr);
    if (rc < 0) return ERROR_FILE_NOT_FOUND;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      Win32Error e = Query(name, status);
      if (e != ERROR_SUCCESS) return e;
      if (status->state != SERVICE_RUNNING) return ERROR_SUCCESS;
      if (Clock::now() >= deadline) return ERROR_SERVICE_REQUEST_TIMEOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Win32Error Query(const std::string& name, ServiceStatus* status) override {
    *status = {};
    std::string out;
    int rc = run_({"systemctl", "show",
                   "--property=LoadState,ActiveState,SubState,MainPID,Result,ExecMainCode,"
                   "ExecMainStatus",
                   SystemdUnitName(name)},
                  &out);
    if (rc < 0) return ERROR_FILE_NOT_FOUND;
    if (rc != 0) return ERROR_GEN_FAILURE;
    auto props = ParseProperties(out);
    const std::string& active = props["ActiveState"];
    if (active == "active" || active == "reloading")
      status->state = SERVICE_RUNNING;
    else if (active == "activating")
      status->state = SERVICE_START_PENDING;
    else if (active == "deactivating")
      status->state = SERVICE_STOP_PENDING;
    else
      status->state = SERVICE_STOPPED;
    if (status->state != SERVICE_STOPPED) {
      status->pid = static_cast<pid_t>(std::atol(props["MainPID"].c_str()));
      return ERROR_SUCCESS;
    }
    const std::string& result = props["Result"];
    // A daemon that exits with status 3 gives Result=exit-code and ExecMainStatus=3, reported as
    // ERROR_SERVICE_SPECIFIC_ERROR with specific code 3. A result not listed here leaves the exit
    // code as the reset at the top set it.
    if (result == "exit-code") {
      status->win32_exit_code = ERROR_SERVICE_SPECIFIC_ERROR;
      status->service_specific_exit_code =
          static_cast<uint32_t>(std::atol(props["ExecMainStatus"].c_str()));
    } else if (result == "timeout") {
      status->win32_exit_code = ERROR_SERVICE_REQUEST_TIMEOUT;
    } else if (result == "signal" || result == "core-dump" || result == "protocol") {
      status->win32_exit_code = ERROR_PROCESS_ABORTED;
    }
    // The daemon's own word on a failed start wins.
    PidRecord rec;
    if (ReadPidRecord(PidFilePath(name), &rec) && rec.state == SERVICE_STOPPED &&
        rec.code != ERROR_SUCCESS) {
      status->win32_exit_code = rec.code;
      status->service_specific_exit_code = 0;
    }
    return ERROR_SUCCESS;
  }

 private:
  std::string UnitPath(const std::string& name) const {
    return unit_dir_ + "/" + SystemdUnitName(name);
  }

  // Brings the unit file in line with the registry values; the unit is
  // reloaded and its enablement set only when the file changed.
  Win32Error Sync(const std::string& name, const ServiceConfig& config, bool force) {
    auto text = SystemdUnitText(name, config, start_timeout_ms_);
    if (!text) return ERROR_INVALID_PARAMETER;
    std::string path = UnitPath(name);
    if (!force && ReadWhole(path) == *text) return ERROR_SUCCESS;
    if (!paths::MakeDirs(unit_dir_) || !WriteWhole(path, *text)) return Win32ErrorFromErrno(errno);
    std::string unit = SystemdUnitName(name);
    if (run_({"systemctl", "daemon-reload"}, nullptr) < 0) return ERROR_FILE_NOT_FOUND;
    // Boot (0), system (1) and automatic (2) start enable the unit, demand (3) and disabled (4)
    // disable it. The start type also stands in the unit text as a comment line, so a change of it
    // alone makes the file differ and gets here.
    bool at_boot = config.start_type <= SERVICE_AUTO_START;
    run_({"systemctl", at_boot ? "enable" : "disable", "--quiet", unit}, nullptr);
    return ERROR_SUCCESS;
  }

  std::string unit_dir_;
  CommandRunner run_;
  int start_timeout_ms_ = 30000;
};

}  // namespace

std::string SystemdUnitName(const std::string& name) {
  std::string out = "portvane-";
  static const char hex[] = "0123456789abcdef";
  for (unsigned char c : FileKey(name)) {
    // Other bytes become \xNN, as in systemd's own escaping: a space turns into \x20, a slash into
    // \x2f. The backslash is escaped too, so two different file keys never share a unit name.
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                 c == '-' || c == ':';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out + ".service";
}

std::optional<std::string> SystemdUnitText(const std::string& name, const ServiceConfig& config,
                                           int start_timeout_ms) {
  // Variables are expanded first, so that the check for control characters also sees what they
  // brought in. A line break in any of these texts would start a new line of the unit file.
  std::string line =
      config.expand_image_path ? ExpandEnvironmentStrings(config.image_path) : config.image_path;
  if (HasControl(line) || HasControl(config.display_name) || HasControl(name)) return std::nullopt;
  std::vector<std::string> argv = SplitCommandLine(line);
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::nullopt;

  std::string exec;
  for (const auto& a : argv) {
    if (!exec.empty()) exec.push_back(' ');
    exec += UnitQuote(a, /*dollars=*/true);
  }
  std::string env = UnitQuote("PORTVANE_SERVICE=" + name, false);
  for (const char* var :
       {"PORTVANE_ROOT", "PORTVANE_RUNDIR", "PORTVANE_DEVDIR", "PORTVANE_RESOLV_CONF"}) {
    // The overrides this process runs with are written into the unit, because systemd does not
    // pass the caller's environment on to the daemon. Empty counts as unset, as it does in
    // paths.cc.
    const char* v = std::getenv(var);
    if (v && *v) {
      if (HasControl(v)) return std::nullopt;
      env += " " + UnitQuote(std::string(var) + "=" + v, false);
    }
  }
  std::string log = paths::LogDir() + "/" + FileKey(name) + ".log";
  if (HasControl(log)) return std::nullopt;
  // Rounds up to whole seconds: 1500 ms gives 2, 30000 ms gives 30. The minimum of 1 matters
  // because TimeoutStartSec=0 would switch the limit off.
  int timeout_s = (start_timeout_ms + 999) / 1000;
  if (timeout_s < 1) timeout_s = 1;

  std::string t;
  t += "# Written from the service entry \"" + NoSpecifiers(name) +
       "\" before every start; edit the registry, not this file.\n";
  t += "# Start=" + std::to_string(config.start_type) + "\n";
  t += "[Unit]\n";
  t += "Description=" + NoSpecifiers(config.display_name.empty() ? name : config.display_name) +
       "\n\n";
  t += "[Service]\n";
  // The unit stays activating until the daemon's main process reports that it is ready; Query
  // shows that time as SERVICE_START_PENDING.
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + exec + "\n";
  t += "Environment=" + env + "\n";
  t += "StandardInput=null\n";
  t += "StandardOutput=append:" + NoSpecifiers(log) + "\n";
  t += "StandardError=inherit\n";
  t += "TimeoutStartSec=" + std::to_string(timeout_s) + "\n";
  // A daemon with open ports stays stop pending until they close.
  t += "TimeoutStopSec=infinity\n";
  t += "Restart=no\n\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

// Returns the exit status, or -1 when the command could not be started or was ended by a signal.
// With output given, the child's stdout is appended to it; without, the child shares the stdout of
// this process.
int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    // Only the system's own folders: never the caller's PATH.
    std::string found;
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
      std::string p = dir + program;
      if (access(p.c_str(), X_OK) == 0) {
        found = p;
        break;
      }
    }
    if (found.empty()) return -1;
    program = found;
  }
  int fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the new program; the copy made as descriptor 1 does
  // not carry the flag and is what the child writes to.
  if (output && pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (output) posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Must happen before the read loop: while this process holds the write end itself, read never
  // reports the end of the output.
  if (output) close(fds[1]);
  if (rc != 0) {
    if (output) close(fds[0]);
    return -1;
  }
  // Read to the end before waitpid, since a child with more output than the pipe holds would block
  // in its write and never exit.
  if (output) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      output->append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

std::unique_ptr<ServiceBackend> MakeSystemdBackend(std::string unit_dir, CommandRunner runner) {
  return std::make_unique<SystemdBackend>(std::move(unit_dir), std::move(runner));
}

}  // namespace portvane::svc::internal
