// How fast the test device answers: command-link round trips and data-link
// loopback throughput at a line rate far above any real UART, so that the
// numbers show the device's own cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sim/lanbox/lanbox_sim.h"

namespace {

using namespace portvane::sim;

// Returns a connected blocking socket that the caller must close, or -1 when the connection is
// refused.
int ConnectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  // Without this, Nagle's algorithm could hold back a small write until earlier data is
  // acknowledged, and the round trip would show that wait instead of the device's cost.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

SimOptions Options() {
  SimOptions o;
  o.data_port_base = 0;
  o.name_port = -1;
  o.search_port = -1;
  o.ports[0].baud_code = portvane::lanbox::kBaudCodeCustom;
  o.ports[0].custom_baud = 100000000;  // 10 MB/s: the line is never the limit
  // Both buffers are far larger than the biggest block sent, 4096 bytes.
  o.tx_buffer_size = 1 << 16;
  o.rx_buffer_size = 1 << 20;
  return o;
}

void BM_PollRoundTrip(benchmark::State& state) {
  LanboxSim sim(Options());
  std::string error;
  if (!sim.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  int fd = ConnectTo(sim.CommandPort(0));
  char buf[64];
  // One exchange is made before the timed loop, and the length of its answer is not looked at. In
  // the loop each zero byte must bring a status of exactly 30 bytes.
  const char zero = 0;
  (void)!write(fd, &zero, 1);
  (void)!read(fd, buf, sizeof buf);
  for (auto _ : state) {
    (void)!write(fd, &zero, 1);
    if (read(fd, buf, sizeof buf) != 30) {
      state.SkipWithError("short status");
      break;
    }
  }
  close(fd);
}
// The thread mostly sleeps in read while the device works, so wall time is measured; CPU time
// would leave the wait out.
BENCHMARK(BM_PollRoundTrip)->UseRealTime();

void BM_DataLoopback(benchmark::State& state) {
  LanboxSim sim(Options());
  std::string error;
  if (!sim.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  int fd = ConnectTo(sim.DataPort(0));
  const size_t block = static_cast<size_t>(state.range(0));
  std::string out(block, 'd');
  std::string in(block, '\0');
  for (auto _ : state) {
    (void)!write(fd, out.data(), out.size());
    size_t got = 0;
    // TCP is a byte stream and may return the block in pieces, so the reads add up until the whole
    // block is back. That keeps the next round from starting with leftover bytes.
    while (got < block) {
      ssize_t n = read(fd, in.data() + got, block - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  // Each block is counted once, although it travels to the device and back.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
  close(fd);
}
BENCHMARK(BM_DataLoopback)->Arg(512)->Arg(4096)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
