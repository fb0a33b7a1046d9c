// Writes the seed corpus of tessel_fuzz from real transcripts: a handshake
// with OpenSSL's TLS 1.2 server in memory, its answers to the client, and
// application-data and alert records it protected, with the key block.
//
// Usage: tessel_fuzz_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tls/openssl_peer.h"
#include "tls/hmac.h"
#include "tls/tessel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The control byte goes first, as tessel_fuzz expects it: bit 0 chooses records over a handshake,
// the upper seven bits give the piece size.
void Write(const std::string& dir, const std::string& name, uint8_t control, const Bytes& body) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f.put(static_cast<char>(control));
  f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: %s DIR\nwrites the tessel_fuzz seed corpus into DIR\n", argv[0]);
    return argc == 2 ? 0 : 2;
  }
  const std::string dir = argv[1];
  // The client in tessel_fuzz.cc is set up with the same key and identity; change them together.
  const Bytes psk = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  tessel_test::OpenSslPeer peer(psk, "lanbox");
  TlsSession session;
  TlsHandshakeContext hs;
  tessel_session_init(&session, TESSEL_ROLE_CLIENT);
  tessel_handshake_init(&hs, psk.data(), psk.size(), reinterpret_cast<const uint8_t*>("lanbox"), 6);

  Bytes server, in;
  uint8_t keyBlock[40] = {};
  uint8_t out[1024];
  // Each round offers the client all server bytes it has not used yet and passes its output to the
  // peer. The peer's answer is kept twice: in "server" as the full transcript for the seeds, and
  // in "in" until the client has consumed it.
  while (hs.state != tessel_client_hsk_done) {
    uint64_t written = 0, consumed = 0;
    TesselResult r = tessel_handshake(&hs, &session, out, sizeof out, &written, in.data(),
                                      in.size(), &consumed);
    if (r != TESSEL_OK && r != TESSEL_INCOMPLETE_MESSAGE) {
      std::fprintf(stderr, "handshake failed: %d\n", r);
      return 1;
    }
    in.erase(in.begin(), in.begin() + static_cast<long>(consumed));
    // The session's keys are worked out here a second time, because the record seeds must carry
    // them. Two leading zero bytes mean that this has not been done yet.
    if (hs.state == tessel_client_sent_finished && keyBlock[0] == 0 && keyBlock[1] == 0) {
      TesselHmac key;
      tessel_hmac_begin(&key, hs.masterSecret, 48);
      tessel_hmac_key_finish(&key);
      uint8_t seed[64];
      // TLS 1.2 puts the server's random first for the key expansion, the reverse of the order
      // used for the master secret. Swapped, the block would not match the keys the peer protects
      // its records with.
      std::memcpy(seed, hs.serverRandom, 32);
      std::memcpy(seed + 32, hs.clientRandom, 32);
      tessel_prf(&key, "key expansion", 13, seed, 64, keyBlock, 40);
    }
    if (written > 0) {
      peer.Feed(out, written);
      Bytes answer = peer.Take();
      server.insert(server.end(), answer.begin(), answer.end());
      in.insert(in.end(), answer.begin(), answer.end());
    }
  }
  Write(dir, "handshake-whole", 0x00, server);
  // 7 << 1 is 0x0E: bit 0 is clear, so it is a handshake, arriving in pieces of 7 bytes.
  Write(dir, "handshake-pieces-7", 7 << 1, server);
  Write(dir, "handshake-bytes", 1 << 1, server);

  // The fuzz target takes the first 40 bytes as the key block, so they must precede the records.
  Bytes records(keyBlock, keyBlock + 40);
  for (const char* text : {"", "status", "a longer block of serial data for the device"}) {
    // The empty text is replaced by "x", so that every round writes at least one byte.
    peer.Write(text[0] != 0 ? text : "x");
  }
  // Taken before the shutdown, so that the first record seed holds application data alone and only
  // the second one ends with the alert.
  Bytes data = peer.Take();
  peer.Shutdown();
  Bytes alert = peer.Take();
  records.insert(records.end(), data.begin(), data.end());
  Write(dir, "records", 0x01, records);
  records.insert(records.end(), alert.begin(), alert.end());
  // (5 << 1) | 1 is 11: records, arriving in pieces of 5 bytes.
  Write(dir, "records-alert-pieces-5", (5 << 1) | 1, records);
  std::printf("seeds written to %s\n", dir.c_str());
  return 0;
}
