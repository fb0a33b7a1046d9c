// A program a test starts: the guard stops and reaps it by its pid when the
// test ends, also when the test fails (SIGTERM, then SIGKILL after 5 s).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace portvane::testing {

class ChildProcess {
 public:
  // Starts binary with args (argv[0] is the binary); standard input and
  // output are the test's own.
  ChildProcess(const std::string& binary, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status once it ended within ms (128 + signal for a signal), or -1.
  int Wait(int ms = 5000);
  // The exit status if it has ended, else -1; never waits.
  int Ended() { return Wait(0); }
  // True once path exists; false when the program ended first or ms passed.
  bool WaitForFile(const std::string& path, int ms = 5000);
  // SIGTERM, then SIGKILL when it has not ended within ms; returns its status.
  int Stop(int ms = 5000);

 private:
  pid_t pid_ = -1;
  int status_ = -1;  // set once reaped
};

}  // namespace portvane::testing
