/*
 * Runs the client side of a TLS 1.2 handshake with a pre-shared key and then seals and opens
 * records with AES-CCM. tessel_handshake is a state machine over the caller's buffers: it picks
 * the step for the current state and moves on only when that step succeeds. Sending
 * ChangeCipherSpec derives the keys into the session's two cipher states, one for each direction,
 * which are switched on separately. Each cipher state counts its records, and that count goes into
 * nonce and additional data, so records must be opened in the order they were sealed.
 */
#include "tls/tessel.h"

#include <cstring>

#include "tls/hmac.h"
#include "tls/util.h"

namespace {

// Record types. PeekRecord accepts exactly this range, so the four values must stay contiguous.
constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;

// Handshake message types, the first byte of a handshake payload. kFinished is 20 like
// kChangeCipherSpec, but the two are compared with different bytes.
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kServerHelloDone = 14;
constexpr uint8_t kClientKeyExchange = 16;
constexpr uint8_t kFinished = 20;

// A 5-byte record header, a 4-byte message header and a 41-byte body.
constexpr size_t kClientHelloSize = 50;
constexpr size_t kFinishedRecordSize = kTesselRecordOverhead + 16;  // 45
constexpr size_t kVerifyDataSize = 12;
// The identity travels behind 2 + 4 bytes of length fields inside a record
// whose length field is 16 bits.
constexpr uint64_t kMaxIdentity = 65535 - 6;

inline void StoreBe16(uint8_t* p, uint64_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint32_t LoadBe16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t LoadBe24(const uint8_t* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

void WriteHeader(uint8_t* out, uint8_t type, uint64_t length) {
  out[0] = type;
  out[1] = 0x03;
  out[2] = 0x03;
  StoreBe16(out + 3, length);
}

struct Record {
  uint8_t type;
  // Points into the caller's input, so it is valid only as long as that buffer.
  const uint8_t* payload;
  uint32_t payloadLength;
  uint64_t size;  // header + payload
};

// The first record of in. A header that cannot start a record of ours is
// refused as soon as its five bytes are there, so a bad peer is not waited on.
TesselResult PeekRecord(const uint8_t* in, uint64_t inLength, Record* rec) {
  if (inLength < kTesselRecordHeaderSize) return TESSEL_INCOMPLETE_MESSAGE;
  if (in[0] < kChangeCipherSpec || in[0] > kApplicationData || in[1] != 0x03 || in[2] != 0x03) {
    return TESSEL_INVALID_MESSAGE;
  }
  // The fields are set before the whole record is there, so they count only after TESSEL_OK. A
  // length field of 00 28 gives payloadLength 40 and size 45; with 44 bytes of input the record is
  // incomplete.
  rec->type = in[0];
  rec->payloadLength = LoadBe16(in + 3);
  rec->payload = in + kTesselRecordHeaderSize;
  rec->size = kTesselRecordHeaderSize + rec->payloadLength;
  if (inLength < rec->size) return TESSEL_INCOMPLETE_MESSAGE;
  return TESSEL_OK;
}

// Nonce and additional data of one record under a cipher state.
void RecordNonceAndAd(const TlsCipherState& cs, uint8_t type, uint64_t plaintextLength,
                      uint8_t nonce[12], uint8_t ad[13]) {
  // The nonce is 4 fixed bytes from the key block and the 8-byte count. The additional data ties
  // count, type, version and plaintext length to the tag, so a record with another type or
  // position does not open.
  std::memcpy(nonce, cs.implicitNonce, 4);
  StoreBe64(nonce + 4, cs.sequence);
  StoreBe64(ad, cs.sequence);
  ad[8] = type;
  ad[9] = 0x03;
  ad[10] = 0x03;
  StoreBe16(ad + 11, plaintextLength);
}

// Seals plaintext (disjoint from out, or at out + 13) as one record at out.
// out must hold length + 29 bytes.
void SealRecord(TlsCipherState* cs, uint8_t type, const uint8_t* plaintext, uint64_t length,
                uint8_t* out) {
  uint8_t nonce[12], ad[13];
  RecordNonceAndAd(*cs, type, length, nonce, ad);
  WriteHeader(out, type, length + kTesselExplicitNonceSize + kTesselTagSize);
  StoreBe64(out + kTesselRecordHeaderSize, cs->sequence);
  uint64_t sealed = 0;
  // Cannot fail: parameters are fixed and the caller checked the space.
  (void)tessel_ccm_seal(&cs->ccm, nonce, ad, sizeof ad, plaintext, length, out + 13,
                        length + kTesselTagSize, &sealed);
  // Each record needs a new nonce under the same key; without this step the next one would repeat
  // the keystream.
  ++cs->sequence;
}

// Opens a protected record whose payload is at payload; the plaintext goes
// to out, which may be payload + 8 (in place) or lie before it.
TesselResult OpenRecord(TlsCipherState* cs, const Record& rec, const uint8_t* payload,
                        uint8_t* out, uint64_t* plaintextLength) {
  // Keeps the subtraction below from wrapping: 24 bytes are the explicit nonce and tag of an empty
  // plaintext.
  if (rec.payloadLength < kTesselExplicitNonceSize + kTesselTagSize) {
    return TESSEL_INVALID_PARAMETER;
  }
  uint64_t length = rec.payloadLength - kTesselExplicitNonceSize - kTesselTagSize;
  // The nonce comes from our own count of records, not from the explicit
  // nonce the peer put in the record.
  uint8_t nonce[12], ad[13];
  RecordNonceAndAd(*cs, rec.type, length, nonce, ad);
  TesselResult r = tessel_ccm_open(&cs->ccm, nonce, ad, sizeof ad,
                                   payload + kTesselExplicitNonceSize, length + kTesselTagSize,
                                   out, length, plaintextLength);
  if (r != TESSEL_OK) return TESSEL_UNSPECIFIED_ERROR;
  // Counted only on success, so a record that fails leaves the state waiting for the same count.
  ++cs->sequence;
  return TESSEL_OK;
}

// Loads one direction's key and fixed nonce part, restarts its count and leaves it switched off
// until the matching activate function is called.
void SetCipherState(TlsCipherState* cs, const uint8_t* key, const uint8_t* iv) {
  (void)tessel_ccm_init(&cs->ccm, key, kTesselAesKeySize, kTesselTagSize, 12);
  std::memcpy(cs->implicitNonce, iv, 4);
  cs->sequence = 0;
  cs->active = 0;
}

// ---- handshake steps -------------------------------------------------------

struct StepIo {
  uint8_t* out;
  uint64_t outCapacity;
  uint64_t written;  // by earlier steps of this call
  const uint8_t* in;
  uint64_t inLength;
  uint64_t consumed;
};

uint64_t Room(const StepIo& io) { return io.outCapacity - io.written; }

TesselResult WriteClientHello(TlsHandshakeContext* hs, StepIo* io) {
  if (Room(*io) < kClientHelloSize) return TESSEL_UNSPECIFIED_ERROR;
  if (!tessel_random(hs->clientRandom, sizeof hs->clientRandom)) return TESSEL_UNSPECIFIED_ERROR;
  uint8_t* p = io->out + io->written;
  static constexpr uint8_t kHead[11] = {0x16, 0x03, 0x03, 0x00, 0x2D, 0x01,
                                        0x00, 0x00, 0x29, 0x03, 0x03};
  static constexpr uint8_t kTail[7] = {0x00, 0x00, 0x02, 0xC0, 0xA4, 0x01, 0x00};
  std::memcpy(p, kHead, sizeof kHead);
  std::memcpy(p + 11, hs->clientRandom, 32);
  std::memcpy(p + 43, kTail, sizeof kTail);
  // The transcript takes handshake messages without their 5-byte record header; both Finished
  // values are computed over it.
  tessel_sha256_update(&hs->transcript, p + 5, kClientHelloSize - 5);
  io->written += kClientHelloSize;
  return TESSEL_OK;
}

// The one handshake message of a handshake record, of the given type.
TesselResult ReadHandshakeMessage(const StepIo& io, uint8_t type, Record* rec,
                                  const uint8_t** body, uint32_t* bodyLength) {
  TesselResult r = PeekRecord(io.in, io.inLength, rec);
  if (r != TESSEL_OK) return r;
  if (rec->type != kHandshake) return TESSEL_UNEXPECTED_MESSAGE;
  if (rec->payloadLength < 4) return TESSEL_INVALID_MESSAGE;
  if (rec->payload[0] != type) return TESSEL_UNEXPECTED_MESSAGE;
  *bodyLength = LoadBe24(rec->payload + 1);
  // The message must fill the record exactly, so one split over records or followed by another is
  // refused.
  if (rec->payloadLength != *bodyLength + 4) return TESSEL_INVALID_MESSAGE;
  *body = rec->payload + 4;
  return TESSEL_OK;
}

TesselResult ReadServerHello(TlsHandshakeContext* hs, StepIo* io) {
  Record rec;
  const uint8_t* b;
  uint32_t n;
  TesselResult r = ReadHandshakeMessage(*io, kServerHello, &rec, &b, &n);
  if (r != TESSEL_OK) return r;
  // version (2), random (32), session id (1 + up to 32), suite (2),
  // compression (1), and no extensions.
  if (n < 38 || n > 70 || n != uint32_t{b[34]} + 38) return TESSEL_INVALID_MESSAGE;
  // Past the session id: with 32 bytes of it, n is 70 and the suite starts at b + 67.
  const uint8_t* after = b + 35 + b[34];
  if (b[0] != 0x03 || b[1] != 0x03 || after[0] != 0xC0 || after[1] != 0xA4 || after[2] != 0) {
    return TESSEL_INVALID_MESSAGE;
  }
  std::memcpy(hs->serverRandom, b + 2, 32);
  tessel_sha256_update(&hs->transcript, rec.payload, rec.payloadLength);
  io->consumed = rec.size;
  return TESSEL_OK;
}

// Another handshake message here, such as a ServerKeyExchange with an identity hint, ends in
// TESSEL_UNEXPECTED_MESSAGE.
TesselResult ReadServerHelloDone(TlsHandshakeContext* hs, StepIo* io) {
  Record rec;
  const uint8_t* b;
  uint32_t n;
  TesselResult r = ReadHandshakeMessage(*io, kServerHelloDone, &rec, &b, &n);
  if (r != TESSEL_OK) return r;
  if (n != 0) return TESSEL_INVALID_MESSAGE;
  tessel_sha256_update(&hs->transcript, rec.payload, rec.payloadLength);
  io->consumed = rec.size;
  return TESSEL_OK;
}

TesselResult WriteClientKeyExchange(TlsHandshakeContext* hs, StepIo* io) {
  const uint64_t id = hs->identityLength;
  // DeriveKeys stores pskLength in 16 bits, so the limit is checked here, before this flight is
  // written.
  if (id == 0 || id > kMaxIdentity || hs->pskLength > 0xFFFF) return TESSEL_INVALID_CONFIGURATION;
  if (Room(*io) < id + 11) return TESSEL_BUFFER_TOO_SMALL;
  uint8_t* p = io->out + io->written;
  // For a 15-byte identity the body is 17 bytes, the message 21 and the record 26.
  WriteHeader(p, kHandshake, id + 6);
  p[5] = kClientKeyExchange;
  // Top byte of the 24-bit message length: id + 2 is at most 65531, so it is zero.
  p[6] = 0;
  StoreBe16(p + 7, id + 2);
  StoreBe16(p + 9, id);
  std::memcpy(p + 11, hs->identity, id);
  tessel_sha256_update(&hs->transcript, p + 5, id + 6);
  io->written += id + 11;
  return TESSEL_OK;
}

// Turns the pre-shared key and both randoms into the master secret, and that into the key block
// for the session. Both randoms must be in hs by now.
void DeriveKeys(TlsHandshakeContext* hs, TlsSession* session) {
  // The plain-PSK premaster secret (length, as many zeros, length, key) goes
  // into the HMAC key piece by piece, so it is never held whole.
  TesselHmac key;
  uint8_t length[2];
  StoreBe16(length, hs->pskLength);
  static constexpr uint8_t kZeros[8] = {};
  tessel_hmac_begin(&key, nullptr, 0);
  tessel_hmac_key_add(&key, length, 2);
  // As many zeros as the key has bytes, in steps of 8: a 20-byte key takes 8 + 8 + 4.
  for (uint64_t left = hs->pskLength; left > 0;) {
    uint64_t n = left < sizeof kZeros ? left : sizeof kZeros;
    tessel_hmac_key_add(&key, kZeros, n);
    left -= n;
  }
  tessel_hmac_key_add(&key, length, 2);
  tessel_hmac_key_add(&key, hs->psk, hs->pskLength);
  tessel_hmac_key_finish(&key);

  uint8_t seed[64];
  std::memcpy(seed, hs->clientRandom, 32);
  std::memcpy(seed + 32, hs->serverRandom, 32);
  static constexpr char kMaster[] = "master secret";
  tessel_prf(&key, kMaster, sizeof kMaster - 1, seed, sizeof seed, hs->masterSecret,
             sizeof hs->masterSecret);

  tessel_hmac_begin(&key, hs->masterSecret, sizeof hs->masterSecret);
  tessel_hmac_key_finish(&key);
  // Key expansion takes the server's random first, the reverse of the order for the master secret.
  std::memcpy(seed, hs->serverRandom, 32);
  std::memcpy(seed + 32, hs->clientRandom, 32);
  static constexpr char kExpansion[] = "key expansion";
  uint8_t keyBlock[40];
  tessel_prf(&key, kExpansion, sizeof kExpansion - 1, seed, sizeof seed, keyBlock,
             sizeof keyBlock);
  (void)tessel_session_set_keys(session, keyBlock);
  tessel_secure_zero(keyBlock, sizeof keyBlock);
  tessel_secure_zero(&key, sizeof key);
}

TesselResult WriteChangeCipherSpec(TlsHandshakeContext* hs, TlsSession* session, StepIo* io) {
  if (Room(*io) < 6) return TESSEL_BUFFER_TOO_SMALL;
  uint8_t* p = io->out + io->written;
  WriteHeader(p, kChangeCipherSpec, 1);
  p[5] = 0x01;
  // ChangeCipherSpec is not a handshake message, so it stays out of the transcript.
  io->written += 6;
  DeriveKeys(hs, session);
  // The record above goes out in the clear; the ones written after it are sealed under the new
  // keys.
  tessel_session_activate_write(session);
  return TESSEL_OK;
}

// Hashes a copy of the transcript, so the running hash can take more messages. The result depends
// on when it is called: the client's value covers the messages up to ClientKeyExchange, the
// server's also the client's Finished.
void VerifyData(const TlsHandshakeContext* hs, const char* label, uint8_t out[kVerifyDataSize]) {
  TesselSha256 copy = hs->transcript;
  uint8_t hash[kTesselSha256Size];
  tessel_sha256_final(&copy, hash);
  TesselHmac key;
  tessel_hmac_begin(&key, hs->masterSecret, sizeof hs->masterSecret);
  tessel_hmac_key_finish(&key);
  tessel_prf(&key, label, std::strlen(label), hash, sizeof hash, out, kVerifyDataSize);
  tessel_secure_zero(&key, sizeof key);
}

TesselResult WriteFinished(TlsHandshakeContext* hs, TlsSession* session, StepIo* io) {
  if (Room(*io) <= 20) return TESSEL_BUFFER_TOO_SMALL;
  if (Room(*io) < kFinishedRecordSize) return TESSEL_INVALID_PARAMETER;
  uint8_t message[4 + kVerifyDataSize] = {kFinished, 0, 0, kVerifyDataSize};
  VerifyData(hs, "client finished", message + 4);
  // Comes after VerifyData, since a Finished message is not covered by its own hash, but the
  // server's value must include it.
  tessel_sha256_update(&hs->transcript, message, sizeof message);
  SealRecord(&session->states[session->writeState], kHandshake, message, sizeof message,
             io->out + io->written);
  io->written += kFinishedRecordSize;
  return TESSEL_OK;
}

TesselResult ReadChangeCipherSpec(TlsSession* session, StepIo* io) {
  Record rec;
  TesselResult r = PeekRecord(io->in, io->inLength, &rec);
  if (r != TESSEL_OK) return r;
  if (rec.type != kChangeCipherSpec) return TESSEL_UNEXPECTED_MESSAGE;
  if (rec.payloadLength != 1 || rec.payload[0] != 0x01) return TESSEL_INVALID_MESSAGE;
  tessel_session_activate_read(session);
  io->consumed = rec.size;
  return TESSEL_OK;
}

TesselResult ReadFinished(TlsHandshakeContext* hs, TlsSession* session, StepIo* io) {
  Record rec;
  TesselResult r = PeekRecord(io->in, io->inLength, &rec);
  if (r != TESSEL_OK) return r;
  if (rec.type != kHandshake) return TESSEL_UNEXPECTED_MESSAGE;
  if (rec.payloadLength < kTesselExplicitNonceSize + kTesselTagSize) {
    return TESSEL_INVALID_PARAMETER;
  }
  // Only a 45-byte record fits the array below, and it opens to exactly the 16 bytes that are read
  // afterwards.
  if (rec.size != kFinishedRecordSize) return TESSEL_INVALID_MESSAGE;
  // Opened in a copy, so that the caller's input stays as it was.
  uint8_t payload[kFinishedRecordSize - kTesselRecordHeaderSize];
  std::memcpy(payload, rec.payload, sizeof payload);
  uint64_t length = 0;
  uint8_t* m = payload + kTesselExplicitNonceSize;
  r = OpenRecord(&session->states[session->readState], rec, payload, m, &length);
  if (r != TESSEL_OK) return r;
  if (m[0] != kFinished) return TESSEL_UNEXPECTED_MESSAGE;
  if (LoadBe24(m + 1) != kVerifyDataSize) return TESSEL_INVALID_MESSAGE;
  uint8_t expected[kVerifyDataSize];
  VerifyData(hs, "server finished", expected);
  // The record tag has already verified here, so a mismatch concerns the handshake content and
  // gets its own code. The read count has moved on all the same.
  if (tessel_ct_compare(expected, m + 4, kVerifyDataSize) != 0) return TESSEL_BAD_ENCRYPTION;
  tessel_sha256_update(&hs->transcript, m, 4 + kVerifyDataSize);
  io->consumed = rec.size;
  return TESSEL_OK;
}

}  // namespace

TesselResult tessel_session_init(TlsSession* session, int32_t role) {
  if (session == nullptr) return TESSEL_INVALID_PARAMETER;
  if (role != TESSEL_ROLE_CLIENT && role != TESSEL_ROLE_SERVER) return TESSEL_INVALID_CONFIGURATION;
  std::memset(session, 0, sizeof *session);
  session->role = role;
  // states[1] holds the client's sending keys and states[0] the server's, so the two roles use
  // them the other way round.
  session->writeState = role == TESSEL_ROLE_CLIENT ? 1 : 0;
  session->readState = role == TESSEL_ROLE_CLIENT ? 0 : 1;
  return TESSEL_OK;
}

// The block is ordered client key, server key, client nonce part, server nonce part, at 0, 16, 32
// and 36, whatever the session's role. New keys leave both directions switched off.
TesselResult tessel_session_set_keys(TlsSession* session, const uint8_t keyBlock[40]) {
  if (session == nullptr || keyBlock == nullptr) return TESSEL_INVALID_PARAMETER;
  SetCipherState(&session->states[1], keyBlock, keyBlock + 32);       // client write
  SetCipherState(&session->states[0], keyBlock + 16, keyBlock + 36);  // server write
  return TESSEL_OK;
}

// Until this is called tessel_encrypt refuses to send, and tessel_close_notify writes a plain
// record.
void tessel_session_activate_write(TlsSession* session) {
  session->states[session->writeState].active = 1;
}

void tessel_session_activate_read(TlsSession* session) {
  session->states[session->readState].active = 1;
}

// Keeps the pointers, not the bytes: psk must stay valid until ChangeCipherSpec is written,
// identity until ClientKeyExchange is. A null identity gets length 0 here and fails in
// WriteClientKeyExchange with TESSEL_INVALID_CONFIGURATION.
TesselResult tessel_handshake_init(TlsHandshakeContext* handshake, const uint8_t* psk,
                                   uint64_t pskLength, const uint8_t* identity,
                                   uint64_t identityLength) {
  if (handshake == nullptr) return TESSEL_INVALID_PARAMETER;
  std::memset(handshake, 0, sizeof *handshake);
  handshake->role = TESSEL_ROLE_CLIENT;
  handshake->state = tessel_client_empty;
  handshake->psk = psk;
  handshake->pskLength = psk != nullptr ? pskLength : 0;
  handshake->identity = identity;
  handshake->identityLength = identity != nullptr ? identityLength : 0;
  tessel_sha256_init(&handshake->transcript);
  return TESSEL_OK;
}

// Meant to be called repeatedly, with *outLength bytes to send and *consumed bytes of input to
// drop after each call. The first call writes the ClientHello; later ones take at most one record
// each. On an error the state stays at the failed step, while bytes of earlier steps in the same
// call are still reported in *outLength.
TesselResult tessel_handshake(TlsHandshakeContext* handshake, TlsSession* session, uint8_t* out,
                              uint64_t outCapacity, uint64_t* outLength, const uint8_t* in,
                              uint64_t inLength, uint64_t* consumed) {
  if (handshake == nullptr || session == nullptr || outLength == nullptr || consumed == nullptr ||
      (out == nullptr && outCapacity > 0) || (in == nullptr && inLength > 0)) {
    return TESSEL_INVALID_PARAMETER;
  }
  *outLength = 0;
  *consumed = 0;
  if (session->role == TESSEL_ROLE_SERVER) return TESSEL_NOT_IMPLEMENTED;
  if (session->role != TESSEL_ROLE_CLIENT) return TESSEL_INVALID_CONFIGURATION;
  if (handshake->role != TESSEL_ROLE_CLIENT || handshake->state < tessel_client_empty ||
      handshake->state > tessel_client_hsk_done) {
    return TESSEL_UNSPECIFIED_ERROR;
  }

  StepIo io{out, outCapacity, 0, in, inLength, 0};
  TesselResult r = TESSEL_OK;
  bool more = true;
  while (more && r == TESSEL_OK) {
    more = false;
    switch (static_cast<TesselHandshakeState>(handshake->state)) {
      case tessel_client_empty:
        r = WriteClientHello(handshake, &io);
        break;
      case tessel_client_sent_clienthello:
        r = ReadServerHello(handshake, &io);
        break;
      case tessel_client_received_serverhello:
        r = ReadServerHelloDone(handshake, &io);
        break;
      case tessel_client_received_serverhellodone:
        r = WriteClientKeyExchange(handshake, &io);
        // ClientKeyExchange, ChangeCipherSpec and Finished go out in one call, so out needs room
        // for all three: 26 + 6 + 45 = 77 bytes with a 15-byte identity.
        more = true;
        break;
      case tessel_client_sent_clientkeyexchange:
        r = WriteChangeCipherSpec(handshake, session, &io);
        more = true;
        break;
      case tessel_client_sent_changecipherspec:
        r = WriteFinished(handshake, session, &io);
        break;
      case tessel_client_sent_finished:
        r = ReadChangeCipherSpec(session, &io);
        break;
      case tessel_client_received_changecipherspec:
        r = ReadFinished(handshake, session, &io);
        break;
      case tessel_client_received_finished:
        // No later step needs the master secret once the server's Finished is checked. This takes
        // a further call, after the one that read that message.
        tessel_secure_zero(handshake->masterSecret, sizeof handshake->masterSecret);
        break;
      case tessel_client_hsk_done:
        *outLength = io.written;
        return TESSEL_OK;
      case tessel_server_waiting:
      case tessel_server_received_clienthello:
      case tessel_server_sent_serverhello:
      case tessel_server_sent_serverhellodone:
      case tessel_server_received_clientkeyexchange:
      case tessel_server_received_changecipherspec:
      case tessel_server_received_finished:
      case tessel_server_sent_changecipherspec:
      case tessel_server_sent_finished:
      case tessel_server_hsk_done:
        return TESSEL_UNSPECIFIED_ERROR;  // excluded above
    }
    // Relies on the client states being numbered in handshake order.
    if (r == TESSEL_OK) ++handshake->state;
  }
  *outLength = io.written;
  *consumed = r == TESSEL_OK ? io.consumed : 0;
  return r;
}

// Seals the data as a single record, without splitting it. To work in place, data must stand at
// out + 13. Empty input still gives a record of 29 bytes.
TesselResult tessel_encrypt(TlsSession* session, uint8_t* out, uint64_t outCapacity,
                            uint64_t* outLength, const uint8_t* data, uint64_t dataLength,
                            uint64_t* consumed) {
  if (session == nullptr || out == nullptr || outLength == nullptr || consumed == nullptr ||
      (data == nullptr && dataLength > 0)) {
    return TESSEL_INVALID_PARAMETER;
  }
  *outLength = 0;
  *consumed = 0;
  if (dataLength > kTesselMaxPlaintext) return TESSEL_INVALID_CONFIGURATION;
  if (outCapacity < dataLength + kTesselRecordOverhead) return TESSEL_BUFFER_TOO_SMALL;
  TlsCipherState* cs = &session->states[session->writeState];
  if (!cs->active) return TESSEL_UNSPECIFIED_ERROR;
  SealRecord(cs, kApplicationData, data, dataLength, out);
  *outLength = dataLength + kTesselRecordOverhead;
  *consumed = dataLength;
  return TESSEL_OK;
}

// Takes one record from the front of in and leaves the rest for the next call. Records of other
// types are consumed and their payload is placed in out, but *outLength is 0, so the caller sees
// no application data.
TesselResult tessel_decrypt(TlsSession* session, uint8_t* out, uint64_t outCapacity,
                            uint64_t* outLength, uint8_t* in, uint64_t inLength,
                            uint64_t* consumed) {
  if (session == nullptr || outLength == nullptr || consumed == nullptr ||
      (out == nullptr && outCapacity > 0) || (in == nullptr && inLength > 0)) {
    return TESSEL_INVALID_PARAMETER;
  }
  *outLength = 0;
  *consumed = 0;
  if (outCapacity < inLength) return TESSEL_BUFFER_TOO_SMALL;
  Record rec;
  TesselResult r = PeekRecord(in, inLength, &rec);
  if (r != TESSEL_OK) return r;
  TlsCipherState* cs = &session->states[session->readState];
  uint64_t length = 0;
  if (cs->active) {
    // Opened straight into out (which may be in itself): one pass over the
    // data. A record that fails leaves zeros where its plaintext would be, in
    // out and in in alike.
    r = OpenRecord(cs, rec, rec.payload, out, &length);
    // TESSEL_INVALID_PARAMETER means fewer than 24 bytes of payload, for which the subtraction
    // below would wrap, so that case is left out.
    if (r == TESSEL_UNSPECIFIED_ERROR) {
      tessel_secure_zero(in + kTesselRecordHeaderSize + kTesselExplicitNonceSize,
                         rec.payloadLength - kTesselExplicitNonceSize - kTesselTagSize);
    }
    if (r != TESSEL_OK) return r;
  } else {
    length = rec.payloadLength;
    // out and in may overlap, which memcpy would not allow.
    std::memmove(out, rec.payload, length);
  }
  *consumed = rec.size;
  *outLength = rec.type == kApplicationData ? length : 0;
  return TESSEL_OK;
}

TesselResult tessel_close_notify(TlsSession* session, uint8_t* out, uint64_t outCapacity,
                                 uint64_t* outLength) {
  if (session == nullptr || out == nullptr || outLength == nullptr) {
    return TESSEL_INVALID_PARAMETER;
  }
  *outLength = 0;
  static constexpr uint8_t kCloseNotify[2] = {0x01, 0x00};  // warning, close_notify
  TlsCipherState* cs = &session->states[session->writeState];
  // 2 + 29 = 31 bytes when sealed, 2 + 5 = 7 before the write keys are active.
  uint64_t size = sizeof kCloseNotify + (cs->active ? kTesselRecordOverhead
                                                    : kTesselRecordHeaderSize);
  if (outCapacity < size) return TESSEL_BUFFER_TOO_SMALL;
  if (cs->active) {
    SealRecord(cs, kAlert, kCloseNotify, sizeof kCloseNotify, out);
  } else {
    WriteHeader(out, kAlert, sizeof kCloseNotify);
    std::memcpy(out + kTesselRecordHeaderSize, kCloseNotify, sizeof kCloseNotify);
  }
  *outLength = size;
  return TESSEL_OK;
}
