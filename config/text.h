// Text helpers shared by the configuration files and the port fields:
// UTF-8 <-> UTF-16LE conversion, ASCII case folding, field-length cuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utf.h"

namespace portvane::config {

// UTF-16LE bytes (no byte-order mark) to UTF-8. Unpaired surrogates and a
// trailing odd byte become U+FFFD, so the result is always valid UTF-8.
std::string Utf16LeToUtf8(const uint8_t* data, size_t size);
// UTF-8 to UTF-16LE bytes. Invalid sequences become U+FFFD.
std::string Utf8ToUtf16Le(std::string_view utf8);
// Makes arbitrary bytes valid UTF-8 (invalid sequences become U+FFFD).
std::string SanitizeUtf8(std::string_view bytes);

// Length of a UTF-8 text in UTF-16 code units, as the field limits count.
using portvane::Utf16Length;
// The longest prefix of utf8 that has at most max_units UTF-16 code units;
// never splits a character.
std::string CutToUtf16(std::string_view utf8, size_t max_units);

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// Parses the decimal digits at the start of text (at least one). Returns
// false when there is no digit or the number does not fit into an int.
bool ParseLeadingDecimal(std::string_view text, int* out);

}  // namespace portvane::config
