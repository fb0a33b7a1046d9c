// Round-trip latency and throughput of the native request channel, with the
// loopback device echoing inside the serving process. The same program
// measures the pty front end and the raw pty reference (pty_benchmark.cc).
//
// Latency benchmarks report p50 and p99 of single round trips (in
// microseconds) as counters besides the mean.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/frontend/percentiles.h"
#include "platform/timer.h"
#include "serial/channel_protocol.h"
#include "serial/channel_server.h"
#include "serial/client/port_client.h"
#include "serial/loopback_device.h"
#include "serial/port_context.h"
#include "serial/serial_defs.h"

namespace {

using namespace portvane;
using Clock = std::chrono::steady_clock;
using bench::ReportPercentiles;

// A served port in this process, reached through the real socket.
class ChannelPort {
 public:
  ChannelPort() {
    char tmpl[] = "/tmp/portvane-bench.XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("PORTVANE_RUNDIR", dir_.c_str(), 1);
    setenv("PORTVANE_ROOT", dir_.c_str(), 1);
    port_.naming().device_name = "\\Device\\Vanelink0";
    port_.SetLineDefaults();
    port_.SetDevice(&loop_);
    server_ = std::make_unique<serial::ChannelServer>(
        dir_ + "/" + serial::channel::kVanelinkSocket,
        [this](std::string_view) { return &port_; });
    std::string err;
    if (!server_->Start(&err)) std::abort();
    if (client::PortHandle::Open("\\Device\\Vanelink0", &handle_) != STATUS_SUCCESS) std::abort();
    serial::SERIAL_TIMEOUTS t{0, 0, 2000, 0, 0};
    handle_->Ioctl(serial::IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0);
    serial::SERIAL_QUEUE_SIZE q{65536, 65536};
    handle_->Ioctl(serial::IOCTL_SERIAL_SET_QUEUE_SIZE, &q, sizeof q, nullptr, 0);
  }
  ~ChannelPort() {
    handle_.reset();
    server_->Stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  client::PortHandle& handle() { return *handle_; }

 private:
  std::string dir_;
  ThreadTimerService timers_;
  serial::LoopbackDevice loop_{[] {
    serial::LoopbackDevice::Options o;
    o.echo = true;
    o.threaded = true;
    o.inline_pump = true;  // as the daemons' loopback device
    o.record_sent = false;
    o.read_ring = 65536;
    o.transmit_ring = 65536;
    return o;
  }()};
  serial::PortContext port_{timers_};
  std::unique_ptr<serial::ChannelServer> server_;
  std::unique_ptr<client::PortHandle> handle_;
};

// Writes n bytes and reads them back through the channel, with the read
// posted before the write as an application waiting for an answer does.
bool ChannelRoundTrip(client::PortHandle& h, const std::vector<uint8_t>& out,
                      std::vector<uint8_t>& in) {
  std::promise<client::Completion> first;
  auto done = first.get_future();
  h.Submit(serial::IRP_MJ_READ, 0, nullptr, 0, static_cast<uint32_t>(out.size()),
           [&first](client::Completion& c) { first.set_value(std::move(c)); });
  uint32_t written = 0;
  if (h.Write(out.data(), static_cast<uint32_t>(out.size()), &written) != STATUS_SUCCESS)
    return false;
  client::Completion c = done.get();
  if (!NT_SUCCESS(c.status)) return false;
  size_t got = c.output.size();
  std::copy(c.output.begin(), c.output.end(), in.begin());
  while (got < out.size()) {
    uint32_t n = 0;
    NTSTATUS s = h.Read(in.data() + got, static_cast<uint32_t>(out.size() - got), &n);
    if (!NT_SUCCESS(s) || n == 0) return false;
    got += n;
  }
  return true;
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  ChannelPort port;
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> out(size, 'x'), in(size);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!ChannelRoundTrip(port.handle(), out, in)) {
      state.SkipWithError("round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  ReportPercentiles(state, us);
}
BENCHMARK(BM_ChannelRoundTrip)->Arg(1)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace

