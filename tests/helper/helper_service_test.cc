// vaneweave-aux as a service: its request socket, the reload of
// Weaveport.ini and the restarts of the real driver daemons, and
// portvane-config apply against it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_data.h"
#include "config/ini_file.h"
#include "helper/aux_identity.h"
#include "helper/aux_state.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "tests/support/test_env.h"

namespace portvane::helper {
namespace {

using config::CConfigData;
using config::PortEntry;
using Clock = std::chrono::steady_clock;

// Runs the helper, both driver daemons and the configuration tool as real processes and checks
// what a reload does to them. A typical test changes Weaveport.ini with Edit, has the helper apply
// it over its socket, and polls the published status until it is idle or failed. It then compares
// driver pids, device entries and registry keys with those from before: a new pid means that the
// driver was restarted, the same pid that it was left alone. The helper has to be started before a
// request is sent, and is stopped before the drivers.
constexpr const char* kDriverNames[] = {"Vanelink", "Vanedial"};

// The condition is tested before the clock, so one that already holds succeeds even with no time
// left. The step is only 2 ms because one test records the states a reload passes through, and a
// coarser step could miss a short one.
bool WaitFor(const std::function<bool()>& done, int ms = 30000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A process that has ended but is not yet reaped still has its /proc entry, in state Z. It counts
// as dead here, so that waiting for the end of a driver does not depend on when its parent reaps
// it.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string p, comm, state;
  if (!(stat >> p >> comm >> state)) return false;
  return state != "Z";
}

// Connects to the helper, sends bytes (closing its side when close_after),
// and returns the answer up to the helper's close.
std::string Request(std::string_view bytes, bool close_after = false, int* connect_errno = nullptr) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = SocketPath();
  // The copy has no terminator of its own; the zero-filled addr supplies it, provided the path is
  // shorter than sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before close, which may change errno.
    if (connect_errno) *connect_errno = errno;
    close(fd);
    return "<no connection>";
  }
  if (connect_errno) *connect_errno = 0;
  // The helper may already have answered and closed. MSG_NOSIGNAL turns that into an ignored error
  // instead of a SIGPIPE that would end the test program, and the answer can still be read.
  if (!bytes.empty()) (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Only the sending side is closed: the helper sees the end of the stream while the answer can
  // still come back.
  if (close_after) shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[64];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // After 10 s of silence the bytes collected so far are returned, so a helper that never
    // answers shows up as an empty string, not as a hanging test.
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

AuxStatus Status() {
  AuxStatus s;
  (void)ReadAuxStatus(&s);
  return s;
}

// The status stays -1 when the tool did not exit by itself, for example when it was killed at the
// time limit; 127 means that it could not be executed.
struct ToolResult {
  int status = -1;
  std::string out;
};

// Runs portvane-config with args and collects its output; stopped by its pid.
ToolResult RunConfigTool(const std::vector<std::string>& args) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    // Error messages go into the same pipe, so out holds both streams and can be printed when a
    // check fails.
    dup2(fds[1], 2);
    close(fds[0]);
    std::vector<char*> argv{const_cast<char*>(PORTVANE_CONFIG_TOOL)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent's copy of the write end must go, or the pipe would never report end of file and
  // each run would last until the time limit.
  close(fds[1]);
  ToolResult r;
  char buf[256];
  auto end = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // The 60 s cover the whole run: what is left is worked out again before each wait, so steady
    // output does not extend it.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int ws = 0;
  // Reached after the kill as well, so the child is reaped on both ways out of the loop.
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

// Registers both drivers and the helper as services on an empty registry, without starting them.
// Edit changes only Weaveport.ini; the registry and the drivers follow when Apply makes the helper
// read the file. A check between the two calls therefore still sees the old ports.
class HelperServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first service call, so that the calls below already find it.
    setenv("PORTVANE_SERVICE_BACKEND", "builtin", 1);
    reg::Store::ResetMachine();
    for (auto [name, binary] : {std::pair{"Vanelink", PORTVANE_VANELINK_BINARY},
                                std::pair{"Vanedial", PORTVANE_VANEDIAL_BINARY}}) {
      svc::ServiceConfig c;
      c.type = svc::SERVICE_KERNEL_DRIVER;
      // The quotes keep a path with blanks in one piece, apart from the option behind it.
      c.image_path = std::string("\"") + binary + "\" --loopback-device";
      ASSERT_EQ(svc::CreateService(name, c), ERROR_SUCCESS);
    }
    // Not started here: some tests first write the file, delete a driver's service or set a
    // registry fault.
    ASSERT_EQ(svc::CreateService(kServiceName, ServiceEntry(PORTVANE_AUX_BINARY)), ERROR_SUCCESS);
  }

  void TearDown() override {
    // The helper first, so that it restarts nothing meanwhile; then its
    // drivers, each by the pid the service layer knows.
    StopByPid(kServiceName);
    for (const char* d : kDriverNames) StopByPid(d);
  }

  // Asks with SIGTERM, allows 10 s and then kills. A service that is not registered or has no
  // process is skipped, so this also works for tests that deleted a service or never started one.
  void StopByPid(const char* service) {
    svc::ServiceStatus st;
    // A pid of 0 must not get through: kill would then signal the test's own process group.
    if (svc::QueryService(service, &st) != ERROR_SUCCESS || st.pid <= 0) return;
    pid_t pid = st.pid;
    kill(pid, SIGTERM);
    if (!WaitFor([&] { return !Alive(pid); }, 10000)) kill(pid, SIGKILL);
    // Our own child (the helper) is reaped here; the drivers by their parent.
    waitpid(pid, nullptr, WNOHANG);
    WaitFor([&] { return !Alive(pid); }, 5000);
  }

  void StartHelper() {
    svc::ServiceStatus st;
    ASSERT_EQ(svc::StartService(kServiceName, &st), ERROR_SUCCESS);
    // The service must be running when StartService returns, since the tests send their first
    // request without waiting any further.
    ASSERT_EQ(st.state, svc::SERVICE_RUNNING);
  }

  // Edits Weaveport.ini as the configuration tool does: the registry, the
  // file over it, the change, the export.
  void Edit(const std::function<void(CConfigData&)>& change) {
    CConfigData cfg;
    cfg.LoadFromRegistry();
    cfg.ImportFromFile();
    change(cfg);
    cfg.AnalyseComNumbers();
    ASSERT_TRUE(cfg.ExportToFile());
  }
  // The returned entry belongs to cfg, which lives only as long as the Edit call, so set further
  // fields inside the change function and do not keep the pointer.
  static PortEntry* Add(CConfigData& cfg, config::PortType type, int com) {
    PortEntry* e = cfg.CreatePortEntry(type);
    EXPECT_NE(e, nullptr);
    e->com = com;
    if (type == config::LanboxPort) e->target_address = "127.0.0.1";
    return e;
  }
  // Entries marked DEL are passed over, so a deleted port reads as absent. The result is null when
  // there is no such port; callers that use it directly rely on the port having been added before.
  static PortEntry* Find(CConfigData& cfg, int com) {
    for (PortEntry& e : cfg.ports())
      if (e.com == com && e.state != config::DEL) return &e;
    return nullptr;
  }

  // Sends a reload and waits until the helper is done with it.
  AuxStatus Apply() {
    // This answer only says that the request was taken; how the reload went is told by the status.
    EXPECT_EQ(Request(kRequestReload), kAnswerOk);
    // Relies on the helper having left its idle or failed state by the time it answers. Otherwise
    // the result of the previous reload would be taken for this one.
    EXPECT_TRUE(WaitFor([] { return Status().busy == kAuxIdle || Status().busy == kAuxFailed; }));
    return Status();
  }

  // Gives 0 for a service that is unknown, stopped or still starting or stopping, so a nonzero
  // result stands for a running driver.
  pid_t DriverPid(const char* name) {
    svc::ServiceStatus st;
    if (svc::QueryService(name, &st) != ERROR_SUCCESS || st.state != svc::SERVICE_RUNNING) return 0;
    return st.pid;
  }
  // lstat does not follow links, so a link counts as present even when its target is gone. A check
  // for absence thus proves that the entry itself was removed.
  bool DevExists(const std::string& com) {
    struct stat st;
    return lstat((paths::DevDir() + "/" + com).c_str(), &st) == 0;
  }
  // The driver number picks the parameters key: the tests pass 0 with Vanelink keys and 1 with
  // Vanedial keys.
  bool RegistryHasPort(int driver, const std::string& key) {
    reg::Key k;
    return reg::Key::LocalMachine().Open(config::ParametersKeyPath(driver) + "\\" + key, &k) ==
           ERROR_SUCCESS;
  }
  // Looks only for the presence of the value, not at the pid in it. Callers poll this, because the
  // driver writes it in another process after the device has been opened.
  bool MarkerWritten(const std::string& instance) {
    reg::Key k;
    uint32_t pid = 0;
    return reg::Key::LocalMachine().Open("System\\CurrentControlSet\\Enum\\VANELINK\\PNP0501\\" +
                                             instance + "\\Device Parameters",
                                         &k) == ERROR_SUCCESS &&
           k.QueryDword("OpenedByProcess", &pid) == ERROR_SUCCESS;
  }
};

// The rows together show that the first 8 bytes decide: they must be exactly RELOAD, carriage
// return, line feed. Bytes behind them do not matter, and fewer than 8 give the error whether or
// not the client closes its side.
TEST_F(HelperServiceTest, AnswersEveryRequestOfTheTable) {
  StartHelper();
  EXPECT_EQ(Status().busy, kAuxIdle);
  struct Row {
    const char* name;
    std::string bytes;
    bool close_after;
    std::string_view answer;
  };
  const Row rows[] = {
      {"5 bytes", "RELOA", false, kAnswerError},
      {"8 bytes, last one wrong", "RELOAD\r\r", false, kAnswerError},
      {"8 bytes, first one wrong", "reLOAD\r\n", false, kAnswerError},
      {"11 bytes beginning with the request", "RELOAD\r\nabc", false, kAnswerOk},
      {"the request and more than 20 bytes", "RELOAD\r\n" + std::string(40, 'x'), false, kAnswerOk},
      {"more than 20 bytes of something else", std::string(40, 'R'), false, kAnswerError},
      {"5 bytes and the end of the stream", "RELOA", true, kAnswerError},
      {"nothing and the end of the stream", "", true, kAnswerError},
      {"the request in the stream's last bytes", "RELOAD\r\n", true, kAnswerOk},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Request(r.bytes, r.close_after), r.answer);
    // An accepted request starts a reload. Without this wait the next row with a valid request
    // could be answered as busy.
    if (r.answer == kAnswerOk) {
      EXPECT_TRUE(WaitFor([] { return Status().busy == kAuxIdle; }));
    }
  }

  // A client that sends nothing is answered when its window ends, and holds
  // up nobody meanwhile.
  std::string silent_answer;
  std::thread silent([&] { silent_answer = Request(""); });
  // Gives the silent client time to connect, so that the next request really is made while it is
  // being waited for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Request("RELOA", true), kAnswerError);
  // The other thread writes silent_answer, so it may be read only after the join.
  silent.join();
  EXPECT_EQ(silent_answer, kAnswerError);

  // A client that connects and goes at once leaves the service serving.
  for (int i = 0; i < 20; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, SocketPath().data(), SocketPath().size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  EXPECT_EQ(Request("RELOAD\r\n"), kAnswerOk);
  EXPECT_TRUE(WaitFor([] { return Status().busy == kAuxIdle; }));
}

TEST_F(HelperServiceTest, SocketIsForRootAndThePortvaneGroupOnly) {
  StartHelper();
  struct stat st;
  ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask takes in the setuid, setgid and sticky bits too, so these must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  struct Who {
    gid_t gid;
    int expected;  // 0 served, 1 refused by the file system
  };
  // The user outside the group is always tried. The case that must be served is added only on a
  // machine that has the group.
  std::vector<Who> who = {{65534, 1}};
  if (group* g = getgrnam("portvane")) {
    EXPECT_EQ(st.st_gid, g->gr_gid);
    who.push_back({g->gr_gid, 0});
  }
  for (const Who& w : who) {
    // The incomplete request gets an answer without starting a reload. The code 2 stands for any
    // other outcome and matches neither expected value.
    int result = testing::RunAsUser(
        [](void*) -> int {
          int err = 0;
          std::string answer = Request("RELOA", true, &err);
          if (err == EACCES) return 1;
          return answer == kAnswerError ? 0 : 2;
        },
        nullptr, 65534, w.gid);
    EXPECT_EQ(result, w.expected) << "gid " << w.gid;
  }
  // The socket goes with the service.
  ASSERT_EQ(svc::StopService(kServiceName), ERROR_SUCCESS);
  ASSERT_EQ(svc::ServiceControl::Machine().WaitForState(kServiceName, svc::SERVICE_STOPPED, 20000),
            ERROR_SUCCESS);
  EXPECT_NE(lstat(SocketPath().c_str(), &st), 0);
}

TEST_F(HelperServiceTest, DescriptionChangeRestartsNoDriver) {
  Edit([](CConfigData& cfg) { Add(cfg, config::LanboxPort, 5)->description = "first"; });
  StartHelper();
  // The first reload after the service started restarts the drivers: what
  // they run with is not known before.
  EXPECT_EQ(Apply().busy, kAuxIdle);
  const pid_t lanbox = DriverPid("Vanelink");
  ASSERT_NE(lanbox, 0);
  EXPECT_TRUE(DevExists("COM5"));

  Edit([](CConfigData& cfg) { Find(cfg, 5)->description = "second"; });
  EXPECT_EQ(Apply().busy, kAuxIdle);
  EXPECT_EQ(DriverPid("Vanelink"), lanbox);
  CConfigData back;
  back.LoadFromRegistry();
  // Read from the registry alone, not from the file, which has held the new text since Edit. It
  // shows that the helper carried the change over.
  ASSERT_NE(Find(back, 5), nullptr);
  EXPECT_EQ(Find(back, 5)->description, "second");

  // Written back for the configuration tool, which runs in the group.
  struct stat st;
  ASSERT_EQ(stat(back.weaveport_ini().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  if (group* g = getgrnam("portvane")) {
    EXPECT_EQ(st.st_gid, g->gr_gid);
  }
}

// Adding COM6 requires a restart of Vanelink, which has COM5 open. The reload must stay in
// kAuxProcessing until the port is closed, then restart that driver only.
TEST_F(HelperServiceTest, AddedLanboxPortWaitsForTheOpenPort) {
  Edit([](CConfigData& cfg) {
    Add(cfg, config::LanboxPort, 5);
    Add(cfg, config::LanModem, 7);
  });
  StartHelper();
  ASSERT_EQ(Apply().busy, kAuxIdle);
  const pid_t lanbox = DriverPid("Vanelink"), modem = DriverPid("Vanedial");
  ASSERT_TRUE(lanbox && modem);

  // A program holds COM5 open.
  int port = open((paths::DevDir() + "/COM5").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(port, 0);
  ASSERT_TRUE(WaitFor([&] { return MarkerWritten("Vanelink0"); }));

  Edit([](CConfigData& cfg) { Add(cfg, config::LanboxPort, 6); });
  ASSERT_EQ(Request(kRequestReload), kAnswerOk);
  // The device is opened by this process itself, so the holder named in the status is the test's
  // own pid.
  const std::string held = "COM5 held by pid " + std::to_string(getpid());
  ASSERT_TRUE(WaitFor([&] { return Status().open_ports.find(held) != std::string::npos; }));
  EXPECT_EQ(Status().busy, kAuxProcessing);
  // A request meanwhile is not taken.
  EXPECT_EQ(Request(kRequestReload), kAnswerBusy);
  // The tool meets the same busy answer and turns it into exit status 2.
  ToolResult busy = RunConfigTool({"apply", "--no-wait"});
  EXPECT_EQ(busy.status, 2) << busy.out;
  // Nothing moves while the port is open.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Status().busy, kAuxProcessing);
  EXPECT_EQ(DriverPid("Vanelink"), lanbox);

  std::vector<uint32_t> seen;
  close(port);
  // The condition also records the states: one is added only when it differs from the last. Any
  // number of polls in kAuxProcessing, then kAuxRestarting, then kAuxIdle leave exactly three
  // entries.
  ASSERT_TRUE(WaitFor([&] {
    uint32_t s = Status().busy;
    if (seen.empty() || seen.back() != s) seen.push_back(s);
    return s == kAuxIdle || s == kAuxFailed;
  }));
  EXPECT_EQ(seen, (std::vector<uint32_t>{kAuxProcessing, kAuxRestarting, kAuxIdle}));
  EXPECT_NE(DriverPid("Vanelink"), 0);
  EXPECT_NE(DriverPid("Vanelink"), lanbox);
  EXPECT_EQ(DriverPid("Vanedial"), modem);
  EXPECT_TRUE(DevExists("COM5"));
  EXPECT_TRUE(DevExists("COM6"));
  EXPECT_EQ(Status().open_ports, "");
}

// Plays out an open that slips in between the helper's check and the stop of the driver. With the
// marker deleted the check finds nothing and the stop begins, but the driver hangs in it because
// COM5 is still open. Once the marker is back, the helper has to report the port and wait as in
// the ordinary case.
TEST_F(HelperServiceTest, PortOpenedAfterTheCheckDelaysTheStartUntilItCloses) {
  Edit([](CConfigData& cfg) { Add(cfg, config::LanboxPort, 5); });
  StartHelper();
  ASSERT_EQ(Apply().busy, kAuxIdle);
  const pid_t lanbox = DriverPid("Vanelink");
  ASSERT_NE(lanbox, 0);
  int port = open((paths::DevDir() + "/COM5").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(port, 0);
  ASSERT_TRUE(WaitFor([&] { return MarkerWritten("Vanelink0"); }));
  // The helper's check cannot see this open: as if it came just after it.
  reg::Key params;
  // Opened with full access because the same key is used to delete the value and later to write it
  // again.
  ASSERT_EQ(reg::Key::LocalMachine().Open(
                "System\\CurrentControlSet\\Enum\\VANELINK\\PNP0501\\Vanelink0\\Device Parameters",
                &params, reg::KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  ASSERT_EQ(params.DeleteValue("OpenedByProcess"), ERROR_SUCCESS);

  Edit([](CConfigData& cfg) { Add(cfg, config::LanboxPort, 6); });
  ASSERT_EQ(Request(kRequestReload), kAnswerOk);
  svc::ServiceStatus st;
  // The pending stop proves that the helper is past its check. Restoring the marker any earlier
  // would only repeat the case of a port that was open beforehand.
  ASSERT_TRUE(WaitFor([&] {
    return svc::QueryService("Vanelink", &st) == ERROR_SUCCESS &&
           st.state == svc::SERVICE_STOP_PENDING;
  }));
  // The driver cannot end while the port is open, and marks it as it does
  // for an open after the check: the reload waits for it in state 1.
  ASSERT_EQ(params.SetDword("OpenedByProcess", static_cast<uint32_t>(getpid())), ERROR_SUCCESS);
  const std::string held = "COM5 held by pid " + std::to_string(getpid());
  ASSERT_TRUE(WaitFor([&] {
    AuxStatus s = Status();
    return s.busy == kAuxProcessing && s.open_ports.find(held) != std::string::npos;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Status().busy, kAuxProcessing);
  EXPECT_EQ(Request(kRequestReload), kAnswerBusy);

  close(port);
  ASSERT_TRUE(WaitFor([] { return Status().busy == kAuxIdle; }));
  EXPECT_NE(DriverPid("Vanelink"), 0);
  EXPECT_NE(DriverPid("Vanelink"), lanbox);
  EXPECT_TRUE(DevExists("COM5"));
  EXPECT_TRUE(DevExists("COM6"));
}

TEST_F(HelperServiceTest, DeletingTheLastModemPortStopsItsDriver) {
  Edit([](CConfigData& cfg) {
    Add(cfg, config::LanboxPort, 5);
    Add(cfg, config::LanModem, 7);
  });
  StartHelper();
  ASSERT_EQ(Apply().busy, kAuxIdle);
  const pid_t lanbox = DriverPid("Vanelink"), modem = DriverPid("Vanedial");
  ASSERT_TRUE(lanbox && modem);

  Edit([](CConfigData& cfg) { cfg.MarkDeleted(Find(cfg, 7)); });
  // Without --no-wait the tool returns after the reload has ended, so the result can be checked
  // without polling the status first.
  ToolResult r = RunConfigTool({"apply"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("done"), std::string::npos) << r.out;
  EXPECT_TRUE(WaitFor([&] { return !Alive(modem); }));
  svc::ServiceStatus st;
  ASSERT_EQ(svc::QueryService("Vanedial", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, svc::SERVICE_STOPPED);
  EXPECT_EQ(DriverPid("Vanelink"), lanbox);
  EXPECT_FALSE(DevExists("COM7"));
  EXPECT_FALSE(RegistryHasPort(1, "Vanedial0"));
}

TEST_F(HelperServiceTest, FailedDriverStartShowsItsCode) {
  StartHelper();
  // A device of another driver has COM7: the modem port stays disabled, so
  // its driver finds no port to create.
  testing::WriteFile(paths::DevDir() + "/COM7", "");
  Edit([](CConfigData& cfg) { Add(cfg, config::LanModem, 7); });
  ToolResult r = RunConfigTool({"apply"});
  // Exit status 3 reports a failed reload, and the 1118 in the text is the same code as the
  // ERROR_SERIAL_NO_DEVICE found in the status below.
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("failed: error 1118"), std::string::npos) << r.out;
  AuxStatus s = Status();
  EXPECT_EQ(s.busy, kAuxFailed);
  EXPECT_EQ(s.more_info, ERROR_SERIAL_NO_DEVICE);
  // The failure stays visible, and the next request is taken.
  EXPECT_EQ(Request(kRequestReload), kAnswerOk);
  // COM7 is still taken, so this reload ends in failure too.
  EXPECT_TRUE(WaitFor([] { return Status().busy == kAuxFailed; }));
}

TEST_F(HelperServiceTest, DriverServiceThatDoesNotExistEndsTheReload) {
  // TearDown copes with the missing entry, as StopByPid returns when the query fails.
  ASSERT_EQ(svc::DeleteService("Vanedial"), ERROR_SUCCESS);
  StartHelper();
  Edit([](CConfigData& cfg) { Add(cfg, config::LanModem, 7); });
  // Nothing to wait for: the start reports the missing service.
  AuxStatus s = Apply();
  EXPECT_EQ(s.busy, kAuxFailed);
  EXPECT_EQ(s.more_info, ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(Request(kRequestReload), kAnswerOk);
  EXPECT_TRUE(WaitFor([] { return Status().busy == kAuxFailed; }));
}

// A file that is not there counts as a configuration without ports: the reload succeeds and takes
// the key, the driver and the device away. An unreadable file is treated differently, as the next
// test shows.
TEST_F(HelperServiceTest, MissingWeaveportIniDeletesThePorts) {
  Edit([](CConfigData& cfg) { Add(cfg, config::LanboxPort, 5); });
  StartHelper();
  ASSERT_EQ(Apply().busy, kAuxIdle);
  const pid_t lanbox = DriverPid("Vanelink");
  ASSERT_NE(lanbox, 0);
  CConfigData cfg;
  ASSERT_EQ(unlink(cfg.weaveport_ini().c_str()), 0);

  EXPECT_EQ(Apply().busy, kAuxIdle);
  EXPECT_FALSE(RegistryHasPort(0, "Vanelink0"));
  EXPECT_TRUE(WaitFor([&] { return !Alive(lanbox); }));
  EXPECT_EQ(DriverPid("Vanelink"), 0);
  EXPECT_FALSE(DevExists("COM5"));
  // Written anew, without ports.
  cfg.LoadFromRegistry();
  EXPECT_TRUE(cfg.ImportFromFile());
  EXPECT_TRUE(cfg.ports().empty());
}

TEST_F(HelperServiceTest, BadWeaveportIniChangesNothingAndIsReported) {
  Edit([](CConfigData& cfg) { Add(cfg, config::LanboxPort, 5); });
  StartHelper();
  ASSERT_EQ(Apply().busy, kAuxIdle);
  const pid_t lanbox = DriverPid("Vanelink");
  CConfigData cfg;
  const std::string ini = cfg.weaveport_ini();
  // Kept so that each case can be undone and the next one starts from the same configuration.
  const std::string good = testing::ReadFile(ini);

  struct Case {
    const char* name;
    std::function<void()> write;
    Win32Error code;
  };
  const Case cases[] = {
      {"garbage", [&] { testing::WriteFile(ini, std::string("\x01\xfe garbage [[[ =\n\0\0\xff", 20)); },
       ERROR_INVALID_DATA},
      {"larger than any configuration",
       [&] {
         int fd = open(ini.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         // Makes the file one byte longer than the limit without having to write that much data.
         ASSERT_EQ(ftruncate(fd, static_cast<off_t>(config::kMaxFileBytes) + 1), 0);
         close(fd);
       },
       ERROR_FILE_TOO_LARGE},
      {"a folder", [&] {
         ASSERT_EQ(unlink(ini.c_str()), 0);
         ASSERT_EQ(mkdir(ini.c_str(), 0700), 0);
       },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    AuxStatus s = Apply();
    EXPECT_EQ(s.busy, kAuxFailed);
    EXPECT_EQ(s.more_info, c.code);
    EXPECT_TRUE(RegistryHasPort(0, "Vanelink0"));
    // The same pid shows that the failed reload did not touch the running driver.
    EXPECT_EQ(DriverPid("Vanelink"), lanbox);
    // Removes the folder left by the last case, which would block writing the file; on the plain
    // files of the other cases it has no effect.
    rmdir(ini.c_str());
    testing::WriteFile(ini, good);
  }
  EXPECT_EQ(Apply().busy, kAuxIdle);
}

TEST_F(HelperServiceTest, FailedRegistryWriteStartsNothingAndTheNextReloadCompletesIt) {
  Edit([](CConfigData& cfg) { Add(cfg, config::LanboxPort, 5); });
  // The first attempt to write the new port's address fails.
  setenv("PORTVANE_REG_FAULTS", "setvalue:Vanelink1\\TargetAddress:1117:1", 1);
  StartHelper();
  // The helper got its copy of the environment when it started, so the fault stays in force there
  // while registry calls in this process are free of it. It names Vanelink1, so the first reload,
  // with Vanelink0 alone, succeeds.
  unsetenv("PORTVANE_REG_FAULTS");
  ASSERT_EQ(Apply().busy, kAuxIdle);
  const pid_t lanbox = DriverPid("Vanelink");
  ASSERT_NE(lanbox, 0);

  Edit([](CConfigData& cfg) { Add(cfg, config::LanboxPort, 6); });
  AuxStatus s = Apply();
  EXPECT_EQ(s.busy, kAuxFailed);
  // The 1117 of the fault setting is ERROR_IO_DEVICE: the code of the failed write reaches the
  // status unchanged.
  EXPECT_EQ(s.more_info, ERROR_IO_DEVICE);
  // No driver was restarted on the half-written port, and the key is no
  // port for anyone who reads the registry.
  EXPECT_EQ(DriverPid("Vanelink"), lanbox);
  EXPECT_FALSE(DevExists("COM6"));
  CConfigData half;
  half.LoadFromRegistry();
  EXPECT_EQ(Find(half, 6), nullptr);

  // No new Edit is needed: the file still lists COM6, and the fault was good for one attempt only.
  EXPECT_EQ(Apply().busy, kAuxIdle);
  EXPECT_TRUE(DevExists("COM6"));
  CConfigData back;
  back.LoadFromRegistry();
  ASSERT_NE(Find(back, 6), nullptr);
  EXPECT_EQ(Find(back, 6)->target_address, "127.0.0.1");
}

TEST_F(HelperServiceTest, ApplyWithoutTheServiceSaysTheFileIsNotApplied) {
  ToolResult r = RunConfigTool({"apply"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("is written but not applied"), std::string::npos) << r.out;
  // An option that the tool does not accept also ends with 2, so that status alone does not tell a
  // usage error from a busy helper.
  EXPECT_EQ(RunConfigTool({"apply", "--wait-forever"}).status, 2);
}

// The rows build on one another, since each Edit starts from the configuration the previous row
// left behind. Inserting or reordering rows therefore changes what the later ones start from.
TEST_F(HelperServiceTest, OnlyTheDriverWhoseStartValuesChangedRestarts) {
  Edit([](CConfigData& cfg) {
    Add(cfg, config::LanboxPort, 5);
    PortEntry* m = Add(cfg, config::LanModem, 7);
    m->listen_port = 18000;
    m->tls_listen_port = 18043;
  });
  StartHelper();
  ASSERT_EQ(Apply().busy, kAuxIdle);
  struct Row {
    const char* name;
    std::function<void(CConfigData&)> change;
    bool lanbox, modem;  // restarted
  };
  const Row rows[] = {
      {"a Lanbox target", [](CConfigData& c) { Find(c, 5)->target_address = "127.0.0.2"; }, false,
       false},
      {"the Lanbox driver's logging", [](CConfigData& c) { c.options.lanbox_logging = 1; }, true,
       false},
      {"the modem driver's flags", [](CConfigData& c) { c.options.modem_flags = 4; }, false, true},
      {"a modem's listen port", [](CConfigData& c) { Find(c, 7)->listen_port = 18100; }, false, true},
      {"a modem's phonebook", [](CConfigData& c) { Find(c, 7)->phone[0] = "10.0.0.9"; }, false,
       false},
      {"the key of a Lanbox port", [](CConfigData& c) { Find(c, 5)->index = 4; }, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Taken anew for each row, because an earlier row may have replaced either process.
    const pid_t lanbox = DriverPid("Vanelink"), modem = DriverPid("Vanedial");
    ASSERT_TRUE(lanbox && modem);
    Edit(r.change);
    ASSERT_EQ(Apply().busy, kAuxIdle);
    // Each side is a yes or no: the pid differs exactly when the row says that this driver
    // restarts.
    EXPECT_EQ(DriverPid("Vanelink") != lanbox, r.lanbox);
    EXPECT_EQ(DriverPid("Vanedial") != modem, r.modem);
  }
  // The last row moved the port from index 0 to 4, so its key changed from Vanelink0 to Vanelink4
  // while its number stayed COM5.
  EXPECT_TRUE(RegistryHasPort(0, "Vanelink4"));
  EXPECT_FALSE(RegistryHasPort(0, "Vanelink0"));
  EXPECT_TRUE(DevExists("COM5"));
}

TEST_F(HelperServiceTest, OnlyAServiceRuns) {
  pid_t pid = fork();
  if (pid == 0) {
    // Removed so that the program cannot take a value inherited from the test's environment as a
    // sign that it runs as a service.
    unsetenv("PORTVANE_SERVICE");
    execl(PORTVANE_AUX_BINARY, PORTVANE_AUX_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws));
  // An exit status keeps only 8 bits, so -3 arrives as 253; the cast to int8_t turns it back into
  // -3.
  EXPECT_EQ(static_cast<int8_t>(WEXITSTATUS(ws)), -3);
}

}  // namespace
}  // namespace portvane::helper
