// AES-128 with the AES-NI instructions. Every function carries its own target
// attribute, so the rest of the program is built for the baseline processor
// and this code runs only after the processor check in aes.cc.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>

#include "tls/aes.h"

#define TESSEL_AESNI __attribute__((target("aes,sse4.1")))

namespace {

TESSEL_AESNI inline __m128i ExpandStep(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xFF);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

TESSEL_AESNI void Expand(TesselAesKey* key, const uint8_t raw[16]) {
  __m128i rk[11];
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw));
#define TESSEL_STEP(i, rcon) rk[i] = ExpandStep(rk[i - 1], _mm_aeskeygenassist_si128(rk[i - 1], rcon))
  TESSEL_STEP(1, 0x01);
  TESSEL_STEP(2, 0x02);
  TESSEL_STEP(3, 0x04);
  TESSEL_STEP(4, 0x08);
  TESSEL_STEP(5, 0x10);
  TESSEL_STEP(6, 0x20);
  TESSEL_STEP(7, 0x40);
  TESSEL_STEP(8, 0x80);
  TESSEL_STEP(9, 0x1B);
  TESSEL_STEP(10, 0x36);
#undef TESSEL_STEP
  for (int i = 0; i < 11; ++i) {
    _mm_store_si128(reinterpret_cast<__m128i*>(key->roundKeys + 16 * i), rk[i]);
  }
}

struct Schedule {
  __m128i rk[11];
};

TESSEL_AESNI inline void Load(const TesselAesKey* key, Schedule* s) {
  for (int i = 0; i < 11; ++i) {
    s->rk[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(key->roundKeys + 16 * i));
  }
}

TESSEL_AESNI inline __m128i Encrypt1(const Schedule& s, __m128i x) {
  x = _mm_xor_si128(x, s.rk[0]);
  for (int r = 1; r < 10; ++r) x = _mm_aesenc_si128(x, s.rk[r]);
  return _mm_aesenclast_si128(x, s.rk[10]);
}

// Two independent chains side by side: the second block's rounds fill the
// latency of the first one's.
TESSEL_AESNI inline void Encrypt2(const Schedule& s, __m128i* a, __m128i* b) {
  __m128i x = _mm_xor_si128(*a, s.rk[0]);
  __m128i y = _mm_xor_si128(*b, s.rk[0]);
  for (int r = 1; r < 10; ++r) {
    x = _mm_aesenc_si128(x, s.rk[r]);
    y = _mm_aesenc_si128(y, s.rk[r]);
  }
  *a = _mm_aesenclast_si128(x, s.rk[10]);
  *b = _mm_aesenclast_si128(y, s.rk[10]);
}

TESSEL_AESNI void EncryptBlock(const TesselAesKey* key, uint8_t block[16]) {
  Schedule s;
  Load(key, &s);
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block), Encrypt1(s, x));
}

TESSEL_AESNI void EncryptTwo(const TesselAesKey* key, uint8_t a[16], uint8_t b[16]) {
  Schedule s;
  Load(key, &s);
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  Encrypt2(s, &x, &y);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(a), x);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), y);
}

inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TESSEL_AESNI inline __m128i CounterBlock(__m128i base, uint32_t counter) {
  return _mm_insert_epi32(base, static_cast<int>(__builtin_bswap32(counter)), 3);
}

// In both loops the CBC-MAC chain carries no XOR of its own: the next block
// (already XORed with round key 0) is folded into the last round key, so the
// chain is one AES round after another and the counter blocks run beside it.
TESSEL_AESNI void CcmSeal(const TesselAesKey* key, uint8_t mac[16], uint8_t ctr[16],
                          const uint8_t* in, uint8_t* out, size_t blocks) {
  if (blocks == 0) return;
  Schedule s;
  Load(key, &s);
  __m128i base = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctr));
  uint32_t counter = LoadBe32(ctr + 12);
  __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mac)),
                            _mm_xor_si128(p, s.rk[0]));
  for (size_t i = 0; i < blocks; ++i) {
    __m128i k = _mm_xor_si128(CounterBlock(base, counter++), s.rk[0]);
    for (int r = 1; r < 10; ++r) {
      x = _mm_aesenc_si128(x, s.rk[r]);
      k = _mm_aesenc_si128(k, s.rk[r]);
    }
    k = _mm_aesenclast_si128(k, s.rk[10]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(p, k));
    if (i + 1 < blocks) {
      p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (i + 1)));
      x = _mm_aesenclast_si128(x, _mm_xor_si128(s.rk[10], _mm_xor_si128(p, s.rk[0])));
    } else {
      x = _mm_aesenclast_si128(x, s.rk[10]);
    }
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(mac), x);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(ctr), CounterBlock(base, counter));
}

TESSEL_AESNI void CcmOpen(const TesselAesKey* key, uint8_t mac[16], uint8_t ctr[16],
                          const uint8_t* in, uint8_t* out, size_t blocks) {
  if (blocks == 0) return;
  Schedule s;
  Load(key, &s);
  __m128i base = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctr));
  uint32_t counter = LoadBe32(ctr + 12);
  // The MAC of a block needs its plaintext, so the keystream runs two blocks
  // ahead: block i+1's plaintext is known before block i's MAC round ends.
  __m128i k0 = CounterBlock(base, counter);
  __m128i k1 = CounterBlock(base, counter + 1);
  Encrypt2(s, &k0, &k1);
  counter += blocks > 1 ? 2 : 1;
  __m128i p = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), k0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), p);
  __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mac)),
                            _mm_xor_si128(p, s.rk[0]));
  __m128i ahead = k1;  // keystream of block i+1
  for (size_t i = 0; i < blocks; ++i) {
    const bool more = i + 1 < blocks;
    if (more) {
      p = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (i + 1))),
                        ahead);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + 1)), p);
    }
    const bool further = i + 2 < blocks;
    __m128i k = _mm_xor_si128(CounterBlock(base, counter), s.rk[0]);
    if (further) ++counter;
    for (int r = 1; r < 10; ++r) {
      x = _mm_aesenc_si128(x, s.rk[r]);
      k = _mm_aesenc_si128(k, s.rk[r]);
    }
    ahead = _mm_aesenclast_si128(k, s.rk[10]);
    x = more ? _mm_aesenclast_si128(x, _mm_xor_si128(s.rk[10], _mm_xor_si128(p, s.rk[0])))
             : _mm_aesenclast_si128(x, s.rk[10]);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(mac), x);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(ctr), CounterBlock(base, counter));
}

constexpr TesselAesVariant kAesNi = {"aes-ni", Expand, EncryptBlock, EncryptTwo, CcmSeal,
                                     CcmOpen};

}  // namespace

const TesselAesVariant& tessel_aes_ni_unchecked() { return kAesNi; }
#endif  // x86
