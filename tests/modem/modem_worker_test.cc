// The modem's worker on its own thread: answers reach an application that
// reads and writes from other threads, the worker wakes by itself every
// 100 ms, and it stops cleanly when its port is withdrawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modem/modem_device.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/timer.h"
#include "serial/driver_host.h"
#include "serial/port_context.h"
#include "tests/support/test_env.h"
#include "tests/support/bytes.h"

namespace portvane::modem {
namespace {

using serial::Request;
using serial::RequestPtr;

using portvane::test_support::Bytes;

// Checks about once a millisecond and once more after the last sleep. ms counts rounds, not time,
// so a slow predicate stretches the limit.
bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
  for (int i = 0; i < ms; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Requests may complete on other threads, so the tests follow each one by a flag of its own.
// done_mu_ guards only the map of flags; the flags are atomic and carry the results across
// threads.
class ModemWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = portvane::testing::MakeTempDir("worker");
    for (const char* s : {"root", "run", "dev"}) paths::MakeDirs(dir + "/" + s);
    // The folders are redirected before the registry is reset and filled, so that this happens in
    // the test's own directory.
    setenv("PORTVANE_ROOT", (dir + "/root").c_str(), 1);
    setenv("PORTVANE_RUNDIR", (dir + "/run").c_str(), 1);
    setenv("PORTVANE_DEVDIR", (dir + "/dev").c_str(), 1);
    reg::Store::ResetMachine();
    reg::Key k;
    ASSERT_EQ(reg::Key::LocalMachine().Create(ModemPortKey("Vanedial0"), &k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("DosDevices", "COM7"), ERROR_SUCCESS);
  }

  // Submits r; done() turns true once its results are in place (the
  // completion callback runs after status and information are stored).
  static RequestPtr Submit(serial::PortContext& port, RequestPtr r) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The callback shares ownership of the flag, so it may still run after TearDown has emptied
    // the map. The release store pairs with the acquire load in Done: a thread that sees true also
    // sees the request's status and output.
    r->SetCompletion([flag](Request&) { flag->store(true, std::memory_order_release); });
    {
      // The flag is entered before Dispatch, as the request may complete inside that call. The
      // lock is released first, so the port never runs under it.
      std::lock_guard<std::mutex> lk(done_mu_);
      done_[r.get()] = flag;
    }
    port.Dispatch(r);
    return r;
  }
  static bool Done(const RequestPtr& r) {
    std::lock_guard<std::mutex> lk(done_mu_);
    // Only requests that went through Submit may be asked about; for others the map would make an
    // empty pointer.
    return done_[r.get()]->load(std::memory_order_acquire);
  }
  static inline std::mutex done_mu_;
  // The key is an address and does not keep the request alive. When a new request gets the address
  // of a freed one, Submit replaces the old flag.
  static inline std::map<const Request*, std::shared_ptr<std::atomic<bool>>> done_;
  void TearDown() override {
    std::lock_guard<std::mutex> lk(done_mu_);
    done_.clear();
  }
  static RequestPtr Write(serial::PortContext& port, const std::string& s) {
    auto r = Request::Make(serial::IRP_MJ_WRITE);
    r->input.assign(s.begin(), s.end());
    return Submit(port, r);
  }
  static RequestPtr Ioctl(serial::PortContext& port, uint32_t code, std::vector<uint8_t> in = {},
                          uint32_t out = 0) {
    auto r = Request::Make(serial::IRP_MJ_DEVICE_CONTROL, code);
    r->input = std::move(in);
    r->output_length = out;
    return Submit(port, r);
  }
  static void Open(serial::PortContext& port) {
    auto c = Submit(port, Request::Make(serial::IRP_MJ_CREATE));
    // The status is read without waiting, which relies on the create being completed inside
    // Dispatch.
    ASSERT_EQ(c->status, STATUS_SUCCESS);
    // Reads return what has arrived after at most 2 s.
    ASSERT_EQ(Ioctl(port, serial::IOCTL_SERIAL_SET_TIMEOUTS,
                    Bytes(serial::SERIAL_TIMEOUTS{0, 0, 2000, 0, 0}))
                  ->status,
              STATUS_SUCCESS);
  }
  // Reads exactly n bytes (or what came within the read's timeout).
  static std::string Read(serial::PortContext& port, size_t n) {
    auto r = Request::Make(serial::IRP_MJ_READ);
    r->output_length = static_cast<uint32_t>(n);
    Submit(port, r);
    // The wait of 5 s is longer than the 2 s set in Open, so a read that times out still completes
    // and hands over what it has. An empty string means that nothing came or that the read never
    // ended.
    EXPECT_TRUE(WaitUntil([&] { return Done(r); }));
    if (!Done(r)) return {};
    return std::string(r->output.begin(), r->output.begin() + static_cast<long>(r->information));
  }
};

TEST_F(ModemWorkerTest, ApplicationTalksToTheWorkerThread) {
  ThreadTimerService timers;
  serial::DriverHost host(serial::ModemDriver(), timers, [&host](serial::DriverHost::Port& p) {
    return ModemDevice::ForHost(host, p, nullptr);
  });
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);
  serial::PortContext& port = *host.FindByDosName("COM7")->context;
  Open(port);
  auto w = Write(port, "AT\r");
  // Nine bytes are the echo "AT\r" with 3 and the answer "\r\nOK\r\n" with 6. Asking for the exact
  // number lets the read end as soon as the answer is complete.
  EXPECT_EQ(Read(port, 9), "AT\r\r\nOK\r\n");
  EXPECT_TRUE(WaitUntil([&] { return Done(w); }));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  Write(port, "ATD10.0.0.5\r");
  EXPECT_EQ(Read(port, 21), "ATD10.0.0.5\r\r\nERROR\r\n");
  // Withdrawal while the application still has a read waiting: the read
  // ends, the worker stops, nothing touches the port afterwards.
  auto pending = Request::Make(serial::IRP_MJ_READ);
  // Nothing more will be sent, so a read for 100 bytes is still waiting when Unload begins.
  pending->output_length = 100;
  Submit(port, pending);
  host.Unload();
  // There is no polling here: the read has to be complete by the time Unload returns.
  EXPECT_TRUE(Done(pending));
}

TEST_F(ModemWorkerTest, ConcurrentWritersAndReaderLoseNothing) {
  ThreadTimerService timers;
  serial::PortContext port(timers);
  ModemDevice::Config c;
  c.key_name = "Vanedial0";
  c.dos_name = "COM7";
  auto dev = std::make_unique<ModemDevice>(port, std::move(c));
  port.SetDevice(dev.get());
  Open(port);
  // Input flow control: the modem's answers wait for room instead of being lost.
  ASSERT_EQ(Ioctl(port, serial::IOCTL_SERIAL_SET_HANDFLOW,
                  Bytes(serial::SERIAL_HANDFLOW{serial::SERIAL_DTR_CONTROL,
                                                serial::SERIAL_RTS_HANDSHAKE, 2048, 512}))
                ->status,
            STATUS_SUCCESS);
  auto first = Write(port, "ATE0\r");
  // ATE0 is itself still echoed, hence 5 + 6 = 11 bytes. After it each line gives exactly the 6
  // bytes of its answer, so 300 lines make 1800.
  ASSERT_EQ(Read(port, 11), "ATE0\r\r\nOK\r\n");
  constexpr int kLines = 300;
  std::thread writer([&] {
    // The writes are not waited for, so lines pile up while the main thread is still reading
    // answers.
    for (int i = 0; i < kLines; ++i) Write(port, "AT\r");
  });
  std::thread lines([&] {
    // A third thread changes DTR and asks for the status meanwhile, so control requests mix with
    // reads and writes. The last round has an odd number and leaves DTR set.
    for (int i = 0; i < 50; ++i) {
      Ioctl(port, i % 2 ? serial::IOCTL_SERIAL_SET_DTR : serial::IOCTL_SERIAL_CLR_DTR);
      Ioctl(port, serial::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
    }
  });
  std::string got;
  while (got.size() < kLines * 6u) {
    // Never asks for more than is still missing; a larger last read would only end by its timeout.
    std::string part = Read(port, std::min<size_t>(600, kLines * 6u - got.size()));
    if (part.empty()) break;
    got += part;
  }
  // Both threads use port and must have ended before the device is stopped and detached below.
  writer.join();
  lines.join();
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += "\r\nOK\r\n";
  // Comparing the whole text catches lost, repeated and mixed-up answers alike.
  EXPECT_EQ(got, expected);
  // The worker is stopped before the port loses its device, so it is no longer running when the
  // pointer is cleared.
  dev->Stop();
  port.SetDevice(nullptr);
}

TEST_F(ModemWorkerTest, WorkerWakesEvery100msWithoutASignal) {
  // Time stands still on this clock until the test moves it, while the worker thread itself runs
  // in real time.
  SimulatedClock clock;
  ThreadTimerService timers(clock);
  serial::PortContext port(timers);
  ModemDevice::Config c;
  c.key_name = "Vanedial0";
  c.dos_name = "COM7";
  auto dev = std::make_unique<ModemDevice>(port, std::move(c));
  port.SetDevice(dev.get());
  Open(port);
  Write(port, "AT&D3E0\r");
  // The echo has 8 bytes and the answer 6. With echo now off, the next bytes in the ring can only
  // come from the reset.
  ASSERT_EQ(Read(port, 14), "AT&D3E0\r\r\nOK\r\n");
  Ioctl(port, serial::IOCTL_SERIAL_SET_DTR);
  Ioctl(port, serial::IOCTL_SERIAL_CLR_DTR);
  // Nothing signals the worker any more; only its periodic wake-up finds
  // the drop that has outlasted S25 (50 ms) and resets the modem.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The real sleep has not moved the simulated clock, so the drop is still 0 ms old and must not
  // have had any effect.
  EXPECT_EQ(port.ReadRingCount(), 0u);
  // The predicate itself moves the clock by 10 ms a round. The 50 ms are passed after a few
  // rounds, and polling then goes on until the worker wakes and the 6 bytes of the answer are in
  // the ring.
  EXPECT_TRUE(WaitUntil([&] {
    clock.Advance(10 * k100nsPerMs);
    return port.ReadRingCount() == 6;
  }));
  EXPECT_EQ(Read(port, 6), "\r\nOK\r\n");
  dev->Stop();
  port.SetDevice(nullptr);
}

TEST_F(ModemWorkerTest, StopEndsTheWorkerAtOnceAlsoBeforeAnyOpen) {
  ThreadTimerService timers;
  for (int i = 0; i < 20; ++i) {
    serial::PortContext port(timers);
    ModemDevice::Config c;
    c.key_name = "Vanedial0";
    auto dev = std::make_unique<ModemDevice>(port, std::move(c));
    port.SetDevice(dev.get());
    // Even rounds destroy the device before any create has reached the port, odd rounds after one.
    // No Stop is called, so the destructor alone has to end the worker.
    if (i % 2) Open(port);
    dev.reset();
    port.SetDevice(nullptr);
  }
}

}  // namespace
}  // namespace portvane::modem
