// Byte-level helpers shared by the event log's writer and reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace portvane::eventlog::internal {

inline constexpr unsigned char kFrameMagic[4] = {'P', 'V', 'E', 'L'};

inline void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void Put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t Get64(const unsigned char* p) {
  return uint64_t{Get32(p)} | (uint64_t{Get32(p + 4)} << 32);
}

// CRC-32 (IEEE 802.3, reflected, as zlib computes it) of data.
uint32_t Crc32(const unsigned char* data, size_t size, uint32_t crc = 0);

// The checksum a frame carries: over its first 16 bytes and its entry (the
// checksum field itself excluded). frame must hold at least the header.
uint32_t FrameCrc(std::string_view frame);

}  // namespace portvane::eventlog::internal
