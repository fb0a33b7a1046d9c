// CCM authenticated encryption over AES-128 (NIST SP 800-38C, RFC 3610).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tls/aes.h"
#include "tls/result.h"

struct TesselCcm {
  TesselAesKey key;
  const TesselAesVariant* aes;  // the variant that expanded key
  uint8_t tagLength;            // M
  uint8_t nonceLength;          // N
  uint8_t lengthSize;           // L = 15 - N
  uint8_t flags;                // first-block flags without the additional-data bit
};

// Key length must be 16, tagLength even in 4..16, nonceLength 11..13;
// otherwise TESSEL_INVALID_PARAMETER.
[[nodiscard]] TesselResult tessel_ccm_init(TesselCcm* ccm, const uint8_t* key, size_t keyLength,
                                           size_t tagLength, size_t nonceLength);
// The same with a given AES variant (both variants give the same results).
[[nodiscard]] TesselResult tessel_ccm_init_with(TesselCcm* ccm, const TesselAesVariant& aes,
                                                const uint8_t* key, size_t keyLength,
                                                size_t tagLength, size_t nonceLength);

// Writes ciphertext followed by the tag: inLength + M bytes, which out must
// hold (else TESSEL_BUFFER_TOO_SMALL). out may equal in. Additional data of
// 2^32 bytes or more, or a plaintext too long for the length field, is
// TESSEL_INVALID_PARAMETER.
[[nodiscard]] TesselResult tessel_ccm_seal(const TesselCcm* ccm, const uint8_t* nonce,
                                           const uint8_t* ad, uint64_t adLength,
                                           const uint8_t* in, uint64_t inLength, uint8_t* out,
                                           uint64_t outCapacity, uint64_t* outLength);

// Opens ciphertext-with-tag into out (inLength - M bytes; out may equal in).
// Input shorter than M is TESSEL_INVALID_PARAMETER, out smaller than
// inLength - M TESSEL_BUFFER_TOO_SMALL. A tag that does not verify gives
// TESSEL_UNSPECIFIED_ERROR with the plaintext area of out zeroed.
[[nodiscard]] TesselResult tessel_ccm_open(const TesselCcm* ccm, const uint8_t* nonce,
                                           const uint8_t* ad, uint64_t adLength,
                                           const uint8_t* in, uint64_t inLength, uint8_t* out,
                                           uint64_t outCapacity, uint64_t* outLength);
