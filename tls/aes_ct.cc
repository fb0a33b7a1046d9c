// Portable constant-time AES-128: bitsliced, up to four blocks at a time.
//
// The state of four blocks is held in eight 64-bit bit planes: plane b holds
// bit b of every state byte. Each block owns a 16-bit lane of every plane
// (block k at bits 16k..16k+15), and inside a lane the byte of row r and
// column c sits at bit 4r + c. ShiftRows then rotates the four bits of each
// row, MixColumns combines rows by rotating whole lanes, and SubBytes is a
// fixed Boolean circuit (Boyar and Peralta's 113-gate S-box) applied to the
// planes. No operation depends on a secret in its address or timing.
#include <bit>
#include <cstring>

#include "tls/aes.h"
#include "tls/util.h"

namespace {

constexpr uint64_t kLanes = 0x0001000100010001ULL;

// S-box circuit; q[b] is bit plane b (bit 0 the least significant).
void SubBytes(uint64_t q[8]) {
  const uint64_t x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4];
  const uint64_t x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];

  // Top linear transformation.
  uint64_t y14 = x3 ^ x5;
  uint64_t y13 = x0 ^ x6;
  uint64_t y9 = x0 ^ x3;
  uint64_t y8 = x0 ^ x5;
  uint64_t t0 = x1 ^ x2;
  uint64_t y1 = t0 ^ x7;
  uint64_t y4 = y1 ^ x3;
  uint64_t y12 = y13 ^ y14;
  uint64_t y2 = y1 ^ x0;
  uint64_t y5 = y1 ^ x6;
  uint64_t y3 = y5 ^ y8;
  uint64_t t1 = x4 ^ y12;
  uint64_t y15 = t1 ^ x5;
  uint64_t y20 = t1 ^ x1;
  uint64_t y6 = y15 ^ x7;
  uint64_t y10 = y15 ^ t0;
  uint64_t y11 = y20 ^ y9;
  uint64_t y7 = x7 ^ y11;
  uint64_t y17 = y10 ^ y11;
  uint64_t y19 = y10 ^ y8;
  uint64_t y16 = t0 ^ y11;
  uint64_t y21 = y13 ^ y16;
  uint64_t y18 = x0 ^ y16;

  // Non-linear middle: inversion in GF(2^4)^2.
  uint64_t t2 = y12 & y15;
  uint64_t t3 = y3 & y6;
  uint64_t t4 = t3 ^ t2;
  uint64_t t5 = y4 & x7;
  uint64_t t6 = t5 ^ t2;
  uint64_t t7 = y13 & y16;
  uint64_t t8 = y5 & y1;
  uint64_t t9 = t8 ^ t7;
  uint64_t t10 = y2 & y7;
  uint64_t t11 = t10 ^ t7;
  uint64_t t12 = y9 & y11;
  uint64_t t13 = y14 & y17;
  uint64_t t14 = t13 ^ t12;
  uint64_t t15 = y8 & y10;
  uint64_t t16 = t15 ^ t12;
  uint64_t t17 = t4 ^ t14;
  uint64_t t18 = t6 ^ t16;
  uint64_t t19 = t9 ^ t14;
  uint64_t t20 = t11 ^ t16;
  uint64_t t21 = t17 ^ y20;
  uint64_t t22 = t18 ^ y19;
  uint64_t t23 = t19 ^ y21;
  uint64_t t24 = t20 ^ y18;

  uint64_t t25 = t21 ^ t22;
  uint64_t t26 = t21 & t23;
  uint64_t t27 = t24 ^ t26;
  uint64_t t28 = t25 & t27;
  uint64_t t29 = t28 ^ t22;
  uint64_t t30 = t23 ^ t24;
  uint64_t t31 = t22 ^ t26;
  uint64_t t32 = t31 & t30;
  uint64_t t33 = t32 ^ t24;
  uint64_t t34 = t23 ^ t33;
  uint64_t t35 = t27 ^ t33;
  uint64_t t36 = t24 & t35;
  uint64_t t37 = t36 ^ t34;
  uint64_t t38 = t27 ^ t36;
  uint64_t t39 = t29 & t38;
  uint64_t t40 = t25 ^ t39;

  uint64_t t41 = t40 ^ t37;
  uint64_t t42 = t29 ^ t33;
  uint64_t t43 = t29 ^ t40;
  uint64_t t44 = t33 ^ t37;
  uint64_t t45 = t42 ^ t41;
  uint64_t z0 = t44 & y15;
  uint64_t z1 = t37 & y6;
  uint64_t z2 = t33 & x7;
  uint64_t z3 = t43 & y16;
  uint64_t z4 = t40 & y1;
  uint64_t z5 = t29 & y7;
  uint64_t z6 = t42 & y11;
  uint64_t z7 = t45 & y17;
  uint64_t z8 = t41 & y10;
  uint64_t z9 = t44 & y12;
  uint64_t z10 = t37 & y3;
  uint64_t z11 = t33 & y4;
  uint64_t z12 = t43 & y13;
  uint64_t z13 = t40 & y5;
  uint64_t z14 = t29 & y2;
  uint64_t z15 = t42 & y9;
  uint64_t z16 = t45 & y14;
  uint64_t z17 = t41 & y8;

  // Bottom linear transformation (with the affine constant folded in).
  uint64_t t46 = z15 ^ z16;
  uint64_t t47 = z10 ^ z11;
  uint64_t t48 = z5 ^ z13;
  uint64_t t49 = z9 ^ z10;
  uint64_t t50 = z2 ^ z12;
  uint64_t t51 = z2 ^ z5;
  uint64_t t52 = z7 ^ z8;
  uint64_t t53 = z0 ^ z3;
  uint64_t t54 = z6 ^ z7;
  uint64_t t55 = z16 ^ z17;
  uint64_t t56 = z12 ^ t48;
  uint64_t t57 = t50 ^ t53;
  uint64_t t58 = z4 ^ t46;
  uint64_t t59 = z3 ^ t54;
  uint64_t t60 = t46 ^ t57;
  uint64_t t61 = z14 ^ t57;
  uint64_t t62 = t52 ^ t58;
  uint64_t t63 = t49 ^ t58;
  uint64_t t64 = z4 ^ t59;
  uint64_t t65 = t61 ^ t62;
  uint64_t t66 = z1 ^ t63;
  uint64_t s0 = t59 ^ t63;
  uint64_t s6 = t56 ^ ~t62;
  uint64_t s7 = t48 ^ ~t60;
  uint64_t t67 = t64 ^ t65;
  uint64_t s3 = t53 ^ t66;
  uint64_t s4 = t51 ^ t66;
  uint64_t s5 = t47 ^ t65;
  uint64_t s1 = t64 ^ ~s3;
  uint64_t s2 = t55 ^ ~t67;

  q[7] = s0;
  q[6] = s1;
  q[5] = s2;
  q[4] = s3;
  q[3] = s4;
  q[2] = s5;
  q[1] = s6;
  q[0] = s7;
}

// Row r (bits 4r..4r+3 of a lane) rotates left by r columns.
inline uint64_t ShiftRowsPlane(uint64_t x) {
  return (x & (0x000F * kLanes)) |                                            //
         ((x >> 1) & (0x0070 * kLanes)) | ((x << 3) & (0x0080 * kLanes)) |    //
         ((x >> 2) & (0x0300 * kLanes)) | ((x << 2) & (0x0C00 * kLanes)) |    //
         ((x >> 3) & (0x1000 * kLanes)) | ((x << 1) & (0xE000 * kLanes));
}

// Row r of the result is row r+1 (mod 4) of x; RotateRows2 moves by two.
inline uint64_t RotateRows1(uint64_t x) {
  return ((x >> 4) & (0x0FFF * kLanes)) | ((x << 12) & (0xF000 * kLanes));
}
inline uint64_t RotateRows2(uint64_t x) {
  return ((x >> 8) & (0x00FF * kLanes)) | ((x << 8) & (0xFF00 * kLanes));
}

void ShiftRows(uint64_t q[8]) {
  for (int b = 0; b < 8; ++b) q[b] = ShiftRowsPlane(q[b]);
}

// out[r] = 2 (a[r] ^ a[r+1]) ^ a[r+1] ^ a[r+2] ^ a[r+3] in every column.
void MixColumns(uint64_t q[8]) {
  uint64_t a1[8], t[8];
  for (int b = 0; b < 8; ++b) {
    a1[b] = RotateRows1(q[b]);
    t[b] = q[b] ^ a1[b];
  }
  // Doubling in GF(2^8): shift the planes up, fold bit 7 back as 0x1B.
  uint64_t d[8] = {t[7], t[0] ^ t[7], t[1], t[2] ^ t[7], t[3] ^ t[7], t[4], t[5], t[6]};
  for (int b = 0; b < 8; ++b) q[b] = d[b] ^ a1[b] ^ RotateRows2(t[b]);
}

// 8x8 bit transpose: bit j of byte i moves to bit i of byte j.
inline uint64_t Transpose8(uint64_t x) {
  uint64_t t;
  t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  x ^= t ^ (t << 28);
  return x;
}

static_assert(std::endian::native == std::endian::little, "planes are packed little-endian");

inline uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Splits one block (FIPS-197 byte order, column by column) into lane k.
void PackBlock(uint64_t q[8], const uint8_t* in, int k) {
  uint8_t rows[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) rows[4 * r + c] = in[4 * c + r];
  uint64_t lo = Transpose8(LoadLe64(rows));
  uint64_t hi = Transpose8(LoadLe64(rows + 8));
  for (int b = 0; b < 8; ++b) {
    q[b] |= (((lo >> (8 * b)) & 0xFF) | (((hi >> (8 * b)) & 0xFF) << 8)) << (16 * k);
  }
}

void UnpackBlock(const uint64_t q[8], uint8_t* out, int k) {
  uint64_t lo = 0, hi = 0;
  for (int b = 0; b < 8; ++b) {
    lo |= ((q[b] >> (16 * k)) & 0xFF) << (8 * b);
    hi |= ((q[b] >> (16 * k + 8)) & 0xFF) << (8 * b);
  }
  lo = Transpose8(lo);
  hi = Transpose8(hi);
  uint8_t rows[16];
  std::memcpy(rows, &lo, 8);
  std::memcpy(rows + 8, &hi, 8);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[4 * c + r] = rows[4 * r + c];
}

// Round keys as 16-bit planes: roundKeys holds uint16_t[11][8].
inline uint64_t RoundKeyPlane(const TesselAesKey* key, int round, int b) {
  uint16_t v;
  std::memcpy(&v, key->roundKeys + 16 * round + 2 * b, 2);
  return uint64_t{v} * kLanes;
}

void AddRoundKey(uint64_t q[8], const TesselAesKey* key, int round) {
  for (int b = 0; b < 8; ++b) q[b] ^= RoundKeyPlane(key, round, b);
}

void EncryptPlanes(const TesselAesKey* key, uint64_t q[8]) {
  AddRoundKey(q, key, 0);
  for (int round = 1; round < 10; ++round) {
    SubBytes(q);
    ShiftRows(q);
    MixColumns(q);
    AddRoundKey(q, key, round);
  }
  SubBytes(q);
  ShiftRows(q);
  AddRoundKey(q, key, 10);
}

// S-box applied to the four bytes of a word, through the same circuit.
uint32_t SubWord(uint32_t w) {
  uint64_t q[8];
  for (int b = 0; b < 8; ++b) {
    uint64_t plane = 0;
    for (int i = 0; i < 4; ++i) plane |= uint64_t{(w >> (8 * i + b)) & 1} << i;
    q[b] = plane;
  }
  SubBytes(q);
  uint32_t r = 0;
  for (int b = 0; b < 8; ++b)
    for (int i = 0; i < 4; ++i) r |= static_cast<uint32_t>((q[b] >> i) & 1) << (8 * i + b);
  tessel_secure_zero(q, sizeof q);
  return r;
}

void Expand(TesselAesKey* key, const uint8_t raw[16]) {
  // Words hold their bytes little-endian: byte 0 of a word is its lowest byte.
  uint32_t w[44];
  for (int i = 0; i < 4; ++i) {
    w[i] = uint32_t{raw[4 * i]} | (uint32_t{raw[4 * i + 1]} << 8) |
           (uint32_t{raw[4 * i + 2]} << 16) | (uint32_t{raw[4 * i + 3]} << 24);
  }
  uint32_t rcon = 1;
  for (int i = 4; i < 44; ++i) {
    uint32_t t = w[i - 1];
    if (i % 4 == 0) {
      t = SubWord((t >> 8) | (t << 24)) ^ rcon;
      rcon = (rcon << 1) ^ (0x11B & -(rcon >> 7));
    }
    w[i] = w[i - 4] ^ t;
  }
  for (int round = 0; round < 11; ++round) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(w[4 * round + i / 4] >> (8 * (i % 4)));
    uint64_t q[8] = {};
    PackBlock(q, bytes, 0);
    for (int b = 0; b < 8; ++b) {
      uint16_t v = static_cast<uint16_t>(q[b]);
      std::memcpy(key->roundKeys + 16 * round + 2 * b, &v, 2);
    }
    tessel_secure_zero(bytes, sizeof bytes);
    tessel_secure_zero(q, sizeof q);
  }
  tessel_secure_zero(w, sizeof w);
}

void EncryptBlock(const TesselAesKey* key, uint8_t block[16]) {
  uint64_t q[8] = {};
  PackBlock(q, block, 0);
  EncryptPlanes(key, q);
  UnpackBlock(q, block, 0);
  tessel_secure_zero(q, sizeof q);
}

void EncryptTwo(const TesselAesKey* key, uint8_t a[16], uint8_t b[16]) {
  uint64_t q[8] = {};
  PackBlock(q, a, 0);
  PackBlock(q, b, 1);
  EncryptPlanes(key, q);
  UnpackBlock(q, a, 0);
  UnpackBlock(q, b, 1);
  tessel_secure_zero(q, sizeof q);
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void CcmSeal(const TesselAesKey* key, uint8_t mac[16], uint8_t ctr[16], const uint8_t* in,
             uint8_t* out, size_t blocks) {
  uint8_t x[16], k[16];
  std::memcpy(x, mac, 16);
  uint32_t counter = LoadBe32(ctr + 12);
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t p[16];
    std::memcpy(p, in + 16 * i, 16);
    for (int j = 0; j < 16; ++j) x[j] ^= p[j];
    std::memcpy(k, ctr, 12);
    StoreBe32(k + 12, counter++);
    EncryptTwo(key, x, k);
    for (int j = 0; j < 16; ++j) out[16 * i + j] = p[j] ^ k[j];
  }
  std::memcpy(mac, x, 16);
  StoreBe32(ctr + 12, counter);
  tessel_secure_zero(k, sizeof k);
}

void CcmOpen(const TesselAesKey* key, uint8_t mac[16], uint8_t ctr[16], const uint8_t* in,
             uint8_t* out, size_t blocks) {
  if (blocks == 0) return;
  uint8_t x[16], k[16];
  std::memcpy(x, mac, 16);
  uint32_t counter = LoadBe32(ctr + 12);
  std::memcpy(k, ctr, 12);
  StoreBe32(k + 12, counter++);
  EncryptBlock(key, k);
  for (size_t i = 0; i < blocks; ++i) {
    for (int j = 0; j < 16; ++j) {
      uint8_t p = in[16 * i + j] ^ k[j];
      out[16 * i + j] = p;
      x[j] ^= p;
    }
    if (i + 1 < blocks) {
      std::memcpy(k, ctr, 12);
      StoreBe32(k + 12, counter++);
      EncryptTwo(key, x, k);
    } else {
      EncryptBlock(key, x);
    }
  }
  std::memcpy(mac, x, 16);
  StoreBe32(ctr + 12, counter);
  tessel_secure_zero(k, sizeof k);
}

constexpr TesselAesVariant kPortable = {"portable", Expand, EncryptBlock, EncryptTwo, CcmSeal,
                                        CcmOpen};

}  // namespace

const TesselAesVariant& tessel_aes_portable() { return kPortable; }
