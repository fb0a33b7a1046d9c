// Hex helpers for the tessel tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessel_test {

using Bytes = std::vector<uint8_t>;

// Parses hex digits, ignoring spaces.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char ch : text) {
    // Characters that are not hex digits leave hi alone, so a pair may be split by a space: "4 f"
    // still gives 0x4f.
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      // For "4f", hi is 4 and v is 15, giving 4 * 16 + 15 = 79. A digit left without a partner at
      // the end is dropped.
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Values wrap at 256: Range(250, 8) ends in 255, 0, 1.
inline Bytes Range(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

}  // namespace tessel_test
