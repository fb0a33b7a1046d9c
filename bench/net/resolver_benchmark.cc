// One resolution through our DNS client against one through libresolv's
// res_nquery, both asking the same local responder (on port 53 of a
// loopback address of the benchmark, as the client asks port 53). The
// program ends with the ratio of the two mean times.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "net/resolver.h"
#include "sim/dns/dns_responder.h"

namespace {

using portvane::net::Ipv4;

const uint32_t kAnswer = Ipv4(10, 20, 30, 40);

// The shared responder, started on first use.
struct Server {
  portvane::sim::DnsResponder responder;
  uint32_t address = 0;
  Server() {
    responder.SetRule("bench.example", portvane::sim::DnsRule::Address(kAnswer));
    for (int k = 0; k < 32 && !address; ++k) {
      const uint32_t a = Ipv4(127, 55, static_cast<uint8_t>((getpid() + k * 29) % 250 + 1), 1);
      if (responder.Start(a, 53)) address = a;
    }
  }
};

Server& TheServer() {
  static Server s;
  return s;
}

// Time and resolutions of every run of each benchmark (repetitions
// included), for the ratio at the end.
double g_total_ns[2] = {0, 0};
double g_count[2] = {0, 0};
double g_inter[2] = {0, 0};  // interleaved: ours, libresolv

void Record(benchmark::State& state, int which, std::chrono::steady_clock::duration total) {
  g_total_ns[which] += std::chrono::duration<double, std::nano>(total).count();
  g_count[which] += static_cast<double>(state.iterations());
}

void BM_PortvaneResolve(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.address) {
    state.SkipWithError("cannot bind port 53 on loopback (needs root)");
    return;
  }
  portvane::net::TransportLoop loop;
  portvane::net::TcpIpValues v;
  const std::string text = portvane::net::Ipv4Text(s.address);
  v.name_server = std::u16string(text.begin(), text.end());
  portvane::net::StaticDnsConfig config(v);
  portvane::net::DnsClient client(loop, config);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint32_t address = 0;
    if (client.ResolveHost(std::nullopt, u"bench.example", &address, 1000) !=
            portvane::STATUS_SUCCESS ||
        address != kAnswer) {
      state.SkipWithError("resolution failed");
      return;
    }
    benchmark::DoNotOptimize(address);
  }
  Record(state, 0, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_PortvaneResolve)->UseRealTime();

// libresolv with our responder as its only server.
struct Libresolv {
  struct __res_state res;
  bool ok = false;
  explicit Libresolv(uint32_t server) {
    std::memset(&res, 0, sizeof res);
    if (res_ninit(&res) != 0) return;
    // The servers of the system's configuration are replaced before the
    // first query.
    res.nscount = 1;
    res.nsaddr_list[0].sin_family = AF_INET;
    res.nsaddr_list[0].sin_port = htons(53);
    res.nsaddr_list[0].sin_addr.s_addr = server;
    res.options &= ~(RES_DNSRCH | RES_DEFNAMES);
    res.retry = 1;
    res.retrans = 1;
    ok = true;
  }
  ~Libresolv() {
    if (ok) res_nclose(&res);
  }
  bool Query() {
    unsigned char answer[512];
    return res_nquery(&res, "bench.example", ns_c_in, ns_t_a, answer, sizeof answer) > 0;
  }
};

void BM_LibresolvQuery(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.address) {
    state.SkipWithError("cannot bind port 53 on loopback (needs root)");
    return;
  }
  Libresolv lib(s.address);
  if (!lib.ok) {
    state.SkipWithError("res_ninit failed");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!lib.Query()) {
      state.SkipWithError("res_nquery failed");
      break;
    }
  }
  Record(state, 1, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_LibresolvQuery)->UseRealTime();

// Both in turn in one loop, so that both meet the same load on the machine;
// the counter "ratio" is our time over libresolv's.
void BM_Interleaved(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.address) {
    state.SkipWithError("cannot bind port 53 on loopback (needs root)");
    return;
  }
  Libresolv lib(s.address);
  portvane::net::TransportLoop loop;
  portvane::net::TcpIpValues v;
  const std::string text = portvane::net::Ipv4Text(s.address);
  v.name_server = std::u16string(text.begin(), text.end());
  portvane::net::StaticDnsConfig config(v);
  portvane::net::DnsClient client(loop, config);
  std::chrono::steady_clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint32_t address = 0;
    const bool a = client.ResolveHost(std::nullopt, u"bench.example", &address, 1000) ==
                   portvane::STATUS_SUCCESS;
    auto t1 = std::chrono::steady_clock::now();
    const bool b = lib.Query();
    auto t2 = std::chrono::steady_clock::now();
    if (!a || !b) {
      state.SkipWithError("a resolution failed");
      return;
    }
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  g_inter[0] += std::chrono::duration<double, std::nano>(ours).count();
  g_inter[1] += std::chrono::duration<double, std::nano>(theirs).count();
  if (theirs.count() > 0)
    state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(theirs.count());
}
BENCHMARK(BM_Interleaved)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_count[0] > 0 && g_count[1] > 0) {
    const double ours = g_total_ns[0] / g_count[0], theirs = g_total_ns[1] / g_count[1];
    std::printf("portvane/libresolv time ratio: %.3f (%.1f us vs %.1f us per resolution)\n",
                ours / theirs, ours / 1000, theirs / 1000);
  }
  if (g_inter[1] > 0)
    std::printf("interleaved portvane/libresolv time ratio: %.3f\n", g_inter[0] / g_inter[1]);
  std::printf("responder queries answered: %zu\n", TheServer().responder.QueryCount());
  return 0;
}
