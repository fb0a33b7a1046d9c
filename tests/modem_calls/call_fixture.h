// Modem ports that place and take real calls over loopback: each port is a
// PortContext with its ModemDevice on one shared ModemNetwork, driven either
// by its own worker thread on the real clock, or pass by pass on a simulated
// clock while the network runs in real time. Applications are played through
// the port's dispatcher.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modem/modem_device.h"
#include "modem/modem_network.h"
#include "net/dns_config.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/timer.h"
#include "serial/port_context.h"
#include "serial/serial_defs.h"
#include "tests/support/test_env.h"

namespace portvane::modem::testing {

inline int64_t Ms(int64_t ms) { return ms * k100nsPerMs; }

// A loopback TCP port that nothing listens on right now, never one handed
// out before in this process (the stack may offer a freed port again).
inline uint16_t FreePort() {
  static std::vector<uint16_t> given;
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    const uint16_t port = ntohs(sa.sin_port);
    if (std::find(given.begin(), given.end(), port) != given.end()) continue;
    given.push_back(port);
    return port;
  }
}

// Fresh registry and folders.
inline void FreshRoot() {
  const std::string dir = portvane::testing::MakeTempDir("calls");
  for (const char* s : {"root", "run", "dev"}) paths::MakeDirs(dir + "/" + s);
  setenv("PORTVANE_ROOT", (dir + "/root").c_str(), 1);
  setenv("PORTVANE_RUNDIR", (dir + "/run").c_str(), 1);
  setenv("PORTVANE_DEVDIR", (dir + "/dev").c_str(), 1);
  reg::Store::ResetMachine();
}

// Runs until pred holds or the real-time limit passes; step runs between
// checks (worker passes for ports on simulated time).
inline bool Within(int64_t limit_ms, const std::function<bool()>& pred,
                   const std::function<void()>& step = {}) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    if (step) step();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class TestModem {
 public:
  struct Options {
    std::string key = "Vanedial0";
    std::string dos = "COM7";
    uint32_t listen_port = 0;
    uint32_t listen_port_ssl = 0;
    bool threaded = true;
  };

  TestModem(ModemNetwork& net, TimerService& timers, Options o, const eventlog::EventLog* log)
      : threaded_(o.threaded), port_(timers) {
    ModemDevice::Config c;
    c.key_name = o.key;
    c.dos_name = o.dos;
    c.log = log;
    c.threaded = o.threaded;
    c.net = &net;
    c.listen_port = o.listen_port;
    c.listen_port_ssl = o.listen_port_ssl;
    dev_ = std::make_unique<ModemDevice>(port_, std::move(c));
    port_.SetDevice(dev_.get());
  }
  ~TestModem() {
    dev_->Stop();
    port_.SetDevice(nullptr);
  }

  serial::PortContext& port() { return port_; }
  ModemDevice& dev() { return *dev_; }
  bool threaded() const { return threaded_; }

  // Opens the port (create); returns the create for a soft-link wait.
  serial::RequestPtr Open() {
    auto r = serial::Request::Make(serial::IRP_MJ_CREATE);
    r->process_id = 4711;
    port_.Dispatch(r);
    return r;
  }
  void CloseHandle() {
    port_.Dispatch(serial::Request::Make(serial::IRP_MJ_CLEANUP));
    port_.Dispatch(serial::Request::Make(serial::IRP_MJ_CLOSE));
  }
  serial::RequestPtr Write(const std::string& s) {
    auto r = serial::Request::Make(serial::IRP_MJ_WRITE);
    r->input.assign(s.begin(), s.end());
    port_.Dispatch(r);
    if (!threaded_) dev_->RunPass();
    return r;
  }
  serial::RequestPtr Ioctl(uint32_t code, std::vector<uint8_t> in = {}, uint32_t out = 0) {
    auto r = serial::Request::Make(serial::IRP_MJ_DEVICE_CONTROL, code);
    r->input = std::move(in);
    r->output_length = out;
    port_.Dispatch(r);
    return r;
  }
  uint8_t ModemStatus() {
    auto r = Ioctl(serial::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
    return r->output.empty() ? 0 : r->output[0];
  }
  // Everything received so far is appended to the transcript; returns it.
  const std::string& Received() {
    const size_t n = port_.ReadRingCount();
    if (n > 0) {
      auto r = serial::Request::Make(serial::IRP_MJ_READ);
      r->output_length = static_cast<uint32_t>(n);
      port_.Dispatch(r);
      got_.append(r->output.begin(), r->output.begin() + static_cast<long>(r->information));
    }
    return got_;
  }
  // Takes the transcript.
  std::string Take() {
    Received();
    std::string s;
    s.swap(got_);
    return s;
  }
  void Pass() {
    if (!threaded_) dev_->RunPass();
  }
  // Waits (real time) until the transcript contains needle; passes run
  // meanwhile for a port on simulated time.
  bool WaitFor(const std::string& needle, int64_t limit_ms = 10000) {
    return Within(limit_ms, [&] { return Received().find(needle) != std::string::npos; },
                  [&] { Pass(); });
  }
  // The modem's state; read it only for a port on simulated time.
  const ModemState& state() const { return dev_->state(); }

 private:
  bool threaded_;
  serial::PortContext port_;
  std::unique_ptr<ModemDevice> dev_;
  std::string got_;
};

// The environment of one test: registry, event log, a network without any
// name server, a real and a simulated time base.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override { FreshRoot(); }
  void TearDown() override { modems_.clear(); }

  TestModem& Add(TestModem::Options o) {
    TimerService& timers = o.threaded ? static_cast<TimerService&>(real_timers_) : sim_timers_;
    modems_.push_back(std::make_unique<TestModem>(*net_, timers, std::move(o), &log_));
    return *modems_.back();
  }
  // Types a line (echo on) and returns once the answer holds needle.
  static void Type(TestModem& m, const std::string& line) { m.Write(line); }

  eventlog::EventLog log_{eventlog::Source::kVanedial};
  net::StaticDnsConfig dns_;
  std::unique_ptr<ModemNetwork> net_ = std::make_unique<ModemNetwork>(&dns_);
  ThreadTimerService real_timers_;
  SimulatedClock clock_{Ms(1000000)};
  SimulatedTimerService sim_timers_{clock_};
  std::vector<std::unique_ptr<TestModem>> modems_;  // before the network goes
};

}  // namespace portvane::modem::testing
