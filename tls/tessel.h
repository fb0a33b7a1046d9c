// tessel: the system's TLS 1.2 client for pre-shared keys, speaking exactly
// TLS_PSK_WITH_AES_128_CCM (0xC0A4).
//
// The library never touches the network and never allocates: the caller
// feeds it received bytes and sends the bytes it produces. Every call reads
// at most one record and says how many input bytes it consumed and how many
// output bytes it wrote. All state lives in the caller's TlsSession and
// TlsHandshakeContext; a session is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tls/ccm.h"
#include "tls/result.h"
#include "tls/sha256.h"

enum TesselRole : int32_t {
  TESSEL_ROLE_CLIENT = 0,
  TESSEL_ROLE_SERVER = 1,
};

// Handshake states. Only the client states are driven, each moving only to
// the next one; the server states are names (the server role answers
// TESSEL_NOT_IMPLEMENTED).
enum TesselHandshakeState : int32_t {
  tessel_client_empty = 0,                     // -> sent_clienthello
  tessel_client_sent_clienthello = 1,          // -> received_serverhello
  tessel_client_received_serverhello = 2,      // -> received_serverhellodone
  tessel_client_received_serverhellodone = 3,  // -> sent_clientkeyexchange
  tessel_client_sent_clientkeyexchange = 4,    // -> sent_changecipherspec
  tessel_client_sent_changecipherspec = 5,     // -> sent_finished
  tessel_client_sent_finished = 6,             // -> received_changecipherspec
  tessel_client_received_changecipherspec = 7, // -> received_finished
  tessel_client_received_finished = 8,         // -> hsk_done
  tessel_client_hsk_done = 9,                  // final
  tessel_server_waiting = 10,
  tessel_server_received_clienthello = 11,
  tessel_server_sent_serverhello = 12,
  tessel_server_sent_serverhellodone = 13,
  tessel_server_received_clientkeyexchange = 14,
  tessel_server_received_changecipherspec = 15,
  tessel_server_received_finished = 16,
  tessel_server_sent_changecipherspec = 17,
  tessel_server_sent_finished = 18,
  tessel_server_hsk_done = 19,
};

inline constexpr size_t kTesselRecordHeaderSize = 5;
inline constexpr size_t kTesselExplicitNonceSize = 8;
inline constexpr size_t kTesselTagSize = 16;
// A protected record is its plaintext plus this much.
inline constexpr size_t kTesselRecordOverhead =
    kTesselRecordHeaderSize + kTesselExplicitNonceSize + kTesselTagSize;  // 29
// The largest plaintext one record can carry: its length field holds
// plaintext + 24 in 16 bits.
inline constexpr size_t kTesselMaxPlaintext = 65535 - 24;

// One direction's record protection: AES-128-CCM with a 16-byte tag and a
// 12-byte nonce made of the 4-byte implicit part and the sequence number.
struct TlsCipherState {
  TesselCcm ccm;
  uint8_t implicitNonce[4];
  uint64_t sequence;  // records sealed or opened so far; 0 when the keys are set
  uint8_t active;     // records are protected only once this is set
};

// The record layer of one connection. Cipher state A carries the server's
// writes, B the client's: a client writes with B and reads with A, a server
// the other way round. The fields are the library's; callers only keep the
// record alive for the life of the connection.
struct TlsSession {
  TlsCipherState states[2];  // [0] = A, [1] = B
  uint8_t writeState;        // index into states
  uint8_t readState;
  int32_t role;              // TesselRole
};

// One client handshake. psk and identity point into the caller's memory,
// which must outlive the handshake. May be discarded once the state is
// tessel_client_hsk_done.
struct TlsHandshakeContext {
  int32_t role;   // TESSEL_ROLE_CLIENT: the only role the handshake drives
  int32_t state;  // TesselHandshakeState
  const uint8_t* psk;
  uint64_t pskLength;
  const uint8_t* identity;  // the identity bytes as sent (UTF-8)
  uint64_t identityLength;
  TesselSha256 transcript;  // over every handshake message so far
  uint8_t clientRandom[32];
  uint8_t serverRandom[32];
  uint8_t masterSecret[48];
};

// Clears the session and selects its read and write states for the role.
// A null session or a role other than client or server is refused
// (TESSEL_INVALID_PARAMETER, TESSEL_INVALID_CONFIGURATION).
TesselResult tessel_session_init(TlsSession* session, int32_t role);

// Clears the context and starts a client handshake with the given key and
// identity. A null context is TESSEL_INVALID_PARAMETER.
TesselResult tessel_handshake_init(TlsHandshakeContext* handshake, const uint8_t* psk,
                                   uint64_t pskLength, const uint8_t* identity,
                                   uint64_t identityLength);

// Performs the next handshake step(s): reads at most the first record of in
// and writes zero or more records to out. *outLength is what was written,
// *consumed what the caller must drop from the front of in. Returns
// TESSEL_INCOMPLETE_MESSAGE when in does not yet hold the record the state
// waits for (nothing consumed). On a failure the state stays where it was and
// *outLength counts what earlier steps of the same call wrote. Done when
// handshake->state is tessel_client_hsk_done.
TesselResult tessel_handshake(TlsHandshakeContext* handshake, TlsSession* session, uint8_t* out,
                              uint64_t outCapacity, uint64_t* outLength, const uint8_t* in,
                              uint64_t inLength, uint64_t* consumed);

// Seals data as one application-data record: outLength = dataLength + 29,
// consumed = dataLength. Needs outCapacity >= dataLength + 29 and a write
// state that the handshake has activated (application data is never sent in
// the clear). data may be disjoint from out or sit exactly at out + 13.
TesselResult tessel_encrypt(TlsSession* session, uint8_t* out, uint64_t outCapacity,
                            uint64_t* outLength, const uint8_t* data, uint64_t dataLength,
                            uint64_t* consumed);

// Takes the first record of in, needing outCapacity >= inLength; out may be
// in itself. Application data goes to out (outLength its length); any other
// record type is consumed with outLength 0 (its plaintext may still have been
// written to out). A record whose tag fails is TESSEL_UNSPECIFIED_ERROR:
// nothing consumed, its plaintext area in in and the same bytes of out zeroed.
TesselResult tessel_decrypt(TlsSession* session, uint8_t* out, uint64_t outCapacity,
                            uint64_t* outLength, uint8_t* in, uint64_t inLength,
                            uint64_t* consumed);

// Builds the close_notify alert, protected when the write state is active
// (31 bytes, else 7), which out must hold.
TesselResult tessel_close_notify(TlsSession* session, uint8_t* out, uint64_t outCapacity,
                                 uint64_t* outLength);

// Installs record keys from a TLS 1.2 key block (client write key, server
// write key, client write IV, server write IV: 16 + 16 + 4 + 4 bytes) with
// both sequence numbers at 0 and both states inactive. The handshake does
// this itself; peers built on the library and tests use it directly.
TesselResult tessel_session_set_keys(TlsSession* session, const uint8_t keyBlock[40]);
// Activates the write or the read state (records from then on are protected).
void tessel_session_activate_write(TlsSession* session);
void tessel_session_activate_read(TlsSession* session);
