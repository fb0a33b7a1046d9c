// HMAC-SHA-256 (RFC 2104) with a key that may be given in pieces, and the
// TLS 1.2 pseudo-random function P_SHA256 built on it (RFC 5246 section 5).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tls/sha256.h"

// A keyed context (after tessel_hmac_key_finish) is a plain value: copy it to
// compute several MACs under the same key without keying again.
struct TesselHmac {
  TesselSha256 inner;
  TesselSha256 outer;
  uint64_t keyLength;  // key bytes added so far
  // The key while it is at most one block long; from the 65th byte on the key
  // is hashed in `inner` instead. Wiped when the key is finished.
  uint8_t keyBlock[kTesselSha256BlockSize];
};

// Starts a context; key may be null when the key follows in pieces.
void tessel_hmac_begin(TesselHmac* ctx, const void* key, size_t keyLength);
void tessel_hmac_key_add(TesselHmac* ctx, const void* key, size_t keyLength);
// Ends the key: a key longer than 64 bytes is replaced by its digest.
void tessel_hmac_key_finish(TesselHmac* ctx);

void tessel_hmac_update(TesselHmac* ctx, const void* data, size_t length);
// Writes min(macLength, 32) bytes of the MAC.
void tessel_hmac_final(TesselHmac* ctx, uint8_t* mac, size_t macLength);

// One-shot HMAC of data under key (32-byte result).
void tessel_hmac(const void* key, size_t keyLength, const void* data, size_t length,
                 uint8_t mac[kTesselSha256Size]);

// P_SHA256(secret, label + seed) cut to outLength bytes, where `keyed` is an
// HMAC context keyed with the secret; it is only copied, never changed.
void tessel_prf(const TesselHmac* keyed, const void* label, size_t labelLength,
                const void* seed, size_t seedLength, uint8_t* out, size_t outLength);
