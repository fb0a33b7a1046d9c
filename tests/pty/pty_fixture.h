// A port with a threaded echoing loopback device behind a PtyFrontEnd, as a
// driver daemon publishes it, plus the pieces the pty suites share: a device
// wrapper that records and can refuse control requests, synchronous port
// calls, child processes that are always killed and reaped, and polling.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/timer.h"
#include "serial/loopback_device.h"
#include "serial/port_context.h"
#include "serial/pty_front_end.h"

namespace portvane::serial::testing {

using namespace std::chrono_literals;

// Polls pred every few ms until it holds or timeout passes.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Recorded {
  uint32_t code;
  std::vector<uint8_t> input;
};

// The loopback device, with every control request recorded and the ones a
// test names refused, the way a device refuses what it cannot do.
class RecordingDevice final : public PortDevice {
 public:
  explicit RecordingDevice(LoopbackDevice::Options o) : inner_(o) {}

  using Refuse = std::function<bool(const Request&)>;
  void set_refuse(Refuse f) {
    std::lock_guard<std::mutex> lk(mu_);
    refuse_ = std::move(f);
  }
  std::vector<Recorded> controls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return controls_;
  }
  std::vector<uint32_t> codes() const {
    std::vector<uint32_t> out;
    for (const Recorded& r : controls()) out.push_back(r.code);
    return out;
  }
  LoopbackDevice& inner() { return inner_; }

  NTSTATUS Open(PortContext& port, Request& create) override { return inner_.Open(port, create); }
  void Close(PortContext& port) override { inner_.Close(port); }
  void Wake(PortContext& port) override { inner_.Wake(port); }
  void PurgeReceive(PortContext& port) override { inner_.PurgeReceive(port); }
  ControlDecision OnControl(PortContext& port, Request& r) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      controls_.push_back({r.ioctl_code, r.input});
      if (refuse_ && refuse_(r)) return ControlDecision{STATUS_INVALID_PARAMETER};
    }
    return inner_.OnControl(port, r);
  }

 private:
  LoopbackDevice inner_;
  mutable std::mutex mu_;
  Refuse refuse_;
  std::vector<Recorded> controls_;
};

struct Answer {
  NTSTATUS status = STATUS_PENDING;
  std::vector<uint8_t> output;
};

// Issues one request and waits for its completion.
inline Answer Call(PortContext& port, uint8_t major, uint32_t code = 0,
                   std::vector<uint8_t> input = {}, uint32_t out_len = 0, uint32_t pid = 0) {
  auto r = Request::Make(major, code);
  r->input = std::move(input);
  r->output_length = out_len;
  r->process_id = pid;
  auto done = std::make_shared<std::promise<Answer>>();
  auto f = done->get_future();
  r->SetCompletion([done](Request& q) { done->set_value(Answer{q.status, q.output}); });
  port.Dispatch(r);
  if (f.wait_for(5s) != std::future_status::ready) return Answer{};
  return f.get();
}

template <typename T>
T Get(PortContext& port, uint32_t code) {
  Answer a = Call(port, IRP_MJ_DEVICE_CONTROL, code, {}, sizeof(T));
  T v{};
  EXPECT_EQ(a.status, STATUS_SUCCESS) << IoctlName(code);
  if (a.output.size() >= sizeof v) std::memcpy(&v, a.output.data(), sizeof v);
  return v;
}

// A child process that is killed and reaped by pid when the test leaves,
// also when it fails.
class Child {
 public:
  // Runs argv with stdout (and stderr) into out_path when given.
  Child(const std::vector<std::string>& argv, const std::string& out_path = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!out_path.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the child ended within timeout, else -1.
  int Wait(std::chrono::milliseconds timeout = 5s) {
    if (pid_ <= 0) return -1;
    int status = 0;
    bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

inline std::string ReadAll(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

class PtyPortTest : public ::testing::Test {
 protected:
  static LoopbackDevice::Options EchoOptions() {
    LoopbackDevice::Options o;
    o.echo = true;
    o.threaded = true;
    return o;
  }

  explicit PtyPortTest(LoopbackDevice::Options o = EchoOptions()) : device_(o), port_(timers_) {
    port_.SetDevice(&device_);
  }

  void SetUp() override {
    link_ = paths::DevDir() + "/COM5";
    PtyFrontEnd::Options o;
    o.link_path = link_;
    o.drain_timeout_ms = 5000;
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lk(log_mu_);
      log_lines_.push_back(line);
    };
    port_.naming().dos_name = "COM5";
    front_ = std::make_unique<PtyFrontEnd>(port_, o);
    std::string error;
    ASSERT_TRUE(front_->Start(&error)) << error;
  }
  void TearDown() override { front_.reset(); }

  PtyFrontEnd::Status St() const { return front_->status(); }
  std::vector<std::string> LogLines() const {
    std::lock_guard<std::mutex> lk(log_mu_);
    return log_lines_;
  }
  bool WaitOpen() {
    return WaitUntil([&] { return St().state == PtyFrontEnd::State::kOpen; });
  }
  bool WaitClosed(uint64_t sessions) {
    return WaitUntil([&] {
      auto s = St();
      return s.sessions_closed >= sessions && s.state == PtyFrontEnd::State::kIdle;
    });
  }
  // Opens the port's path as an application does.
  int OpenApp(int flags = O_RDWR | O_NOCTTY) { return open(link_.c_str(), flags | O_CLOEXEC); }

  ThreadTimerService timers_;
  RecordingDevice device_;
  PortContext port_;
  std::unique_ptr<PtyFrontEnd> front_;
  std::string link_;
  mutable std::mutex log_mu_;
  std::vector<std::string> log_lines_;
};

// Keeps an application descriptor closed on every path out of a test.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace portvane::serial::testing
