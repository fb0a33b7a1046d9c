// AES-128 forward cipher (FIPS-197) in two variants that give identical
// results: AES-NI instructions, and a portable bitsliced implementation.
// Neither looks anything up in a table by key or data bytes, so the time and
// cache traffic of an encryption do not depend on secrets.
//
// The variant is chosen once, on first use, from what the processor offers.
// A key schedule is in the format of the variant that expanded it, so a key
// is always used with the variant that made it (TesselCcm keeps both).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kTesselAesBlockSize = 16;
inline constexpr size_t kTesselAesKeySize = 16;

// 11 round keys of 16 bytes. The AES-NI variant keeps them as FIPS-197 bytes,
// the portable one as 8 bit planes of 16 bits per round.
struct TesselAesKey {
  alignas(16) uint8_t roundKeys[176];
};

struct TesselAesVariant {
  const char* name;
  void (*expand)(TesselAesKey* key, const uint8_t raw[kTesselAesKeySize]);
  // Encrypts one block in place.
  void (*encrypt)(const TesselAesKey* key, uint8_t block[kTesselAesBlockSize]);
  // Encrypts two independent blocks in place (the cost of one on both variants).
  void (*encrypt2)(const TesselAesKey* key, uint8_t a[kTesselAesBlockSize],
                   uint8_t b[kTesselAesBlockSize]);
  // The CCM inner loop over `blocks` whole blocks, CBC-MAC and counter mode
  // interleaved. mac is the running CBC-MAC value; ctr the next counter block,
  // whose last four bytes count big-endian (the caller guarantees no carry out
  // of the length field). Both are updated. in and out may be the same.
  void (*ccm_seal)(const TesselAesKey* key, uint8_t mac[kTesselAesBlockSize],
                   uint8_t ctr[kTesselAesBlockSize], const uint8_t* in, uint8_t* out,
                   size_t blocks);
  void (*ccm_open)(const TesselAesKey* key, uint8_t mac[kTesselAesBlockSize],
                   uint8_t ctr[kTesselAesBlockSize], const uint8_t* in, uint8_t* out,
                   size_t blocks);
};

// The portable constant-time variant; always available.
const TesselAesVariant& tessel_aes_portable();
// The AES-NI variant, or null when the processor lacks AES-NI or SSE4.1.
const TesselAesVariant* tessel_aes_ni();
// The variant this process uses: AES-NI when present, chosen once.
const TesselAesVariant& tessel_aes_active();
