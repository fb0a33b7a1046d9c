// Throughput of the port core's data paths on simulated time: writes taken
// by the device side, received bytes delivered into pending reads or the
// read ring, and the cost of a control request answered at once.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/timer.h"
#include "serial/loopback_device.h"
#include "serial/port_context.h"

using namespace portvane;
using namespace portvane::serial;

namespace {

// The members are built in the order they are declared: timers refers to clock and port to timers,
// so that order must stay. The create request goes out after the device is set and before any
// benchmark sends reads or writes.
struct Bench {
  SimulatedClock clock;
  SimulatedTimerService timers{clock};
  LoopbackDevice dev;
  PortContext port{timers};
  Bench() {
    port.SetDevice(&dev);
    port.Dispatch(Request::Make(IRP_MJ_CREATE));
  }
};

void BM_WriteTakeComplete(benchmark::State& state) {
  Bench b;
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(n, 0x55);
  uint8_t out[4096];
  for (auto _ : state) {
    auto w = Request::Make(IRP_MJ_WRITE);
    w->input = data;
    b.port.Dispatch(w);
    // A write may be taken in several pieces, so the loop runs until nothing is left. The write is
    // completed only after that, and its status is read last.
    while (b.port.TakeWriteBytes(out, sizeof out) > 0) {
    }
    b.port.CompleteWriteIfTaken();
    benchmark::DoNotOptimize(w->status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_WriteTakeComplete)->Arg(1)->Arg(64)->Arg(512)->Arg(4096);

void BM_ReceiveIntoPendingRead(benchmark::State& state) {
  Bench b;
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(n, 0x41);
  for (auto _ : state) {
    auto r = Request::Make(IRP_MJ_READ);
    r->output_length = static_cast<uint32_t>(n);
    // The read is dispatched before the bytes arrive, so they meet a pending request. It asks for
    // exactly n bytes, which leaves nothing over for the next round.
    b.port.Dispatch(r);
    b.port.ReceiveBytes(data.data(), data.size());
    benchmark::DoNotOptimize(r->information);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ReceiveIntoPendingRead)->Arg(1)->Arg(64)->Arg(512)->Arg(2048);

void BM_ReceiveThroughRingThenRead(benchmark::State& state) {
  Bench b;
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(n, 0x41);
  for (auto _ : state) {
    // Here the bytes come first and find no read waiting. The read that follows asks for the same
    // n bytes, so the ring does not fill up from round to round.
    b.port.ReceiveBytes(data.data(), data.size());
    auto r = Request::Make(IRP_MJ_READ);
    r->output_length = static_cast<uint32_t>(n);
    b.port.Dispatch(r);
    benchmark::DoNotOptimize(r->information);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ReceiveThroughRingThenRead)->Arg(64)->Arg(2048);

void BM_ControlAnsweredAtOnce(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    auto r = Request::Make(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_GET_COMMSTATUS);
    // The size of SERIAL_STATUS: four 32-bit fields and two one-byte flags make 18 bytes, padded
    // to 20.
    r->output_length = 20;
    b.port.Dispatch(r);
    benchmark::DoNotOptimize(r->status);
  }
}
BENCHMARK(BM_ControlAnsweredAtOnce);

}  // namespace

BENCHMARK_MAIN();
