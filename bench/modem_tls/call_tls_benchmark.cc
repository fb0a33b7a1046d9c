// TLS of modem calls between a calling and an answering CallTls in memory:
// the time of a full and of a resumed handshake, and the throughput of
// application writes (a keystroke, the worker's 384-byte batches, 4 KiB) from
// the write to the peer's read.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "modem/call_tls.h"

namespace {

using portvane::modem::CallTls;
using portvane::modem::CallTlsContext;
using portvane::modem::TlsHandshake;
using portvane::modem::TlsIo;

// The answering modem's certificate, made once; the files are removed again.
CallTlsContext& Context() {
  static std::unique_ptr<CallTlsContext> context = [] {
    std::string dir = "/tmp/call_tls_benchmark.XXXXXX";
    std::unique_ptr<CallTlsContext> c;
    if (mkdtemp(dir.data()) != nullptr) {
      const std::string cert = dir + "/m.crt", key = dir + "/m.key";
      std::string error;
      if (portvane::modem::MakeSelfSignedCertificate(cert, key, "bench", 2, &error)) {
        c = CallTlsContext::Create({cert, key, cert}, nullptr, "COM7");
      }
      unlink(cert.c_str());
      unlink(key.c_str());
      rmdir(dir.c_str());
    }
    if (!c) abort();
    return c;
  }();
  return *context;
}

void Move(CallTls& from, CallTls& to) {
  static uint8_t buf[64 * 1024];
  while (from.NetworkPending() > 0) {
    const size_t n = from.TakeNetwork(buf, sizeof buf);
    size_t fed = 0;
    while (fed < n) {
      const size_t took = to.FeedNetwork(buf + fed, n - fed);
      if (took == 0) return;  // the receiver must read first
      fed += took;
    }
  }
}

bool Connect(CallTls& client, CallTls& server) {
  for (int round = 0; round < 20; ++round) {
    if (client.Handshake() == TlsHandshake::kFailed) return false;
    Move(client, server);
    if (server.Handshake() == TlsHandshake::kFailed) return false;
    Move(server, client);
    if (client.handshake_done() && server.handshake_done() && client.NetworkPending() == 0 &&
        server.NetworkPending() == 0) {
      return true;
    }
  }
  return false;
}

// One call from set-up to an orderly close; peer "" never resumes.
void BM_CallTlsHandshake(benchmark::State& state, const char* peer) {
  CallTlsContext& context = Context();
  for (auto _ : state) {
    auto client = CallTls::Client(context, peer);
    auto server = CallTls::Server(context);
    if (!Connect(*client, *server)) {
      state.SkipWithError("handshake failed");
      return;
    }
    // An orderly close keeps the session for the next call to the peer.
    client->Close();
    server->Close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_CallTlsHandshake, full, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallTlsHandshake, resumed, "127.0.0.1:8043")
    ->Unit(benchmark::kMicrosecond);

// Writes of range(0) bytes from the calling side, read on the answering
// side: encryption, the copy through memory, decryption. All of it runs on
// one thread, so the CPU time per MB is the inverse of bytes_per_second.
void BM_CallTlsThroughput(benchmark::State& state) {
  CallTlsContext& context = Context();
  auto client = CallTls::Client(context);
  auto server = CallTls::Server(context);
  if (!Connect(*client, *server)) {
    state.SkipWithError("handshake failed");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(n, 0x55), out(16 * 1024);
  for (auto _ : state) {
    size_t sent = 0, received = 0;
    while (received < n) {
      if (sent < n) {
        const auto w = client->Write(data.data() + sent, n - sent);
        if (w.status == TlsIo::kOk) sent += w.count;
      }
      Move(*client, *server);
      for (;;) {
        const auto r = server->Read(out.data(), out.size());
        if (r.status != TlsIo::kOk) break;
        received += r.count;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_CallTlsThroughput)->Arg(1)->Arg(384)->Arg(4096)->Arg(16384);

BENCHMARK_MAIN();
