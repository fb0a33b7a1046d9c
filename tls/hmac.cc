/*
 * Computes HMAC-SHA-256 with two running hashes and builds the TLS 1.2 key expansion on it. A
 * context goes through begin, key pieces, key finish, data and final in that order, because
 * finishing the key restarts both hashes with the padded key as their first block. tessel_prf
 * copies such a keyed context for each MAC it needs, which saves hashing the key again.
 */
#include "tls/hmac.h"

#include <cstring>

#include "tls/util.h"

void tessel_hmac_begin(TesselHmac* ctx, const void* key, size_t keyLength) {
  tessel_sha256_init(&ctx->inner);
  tessel_sha256_init(&ctx->outer);
  ctx->keyLength = 0;
  std::memset(ctx->keyBlock, 0, sizeof ctx->keyBlock);
  if (key != nullptr) tessel_hmac_key_add(ctx, key, keyLength);
}

// Collects pieces in keyBlock until the total passes 64 bytes. With pieces of 60 and 10 bytes, the
// second call hashes the stored 60 and then the 10; later pieces go straight into the hash.
void tessel_hmac_key_add(TesselHmac* ctx, const void* key, size_t keyLength) {
  const auto* p = static_cast<const uint8_t*>(key);
  uint64_t before = ctx->keyLength;
  ctx->keyLength += keyLength;
  if (ctx->keyLength <= kTesselSha256BlockSize) {
    std::memcpy(ctx->keyBlock + before, p, keyLength);
    return;
  }
  // The key has outgrown one block: from now on it is hashed.
  if (before <= kTesselSha256BlockSize) {
    tessel_sha256_update(&ctx->inner, ctx->keyBlock, static_cast<size_t>(before));
    // tessel_hmac_key_finish writes just 32 bytes here and relies on the rest being zero.
    tessel_secure_zero(ctx->keyBlock, sizeof ctx->keyBlock);
  }
  tessel_sha256_update(&ctx->inner, p, keyLength);
}

void tessel_hmac_key_finish(TesselHmac* ctx) {
  if (ctx->keyLength > kTesselSha256BlockSize) {
    tessel_sha256_final(&ctx->inner, ctx->keyBlock);  // the 32-byte digest, rest stays zero
  }
  uint8_t pad[kTesselSha256BlockSize];
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = ctx->keyBlock[i] ^ 0x36;
  // inner may have been hashing a long key, so it starts afresh.
  tessel_sha256_init(&ctx->inner);
  tessel_sha256_update(&ctx->inner, pad, sizeof pad);
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = ctx->keyBlock[i] ^ 0x5C;
  tessel_sha256_init(&ctx->outer);
  tessel_sha256_update(&ctx->outer, pad, sizeof pad);
  tessel_secure_zero(pad, sizeof pad);
  tessel_secure_zero(ctx->keyBlock, sizeof ctx->keyBlock);
}

void tessel_hmac_update(TesselHmac* ctx, const void* data, size_t length) {
  tessel_sha256_update(&ctx->inner, data, length);
}

void tessel_hmac_final(TesselHmac* ctx, uint8_t* mac, size_t macLength) {
  uint8_t digest[kTesselSha256Size];
  tessel_sha256_final(&ctx->inner, digest);
  // The context is used up after this; a further MAC needs a keyed copy or a new key.
  tessel_sha256_update(&ctx->outer, digest, sizeof digest);
  tessel_sha256_final(&ctx->outer, digest);
  if (macLength > sizeof digest) macLength = sizeof digest;
  std::memcpy(mac, digest, macLength);
  tessel_secure_zero(digest, sizeof digest);
}

void tessel_hmac(const void* key, size_t keyLength, const void* data, size_t length,
                 uint8_t mac[kTesselSha256Size]) {
  TesselHmac ctx;
  tessel_hmac_begin(&ctx, key, keyLength);
  tessel_hmac_key_finish(&ctx);
  tessel_hmac_update(&ctx, data, length);
  tessel_hmac_final(&ctx, mac, kTesselSha256Size);
  tessel_secure_zero(&ctx, sizeof ctx);
}

void tessel_prf(const TesselHmac* keyed, const void* label, size_t labelLength,
                const void* seed, size_t seedLength, uint8_t* out, size_t outLength) {
  uint8_t a[kTesselSha256Size];  // A(i)
  TesselHmac ctx = *keyed;
  tessel_hmac_update(&ctx, label, labelLength);  // A(1) = HMAC(secret, A(0))
  tessel_hmac_update(&ctx, seed, seedLength);
  tessel_hmac_final(&ctx, a, sizeof a);
  while (outLength > 0) {
    ctx = *keyed;
    tessel_hmac_update(&ctx, a, sizeof a);
    tessel_hmac_update(&ctx, label, labelLength);
    tessel_hmac_update(&ctx, seed, seedLength);
    // The last block may be cut: 40 bytes are made as 32 + 8.
    size_t n = outLength < kTesselSha256Size ? outLength : kTesselSha256Size;
    tessel_hmac_final(&ctx, out, n);
    out += n;
    outLength -= n;
    if (outLength == 0) break;
    // A(i+1) = HMAC(secret, A(i)), on a fresh copy because final has used up ctx.
    ctx = *keyed;
    tessel_hmac_update(&ctx, a, sizeof a);
    tessel_hmac_final(&ctx, a, sizeof a);
  }
  tessel_secure_zero(a, sizeof a);
  tessel_secure_zero(&ctx, sizeof ctx);
}
