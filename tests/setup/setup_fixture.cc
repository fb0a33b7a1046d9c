/*
 * Runs programs with their output captured through a pipe, and reads the traces they leave: pid
 * files in the run dir, /proc, registry keys and file modes. RunSetup passes its words to
 * RunProgram, which hands on the test process's environment, so the backend chosen in SetUp
 * reaches setup and what it starts. Daemons that outlive setup are found again through their pid
 * files, which is how TearDown stops them. The registry readers open their key afresh on each call
 * and keep nothing between calls.
 */
#include "tests/setup/setup_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "config/config_data.h"
#include "platform/paths.h"
#include "platform/registry.h"

extern char** environ;

namespace portvane::setup_test {

using Clock = std::chrono::steady_clock;

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              int limit_ms) {
  RunResult result;
  int fds[2];
  // Close-on-exec keeps both original pipe ends out of the new program; the copies that dup2 puts
  // on 1 and 2 do not carry the flag and survive execve.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const std::string& e : env) envs.push_back(e);
  // These arrays point into argv and envs, so neither may change before execve. Building them
  // before the fork leaves the child with system calls only.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  // The parent has to drop its write end, or read would never report the end of the output.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return result;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[4096];
  while (true) {
    pollfd p{fds[0], POLLIN, 0};
    // The remaining time is worked out on every pass, so a program that prints steadily cannot
    // extend its limit.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) {
      kill(pid, SIGKILL);
      result.output += "\n[killed after the time limit]";
      break;
    }
    // A timeout or an interrupted poll goes round again, and the check above decides whether the
    // time is up.
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // A program killed at the limit by SIGKILL (9) gives 128 + 9 = 137.
  result.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return result;
}

std::string SetupProgram() { return PORTVANE_SETUP; }

RunResult RunSetup(const std::vector<std::string>& words, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {SetupProgram()};
  argv.insert(argv.end(), words.begin(), words.end());
  return RunProgram(argv, env);
}

int InstallOk() { return PORTVANE_HAVE_HELPER ? 0 : 3; }

pid_t ServicePid(const std::string& file_key) {
  std::ifstream in(paths::RunDir() + "/" + file_key + ".pid");
  long pid = 0;
  // A missing, empty or non-numeric file gives 0, which ProcessAlive takes as no process.
  if (!(in >> pid)) return 0;
  return static_cast<pid_t>(pid);
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The state follows the command name in parentheses; a zombie has ended.
  size_t close = line.rfind(')');
  // The search runs from the right because the name itself may contain ")". In "42 (a) S 1" the
  // parenthesis is at index 5 and the state at 7.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

namespace {

std::vector<pid_t> PidFilePids() {
  std::vector<pid_t> pids;
  DIR* d = opendir(paths::RunDir().c_str());
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // "vanelink.pid" yields the key "vanelink"; a file named just ".pid" is passed over. Pid files
    // whose process has ended are dropped below.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pid") == 0) {
      pid_t pid = ServicePid(name.substr(0, name.size() - 4));
      if (ProcessAlive(pid)) pids.push_back(pid);
    }
  }
  closedir(d);
  return pids;
}

// Polls /proc because waitpid works only for the caller's own children, and setup, not the test,
// started these daemons.
void StopPid(pid_t pid) {
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (ProcessAlive(pid) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (ProcessAlive(pid)) kill(pid, SIGKILL);
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (ProcessAlive(pid) && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

void StopServicePrograms() {
  // The helper first: it may start a driver again while the drivers go.
  for (int round = 0; round < 3; ++round) {
    pid_t helper = ServicePid("vaneweaveaux");
    if (ProcessAlive(helper)) StopPid(helper);
    // Listed after the helper has gone, so that a driver it started in the meantime is included.
    std::vector<pid_t> pids = PidFilePids();
    if (pids.empty()) return;
    for (pid_t pid : pids) StopPid(pid);
  }
}

// A failed ASSERT here leaves only this function; the calling test records the failure but goes
// on.
void WriteIni(const std::vector<IniPort>& ports, uint32_t connect_timeout,
              uint32_t extended_timeout) {
  config::CConfigData cfg;
  for (const IniPort& p : ports) {
    config::PortEntry* e = cfg.CreatePortEntry(p.type);
    ASSERT_NE(e, nullptr);
    e->com = p.com;
    e->listen_enabled = false;
    if (p.type == config::LanboxPort) e->target_address = "127.0.0.1";
  }
  cfg.options.connect_timeout = connect_timeout;
  cfg.options.extended_timeout = extended_timeout;
  ASSERT_TRUE(cfg.ExportToFile());
}

std::optional<std::string> RegString(const std::string& key, const std::string& name) {
  reg::Key k;
  std::string v;
  if (reg::Key::LocalMachine().Open(key, &k) != ERROR_SUCCESS ||
      k.QueryString(name, &v) != ERROR_SUCCESS)
    return std::nullopt;
  return v;
}

std::optional<uint32_t> RegDword(const std::string& key, const std::string& name) {
  reg::Key k;
  uint32_t v = 0;
  if (reg::Key::LocalMachine().Open(key, &k) != ERROR_SUCCESS ||
      k.QueryDword(name, &v) != ERROR_SUCCESS)
    return std::nullopt;
  return v;
}

std::optional<std::vector<uint8_t>> RegBinary(const std::string& key, const std::string& name) {
  reg::Key k;
  std::vector<uint8_t> v;
  if (reg::Key::LocalMachine().Open(key, &k) != ERROR_SUCCESS ||
      k.QueryBinary(name, &v) != ERROR_SUCCESS)
    return std::nullopt;
  return v;
}

bool RegKeyExists(const std::string& key) {
  reg::Key k;
  return reg::Key::LocalMachine().Open(key, &k) == ERROR_SUCCESS;
}

std::vector<std::pair<std::string, int>> RegistryPorts() {
  std::vector<std::pair<std::string, int>> out;
  for (int d = 0; d < config::kDriverCount; ++d) {
    reg::Key params;
    if (reg::Key::LocalMachine().Open(config::ParametersKeyPath(d), &params) != ERROR_SUCCESS)
      continue;
    std::string name;
    for (uint32_t i = 0; params.EnumKey(i, &name) == ERROR_SUCCESS; ++i) {
      auto dos = RegString(config::ParametersKeyPath(d) + "\\" + name, "DosDevices");
      // "COM7" gives 7: the number starts after the three letters. Keys without such a name are
      // left out.
      if (dos && dos->rfind("COM", 0) == 0) out.emplace_back(name, std::atoi(dos->c_str() + 3));
    }
  }
  // Sorted by key name as text, so expected lists put Vanedial0 before Vanelink0.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    // High half first: 0xAF becomes "AF".
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

FileFacts Stat(const std::string& path) {
  FileFacts f;
  struct stat st;
  // lstat does not follow a symbolic link, so a link counts as existing even when its target is
  // gone.
  if (lstat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  // Drops the file type but keeps the setgid bit: a directory's 042770 becomes 02770.
  f.mode = st.st_mode & 07777;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  return f;
}

// Set in the test process itself, so programs run through RunProgram inherit it.
void SetupTest::SetUp() { setenv("PORTVANE_SERVICE_BACKEND", "builtin", 1); }

void SetupTest::TearDown() { StopServicePrograms(); }

}  // namespace portvane::setup_test
