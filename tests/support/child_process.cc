/*
 * Starts a program with fork and execv and follows it by pid until it is reaped. A positive pid_
 * marks a child still to be reaped; reaping sets pid_ to -1 and keeps the result in status_. Later
 * Wait and Stop calls answer from status_, so they never signal a pid the system may have given to
 * another process.
 */
#include "tests/support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace portvane::testing {

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    execv(binary.c_str(), argv.data());
    // Reached only when execv failed; _exit skips the exit handlers and stdio buffers copied from
    // the test.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() { Stop(); }

int ChildProcess::Wait(int ms) {
  if (pid_ <= 0) return status_;
  for (int i = 0;; ++i) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      // SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (i >= ms) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ChildProcess::WaitForFile(const std::string& path, int ms) {
  for (int i = 0; i <= ms; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    if (Ended() != -1) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

int ChildProcess::Stop(int ms) {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  if (Wait(ms) != -1) return status_;
  kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
  status_ = 128 + SIGKILL;
  return status_;
}

}  // namespace portvane::testing
