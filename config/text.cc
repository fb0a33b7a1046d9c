/*
 * Converts text between UTF-8 and UTF-16LE, and cuts, compares and parses it. The loops over UTF-8
 * step through the bytes with DecodeUtf8, which moves their position, so they end only because it
 * advances. Case folding touches ASCII letters only and does not depend on the locale.
 */
#include "config/text.h"

#include <climits>

#include "platform/utf.h"

namespace portvane::config {
namespace {

constexpr char32_t kReplacement = kReplacementChar;

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Utf16LeToUtf8(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size / 2);
  size_t units = size / 2;
  for (size_t i = 0; i < units; ++i) {
    char32_t u = data[2 * i] | (data[2 * i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char32_t lo = data[2 * i + 2] | (data[2 * i + 3] << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i skips the low
        // half.
        AppendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = kReplacement;
    AppendUtf8(&out, u);
  }
  if (size % 2) AppendUtf8(&out, kReplacement);
  return out;
}

std::string Utf8ToUtf16Le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  auto put = [&out](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (size_t pos = 0; pos < utf8.size();) {
    char32_t c = DecodeUtf8(utf8, &pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      // 0x1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D and its lower ten bits 0x200
      // give DE00.
      put(0xD800 + (c >> 10));
      put(0xDC00 + (c & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

std::string SanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) AppendUtf8(&out, DecodeUtf8(bytes, &pos));
  return out;
}

std::string CutToUtf16(std::string_view utf8, size_t max_units) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < utf8.size()) {
    size_t next = pos;
    size_t units = DecodeUtf8(utf8, &next) >= 0x10000 ? 2 : 1;
    // A character that needs 2 units is left out whole when only 1 is free, and the cut ends
    // there.
    if (n + units > max_units) break;
    n += units;
    pos = next;
  }
  return std::string(utf8.substr(0, pos));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool ParseLeadingDecimal(std::string_view text, int* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    // Testing after each digit keeps v small enough that the next step cannot overflow long long;
    // 2147483648 fails here.
    if (v > INT_MAX) return false;
  }
  *out = static_cast<int>(v);
  return true;
}

}  // namespace portvane::config
