// Small helpers shared by the primitives: constant-time comparison, wiping,
// the secure random source, and the UTF-16 to UTF-8 conversion of PSK
// identities.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 when the two ranges are equal. Looks at every byte whatever it finds, so
// the time taken does not tell where a tag or Finished value first differs.
[[nodiscard]] uint32_t tessel_ct_compare(const void* a, const void* b, size_t length);

// Zeroes memory in a way the compiler may not drop as a dead store.
void tessel_secure_zero(void* p, size_t length);

// Fills buf from the platform's cryptographically secure generator. Returns
// false when the generator cannot deliver; buf must then not be used.
[[nodiscard]] bool tessel_random(void* buf, size_t length);

// Converts UTF-16 code units to UTF-8 (RFC 3629) into out, never writing more
// than outCapacity bytes and ending at the last whole character that fits.
// A surrogate pair becomes one 4-byte sequence; an unpaired surrogate is
// written as a 3-byte sequence of its own value; a high surrogate as the very
// last unit ends the conversion without output for it. Returns the number of
// bytes written.
size_t tessel_utf16_to_utf8(const uint16_t* in, size_t inLength, uint8_t* out,
                            size_t outCapacity);
