/*
 * Implements the byte-level helpers of the TLS code, which keep no state between calls: comparison
 * and wiping, random bytes, and a text conversion that stops cleanly when its output is full.
 */
#include "tls/util.h"

#include <cstring>

#include "platform/random.h"

uint32_t tessel_ct_compare(const void* a, const void* b, size_t length) {
  // Volatile reads keep the compiler from leaving the loop once a difference is known.
  const auto* x = static_cast<const volatile uint8_t*>(a);
  const auto* y = static_cast<const volatile uint8_t*>(b);
  uint32_t diff = 0;
  for (size_t i = 0; i < length; ++i) diff |= static_cast<uint32_t>(x[i] ^ y[i]);
  return diff;
}

void tessel_secure_zero(void* p, size_t length) {
  std::memset(p, 0, length);
  // The empty asm with the pointer as input makes the stores observable.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

bool tessel_random(void* buf, size_t length) { return portvane::SecureRandom(buf, length); }

size_t tessel_utf16_to_utf8(const uint16_t* in, size_t inLength, uint8_t* out,
                            size_t outCapacity) {
  size_t n = 0;
  for (size_t i = 0; i < inLength; ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == inLength) break;  // a high surrogate as the last unit ends the text
      uint32_t low = in[i + 1];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each surrogate carries 10 bits of the code point above 0x10000. D83D DE00 gives 0x10000
        // + 0xF400 + 0x200 = 0x1F600, encoded below as F0 9F 98 80.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    uint8_t seq[4];
    size_t len;
    if (c < 0x80) {
      seq[0] = static_cast<uint8_t>(c);
      len = 1;
    } else if (c < 0x800) {
      seq[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
      seq[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      len = 2;
    } else if (c < 0x10000) {
      seq[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
      seq[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      seq[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      len = 3;
    } else {
      seq[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
      seq[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
      seq[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      seq[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      len = 4;
    }
    // The sequence is built in seq first, so one that does not fit is left out whole: with 2 bytes
    // left, a 3-byte character ends the conversion.
    if (n + len > outCapacity) break;
    std::memcpy(out + n, seq, len);
    n += len;
  }
  return n;
}
