// Writes the seed corpus of call_tls_fuzz from real calls in memory: a
// calling side's flights, and records of an established call.
//
// Usage: call_tls_fuzz_seeds DIR
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/modem_tls/call_tls_fuzz.h"
#include "modem/call_tls.h"

namespace {

using portvane::modem::CallTls;
using portvane::modem::CallTlsContext;
using Bytes = std::vector<uint8_t>;
namespace fz = portvane::modem::fuzz;

// Puts the control byte in front of the body, because the fuzz target takes data[0] as its
// settings and feeds only the rest.
void Write(const std::string& dir, const std::string& name, uint8_t control, const Bytes& body) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f.put(static_cast<char>(control));
  f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

// Drains what tls has queued for the network: the buffer is sized from NetworkPending, then cut to
// the count TakeNetwork returned, so nothing queued gives an empty result.
Bytes Take(CallTls& tls) {
  Bytes out(tls.NetworkPending());
  out.resize(tls.TakeNetwork(out.data(), out.size()));
  return out;
}

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: %s DIR\nwrites the call_tls_fuzz seed corpus into DIR\n",
                 argv[0]);
    // With argc == 2 this branch is reached only through --help, hence exit code 0; a wrong
    // argument count gives 2.
    return argc == 2 ? 0 : 2;
  }
  const std::string dir = argv[1];
  const std::string cert = dir + "/.seed.crt", key = dir + "/.seed.key";
  std::string error;
  if (!portvane::modem::MakeSelfSignedCertificate(cert, key, "seed", 2, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto context = CallTlsContext::Create({cert, key, cert}, nullptr, "COM7");
  // Removed before the context is checked, so a failed Create leaves no key behind and neither
  // file ends up among the seeds.
  unlink(cert.c_str());
  unlink(key.c_str());
  if (!context) return 1;

  auto client = CallTls::Client(*context);
  auto server = CallTls::Server(*context);
  Bytes from_client;
  (void)client->Handshake();
  const Bytes hello = Take(*client);
  Append(from_client, hello);
  server->FeedNetwork(hello.data(), hello.size());
  for (int round = 0; round < 10 && !(client->handshake_done() && server->handshake_done());
       ++round) {
    (void)server->Handshake();
    // Not added to from_client: a seed holds only what the answering side receives.
    const Bytes s = Take(*server);
    client->FeedNetwork(s.data(), s.size());
    (void)client->Handshake();
    const Bytes c = Take(*client);
    Append(from_client, c);
    server->FeedNetwork(c.data(), c.size());
  }
  (void)server->Handshake();
  if (!client->handshake_done() || !server->handshake_done()) return 1;

  // Encrypted under this run's keys. The fuzz target negotiates a fresh session, so there these
  // bytes exercise record framing and failure, not decryption to the texts below.
  Bytes records;
  for (const char* text : {"W2020", "O", "ATH\r\n", "+++"}) {
    (void)client->Write(reinterpret_cast<const uint8_t*>(text), std::string(text).size());
    Append(records, Take(*client));
  }
  client->Close();
  // Earlier output was already taken after each Write, so this holds just what Close queued.
  const Bytes close = Take(*client);

  Write(dir, "clienthello-whole", 0, hello);
  Write(dir, "clienthello-bytes", 1, hello);
  Write(dir, "client-flights-pieces-7", 7, from_client);
  Write(dir, "records-after-handshake", fz::kAfterHandshake | fz::kWriteBack, records);
  Write(dir, "records-pieces-3", fz::kAfterHandshake | 3, records);
  Write(dir, "close-notify", fz::kAfterHandshake, close);
  // Plaintext, unlike records: the target's own client encrypts it, so the records are valid. At
  // piece size 6 these 18 bytes take three writes, and the wire is split every 6 * 3 + 1 = 19
  // bytes.
  const Bytes data_phase = {'W', '2', '0', '2', '0', 'O', 'h', 'e', 'l', 'l', 'o', 0x80, 0x80,
                            '+', '+', '+', 0xdb, 0x03};
  Write(dir, "client-writes-pieces-1", fz::kAfterHandshake | fz::kClientWrites | 1, data_phase);
  Write(dir, "client-writes-pieces-6", fz::kAfterHandshake | fz::kClientWrites | 6, data_phase);
  // No handshake bit here or in the next seed, so the server gets non-TLS bytes where it expects a
  // ClientHello.
  Write(dir, "plain-modem-id", 0, Bytes{'M', '2', '0', '2', '0'});
  Write(dir, "http", fz::kWriteBack, Bytes{'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'});
  return 0;
}
