// The lanbox-sim program: options, config file, the control socket and the
// event log file. Every child is stopped by pid by its guard.
#include <gtest/gtest.h>
#include <sys/un.h>
#include <termios.h>

#include <fstream>
#include <thread>

#include "tests/sim/sim_test_util.h"
#include "tests/support/test_env.h"

namespace portvane::sim {
namespace {

using namespace std::chrono_literals;
using namespace portvane::lanbox;
using testing::ChildGuard;
using testing::Connect;
using testing::Poll;
using testing::RawClient;

// Runs the lanbox-sim binary as a child process and checks it from outside, by its banner, exit
// status, TCP links, control socket and log file. Program starts a child that is meant to keep
// running, waits for its ready line and takes port A's numbers from the banner, which the tests
// then connect to. ControlClient sends command lines over the Unix socket and collects each
// answer. RunForStatus and RunToEnd are for runs that should end by themselves; RunToEnd also
// captures standard error and kills a child that hangs.
class ControlClient {
 public:
  explicit ControlClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un su{};
    su.sun_family = AF_UNIX;
    snprintf(su.sun_path, sizeof su.sun_path, "%s", path.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&su), sizeof su) != 0) {
      // A failed connect leaves fd_ at -1, which makes ok() false and keeps the destructor from
      // closing the descriptor again.
      close(fd_);
      fd_ = -1;
    }
  }
  ~ControlClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Sends one line, returns the answer up to its OK or ERR line.
  std::string Run(const std::string& line) {
    std::string l = line + "\n";
    if (write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
    std::string got;
    auto done = [&] {
      // An answer may have many lines, so it is complete when it ends in OK, or when it holds an
      // ERR and its line is finished. The size test comes first because size() - 3 would wrap
      // around on shorter text.
      return got.size() >= 3 && (got.rfind("OK\n") == got.size() - 3 ||
                                 (got.find("ERR ") != std::string::npos && got.back() == '\n'));
    };
    // At most 200 waits of 20 ms, about 4 seconds of silence; after that the caller gets whatever
    // has arrived.
    for (int i = 0; i < 200 && !done(); ++i) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 20) != 1) continue;
      char buf[8192];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

struct Program {
  ChildGuard child;
  int in = -1, out = -1;
  std::string banner;
  uint16_t data = 0, command = 0;
  // The child is stopped before the pipes are closed, so it never runs on with its standard
  // streams cut off.
  ~Program() {
    child.Stop();
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
  // Returns false when the banner gives no port A line within 5 seconds. The banner is kept either
  // way, so a failed assertion can print it.
  bool Start(std::vector<std::string> args) {
    args.insert(args.begin(), LANBOX_SIM_PATH);
    child.Reset(testing::Spawn(args, &in, &out));
    banner = testing::ReadUntil(out, "ready\n", 5000);
    unsigned d = 0, c = 0;
    // The numbers are read from this point on: "port A data=28000 command=29094" gives data 28000
    // and command 29094, and both must be present.
    size_t at = banner.find("port A ");
    if (at == std::string::npos ||
        std::sscanf(banner.c_str() + at, "port A data=%u command=%u", &d, &c) != 2)
      return false;
    data = static_cast<uint16_t>(d);
    command = static_cast<uint16_t>(c);
    return true;
  }
};

int RunForStatus(const std::vector<std::string>& args, std::string* out_text) {
  Program p;
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), LANBOX_SIM_PATH);
  p.child.Reset(testing::Spawn(argv, &p.in, &p.out));
  *out_text = testing::ReadUntil(p.out, "\x01never", 3000);
  // The marker given to ReadUntil is not expected in the output, so reading goes on until the
  // output ends or 3 seconds pass. Only then is the exit status collected; death by a signal
  // counts as -1.
  int status = p.child.Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SimProgramTest, HelpAndBadOptions) {
  std::string text;
  EXPECT_EQ(RunForStatus({"--help"}, &text), 0);
  EXPECT_NE(text.find("Usage: lanbox-sim"), std::string::npos);
  EXPECT_NE(text.find("Control protocol"), std::string::npos);
  // Wrong options end with status 2; a start that fails over its ports ends with 1, as the later
  // tests check.
  EXPECT_EQ(RunForStatus({"--ports", "5"}, &text), 2);
  EXPECT_EQ(RunForStatus({"--serial", "A:teleport"}, &text), 2);
  EXPECT_EQ(RunForStatus({"--no-such-option", "1"}, &text), 2);
}

TEST(SimProgramTest, ConfigFileControlSocketAndLog) {
  std::string dir = portvane::testing::MakeTempDir("lanbox-sim");
  std::string ctl = dir + "/ctl.sock", log = dir + "/events.log", cfg = dir + "/sim.conf";
  portvane::testing::WriteFile(cfg,
                               "# two ports, B swallows\n"
                               "ports = 2\n"
                               "serial = B:discard\n"
                               "data-port = 0\nname-port = off\nsearch-port = off\n"
                               "control = " + ctl + "\nlog = " + log + "\n");
  Program p;
  ASSERT_TRUE(p.Start({"--config", cfg, "--bind", "127.0.0.1"})) << p.banner;
  EXPECT_NE(p.banner.find("port B data="), std::string::npos);
  EXPECT_EQ(p.command, p.data + kCommandPortOffset);
  ControlClient ctl_client(ctl);
  ASSERT_TRUE(ctl_client.ok());

  RawClient c = Connect("127.0.0.1", p.command);
  // A lone zero byte is the empty password; the log check at the end looks for it as length=0.
  ASSERT_EQ(c.Exchange(std::string(1, '\0'))[0], 0);
  // The fault is set for two answers, so the third poll must be clean again.
  EXPECT_EQ(ctl_client.Run("status-fault A byte29 2"), "OK\n");
  EXPECT_EQ(c.Exchange(Poll())[kImgZero29], 1);
  EXPECT_EQ(c.Exchange(Poll())[kImgZero29], 1);
  EXPECT_EQ(c.Exchange(Poll())[kImgZero29], 0);
  EXPECT_EQ(ctl_client.Run("mute A on"), "OK\n");
  c.Send(Poll());
  EXPECT_EQ(c.RecvOnce(200), "");
  EXPECT_EQ(ctl_client.Run("mute A off"), "OK\n");
  std::string events = ctl_client.Run("events");
  EXPECT_NE(events.find(" A command poll [00]"), std::string::npos) << events;
  EXPECT_EQ(ctl_client.Run("line-status A parity"), "OK\n");
  EXPECT_EQ(c.Exchange(Poll())[kImgLineStatus2], kLs2Parity);
  EXPECT_EQ(ctl_client.Run("inputs A ri"), "OK\n");
  EXPECT_EQ(ctl_client.Run("teleport A").substr(0, 4), "ERR ");
  // Only ports A and B exist under this configuration.
  EXPECT_EQ(ctl_client.Run("mute E on").substr(0, 4), "ERR ");
  // The command link is closed first, because a busy port refuses a second client anyway and would
  // hide whether the refuse command works.
  c = RawClient();
  EXPECT_EQ(ctl_client.Run("refuse all 5000"), "OK\n");
  EXPECT_EQ(testing::ConnectTcp("127.0.0.1", p.command).err, ECONNREFUSED);

  // The program is still running here, so the log lines must reach the file as events happen and
  // not only at exit.
  std::string logged = portvane::testing::ReadFile(log);
  EXPECT_NE(logged.find("A command password-ok length=0"), std::string::npos) << logged;
  EXPECT_NE(logged.find("fault mute A on"), std::string::npos) << logged;
}

TEST(SimProgramTest, BridgesASerialPortToAPty) {
  // A pty pair: the device owns the slave side, the test plays the serial
  // peer on the master side.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  termios t{};
  tcgetattr(master, &t);
  // Raw mode is set before the device opens its side. In the default mode the line would echo
  // bytes and hold back input that has no newline, such as "from-the-line".
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  Program p;
  ASSERT_TRUE(p.Start({"--data-port", "0", "--name-port", "off", "--search-port", "off",
                       "--serial", "A:bridge:" + slave, "--baud", "A:15"}))
      << p.banner;
  RawClient d = Connect("127.0.0.1", p.data);
  d.Send("to-the-line");
  std::string line;
  // The bytes may arrive in pieces, so they are gathered for up to 100 waits of 20 ms.
  for (int i = 0; i < 100 && line.size() < 11; ++i) {
    pollfd pf{master, POLLIN, 0};
    if (poll(&pf, 1, 20) == 1) {
      char buf[64];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) line.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(line, "to-the-line");
  ASSERT_EQ(write(master, "from-the-line", 13), 13);
  EXPECT_EQ(d.RecvN(13), "from-the-line");
  p.child.Stop();
  close(master);
}

// Runs the program with its standard output and error on one pipe until it
// ends by itself, at most timeout_ms; a program still running then is
// stopped and counts as hanging (-1).
int RunToEnd(const std::vector<std::string>& args, int timeout_ms, std::string* text) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -2;
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), LANBOX_SIM_PATH);
  pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 1 and 2 survive execv
    // while both original pipe ends close.
    dup2(out[1], 1);
    dup2(out[1], 2);
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    // _exit skips the exit handlers and buffered output that the child copied from the test
    // process.
    _exit(127);
  }
  // With the parent's write end open, the read below would never see the end of the output.
  close(out[1]);
  *text = testing::ReadUntil(out[0], "\x01never", timeout_ms);
  close(out[0]);
  int status = 0;
  // Once the output ends, the child has about one more second (100 times 10 ms) to exit before it
  // is killed and reaped.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(SimProgramTest, ATakenNameOrSearchPortEndsTheStartWithAClearMessage) {
  // The first device holds the default ports on an address of this test.
  const std::string addr = "127.0.91.1";
  Program first;
  ASSERT_TRUE(first.Start({"--bind", addr})) << first.banner;
  ASSERT_NE(first.banner.find("name=8003 search=8513"), std::string::npos) << first.banner;
  // Each row leaves a different port to clash: a free data port exposes the name port, switching
  // off the name port exposes the search port, and with nothing moved the data port fails.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* names;
  } cases[] = {
      {"name port", {"--bind", addr, "--data-port", "0"}, ":8003"},
      {"search port", {"--bind", addr, "--data-port", "0", "--name-port", "off"}, ":8513"},
      {"data port", {"--bind", addr}, ":8000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    EXPECT_EQ(RunToEnd(c.args, 5000, &text), 1) << text;
    EXPECT_NE(text.find(c.names), std::string::npos) << text;
    EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
    EXPECT_NE(text.find("--port-offset"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nready\n"), std::string::npos) << text;
  }
  // The first device still answers on its data link.
  RawClient still = Connect(addr, 8000);
  ASSERT_TRUE(still.ok());
  still.Send("x");
  EXPECT_EQ(still.RecvN(1), "x");
}

TEST(SimProgramTest, OneOptionMovesEveryPortOfASecondDevice) {
  const std::string addr = "127.0.91.2";
  Program first, second;
  ASSERT_TRUE(first.Start({"--bind", addr, "--ports", "2"})) << first.banner;
  ASSERT_TRUE(second.Start({"--bind", addr, "--ports", "2", "--port-offset", "20000"}))
      << second.banner;
  // The offset is added to every default: 8000 + 20000 = 28000 for data, and the command port
  // stays 1094 above it at 29094.
  EXPECT_NE(second.banner.find("port A data=28000 command=29094"), std::string::npos)
      << second.banner;
  EXPECT_NE(second.banner.find("port B data=28100 command=29194"), std::string::npos)
      << second.banner;
  EXPECT_NE(second.banner.find("name=28003 search=28513"), std::string::npos) << second.banner;
  // Both devices serve their own links side by side.
  for (Program* p : {&first, &second}) {
    RawClient c = Connect(addr, p->command);
    c.Send(std::string(1, '\0'));  // the empty password
    EXPECT_NE(c.RecvOnce(), "");
    c.Send(Poll());
    EXPECT_EQ(c.RecvN(30).size(), 30u);
  }
  // SIGTERM ends each at once.
  for (Program* p : {&second, &first}) {
    int status = p->child.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string text;
  // 8000 + 60000 = 68000 is no valid port number, so the start must fail and not wrap around.
  EXPECT_EQ(RunToEnd({"--port-offset", "60000"}, 5000, &text), 1) << text;
  EXPECT_NE(text.find("beyond 65535"), std::string::npos) << text;
}

}  // namespace
}  // namespace portvane::sim
