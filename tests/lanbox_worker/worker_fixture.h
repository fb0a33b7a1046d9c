// The fixture of the Lanbox session worker tests: a port in this process
// with its worker, against lanbox-sim on loopback, driven through
// PortContext::Dispatch.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lanbox/session_worker.h"
#include "lanbox/port_config.h"
#include "lanbox/register_image.h"
#include "net/dns_registry.h"
#include "net/resolver.h"
#include "net/transport_loop.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/timer.h"
#include "serial/port_context.h"
#include "serial/serial_defs.h"
#include "sim/lanbox/lanbox_sim.h"
#include "tests/support/event_records.h"

namespace portvane::lanbox {
namespace {

using namespace std::chrono_literals;
using serial::Request;
using serial::RequestPtr;

inline std::vector<eventlog::Record> LogRecords() { return portvane::test_support::EventRecords(); }

// Fetches the records anew on each call and keeps their order, so the result covers the whole test
// so far and not just what came since the last call.
inline std::vector<eventlog::Record> Entries(uint32_t id) {
  std::vector<eventlog::Record> out;
  for (auto& r : LogRecords())
    if (r.message_id == id) out.push_back(r);
  return out;
}

// The predicate runs on the calling thread, at least once even with a zero limit, and once more
// after the deadline to catch a change during the last sleep. It may run many times, so its side
// effects must allow for that, and one that blocks can overrun the limit.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The count is a total for the test. To wait for a second entry with the same id, pass 2; with 1
// the earlier entry satisfies the wait at once.
inline bool WaitLog(uint32_t id, std::chrono::milliseconds limit, size_t count = 1) {
  return WaitFor([&] { return Entries(id).size() >= count; }, limit);
}

inline sim::SimOptions DeviceOptions() { return sim::LocalOptions(); }

// Open, Read, Write, Ioctl and Close each build a request and pass it to Submit, which dispatches
// it to port_; behind that, dev_ talks to the simulator. The completion enters the request in
// done_, and tests poll Done before they look at results. A simulated clock has to be chosen
// before MakePort, which hands its pointer to the session.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::Store::ResetMachine();
    machine_ = reg::Key::LocalMachine();
    ASSERT_EQ(machine_.Create(kProtectedKeyPath, &params_), ERROR_SUCCESS);
    // The suite's tests share one root: each starts from an empty event log
    // and port keys without the values an earlier test wrote.
    ASSERT_TRUE(unlink(paths::EventLogFile().c_str()) == 0 || errno == ENOENT);
    // A missing key is as good as a deleted one: the first test in a fresh root finds nothing to
    // remove.
    auto gone = [](Win32Error e) { return e == ERROR_SUCCESS || e == ERROR_FILE_NOT_FOUND; };
    ASSERT_TRUE(gone(params_.DeleteTree("Vanelink0")));
    ASSERT_TRUE(gone(machine_.DeleteTree(kExtendedKeyPath)));
    ASSERT_EQ(params_.Create("Vanelink0", &key_), ERROR_SUCCESS);
    // Values every test starts from; a test changes one by writing the same name again through
    // Dword.
    Dword("ConnectTimeout", 400);
    Dword("ExtendedTimeout", 1);
    Dword("CommandTimeout", 1);
    Dword("DrainTimeout", 1);
    Dword("PollRate", 200);
    Dword("Flags", 0x040E);
  }
  void TearDown() override {
    // The close needs both the port and the session alive. After it the port goes first, because
    // it holds a plain pointer to the session. The simulator is left to the member destructors, so
    // the session still has its peer while it shuts down.
    if (open_) Close();
    port_.reset();
    dev_.reset();
  }

  // A failed assertion here returns from this helper only: the failure is recorded, but the
  // calling test runs on.
  void Dword(const char* name, uint32_t v) { ASSERT_EQ(key_.SetDword(name, v), ERROR_SUCCESS); }
  void Text(const char* name, const std::string& v) {
    ASSERT_EQ(key_.SetString(name, v), ERROR_SUCCESS);
  }

  // Starts the device and points the port at it.
  void StartDevice(sim::SimOptions o = DeviceOptions()) {
    sim_ = std::make_unique<sim::LanboxSim>(o);
    std::string error;
    // The simulator must be started before its port number is asked for, since it listens on a
    // free port and not on a fixed one.
    ASSERT_TRUE(sim_->Start(&error)) << error;
    Text("TargetAddress", "127.0.0.1");
    Dword("DataPort", sim_->DataPort(0));
  }

  // The session receives plain pointers to the fixture's loop, log, resolver and clock, and the
  // port one to the session, so those members must outlive their users. Open calls this when the
  // test has not.
  void MakePort() {
    LanboxEnv env;
    env.loop = &loop_;
    env.log = &log_;
    env.port_key = "Vanelink0";
    env.dos_name = "COM5";
    env.dns = &dns_;
    // Without a simulated clock the field keeps the default that LanboxEnv gives it.
    if (sim_clock_) env.clock = sim_clock_.get();
    env.write_opened_by = [this](uint32_t pid) { opened_by_.store(static_cast<int64_t>(pid)); };
    env.delete_opened_by = [this] { opened_by_.store(-1); };
    dev_ = std::make_unique<Session>(std::move(env));
    port_ = std::make_unique<serial::PortContext>(timers_);
    port_->naming().dos_name = "COM5";
    port_->SetLineDefaults();
    port_->SetDevice(dev_.get());
  }

  // Requests are watched through their completion, which runs after the
  // results are stored.
  RequestPtr Submit(RequestPtr r) {
    // The completion is set before Dispatch because a request may complete inside that call. It
    // may also run on another thread, hence the lock around done_.
    r->SetCompletion([this](Request& done) {
      std::lock_guard<std::mutex> lk(done_mu_);
      done_.insert(&done);
    });
    kept_.push_back(r);  // alive to the end, so no address is reused
    port_->Dispatch(r);
    return r;
  }
  // Once this returns true the request's status and output can be read: the completion took the
  // same lock after the results were stored.
  bool Done(const RequestPtr& r) {
    std::lock_guard<std::mutex> lk(done_mu_);
    return done_.count(r.get()) != 0;
  }

  // Opens the port and waits for the open to complete.
  NTSTATUS Open(std::chrono::milliseconds limit = 5s) {
    if (!port_) MakePort();
    auto c = Request::Make(serial::IRP_MJ_CREATE);
    c->process_id = 4242;
    Submit(c);
    EXPECT_TRUE(WaitFor([&] { return Done(c); }, limit));
    // Only a successful open sets the flag, so TearDown sends no close for an open that failed or
    // timed out.
    open_ = Done(c) && NT_SUCCESS(c->status);
    // STATUS_PENDING tells the caller that the open did not complete within the limit; the
    // request's own status is not read in that case.
    return Done(c) ? c->status : STATUS_PENDING;
  }

  void Close() {
    // The close sleeps on the worker's clock: simulated time runs meanwhile.
    std::atomic<bool> closed{false};
    // Submit blocks this thread while the close sleeps, so a second thread has to move the clock;
    // with a clock standing still the close would not return.
    std::thread ticker;
    if (sim_clock_) {
      ticker = std::thread([&] {
        while (!closed.load()) {
          // Each step adds 10 ms of simulated time for at least 1 ms of real time, so a sleep of
          // one simulated second takes about 100 steps.
          sim_clock_->Advance(10 * k100nsPerMs);
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    // Cleanup goes before close, the order in which Windows sends them when the last handle goes
    // away.
    Submit(Request::Make(serial::IRP_MJ_CLEANUP));
    auto r = Submit(Request::Make(serial::IRP_MJ_CLOSE));
    closed.store(true);
    if (ticker.joinable()) ticker.join();
    // There is no wait here: the close has to be complete when Dispatch returns.
    EXPECT_TRUE(Done(r));
    open_ = false;
  }

  // The worker's clock stands still until the test moves it (before
  // MakePort or Open).
  SimulatedClock& UseSimulatedClock() {
    // The clock starts at 1000 seconds, counted in units of 100 ns. The fixture owns it, and the
    // reference is good until the test ends or this is called again.
    sim_clock_ = std::make_unique<SimulatedClock>(1000 * k100nsPerSecond);
    return *sim_clock_;
  }

  // Returns without waiting for the write; the caller follows it with Done.
  RequestPtr Write(const std::string& s) {
    auto r = Request::Make(serial::IRP_MJ_WRITE);
    r->input.assign(s.begin(), s.end());
    return Submit(r);
  }

  std::string Read(size_t n, std::chrono::milliseconds limit = 2s) {
    auto r = Request::Make(serial::IRP_MJ_READ);
    r->output_length = static_cast<uint32_t>(n);
    Submit(r);
    if (!WaitFor([&] { return Done(r); }, limit)) {
      // A read left pending could take bytes meant for a later one, so it is cancelled and given
      // another second to complete.
      r->Cancel();
      WaitFor([&] { return Done(r); }, 1s);
    }
    // The length comes from the request's information field and not from n, so a read that ended
    // early returns a shorter string.
    return std::string(r->output.begin(), r->output.begin() + static_cast<long>(r->information));
  }

  // The last argument is the size of the output buffer, for example 4 for the modem status and 0
  // for setting DTR. Like Write, this does not wait.
  RequestPtr Ioctl(uint32_t code, std::vector<uint8_t> in = {}, uint32_t out = 0) {
    auto r = Request::Make(serial::IRP_MJ_DEVICE_CONTROL, code);
    r->input = std::move(in);
    r->output_length = out;
    return Submit(r);
  }

  // Full command packets the device got from seq `from` on.
  std::vector<RegisterImage> Commands(uint64_t from) {
    std::vector<RegisterImage> out;
    for (const sim::SimEvent& e : sim_->Events()) {
      // The size test picks out full images and also protects the copy below, whose target has a
      // fixed size.
      if (e.seq < from || e.link != "command" || e.what != "command" ||
          e.bytes.size() != kImageSize)
        continue;
      RegisterImage img{};
      std::copy(e.bytes.begin(), e.bytes.end(), img.begin());
      out.push_back(img);
    }
    return out;
  }

  bool SawCommand(const std::function<bool(const RegisterImage&)>& pred, uint64_t from,
                  std::chrono::milliseconds limit) {
    // Events already recorded from that sequence number on count too. A test that takes the number
    // before it acts therefore does not miss a packet that arrives before this call.
    return sim_->WaitForEvent(
        [&](const sim::SimEvent& e) {
          if (e.link != "command" || e.what != "command" || e.bytes.size() != kImageSize)
            return false;
          RegisterImage img{};
          std::copy(e.bytes.begin(), e.bytes.end(), img.begin());
          return pred(img);
        },
        limit, nullptr, from);
  }

  int64_t SinceMs(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
  }

  reg::Key machine_, params_, key_;
  // Members are destroyed in reverse order, so the port and the session go before the clock,
  // simulator, timers, log, resolver and loop declared above them. Keep that order when adding
  // members.
  net::TransportLoop loop_;
  // Host names are resolved through the servers the test puts in the
  // registry's TCP/IP key (none by default).
  net::RegistryDnsConfig dns_config_;
  // Built from the loop and the configuration, so both must stay declared above it.
  net::DnsClient dns_{loop_, dns_config_};
  eventlog::EventLog log_{eventlog::Source::kVanelink, 2};
  ThreadTimerService timers_;
  std::unique_ptr<sim::LanboxSim> sim_;
  std::unique_ptr<SimulatedClock> sim_clock_;  // the worker's, when set
  // Zero until the session reports something, then the opener's process id, and -1 after a delete.
  // The signed 64-bit type keeps -1 apart from every 32-bit id.
  std::atomic<int64_t> opened_by_{0};
  std::unique_ptr<Session> dev_;
  std::unique_ptr<serial::PortContext> port_;
  bool open_ = false;
  std::mutex done_mu_;
  // Holds bare addresses, which identify requests only because kept_ keeps each one alive.
  std::set<const Request*> done_;
  std::vector<RequestPtr> kept_;
};

}  // namespace
}  // namespace portvane::lanbox
