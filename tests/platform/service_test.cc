// Service control with the built-in backend on a real daemon.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/internal/service_internal.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "tests/support/test_env.h"

namespace portvane::svc {
namespace {

using internal::PidRecord;

// The path of the test daemon is a macro that the build has to define.
const char* const kDaemon = PORTVANE_SERVICE_TEST_DAEMON;

// An in-memory service database, compared without regard to case.
class MemoryDatabase : public internal::ServiceDatabase {
 public:
  // Leaves both outputs untouched when the name is unknown.
  Win32Error Read(const std::string& name, ServiceConfig* config, bool* marked) override {
    auto it = entries_.find(internal::FileKey(name));
    if (it == entries_.end()) return ERROR_SERVICE_DOES_NOT_EXIST;
    *config = it->second.config;
    *marked = it->second.marked;
    return ERROR_SUCCESS;
  }
  // Replaces an existing entry and clears its mark without complaint, so duplicates have to be
  // refused by ServiceControl before it calls this.
  Win32Error Create(const std::string& name, const ServiceConfig& config) override {
    auto& e = entries_[internal::FileKey(name)];
    e.config = config;
    e.marked = false;
    return ERROR_SUCCESS;
  }
  Win32Error MarkForDelete(const std::string& name) override {
    // The index operator would add an empty entry for an unknown name, so the caller has to know
    // that the service exists. A marked entry stays readable until Remove.
    entries_[internal::FileKey(name)].marked = true;
    return ERROR_SUCCESS;
  }
  Win32Error Remove(const std::string& name) override {
    entries_.erase(internal::FileKey(name));
    return ERROR_SUCCESS;
  }

 private:
  struct Entry {
    ServiceConfig config;
    bool marked = false;
  };
  std::map<std::string, Entry> entries_;
};

// The timeouts are the start limit and then the stop limit, in milliseconds. Each control begins
// with an empty database, so a test has to create its services first.
std::unique_ptr<ServiceControl> MakeControl(ServiceTimeouts t = {5000, 5000}) {
  return std::make_unique<ServiceControl>(std::make_unique<MemoryDatabase>(),
                                          internal::MakeBuiltinBackend(), t);
}

ServiceConfig DaemonConfig(const std::string& args = "") {
  ServiceConfig c;
  // The program is quoted so that a build path with spaces stays one argument. The arguments are
  // appended as they are, which lets a test pass its own quotes or even a newline.
  c.image_path = std::string("\"") + kDaemon + "\"" + (args.empty() ? "" : " " + args);
  return c;
}

// Kills and reaps whatever daemon of the service still runs when the test
// ends, passed or failed.
class DaemonGuard {
 public:
  explicit DaemonGuard(std::string name) : name_(std::move(name)) {}
  ~DaemonGuard() {
    // A daemon may be recorded in either file, depending on how far its start got, so both are
    // looked at.
    for (const auto& path : {internal::PidFilePath(name_), internal::StartingFilePath(name_)}) {
      PidRecord rec;
      uid_t owner;
      // The liveness check has to come before the kill: a stale record may name a pid that now
      // belongs to an unrelated process.
      if (internal::ReadPidRecord(path, &rec, &owner) && internal::RecordIsLive(rec, owner)) {
        kill(rec.pid, SIGKILL);
        // The daemon is a child of this process, so it stays a zombie until it is waited for.
        waitpid(rec.pid, nullptr, 0);
      }
    }
  }

 private:
  std::string name_;
};

// A connection to the daemon's socket: one open port while it lives.
class PortClient {
 public:
  // Returns only after the daemon has answered, or the connection has failed or closed. The daemon
  // sends its byte after counting the port, so when opened() is true the port already holds up a
  // stop.
  explicit PortClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path too long for the address is cut off and still terminated, and the connection then
    // goes to the wrong name.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    char c = 0;
    opened_ = read(fd_, &c, 1) == 1 && c == 'O';
  }
  ~PortClient() { Close(); }
  bool opened() const { return opened_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    // Makes a second Close harmless: the destructor does not close a descriptor number that may
    // have been reused since.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool opened_ = false;
};

// A child that sleeps until killed: a live process that is not a daemon.
class SleepChild {
 public:
  SleepChild() {
    pid_ = fork();
    // The loop goes back to sleep if pause returns, so the child never runs on into the test code.
    if (pid_ == 0) {
      while (true) pause();
    }
  }
  ~SleepChild() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool Alive() const {
    int ws;
    // Zero means that the child exists and has not ended. If it has ended, this call reaps it and
    // returns its pid; later calls return -1. Both read as not alive.
    return waitpid(pid_, &ws, WNOHANG) == 0;
  }

 private:
  pid_t pid_;
};

TEST(ServiceBuiltin, StartQueryStopAndStartAgain) {
  auto sc = MakeControl();
  DaemonGuard guard("PvDaemon");
  ASSERT_EQ(sc->Create("PvDaemon", DaemonConfig("--say \"hello world\"")), ERROR_SUCCESS);
  ServiceStatus st;
  ASSERT_EQ(sc->Query("PvDaemon", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_STOPPED);

  std::string held = testing::TestDir() + "/held-by-starter";
  // Opened without O_CLOEXEC on purpose, and kept open across Start: the daemon would inherit it
  // unless the backend closes it.
  int held_fd = open(held.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(sc->Start("PvDaemon", &st), ERROR_SUCCESS);
  close(held_fd);
  EXPECT_EQ(st.state, SERVICE_RUNNING);
  EXPECT_GT(st.pid, 0);
  pid_t first = st.pid;
  // The daemon got none of the starter's descriptors, and runs in "/".
  std::string proc = "/proc/" + std::to_string(first);
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    // Each entry is a link that names the open file. A descriptor may vanish during the walk; the
    // error code overload then yields an empty path instead of throwing.
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), ec).string(), held);
  }
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd").string(), "/");
  // Names are compared without regard to case.
  ASSERT_EQ(sc->Query("pvdaemon", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_RUNNING);
  EXPECT_EQ(st.pid, first);
  EXPECT_EQ(sc->Start("PVDAEMON", &st), ERROR_SERVICE_ALREADY_RUNNING);

  ASSERT_EQ(sc->Stop("PvDaemon", &st), ERROR_SUCCESS);
  // Stop returns once the daemon has reacted, and a daemon without open ports may be gone by then
  // or still on its way out. Both are correct.
  EXPECT_TRUE(st.state == SERVICE_STOPPED || st.state == SERVICE_STOP_PENDING);
  ASSERT_EQ(sc->WaitForState("PvDaemon", SERVICE_STOPPED, 5000, &st), ERROR_SUCCESS);
  EXPECT_EQ(sc->Stop("PvDaemon", &st), ERROR_SERVICE_NOT_ACTIVE);
  struct stat sb;
  EXPECT_NE(stat(internal::PidFilePath("PvDaemon").c_str(), &sb), 0);

  ASSERT_EQ(sc->Start("PvDaemon", &st), ERROR_SUCCESS);
  // A different pid shows that a new process was started and the old record was not reused.
  EXPECT_NE(st.pid, first);
  ASSERT_EQ(sc->Stop("PvDaemon", &st), ERROR_SUCCESS);
  ASSERT_EQ(sc->WaitForState("PvDaemon", SERVICE_STOPPED, 5000, &st), ERROR_SUCCESS);

  // Output goes to the service's log; arguments were split without a shell;
  // the daemon learnt its name; no notification socket of ours leaked.
  std::string log = testing::ReadFile(paths::LogDir() + "/pvdaemon.log");
  EXPECT_NE(log.find("say: [hello world]"), std::string::npos) << log;
  // The name keeps the case used at creation, and empty brackets mean that NOTIFY_SOCKET was unset
  // or empty.
  EXPECT_NE(log.find("service: [PvDaemon] notify: []"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

TEST(ServiceBuiltin, DaemonThatExitsIsAFailedStartWithItsCode) {
  // The daemon's exit status becomes the specific code: 7 stays 7, and an unknown option gives 2.
  // A code reported by the daemon wins over its status, so 1118 arrives as the error itself
  // although the process exits with 1. Exit status 0 before readiness is still a failed start.
  struct Case {
    const char* args;
    Win32Error error;
    uint32_t specific;
  } cases[] = {
      {"--exit 7", ERROR_SERVICE_SPECIFIC_ERROR, 7},
      {"--fail-win32 1118", ERROR_SERIAL_NO_DEVICE, 0},
      {"--exit 0", ERROR_PROCESS_ABORTED, 0},
      {"--no-such-option", ERROR_SERVICE_SPECIFIC_ERROR, 2},
  };
  auto sc = MakeControl();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Declared inside the loop so that each row cleans up its own daemon before the next starts.
    DaemonGuard guard("PvFail");
    ASSERT_EQ(sc->Create("PvFail", DaemonConfig(c.args)), ERROR_SUCCESS);
    ServiceStatus st;
    EXPECT_EQ(sc->Start("PvFail", &st), c.error);
    EXPECT_EQ(st.state, SERVICE_STOPPED);
    EXPECT_EQ(st.win32_exit_code, c.error);
    EXPECT_EQ(st.service_specific_exit_code, c.specific);
    ASSERT_EQ(sc->Query("PvFail", &st), ERROR_SUCCESS);
    EXPECT_EQ(st.state, SERVICE_STOPPED);
    // The service is stopped, so its entry goes at once and the next round can create the same
    // name again.
    ASSERT_EQ(sc->Delete("PvFail"), ERROR_SUCCESS);
  }
}

TEST(ServiceBuiltin, ErrorsAWindowsCallerGets) {
  auto sc = MakeControl();
  ServiceStatus st;
  EXPECT_EQ(sc->Query("PvNone", &st), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(sc->Start("PvNone", &st), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(sc->Stop("PvNone", &st), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(sc->Delete("PvNone"), ERROR_SERVICE_DOES_NOT_EXIST);

  ASSERT_EQ(sc->Create("PvErr", DaemonConfig()), ERROR_SUCCESS);
  // The names differ only in case and so count as the same service.
  EXPECT_EQ(sc->Create("pverr", DaemonConfig()), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(sc->Stop("PvErr", &st), ERROR_SERVICE_NOT_ACTIVE);

  ServiceConfig disabled = DaemonConfig();
  disabled.start_type = SERVICE_DISABLED;
  ASSERT_EQ(sc->Create("PvOff", disabled), ERROR_SUCCESS);
  EXPECT_EQ(sc->Start("PvOff", &st), ERROR_SERVICE_DISABLED);

  ServiceConfig missing;
  missing.image_path = testing::TestDir() + "/no-such-program --flag";
  // Create does not look for the program; that it is missing shows only at Start.
  ASSERT_EQ(sc->Create("PvMissing", missing), ERROR_SUCCESS);
  EXPECT_EQ(sc->Start("PvMissing", &st), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(st.state, SERVICE_STOPPED);

  ServiceConfig relative;
  relative.image_path = "service_test_daemon";
  ASSERT_EQ(sc->Create("PvRelative", relative), ERROR_SUCCESS);
  // A program without an absolute path is refused, not searched for.
  EXPECT_EQ(sc->Start("PvRelative", &st), ERROR_PATH_NOT_FOUND);

  // Names turn into file names, so separators, the two dot names and control characters are
  // refused along with the empty name.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\nb"})
    EXPECT_EQ(sc->Create(bad, DaemonConfig()), ERROR_INVALID_NAME) << bad;
  // The name check comes before the lookup; otherwise this would say that the service does not
  // exist.
  EXPECT_EQ(sc->Query(std::string(257, 'x'), &st), ERROR_INVALID_NAME);

  ServiceConfig bad = DaemonConfig();
  // SERVICE_DISABLED, which is 4, is the highest start type.
  bad.start_type = 5;
  EXPECT_EQ(sc->Create("PvBad", bad), ERROR_INVALID_PARAMETER);
  bad = DaemonConfig();
  bad.start_type = SERVICE_SYSTEM_START;  // only drivers start with the system
  EXPECT_EQ(sc->Create("PvBad", bad), ERROR_INVALID_PARAMETER);
  // The start type is still SERVICE_SYSTEM_START, so the driver type alone makes the same
  // configuration acceptable.
  bad.type = SERVICE_KERNEL_DRIVER;
  EXPECT_EQ(sc->Create("PvDriver", bad), ERROR_SUCCESS);
  bad = DaemonConfig();
  bad.type = 0x20;
  EXPECT_EQ(sc->Create("PvBad", bad), ERROR_INVALID_PARAMETER);
  // Refused at creation, so a line break never gets as far as a unit file.
  bad = DaemonConfig("--say a\nExecStartPre=/bin/false");
  EXPECT_EQ(sc->Create("PvBad", bad), ERROR_INVALID_PARAMETER);
  bad.image_path.clear();
  EXPECT_EQ(sc->Create("PvBad", bad), ERROR_INVALID_PARAMETER);
  // None of the refused calls left an entry behind.
  EXPECT_EQ(sc->Query("PvBad", &st), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST(ServiceBuiltin, StopWhileAPortIsOpenStaysPendingUntilItCloses) {
  auto sc = MakeControl();
  std::string sock = testing::TestDir() + "/ports.sock";
  DaemonGuard guard("PvPorts");
  ASSERT_EQ(sc->Create("PvPorts", DaemonConfig("--listen " + sock)), ERROR_SUCCESS);
  ServiceStatus st;
  ASSERT_EQ(sc->Start("PvPorts", &st), ERROR_SUCCESS);
  // Both constructors wait for the daemon's answer, so two ports are counted before the stop is
  // sent.
  PortClient a(sock), b(sock);
  ASSERT_TRUE(a.opened());
  ASSERT_TRUE(b.opened());

  ASSERT_EQ(sc->Stop("PvPorts", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_STOP_PENDING);
  // It stays so while a port is open; a second stop is refused as Windows
  // refuses a control while one is pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(sc->Query("PvPorts", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_STOP_PENDING);
  EXPECT_EQ(sc->Stop("PvPorts", &st), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // A daemon that is still stopping counts as running, so no second one is started beside it.
  EXPECT_EQ(sc->Start("PvPorts", &st), ERROR_SERVICE_ALREADY_RUNNING);

  a.Close();
  // Gives the daemon time to notice the close; without it the check below could pass just because
  // nothing had been handled yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(sc->Query("PvPorts", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_STOP_PENDING);
  // The count falls from one to zero, which lets the pending stop finish.
  b.Close();
  EXPECT_EQ(sc->WaitForState("PvPorts", SERVICE_STOPPED, 5000, &st), ERROR_SUCCESS);
}

TEST(ServiceBuiltin, ThePidFileHoldsThePidAloneForAShellKill) {
  auto sc = MakeControl();
  DaemonGuard guard("PvShell");
  ASSERT_EQ(sc->Create("PvShell", DaemonConfig()), ERROR_SUCCESS);
  ServiceStatus st;
  ASSERT_EQ(sc->Start("PvShell", &st), ERROR_SUCCESS);
  const std::string pid_file = internal::PidFilePath("PvShell");
  // Anything more in this file would be passed to kill as a further pid by the shell command
  // below.
  EXPECT_EQ(testing::ReadFile(pid_file), std::to_string(st.pid) + "\n");
  // The rest of the record sits beside it.
  const std::string state_file = paths::RunDir() + "/pvshell.state";
  EXPECT_EQ(internal::StateFilePath(pid_file), state_file);
  // A reverse search from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(testing::ReadFile(state_file).rfind(std::to_string(st.pid) + "\n", 0), 0u);
  // The administrator's habit signals the daemon and nothing else.
  std::string cmd = "kill -TERM $(cat '" + pid_file + "')";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_EQ(sc->WaitForState("PvShell", SERVICE_STOPPED, 5000, &st), ERROR_SUCCESS);
  // The daemon removes its pid file, then the state file, on its way out.
  struct stat sb;
  // The state file goes last and may outlive the stopped state for a moment, so this polls 500
  // times at 10 ms, about 5 seconds at most.
  for (int i = 0; i < 500 && stat(state_file.c_str(), &sb) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(stat(pid_file.c_str(), &sb), 0);
  EXPECT_NE(stat(state_file.c_str(), &sb), 0);
}

TEST(ServiceBuiltin, StalePidFileOfADeadProcessIsStopped) {
  auto sc = MakeControl();
  DaemonGuard guard("PvStale");
  ASSERT_EQ(sc->Create("PvStale", DaemonConfig()), ERROR_SUCCESS);
  // A process that ran and is gone (reaped) left its record behind.
  pid_t dead = fork();
  // Leaves without running the exit handlers or flushing the buffers copied from the test process.
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  // Has to be read before waitpid: an ended process keeps its entry in /proc only until it is
  // reaped.
  auto start = internal::ProcessStartTime(dead);
  waitpid(dead, nullptr, 0);
  PidRecord rec;
  rec.pid = dead;
  rec.start_time = start.value_or(1);
  rec.state = SERVICE_RUNNING;
  ASSERT_TRUE(internal::WritePidRecord(internal::PidFilePath("PvStale"), rec));
  // Both kinds of record are planted, so the query has to see through each of them.
  ASSERT_TRUE(internal::WritePidRecord(internal::StartingFilePath("PvStale"), rec));

  ServiceStatus st;
  // Besides answering stopped, this query removes both stale files, as the checks below expect.
  ASSERT_EQ(sc->Query("PvStale", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_STOPPED);
  struct stat sb;
  EXPECT_NE(stat(internal::PidFilePath("PvStale").c_str(), &sb), 0);
  EXPECT_NE(stat(internal::StartingFilePath("PvStale").c_str(), &sb), 0);
  EXPECT_EQ(sc->Stop("PvStale", &st), ERROR_SERVICE_NOT_ACTIVE);
  // The leftovers must not make a start believe that the service is already running.
  ASSERT_EQ(sc->Start("PvStale", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_RUNNING);
  ASSERT_EQ(sc->Stop("PvStale", &st), ERROR_SUCCESS);
  EXPECT_EQ(sc->WaitForState("PvStale", SERVICE_STOPPED, 5000, &st), ERROR_SUCCESS);
}

TEST(ServiceBuiltin, DaemonThatDiesWhileRunningIsStoppedAndReaped) {
  auto sc = MakeControl();
  DaemonGuard guard("PvCrash");
  ASSERT_EQ(sc->Create("PvCrash", DaemonConfig()), ERROR_SUCCESS);
  ServiceStatus st;
  ASSERT_EQ(sc->Start("PvCrash", &st), ERROR_SUCCESS);
  pid_t pid = st.pid;
  // SIGKILL leaves the daemon no chance to remove its files, so the stopped state has to come from
  // looking at the process.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(sc->WaitForState("PvCrash", SERVICE_STOPPED, 5000, &st), ERROR_SUCCESS);
  // No zombie is left: the service layer reaped its own child.
  errno = 0;
  // Zero would mean that the child still runs, and its pid that it was a zombie until this call.
  // Only -1 with ECHILD shows that it was reaped before.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ASSERT_EQ(sc->Start("PvCrash", &st), ERROR_SUCCESS);
  ASSERT_EQ(sc->Stop("PvCrash", &st), ERROR_SUCCESS);
  EXPECT_EQ(sc->WaitForState("PvCrash", SERVICE_STOPPED, 5000, &st), ERROR_SUCCESS);
}

TEST(ServiceBuiltin, NeverSignalsAProcessThatIsNotTheDaemon) {
  auto sc = MakeControl();
  ASSERT_EQ(sc->Create("PvForeign", DaemonConfig()), ERROR_SUCCESS);
  SleepChild other;
  auto start = internal::ProcessStartTime(other.pid());
  ASSERT_TRUE(start.has_value());
  std::string path = internal::PidFilePath("PvForeign");
  // Each row spoils one property and keeps the other right, so each check is tested alone: the
  // first has a start time one too high, the second the true start time in a file owned by someone
  // else.
  struct Case {
    const char* what;
    uint64_t start_time;
    bool foreign_owner;
  } cases[] = {
      {"reused pid: another start time", *start + 1, false},
      {"record written by another user", *start, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PidRecord rec;
    rec.pid = other.pid();
    rec.start_time = c.start_time;
    rec.state = SERVICE_RUNNING;
    // Written again for each row, because handling the previous record may have removed the file.
    ASSERT_TRUE(internal::WritePidRecord(path, rec));
    if (c.foreign_owner) {
      // Giving a file to another user needs privilege, so this row fails when the tests run as an
      // ordinary user.
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    ServiceStatus st;
    EXPECT_EQ(sc->Stop("PvForeign", &st), ERROR_SERVICE_NOT_ACTIVE);
    ASSERT_EQ(sc->Query("PvForeign", &st), ERROR_SUCCESS);
    EXPECT_EQ(st.state, SERVICE_STOPPED);
    // A signal sent by mistake needs a moment to take effect before the child is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(other.Alive());
  }
}

TEST(ServiceBuiltin, DaemonNotReadyInTimeStaysStartPending) {
  // The start limit is 300 ms, so the test does not sit through the usual 5 seconds.
  auto sc = MakeControl({300, 2000});
  DaemonGuard guard("PvSlow");
  ASSERT_EQ(sc->Create("PvSlow", DaemonConfig("--never-ready")), ERROR_SUCCESS);
  ServiceStatus st;
  // The timeout ends only the wait. The daemon is left alive with a pid, and the guard kills it at
  // the end.
  EXPECT_EQ(sc->Start("PvSlow", &st), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(st.state, SERVICE_START_PENDING);
  ASSERT_EQ(sc->Query("PvSlow", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_START_PENDING);
  EXPECT_GT(st.pid, 0);
  EXPECT_EQ(sc->Stop("PvSlow", &st), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(sc->Start("PvSlow", &st), ERROR_SERVICE_ALREADY_RUNNING);
}

TEST(ServiceBuiltin, ReadyAfterADelayIsWaitedFor) {
  auto sc = MakeControl();
  DaemonGuard guard("PvDelay");
  ASSERT_EQ(sc->Create("PvDelay", DaemonConfig("--ready-delay 300")), ERROR_SUCCESS);
  ServiceStatus st;
  // The delay of 300 ms lies well within the limit of 5000 ms, so Start returns after the ready
  // signal and reports running, not start pending.
  ASSERT_EQ(sc->Start("PvDelay", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_RUNNING);
  ASSERT_EQ(sc->Stop("PvDelay", &st), ERROR_SUCCESS);
  EXPECT_EQ(sc->WaitForState("PvDelay", SERVICE_STOPPED, 5000, &st), ERROR_SUCCESS);
}

TEST(ServiceBuiltin, DaemonThatDoesNotAnswerAStopTimesOut) {
  auto sc = MakeControl({5000, 300});
  DaemonGuard guard("PvDeaf");
  ASSERT_EQ(sc->Create("PvDeaf", DaemonConfig("--ignore-term")), ERROR_SUCCESS);
  ServiceStatus st;
  ASSERT_EQ(sc->Start("PvDeaf", &st), ERROR_SUCCESS);
  // The daemon ignores SIGTERM and never acknowledges the stop, so after 300 ms the call gives up
  // and the state is still running. The guard can end it because SIGKILL cannot be ignored.
  EXPECT_EQ(sc->Stop("PvDeaf", &st), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(st.state, SERVICE_RUNNING);
}

TEST(ServiceBuiltin, DeleteOfARunningServiceWaitsForItsStop) {
  auto sc = MakeControl();
  DaemonGuard guard("PvDel");
  ASSERT_EQ(sc->Create("PvDel", DaemonConfig()), ERROR_SUCCESS);
  ServiceStatus st;
  ASSERT_EQ(sc->Start("PvDel", &st), ERROR_SUCCESS);
  // The daemon is running, so this only marks the entry. The service can still be queried and
  // stopped, but not deleted again or created anew.
  ASSERT_EQ(sc->Delete("PvDel"), ERROR_SUCCESS);
  EXPECT_EQ(sc->Delete("PvDel"), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(sc->Create("PvDel", DaemonConfig()), ERROR_SERVICE_MARKED_FOR_DELETE);
  ASSERT_EQ(sc->Query("PvDel", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_RUNNING);
  ASSERT_EQ(sc->Stop("PvDel", &st), ERROR_SUCCESS);
  EXPECT_EQ(sc->WaitForState("PvDel", SERVICE_STOPPED, 5000, &st), ERROR_SUCCESS);
  // The marked entry was removed once the service was seen stopped, which frees the name for the
  // Create below.
  EXPECT_EQ(sc->Query("PvDel", &st), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(sc->Create("PvDel", DaemonConfig()), ERROR_SUCCESS);
}

TEST(ServiceBuiltin, ExpandedImagePath) {
  auto sc = MakeControl();
  DaemonGuard guard("PvExpand");
  setenv("PV_TEST_DAEMON", kDaemon, 1);
  ServiceConfig c;
  // The first variable supplies the program path. The second is unset and reaches the daemon with
  // its percent signs, as the log shows.
  c.image_path = "%PV_TEST_DAEMON% --say %PV_TEST_UNSET%";
  c.expand_image_path = true;
  ASSERT_EQ(sc->Create("PvExpand", c), ERROR_SUCCESS);
  ServiceStatus st;
  ASSERT_EQ(sc->Start("PvExpand", &st), ERROR_SUCCESS);
  ASSERT_EQ(sc->Stop("PvExpand", &st), ERROR_SUCCESS);
  ASSERT_EQ(sc->WaitForState("PvExpand", SERVICE_STOPPED, 5000, &st), ERROR_SUCCESS);
  std::string log = testing::ReadFile(paths::LogDir() + "/pvexpand.log");
  EXPECT_NE(log.find("say: [%PV_TEST_UNSET%]"), std::string::npos) << log;
}

TEST(ServiceCommandLine, SplitsAsWindowsDoes) {
  // Backslashes are plain text unless a quote follows. Before a quote each pair gives one
  // backslash, and an odd one left over makes the quote literal: two and a quote give one
  // backslash and end the quoted part, three and a quote give a backslash and a quote. A doubled
  // quote inside quotes gives one quote, an empty pair gives an empty argument, and a missing
  // closing quote runs to the end of the line.
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"/bin/a b\tc", {"/bin/a", "b", "c"}},
      {"\"/opt/my dir/a\" -x", {"/opt/my dir/a", "-x"}},
      {"a \"b c\"d e", {"a", "b cd", "e"}},
      {"a\\\\b", {"a\\\\b"}},
      {"a\\\"b", {"a\"b"}},
      {"\"a\\\\\" b", {"a\\", "b"}},
      {"\"a\\\\\\\"b\"", {"a\\\"b"}},
      {"\"\"", {""}},
      {"\"a \"\"b\"\" c\"", {"a \"b\" c"}},
      {"\"unterminated arg", {"unterminated arg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(ServiceCommandLine, ExpandsSetVariablesOnly) {
  setenv("PV_A", "alpha", 1);
  unsetenv("PV_UNSET");
  EXPECT_EQ(ExpandEnvironmentStrings("%PV_A%/x"), "alpha/x");
  EXPECT_EQ(ExpandEnvironmentStrings("%PV_UNSET%/x"), "%PV_UNSET%/x");
  // The first name is unset, so its text stays, and its closing percent sign then opens the next
  // name. That leaves %PV_UNSET followed by the value of PV_A.
  EXPECT_EQ(ExpandEnvironmentStrings("%PV_UNSET%PV_A%"), "%PV_UNSETalpha");
  EXPECT_EQ(ExpandEnvironmentStrings("100% sure"), "100% sure");
  // An empty name is not a variable, so both percent signs stay.
  EXPECT_EQ(ExpandEnvironmentStrings("%%"), "%%");
}

}  // namespace
}  // namespace portvane::svc
