/*
 * Encrypts and authenticates messages with AES in CCM mode, using whichever AES variant the
 * context was set up with. Init checks the sizes and precomputes what stays fixed per key; sealing
 * and opening then only read the context. Both call Start, which absorbs the first block and the
 * additional data into the CBC-MAC, pass the whole 16-byte blocks to the variant's bulk routine,
 * and handle a shorter last block here. The tag comes last, as the MAC XORed with the encrypted
 * counter block 0.
 */
#include "tls/ccm.h"

#include <cstring>

#include "tls/util.h"

namespace {

// What seal and open share: the CBC-MAC over the first block and the
// additional data, the encrypted counter block 0 (for the tag) and the
// counter block of the first message block.
struct CcmStart {
  uint8_t mac[16];
  uint8_t s0[16];
  // The bulk routines move this on by one per block, so a shorter last block picks up where they
  // stop.
  uint8_t ctr[16];
};

void MacBlock(const TesselCcm* ccm, uint8_t mac[16], const uint8_t* block) {
  for (int j = 0; j < 16; ++j) mac[j] ^= block[j];
  ccm->aes->encrypt(&ccm->key, mac);
}

TesselResult Start(const TesselCcm* ccm, const uint8_t* nonce, const uint8_t* ad,
                   uint64_t adLength, uint64_t messageLength, CcmStart* st) {
  if (adLength >= (uint64_t{1} << 32)) return TESSEL_INVALID_PARAMETER;
  const unsigned L = ccm->lengthSize;
  // A shift by 64 would be undefined, hence the L < 8 test. With a 12-byte nonce L is 3 and the
  // message must stay below 2^24 bytes.
  if (L < 8 && messageLength >= (uint64_t{1} << (8 * L))) return TESSEL_INVALID_PARAMETER;

  st->mac[0] = static_cast<uint8_t>(ccm->flags | (adLength > 0 ? 0x40 : 0));
  std::memcpy(st->mac + 1, nonce, ccm->nonceLength);
  // Big-endian length in the last L bytes; 1 + N + L is 16, so the whole block is filled.
  for (unsigned i = 0; i < L; ++i) st->mac[15 - i] = static_cast<uint8_t>(messageLength >> (8 * i));
  std::memset(st->s0, 0, 16);
  st->s0[0] = static_cast<uint8_t>(L - 1);
  std::memcpy(st->s0 + 1, nonce, ccm->nonceLength);
  std::memcpy(st->ctr, st->s0, 16);
  // Counter 0 is kept for the tag, so message blocks count from 1.
  st->ctr[15] = 1;
  // The MAC chain starts from zero, so its first block needs no XOR and can be encrypted together
  // with s0.
  ccm->aes->encrypt2(&ccm->key, st->mac, st->s0);

  if (adLength == 0) return TESSEL_OK;
  uint8_t block[16] = {};
  size_t used;
  if (adLength < 0xFF00) {
    block[0] = static_cast<uint8_t>(adLength >> 8);
    block[1] = static_cast<uint8_t>(adLength);
    used = 2;
  } else {
    block[0] = 0xFF;
    block[1] = 0xFE;
    for (int i = 0; i < 4; ++i) block[2 + i] = static_cast<uint8_t>(adLength >> (24 - 8 * i));
    used = 6;
  }
  // The length prefix shares the first block with the data: 13 bytes of additional data give 00
  // 0D, the 13 bytes and one zero.
  uint64_t take = 16 - used < adLength ? 16 - used : adLength;
  std::memcpy(block + used, ad, take);
  MacBlock(ccm, st->mac, block);
  ad += take;
  adLength -= take;
  while (adLength >= 16) {
    MacBlock(ccm, st->mac, ad);
    ad += 16;
    adLength -= 16;
  }
  if (adLength > 0) {
    // Bytes left from the first block would otherwise enter the MAC as padding.
    std::memset(block, 0, sizeof block);
    std::memcpy(block, ad, adLength);
    MacBlock(ccm, st->mac, block);
  }
  return TESSEL_OK;
}

}  // namespace

TesselResult tessel_ccm_init_with(TesselCcm* ccm, const TesselAesVariant& aes, const uint8_t* key,
                                  size_t keyLength, size_t tagLength, size_t nonceLength) {
  if (ccm == nullptr || key == nullptr || keyLength != kTesselAesKeySize) {
    return TESSEL_INVALID_PARAMETER;
  }
  if (tagLength < 4 || tagLength > 16 || tagLength % 2 != 0) return TESSEL_INVALID_PARAMETER;
  if (nonceLength < 11 || nonceLength > 13) return TESSEL_INVALID_PARAMETER;
  aes.expand(&ccm->key, key);
  // Only the pointer is kept, so the variant must outlive the context.
  ccm->aes = &aes;
  ccm->tagLength = static_cast<uint8_t>(tagLength);
  ccm->nonceLength = static_cast<uint8_t>(nonceLength);
  ccm->lengthSize = static_cast<uint8_t>(15 - nonceLength);
  // A 16-byte tag and a 12-byte nonce give 8 * 7 + 2 = 0x3A.
  ccm->flags = static_cast<uint8_t>(8 * ((tagLength - 2) / 2) + (ccm->lengthSize - 1));
  return TESSEL_OK;
}

TesselResult tessel_ccm_init(TesselCcm* ccm, const uint8_t* key, size_t keyLength,
                             size_t tagLength, size_t nonceLength) {
  return tessel_ccm_init_with(ccm, tessel_aes_active(), key, keyLength, tagLength, nonceLength);
}

TesselResult tessel_ccm_seal(const TesselCcm* ccm, const uint8_t* nonce, const uint8_t* ad,
                             uint64_t adLength, const uint8_t* in, uint64_t inLength,
                             uint8_t* out, uint64_t outCapacity, uint64_t* outLength) {
  if (ccm == nullptr || nonce == nullptr || (ad == nullptr && adLength > 0) ||
      (in == nullptr && inLength > 0) || out == nullptr || outLength == nullptr) {
    return TESSEL_INVALID_PARAMETER;
  }
  const unsigned M = ccm->tagLength;
  // The first test keeps inLength + M from wrapping.
  if (inLength > UINT64_MAX - M || outCapacity < inLength + M) return TESSEL_BUFFER_TOO_SMALL;
  CcmStart st;
  TesselResult r = Start(ccm, nonce, ad, adLength, inLength, &st);
  if (r != TESSEL_OK) return r;

  size_t full = static_cast<size_t>(inLength / 16);
  size_t rest = static_cast<size_t>(inLength % 16);
  ccm->aes->ccm_seal(&ccm->key, st.mac, st.ctr, in, out, full);
  if (rest > 0) {
    uint8_t block[16] = {};
    std::memcpy(block, in + 16 * full, rest);  // zero padding enters the MAC
    // The keystream past rest bytes is dropped: for 20 bytes, one full block is sealed above and 4
    // bytes are copied from this one.
    ccm->aes->ccm_seal(&ccm->key, st.mac, st.ctr, block, block, 1);
    std::memcpy(out + 16 * full, block, rest);
    tessel_secure_zero(block, sizeof block);
  }
  for (unsigned j = 0; j < M; ++j) out[inLength + j] = st.mac[j] ^ st.s0[j];
  *outLength = inLength + M;
  tessel_secure_zero(&st, sizeof st);
  return TESSEL_OK;
}

TesselResult tessel_ccm_open(const TesselCcm* ccm, const uint8_t* nonce, const uint8_t* ad,
                             uint64_t adLength, const uint8_t* in, uint64_t inLength,
                             uint8_t* out, uint64_t outCapacity, uint64_t* outLength) {
  if (ccm == nullptr || nonce == nullptr || (ad == nullptr && adLength > 0) || in == nullptr ||
      outLength == nullptr) {
    return TESSEL_INVALID_PARAMETER;
  }
  const unsigned M = ccm->tagLength;
  if (inLength < M) return TESSEL_INVALID_PARAMETER;
  const uint64_t length = inLength - M;
  if (out == nullptr && length > 0) return TESSEL_INVALID_PARAMETER;
  if (outCapacity < length) return TESSEL_BUFFER_TOO_SMALL;
  CcmStart st;
  TesselResult r = Start(ccm, nonce, ad, adLength, length, &st);
  if (r != TESSEL_OK) return r;

  uint8_t tag[16];
  std::memcpy(tag, in + length, M);
  size_t full = static_cast<size_t>(length / 16);
  size_t rest = static_cast<size_t>(length % 16);
  ccm->aes->ccm_open(&ccm->key, st.mac, st.ctr, in, out, full);
  // ccm_open would put all 16 decrypted bytes into the MAC, but the padding there must be zero
  // plaintext, so only rest bytes meet the keystream.
  if (rest > 0) {
    uint8_t stream[16];
    std::memcpy(stream, st.ctr, 16);
    ccm->aes->encrypt(&ccm->key, stream);
    uint8_t block[16] = {};
    for (size_t j = 0; j < rest; ++j) block[j] = in[16 * full + j] ^ stream[j];
    std::memcpy(out + 16 * full, block, rest);
    MacBlock(ccm, st.mac, block);
    tessel_secure_zero(stream, sizeof stream);
    tessel_secure_zero(block, sizeof block);
  }
  for (unsigned j = 0; j < M; ++j) st.mac[j] ^= st.s0[j];
  uint32_t diff = tessel_ct_compare(st.mac, tag, M);
  tessel_secure_zero(&st, sizeof st);
  if (diff != 0) {
    // Decryption and MAC share one pass, so out already holds plaintext when the tag is found
    // wrong.
    tessel_secure_zero(out, static_cast<size_t>(length));
    *outLength = 0;
    return TESSEL_UNSPECIFIED_ERROR;
  }
  *outLength = length;
  return TESSEL_OK;
}
