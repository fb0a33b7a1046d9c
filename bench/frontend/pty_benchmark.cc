// Round-trip latency and throughput through the pty front end, with the
// loopback device echoing inside this process, against a raw pty pair with
// an echo thread on its master as the reference. Both are driven by the
// same loop on the slave.
//
// Latency: p50_us and p99_us are counters of single round trips (in
// microseconds) besides the mean; throughput: bytes_per_second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/frontend/percentiles.h"
#include "platform/timer.h"
#include "serial/loopback_device.h"
#include "serial/port_context.h"
#include "serial/pty_front_end.h"

namespace {

using namespace portvane;
using Clock = std::chrono::steady_clock;
using bench::ReportPercentiles;

void MakeRaw(int fd) {
  termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

// Writes out and reads the same number of bytes back on a non-blocking
// slave, as much of each as the pty takes at a time.
bool RoundTrip(int fd, const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
  size_t sent = 0, got = 0;
  while (got < out.size()) {
    if (sent < out.size()) {
      ssize_t w = write(fd, out.data() + sent, out.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    if (p.revents & POLLIN) {
      ssize_t n = read(fd, in.data() + got, in.size() - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
  }
  return true;
}

void Measure(benchmark::State& state, int fd) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> out(size), in(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!RoundTrip(fd, out, in)) {
      state.SkipWithError("round trip failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (in != out) state.SkipWithError("bytes changed on the way");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  ReportPercentiles(state, us);
}

// A port behind its pty front end, with the application's end open.
class FrontEndPort {
 public:
  FrontEndPort() {
    port_.SetDevice(&loop_);
    front_ = std::make_unique<serial::PtyFrontEnd>(port_);
    std::string err;
    if (!front_->Start(&err)) std::abort();
    fd_ = open(front_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) std::abort();
    MakeRaw(fd_);
    for (int i = 0; i < 5000 && front_->status().state != serial::PtyFrontEnd::State::kOpen; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The settings reach the port asynchronously; let them land.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~FrontEndPort() {
    close(fd_);
    front_.reset();
  }
  int fd() const { return fd_; }

 private:
  ThreadTimerService timers_;
  serial::LoopbackDevice loop_{[] {
    serial::LoopbackDevice::Options o;
    o.echo = true;
    o.threaded = true;
    o.read_ring = 65536;
    o.transmit_ring = 65536;
    o.inline_pump = true;  // as the daemons' loopback device
    return o;
  }()};
  serial::PortContext port_{timers_};
  std::unique_ptr<serial::PtyFrontEnd> front_;
  int fd_ = -1;
};

void BM_PtyFrontEndRoundTrip(benchmark::State& state) {
  FrontEndPort port;
  Measure(state, port.fd());
}
BENCHMARK(BM_PtyFrontEndRoundTrip)->Arg(1)->Arg(64)->Arg(4096)->UseRealTime();

// The reference: a raw pty pair, an echo thread on the master.
class RawPty {
 public:
  RawPty() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) std::abort();
    MakeRaw(slave_);
    fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK);
    echo_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        ssize_t n = read(master_, buf.data(), buf.size());
        if (n <= 0 || stop_) return;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = write(master_, buf.data() + off, static_cast<size_t>(n - off));
          if (w <= 0) return;
          off += w;
        }
      }
    });
  }
  ~RawPty() {
    stop_ = true;
    close(slave_);
    echo_.join();
    close(master_);
  }
  int slave() const { return slave_; }

 private:
  int master_ = -1, slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread echo_;
};

void BM_RawPtyRoundTrip(benchmark::State& state) {
  RawPty pty;
  Measure(state, pty.slave());
}
BENCHMARK(BM_RawPtyRoundTrip)->Arg(1)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
