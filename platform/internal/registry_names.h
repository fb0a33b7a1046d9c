// Names of the registry carrier: case folding, the encoding that turns any
// name into a safe file-system entry, and UTF-8 / UTF-16 conversions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utf.h"

namespace portvane::reg::internal {

// Entry prefixes inside a key's directory. Everything the store keeps for
// itself starts with '.', which no encoded name does.
inline constexpr char kKeyPrefix = 'k';
inline constexpr char kValuePrefix = 'v';

// The name folded for comparison: UTF-8 decoded, each code point mapped by
// simple lower-case folding, encoded again. Bytes that are not valid UTF-8
// are kept as they are.
std::string FoldName(std::string_view name);

// The directory entry for a key ('k') or value ('v') name. Short names
// become prefix + '_' + the folded name with every byte outside [a-z0-9._ -]
// written as %XX; names whose encoding would be too long for one entry
// become prefix + '#' + a 128-bit hash of the folded name (the stored name
// inside the entry tells the holder).
std::string EntryName(char prefix, std::string_view name);
inline bool IsHashedEntry(std::string_view entry) {
  return entry.size() > 1 && entry[1] == '#';
}

// Length of a name in UTF-16 units, as the system counts name lengths.
using portvane::Utf16Length;

// Appends one code point as UTF-16LE.
void AppendUtf16(uint32_t cp, std::string* out);

}  // namespace portvane::reg::internal
