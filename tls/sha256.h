// SHA-256 (FIPS 180-4) over data given in any number of pieces.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kTesselSha256Size = 32;
inline constexpr size_t kTesselSha256BlockSize = 64;

// A plain value: copying it forks the running hash (the handshake finishes a
// copy of its transcript hash and keeps the original going).
struct TesselSha256 {
  uint32_t state[8];
  uint8_t block[kTesselSha256BlockSize];
  uint32_t blockLength;  // bytes waiting in block, 0..63
  uint64_t bitLength;    // message length so far, in bits
};

void tessel_sha256_init(TesselSha256* ctx);
void tessel_sha256_update(TesselSha256* ctx, const void* data, size_t length);
// Writes the 32-byte digest. The context is left finished; init it again to reuse it.
void tessel_sha256_final(TesselSha256* ctx, uint8_t digest[kTesselSha256Size]);
