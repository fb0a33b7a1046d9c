// Arbitrary bytes from the network to an answering modem's CallTls: during
// the handshake, or as records of an established call. Whatever arrives, the
// call either goes on or fails and stays failed; its buffers stay bounded.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/modem_tls/call_tls_fuzz.h"
#include "modem/call_tls.h"

namespace {

using portvane::modem::CallTls;
using portvane::modem::CallTlsContext;
using portvane::modem::TlsHandshake;
using portvane::modem::TlsIo;
namespace fz = portvane::modem::fuzz;

CallTlsContext* g_context = nullptr;

// The answering modem's certificate, made once in a folder of its own and
// removed again: the context keeps what it needs.
CallTlsContext* MakeContext() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/call_tls_fuzz.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return nullptr;
  const std::string cert = dir + "/modem.crt", key = dir + "/modem.key";
  std::string error;
  std::unique_ptr<CallTlsContext> context;
  if (portvane::modem::MakeSelfSignedCertificate(cert, key, "fuzz", 2, &error)) {
    context = CallTlsContext::Create({cert, key, cert}, nullptr, "COM7");
  }
  unlink(cert.c_str());
  unlink(key.c_str());
  rmdir(dir.c_str());
  if (!context) std::fprintf(stderr, "call_tls_fuzz: no context: %s\n", error.c_str());
  return context.release();
}

void Drain(CallTls& tls) {
  uint8_t out[4096];
  while (tls.TakeNetwork(out, sizeof out) > 0) {
  }
}

// Runs a calling side's handshake with server; true when both are done.
bool Establish(CallTls& client, CallTls& server) {
  uint8_t buf[8192];
  for (int round = 0; round < 20; ++round) {
    (void)client.Handshake();
    (void)server.Handshake();
    size_t n = client.TakeNetwork(buf, sizeof buf);
    server.FeedNetwork(buf, n);
    n = server.TakeNetwork(buf, sizeof buf);
    client.FeedNetwork(buf, n);
    if (client.handshake_done() && server.handshake_done() && client.NetworkPending() == 0 &&
        server.NetworkPending() == 0) {
      return true;
    }
  }
  return false;
}

// The calling side writes data in pieces; its records reach the answering
// side split at other places. Everything written arrives, in order, and
// ReadReady tells exactly when Read has something without the network.
void ClientWrites(CallTls& client, CallTls& server, const uint8_t* data, size_t size,
                  size_t piece) {
  std::string sent, received;
  uint8_t wire[64];
  uint8_t plain[512];
  const size_t split = piece * 3 + 1;
  for (size_t at = 0; at < size || client.NetworkPending() > 0 || server.ReadReady();) {
    if (at < size) {
      const auto w = client.Write(data + at, std::min(piece, size - at));
      if (w.status == TlsIo::kOk) {
        sent.append(reinterpret_cast<const char*>(data + at), w.count);
        at += w.count;
      }
    }
    const size_t n = client.TakeNetwork(wire, std::min(split, sizeof wire));
    if (server.FeedNetwork(wire, n) != n) std::abort();
    for (;;) {
      const bool ready = server.ReadReady();
      const auto r = server.Read(plain, sizeof plain);
      if (r.status == TlsIo::kOk) {
        if (!ready) std::abort();  // data without a whole record
        received.append(reinterpret_cast<const char*>(plain), r.count);
        continue;
      }
      if (r.status != TlsIo::kWouldBlock) std::abort();
      if (ready && server.ReadReady()) std::abort();  // a whole record left unread
      break;
    }
  }
  if (received != sent) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_context = MakeContext();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_context == nullptr || size == 0) return 0;
  const uint8_t control = data[0];
  ++data;
  --size;
  auto server = CallTls::Server(*g_context);
  if (!server) return 0;
  std::unique_ptr<CallTls> client;
  if ((control & fz::kAfterHandshake) != 0) {
    client = CallTls::Client(*g_context);
    if (!client || !Establish(*client, *server)) std::abort();
  }

  const size_t piece = (control & fz::kPieceMask) == 0 ? size : (control & fz::kPieceMask);
  if (client && (control & fz::kClientWrites) != 0) {
    ClientWrites(*client, *server, data, size, piece);
    return 0;
  }
  uint8_t plain[2048] = {};
  size_t at = 0;
  for (int rounds = 0; at < size && rounds < 100000; ++rounds) {
    at += server->FeedNetwork(data + at, std::min(piece, size - at));
    if (server->InputPending() > CallTls::kMaxInputPending) std::abort();
    const TlsHandshake h = server->Handshake();
    if (server->failed() != (h == TlsHandshake::kFailed)) std::abort();
    for (;;) {
      const auto r = server->Read(plain, sizeof plain);
      if (r.status != TlsIo::kOk) break;
      if (r.count == 0 || r.count > sizeof plain) std::abort();
    }
    if ((control & fz::kWriteBack) != 0) (void)server->Write(plain, 16);
    Drain(*server);
    if (server->failed()) {
      // The first failure sticks.
      if (server->Handshake() != TlsHandshake::kFailed) std::abort();
      if (server->Read(plain, sizeof plain).status != TlsIo::kFailed) std::abort();
      break;
    }
  }
  if (server->handshake_done()) {
    (void)server->suite();
    (void)server->KeyLogLine();
  }
  server->Close();
  return 0;
}
