// The data path driven as the worker drives it: its own thread runs the
// step on every wake, the timer thread ends the brake, the application's
// thread writes. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lanbox/data_path.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/timer.h"
#include "serial/port_context.h"
#include "serial/port_device.h"

namespace portvane::lanbox {
namespace {

using serial::Request;
using serial::RequestPtr;

// Send only records the bytes and returns STATUS_PENDING; the worker completes it afterwards from
// its own loop. Guard wire with mu, as it is shared between threads.
class ThreadLink : public DataLinkSink {
 public:
  bool Up() const override { return true; }
  NTSTATUS Send(std::span<const uint8_t> a, std::span<const uint8_t> b) override {
    std::lock_guard<std::mutex> lk(mu);
    wire.insert(wire.end(), a.begin(), a.end());
    wire.insert(wire.end(), b.begin(), b.end());
    return STATUS_PENDING;
  }
  void Wake() override { wake.Set(); }

  Event wake{Event::Kind::kAutoReset};
  std::mutex mu;
  std::vector<uint8_t> wire;
};

// Wake only sets the event, so the step never runs on the thread of the writer or the timer. The
// calls use path without a null check, so it must be set before the port gets this device.
class WorkerDevice : public serial::PortDevice {
 public:
  explicit WorkerDevice(ThreadLink& link) : link_(link) {}
  NTSTATUS Open(serial::PortContext& port, Request&) override {
    port.AllocateBuffers(4096, kTransmitRingSize);
    return STATUS_SUCCESS;
  }
  void Close(serial::PortContext&) override {}
  void Wake(serial::PortContext&) override { link_.wake.Set(); }
  NTSTATUS AdmitWrite(serial::PortContext&, Request& r) override { return path->AdmitWrite(r); }
  serial::ControlDecision OnControl(serial::PortContext&, Request&) override { return {}; }
  void OnBrakeTimer(serial::PortContext&) override { path->OnBrakeTimer(); }

  DataPath* path = nullptr;

 private:
  ThreadLink& link_;
};

// Writes, brake timer and data step run on three threads against one path, and the bytes must
// still arrive complete and in order. Only the worker calls Step and OnSendComplete.
TEST(DataPathThreads, WorkerTimerAndWriterTogether) {
  ThreadTimerService timers;
  ThreadLink link;
  WorkerDevice dev(link);
  serial::PortContext port(timers);
  DataPath path(port, link, DataPathConfig{0x000E});
  dev.path = &path;
  port.SetDevice(&dev);
  auto c = Request::Make(serial::IRP_MJ_CREATE);
  port.Dispatch(c);
  ASSERT_EQ(c->status, STATUS_SUCCESS);
  {
    auto r = Request::Make(serial::IRP_MJ_DEVICE_CONTROL, serial::IOCTL_SERIAL_SET_BAUD_RATE);
    const uint32_t baud = 115200;
    r->input.assign(reinterpret_cast<const uint8_t*>(&baud),
                    reinterpret_cast<const uint8_t*>(&baud) + 4);
    port.Dispatch(r);
  }

  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) {
      // The 10 ms limit lets the loop look at stop even when no wake comes.
      link.wake.Wait(10 * k100nsPerMs);
      // The cap returns to the check of stop even if the path keeps reporting progress.
      for (int i = 0; i < 1000; ++i) {
        bool progress = path.Step();
        if (path.send_in_flight()) {
          path.OnSendComplete(STATUS_SUCCESS);
          progress = true;
        }
        if (!progress) break;
      }
    }
  });

  std::vector<RequestPtr> writes;
  std::vector<uint8_t> expect;
  for (int i = 0; i < 8; ++i) {
    auto w = Request::Make(serial::IRP_MJ_WRITE);
    // Each write has its own letter, 'a' to 'h', so bytes out of order would show. The expected
    // bytes are copied before Dispatch, after which other threads may work on the request.
    w->input.assign(300, static_cast<uint8_t>('a' + i));
    expect.insert(expect.end(), w->input.begin(), w->input.end());
    port.Dispatch(w);
    writes.push_back(w);
  }
  // 2400 characters at 115200 baud: about 210 ms.
  const int64_t deadline = SystemClock().Now() + 5 * k100nsPerSecond;
  // The deadline turns a write that never completes into a failed assertion instead of a hang.
  while (!writes.back()->completed() && SystemClock().Now() < deadline)
    SystemClock().Sleep(5 * k100nsPerMs);
  stop.store(true);
  link.wake.Set();
  // Join before the assertions below: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  worker.join();
  // path is destroyed before port, so the port has to let go of the device that points to it
  // first.
  port.SetDevice(nullptr);

  for (const auto& w : writes) {
    ASSERT_TRUE(w->completed());
    EXPECT_EQ(w->status, STATUS_SUCCESS);
    EXPECT_EQ(w->information, 300u);
  }
  std::lock_guard<std::mutex> lk(link.mu);
  EXPECT_EQ(link.wire, expect);
}

}  // namespace
}  // namespace portvane::lanbox
