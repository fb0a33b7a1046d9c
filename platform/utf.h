// UTF-8 and UTF-16 for every part of the system: one decoder, one encoder.
// Invalid input never fails: an invalid UTF-8 sequence consumes one byte and
// an unpaired surrogate one unit, and each gives U+FFFD, so every result is
// valid in its own encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace portvane {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one character at text[*pos] (pos < text.size()), advancing *pos.
// valid, when given, tells whether the bytes were a valid sequence (else the
// result is U+FFFD for the one byte consumed).
char32_t DecodeUtf8(std::string_view text, size_t* pos, bool* valid = nullptr);
// Appends the UTF-8 form of a character (at most U+10FFFF).
void AppendUtf8(std::string* out, char32_t c);

std::u16string Utf8ToUtf16(std::string_view utf8);
// Length of a UTF-8 text in UTF-16 code units (as name and field limits
// count them).
size_t Utf16Length(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace portvane
