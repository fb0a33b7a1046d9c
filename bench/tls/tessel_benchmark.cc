// Record sealing and opening of tessel against OpenSSL's EVP AES-128-CCM in
// the same run, one full handshake against an in-process OpenSSL server, and
// the portable AES variant against the AES-NI one.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <vector>

#include "tests/tls/openssl_peer.h"
#include "tls/ccm.h"
#include "tls/tessel.h"

namespace {

// The layout of a TLS 1.2 key block for AES-128-CCM: two 16-byte write keys and two 4-byte
// implicit nonces, 40 bytes in all. The plain CCM benchmarks use the first 16 bytes as their key.
const uint8_t kKeyBlock[40] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                               15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                               29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};

// Puts a session straight into the encrypted state without a handshake. The keys must be set
// before either direction is activated. Two sessions made from this one block with opposite roles
// can open each other's records.
void KeyedSession(TlsSession* s, int32_t role) {
  tessel_session_init(s, role);
  tessel_session_set_keys(s, kKeyBlock);
  tessel_session_activate_write(s);
  tessel_session_activate_read(s);
}

// Shared by the seal and open benchmarks, so their results can be compared size by size.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {16, 64, 256, 1024, 8192}) b->Arg(n);
}

void BM_TesselEncrypt(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  TlsSession s;
  KeyedSession(&s, TESSEL_ROLE_CLIENT);
  // A record adds 29 bytes to its data: 5 of header, 8 of explicit nonce and 16 of tag. For n = 16
  // the output takes 45 bytes.
  std::vector<uint8_t> data(n, 0x42), out(n + 29);
  uint64_t written = 0, consumed = 0;
  for (auto _ : state) {
    tessel_encrypt(&s, out.data(), out.size(), &written, data.data(), n, &consumed);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_TesselEncrypt)->Apply(Sizes);

void BM_TesselDecrypt(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  TlsSession server, client;
  KeyedSession(&server, TESSEL_ROLE_SERVER);
  KeyedSession(&client, TESSEL_ROLE_CLIENT);
  std::vector<uint8_t> data(n, 0x42), record(n + 29), out(n + 29);
  uint64_t written = 0, consumed = 0;
  // The server seals one record outside the timed loop, as the first of its session, and the
  // client opens that record again and again.
  tessel_encrypt(&server, record.data(), record.size(), &written, data.data(), n, &consumed);
  for (auto _ : state) {
    // Every round opens the same record, so it starts again from the
    // sequence number the record was sealed with.
    client.states[client.readState].sequence = 0;
    // A rejected record would time the rejection and not the opening, so the first failure ends
    // the run with an error.
    if (tessel_decrypt(&client, out.data(), out.size(), &written, record.data(), record.size(),
                       &consumed) != TESSEL_OK) {
      state.SkipWithError("record did not open");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_TesselDecrypt)->Apply(Sizes);

// OpenSSL's per-record sequence for the same record: key set once, then
// nonce, lengths, 13 bytes of additional data, data, tag.
struct EvpCcm {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t nonce[12] = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0};
  // Additional data as in TLS 1.2: eight bytes of sequence number, content type 23, version 3.3
  // and two bytes of length. The length stays 0 for all sizes; sealing and opening use the same
  // bytes, so the tag still matches.
  uint8_t ad[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, 0, 0};
  explicit EvpCcm(bool encrypt) {
    EVP_CipherInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    // The cipher is chosen without a key first, because CCM derives its block format from the
    // nonce and tag lengths and OpenSSL takes them in when the key is set. A 12-byte nonce leaves
    // 15 - 12 = 3 bytes for the message length.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, nullptr);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, kKeyBlock, nullptr, encrypt ? 1 : 0);
  }
  ~EvpCcm() { EVP_CIPHER_CTX_free(ctx); }
};

void BM_OpenSslCcmSeal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  EvpCcm e(true);
  std::vector<uint8_t> data(static_cast<size_t>(n), 0x42), out(static_cast<size_t>(n) + 16);
  int len = 0;
  for (auto _ : state) {
    // Only the nonce is passed: cipher, lengths and key stay in the context from the constructor,
    // so the key schedule is not part of the measured time.
    EVP_EncryptInit_ex(e.ctx, nullptr, nullptr, nullptr, e.nonce);
    // CCM authenticates the message length in its first block, so the total must be announced,
    // with null buffers, before the additional data.
    EVP_EncryptUpdate(e.ctx, nullptr, &len, nullptr, n);
    EVP_EncryptUpdate(e.ctx, nullptr, &len, e.ad, 13);
    EVP_EncryptUpdate(e.ctx, out.data(), &len, data.data(), n);
    // For CCM this call puts out no further bytes. The tag is fetched separately and placed right
    // behind the n bytes of ciphertext.
    EVP_EncryptFinal_ex(e.ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_OpenSslCcmSeal)->Apply(Sizes);

void BM_OpenSslCcmOpen(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<uint8_t> data(static_cast<size_t>(n), 0x42), sealed(static_cast<size_t>(n) + 16),
      out(static_cast<size_t>(n));
  int len = 0;
  {
    // The record is sealed once, before the timed loop, and this context is freed at the end of
    // the block. Decryption needs a context of its own, set up for the other direction.
    EvpCcm e(true);
    EVP_EncryptInit_ex(e.ctx, nullptr, nullptr, nullptr, e.nonce);
    EVP_EncryptUpdate(e.ctx, nullptr, &len, nullptr, n);
    EVP_EncryptUpdate(e.ctx, nullptr, &len, e.ad, 13);
    EVP_EncryptUpdate(e.ctx, sealed.data(), &len, data.data(), n);
    EVP_EncryptFinal_ex(e.ctx, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + n);
  }
  EvpCcm d(false);
  for (auto _ : state) {
    // The expected tag must be in the context before the ciphertext is passed, and it is set anew
    // for each record.
    EVP_CIPHER_CTX_ctrl(d.ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + n);
    EVP_DecryptInit_ex(d.ctx, nullptr, nullptr, nullptr, d.nonce);
    EVP_DecryptUpdate(d.ctx, nullptr, &len, nullptr, n);
    EVP_DecryptUpdate(d.ctx, nullptr, &len, d.ad, 13);
    // In CCM the tag is checked inside this one call, which fails on a mismatch. That is why no
    // final call follows.
    if (EVP_DecryptUpdate(d.ctx, out.data(), &len, sealed.data(), n) != 1) {
      state.SkipWithError("record did not open");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_OpenSslCcmOpen)->Apply(Sizes);

// CCM seal of one record's plaintext with each AES variant.
void CcmSealWith(benchmark::State& state, const TesselAesVariant* aes) {
  // Only the AES-NI caller can pass null; the portable one passes the address of a reference.
  if (aes == nullptr) {
    state.SkipWithError("no AES-NI on this processor");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  TesselCcm ccm;
  (void)tessel_ccm_init_with(&ccm, *aes, kKeyBlock, 16, 16, 12);
  uint8_t nonce[12] = {}, ad[13] = {};
  // Room for the data and the 16-byte tag only. There is no record header or explicit nonce here,
  // unlike the n + 29 of BM_TesselEncrypt.
  std::vector<uint8_t> data(n, 0x42), out(n + 16);
  uint64_t written = 0;
  for (auto _ : state) {
    (void)tessel_ccm_seal(&ccm, nonce, ad, 13, data.data(), n, out.data(), out.size(), &written);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
void BM_CcmSealPortable(benchmark::State& state) { CcmSealWith(state, &tessel_aes_portable()); }
void BM_CcmSealAesNi(benchmark::State& state) { CcmSealWith(state, tessel_aes_ni()); }
BENCHMARK(BM_CcmSealPortable)->Apply(Sizes);
BENCHMARK(BM_CcmSealAesNi)->Apply(Sizes);

// One whole client handshake against OpenSSL's server in memory. With
// clientOnly the server's work (and its setup) is left out of the time.
void Handshake(benchmark::State& state, bool clientOnly) {
  // The key and the identity "lanbox" must be the same on both sides. The client takes the
  // identity with its length, 6, without the closing NUL.
  const std::vector<uint8_t> psk(16, 0x5A);
  std::optional<tessel_test::OpenSslPeer> peer;
  for (auto _ : state) {
    if (clientOnly) state.PauseTiming();
    // Each round needs a new server, since a connection goes through this handshake once. Its
    // setup counts as handshake time unless clientOnly is set.
    peer.reset();
    peer.emplace(psk, "lanbox");
    if (clientOnly) state.ResumeTiming();
    TlsSession session;
    TlsHandshakeContext hs;
    tessel_session_init(&session, TESSEL_ROLE_CLIENT);
    tessel_handshake_init(&hs, psk.data(), psk.size(), reinterpret_cast<const uint8_t*>("lanbox"),
                          6);
    uint8_t out[1024];
    std::vector<uint8_t> in;
    // The first call has no input and lets the client speak first. After that, in holds the
    // server's bytes that the client has not consumed yet, and the loop runs until the client
    // reports that it is done.
    while (hs.state != tessel_client_hsk_done) {
      uint64_t written = 0, consumed = 0;
      TesselResult r = tessel_handshake(&hs, &session, out, sizeof out, &written, in.data(),
                                        in.size(), &consumed);
      // An incomplete message is no failure: the client only needs more input, so the loop goes
      // on.
      if (r != TESSEL_OK && r != TESSEL_INCOMPLETE_MESSAGE) {
        state.SkipWithError("handshake failed");
        return;
      }
      // Only the consumed bytes go; the start of a message that is not complete stays in front of
      // the next answer.
      in.erase(in.begin(), in.begin() + static_cast<long>(consumed));
      if (written > 0) {
        if (clientOnly) state.PauseTiming();
        // The server works in memory within these calls, so its answer can be taken at once
        // without waiting.
        peer->Feed(out, written);
        std::vector<uint8_t> answer = peer->Take();
        in.insert(in.end(), answer.begin(), answer.end());
        if (clientOnly) state.ResumeTiming();
      }
    }
  }
}
void BM_Handshake(benchmark::State& state) { Handshake(state, false); }
void BM_HandshakeClientSide(benchmark::State& state) { Handshake(state, true); }
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandshakeClientSide)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
