// Pacing error of the delay-according-to-the-baud-rate mode on the real
// clock: the completion time of a write against bytes x 10 bits / baud from
// its start. The data link is a sink that confirms every send at once, so
// only the brake decides when a write completes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "lanbox/data_path.h"
#include "platform/clock.h"
#include "platform/timer.h"
#include "serial/port_context.h"
#include "serial/port_device.h"

using namespace portvane;
using namespace portvane::lanbox;
using serial::Request;

namespace {

class SinkLink : public DataLinkSink {
 public:
  bool Up() const override { return true; }
  NTSTATUS Send(std::span<const uint8_t>, std::span<const uint8_t>) override {
    return STATUS_PENDING;
  }
  void Wake() override {}
};

// Runs the data step inline, from the writer's thread at write start and
// from the timer thread when the brake expires; one step at a time.
class InlineDevice : public serial::PortDevice {
 public:
  NTSTATUS Open(serial::PortContext& port, Request&) override {
    port.AllocateBuffers(4096, kTransmitRingSize);
    return STATUS_SUCCESS;
  }
  void Close(serial::PortContext&) override {}
  void Wake(serial::PortContext&) override { Pump(); }
  serial::ControlDecision OnControl(serial::PortContext&, Request&) override { return {}; }
  void OnBrakeTimer(serial::PortContext&) override { Pump(); }

  void Pump() {
    pending_.store(true);
    while (pending_.load() && mu_.try_lock()) {
      pending_.store(false);
      if (path) {
        for (int i = 0; i < 1000; ++i) {
          bool progress = path->Step();
          if (path->send_in_flight()) {
            path->OnSendComplete(STATUS_SUCCESS);
            progress = true;
          }
          if (!progress) break;
        }
      }
      mu_.unlock();
    }
  }

  DataPath* path = nullptr;

 private:
  std::mutex mu_;
  std::atomic<bool> pending_{false};
};

void BM_DelayModePacingError(benchmark::State& state) {
  const uint32_t baud = static_cast<uint32_t>(state.range(0));
  const size_t bytes = static_cast<size_t>(state.range(1));
  ThreadTimerService timers(SystemClock());
  SinkLink link;
  InlineDevice dev;
  serial::PortContext port(timers);
  DataPath path(port, link, DataPathConfig{0x000E});
  dev.path = &path;
  port.SetDevice(&dev);
  port.Dispatch(Request::Make(serial::IRP_MJ_CREATE));
  {
    auto r = Request::Make(serial::IRP_MJ_DEVICE_CONTROL, serial::IOCTL_SERIAL_SET_BAUD_RATE);
    r->input.resize(4);
    std::memcpy(r->input.data(), &baud, 4);
    port.Dispatch(r);
  }
  const int64_t ct = port.Settings().char_time;
  const std::vector<uint8_t> data(bytes, 0x55);
  std::vector<double> errors_ms;
  std::mutex mu;
  std::condition_variable cv;
  for (auto _ : state) {
    bool done = false;
    int64_t done_at = 0;
    auto w = Request::Make(serial::IRP_MJ_WRITE);
    w->input = data;
    w->SetCompletion([&](Request&) {
      std::lock_guard<std::mutex> lk(mu);
      done_at = SystemClock().Now();
      done = true;
      cv.notify_one();
    });
    const int64_t start = SystemClock().Now();
    port.Dispatch(w);
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return done; });
    }
    const int64_t ideal = start + static_cast<int64_t>(bytes) * ct;
    errors_ms.push_back(static_cast<double>(done_at - ideal) / k100nsPerMs);
    state.PauseTiming();
    // Let the virtual end time fall behind, so each write starts afresh.
    SystemClock().Sleep(20 * k100nsPerMs);
    state.ResumeTiming();
  }
  port.SetDevice(nullptr);
  double sum = 0, worst = 0;
  for (double e : errors_ms) {
    sum += std::fabs(e);
    worst = std::max(worst, std::fabs(e));
  }
  state.counters["mean_abs_error_ms"] = errors_ms.empty() ? 0 : sum / errors_ms.size();
  state.counters["max_abs_error_ms"] = worst;
  state.counters["limit_ms"] = 1.0 + static_cast<double>(ct) / k100nsPerMs;
  state.counters["char_time_ms"] = static_cast<double>(ct) / k100nsPerMs;
}

// About 100 ms of serial output per write at each rate.
BENCHMARK(BM_DelayModePacingError)
    ->Args({9600, 96})
    ->Args({115200, 1152})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
