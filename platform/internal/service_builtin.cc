// The built-in backend: the service manager's own process supervision for
// machines without systemd.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal/service_internal.h"
#include "platform/paths.h"

extern char** environ;

namespace portvane::svc::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Serialises the verbs of all processes on one service: held while a start
// decides and spawns, while stale files are removed and while a stop signals.
class ServiceLock {
 public:
  explicit ServiceLock(const std::string& name) {
    paths::MakeDirs(paths::RunDir());
    std::string path = paths::RunDir() + "/" + FileKey(name) + ".lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~ServiceLock() {
    if (fd_ >= 0) close(fd_);
  }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  int fd_ = -1;
};

// Reaps the daemon of rec when it has ended and is our own child; any other
// process, our child or not, is left alone.
void ReapIfOurs(const PidRecord& rec) {
  auto start = ZombieStartTime(rec.pid);
  if (!start || *start != rec.start_time) return;
  int ws;
  while (waitpid(rec.pid, &ws, WNOHANG) < 0 && errno == EINTR) {
  }
}

// Reads path; a record of a process that is gone is removed. Without the
// lock held it is taken for the removal, and the record read again, so that
// a new record written meanwhile is never taken for the old one.
bool ReadLive(const std::string& name, const std::string& path, PidRecord* rec, bool locked) {
  uid_t owner = 0;
  if (!ReadPidRecord(path, rec, &owner)) return false;
  if (RecordIsLive(*rec, owner)) return true;
  ReapIfOurs(*rec);
  if (locked) {
    RemovePidRecord(path);
    return false;
  }
  ServiceLock lock(name);
  PidRecord again;
  if (ReadPidRecord(path, &again, &owner) && again.pid == rec->pid &&
      again.start_time == rec->start_time && !RecordIsLive(again, owner))
    RemovePidRecord(path);
  return false;
}

void QueryFiles(const std::string& name, ServiceStatus* status, bool locked = false) {
  *status = {};
  PidRecord rec;
  if (ReadLive(name, PidFilePath(name), &rec, locked) && rec.state != SERVICE_STOPPED) {
    status->state = rec.state;
    status->pid = rec.pid;
    return;
  }
  if (ReadLive(name, StartingFilePath(name), &rec, locked)) {
    status->state = SERVICE_START_PENDING;
    status->pid = rec.pid;
  }
}

// The environment of a daemon: ours, with the service's name, and without
// a systemd notification socket that belongs to our caller's unit.
std::vector<std::string> DaemonEnvironment(const std::string& name) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) == 0 ||
        std::strncmp(*e, "PORTVANE_SERVICE=", 17) == 0)
      continue;
    env.emplace_back(*e);
  }
  env.push_back("PORTVANE_SERVICE=" + name);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Win32Error Spawn(const std::string& name, std::vector<std::string> argv, pid_t* pid) {
  if (!paths::MakeDirs(paths::LogDir())) return Win32ErrorFromErrno(errno);
  std::string log = paths::LogDir() + "/" + FileKey(name) + ".log";
  int log_fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (log_fd < 0) return Win32ErrorFromErrno(errno);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  // Services run from the root folder, never pinning the starter's folder.
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  // Descriptors of the starter (sockets, locks) never reach the daemon.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: the terminal's signals of the starter do not reach it.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = DaemonEnvironment(name);
  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(env);
  int rc = posix_spawn(pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(log_fd);
  return rc == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(rc);
}

// What a daemon that ended before it was ready left as its start's result.
void FailedStart(const std::string& name, pid_t pid, int wait_status, ServiceStatus* status) {
  *status = {};
  PidRecord rec;
  uid_t owner;
  std::string pid_file = PidFilePath(name);
  if (ReadPidRecord(pid_file, &rec, &owner) && rec.pid == pid) {
    if (rec.state == SERVICE_STOPPED && rec.code != ERROR_SUCCESS)
      status->win32_exit_code = rec.code;
    RemovePidRecord(pid_file);
  }
  if (status->win32_exit_code != ERROR_SUCCESS) return;
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) {
    status->win32_exit_code = ERROR_SERVICE_SPECIFIC_ERROR;
    status->service_specific_exit_code = static_cast<uint32_t>(WEXITSTATUS(wait_status));
  } else {
    // Killed, or ended with status 0 without ever being ready.
    status->win32_exit_code = ERROR_PROCESS_ABORTED;
  }
}

class BuiltinBackend : public ServiceBackend {
 public:
  Win32Error Install(const std::string&, const ServiceConfig&) override { return ERROR_SUCCESS; }
  Win32Error Uninstall(const std::string& name) override {
    unlink((paths::RunDir() + "/" + FileKey(name) + ".lock").c_str());
    return ERROR_SUCCESS;
  }

  Win32Error Query(const std::string& name, ServiceStatus* status) override {
    QueryFiles(name, status);
    return ERROR_SUCCESS;
  }

  Win32Error Start(const std::string& name, const ServiceConfig& config, int timeout_ms,
                   ServiceStatus* status) override {
    std::string line =
        config.expand_image_path ? ExpandEnvironmentStrings(config.image_path) : config.image_path;
    std::vector<std::string> argv = SplitCommandLine(line);
    // The program is named by its full path: a service run by root never
    // depends on the caller's PATH or current folder.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return ERROR_PATH_NOT_FOUND;

    pid_t pid = 0;
    std::string starting = StartingFilePath(name);
    {
      ServiceLock lock(name);
      QueryFiles(name, status, /*locked=*/true);
      if (status->state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
      RemovePidRecord(PidFilePath(name));
      Win32Error e = Spawn(name, argv, &pid);
      if (e != ERROR_SUCCESS) return e;
      // posix_spawn returns once the program runs; the start time is the
      // fork's and identifies this process for good.
      PidRecord rec;
      rec.pid = pid;
      rec.state = SERVICE_START_PENDING;
      auto st = ProcessStartTime(pid);
      if (!st) st = ZombieStartTime(pid);
      rec.start_time = st ? *st : 0;
      WritePidRecord(starting, rec);
    }

    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      int ws = 0;
      pid_t r = waitpid(pid, &ws, WNOHANG);
      if (r == pid) {
        RemovePidRecord(starting);
        FailedStart(name, pid, ws, status);
        return status->win32_exit_code;
      }
      PidRecord rec;
      uid_t owner;
      if (ReadPidRecord(PidFilePath(name), &rec, &owner) && rec.pid == pid &&
          rec.state != SERVICE_STOPPED) {
        RemovePidRecord(starting);
        *status = {};
        status->state = rec.state;
        status->pid = pid;
        return ERROR_SUCCESS;
      }
      if (Clock::now() >= deadline) {
        *status = {};
        status->state = SERVICE_START_PENDING;
        status->pid = pid;
        return ERROR_SERVICE_REQUEST_TIMEOUT;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Win32Error Stop(const std::string& name, int timeout_ms, ServiceStatus* status) override {
    {
      ServiceLock lock(name);
      PidRecord rec;
      uid_t owner = 0;
      std::string path = PidFilePath(name);
      // Signal only the very process that wrote the record.
      if (!ReadPidRecord(path, &rec, &owner) || rec.state != SERVICE_RUNNING ||
          !RecordIsLive(rec, owner)) {
        QueryFiles(name, status, /*locked=*/true);
        return status->state == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE
                                                : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      }
      if (kill(rec.pid, SIGTERM) != 0) return Win32ErrorFromErrno(errno);
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      QueryFiles(name, status);
      if (status->state != SERVICE_RUNNING) return ERROR_SUCCESS;
      if (Clock::now() >= deadline) return ERROR_SERVICE_REQUEST_TIMEOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

}  // namespace

std::unique_ptr<ServiceBackend> MakeBuiltinBackend() { return std::make_unique<BuiltinBackend>(); }

}  // namespace portvane::svc::internal
