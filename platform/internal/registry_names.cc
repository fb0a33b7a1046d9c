#include "platform/internal/registry_names.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>

#include "platform/registry.h"
#include "platform/utf.h"

namespace portvane::reg {
namespace internal {
namespace {

// Decodes one UTF-8 sequence at s[*i]. Returns the code point and advances
// *i, or returns -1 (advancing by one byte) for an invalid sequence.
int32_t DecodeUtf8(std::string_view s, size_t* i) {
  bool valid = true;
  const char32_t cp = portvane::DecodeUtf8(s, i, &valid);
  return valid ? static_cast<int32_t>(cp) : -1;
}

void AppendUtf8(uint32_t cp, std::string* out) { portvane::AppendUtf8(out, cp); }

// The C.UTF-8 locale carries the Unicode case tables; it is used through its
// own handle so the process's locale is never changed.
locale_t FoldLocale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

uint32_t FoldCodePoint(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = FoldLocale();
  if (!loc) return cp;
  // Through upper case first, so that letters with one capital but two small
  // forms (final sigma) or a capital shared with another letter compare equal,
  // as they do where names are compared in upper case.
  wint_t upper = towupper_l(static_cast<wint_t>(cp), loc);
  return static_cast<uint32_t>(towlower_l(upper, loc));
}

uint64_t Fnv1a(std::string_view s, uint64_t basis) {
  uint64_t h = basis;
  for (char c : s) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  // Final avalanche so that near names spread over the whole value.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

constexpr size_t kMaxPlainEntry = 200;

}  // namespace

std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    size_t start = i;
    int32_t cp = DecodeUtf8(name, &i);
    if (cp < 0) {
      out.push_back(name[start]);
    } else {
      AppendUtf8(FoldCodePoint(static_cast<uint32_t>(cp)), &out);
    }
  }
  return out;
}

std::string EntryName(char prefix, std::string_view name) {
  std::string folded = FoldName(name);
  std::string out;
  out.push_back(prefix);
  out.push_back('_');
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : folded) {
    auto c = static_cast<uint8_t>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                 c == '-' || c == ' ';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    if (out.size() > kMaxPlainEntry) break;
  }
  if (out.size() <= kMaxPlainEntry) return out;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx",
                static_cast<unsigned long long>(Fnv1a(folded, 0xcbf29ce484222325ULL)),
                static_cast<unsigned long long>(Fnv1a(folded, 0x84222325cbf29ce4ULL)));
  out.clear();
  out.push_back(prefix);
  out.push_back('#');
  out += buf;
  return out;
}

void AppendUtf16(uint32_t cp, std::string* out) {
  auto put = [out](uint32_t u) {
    out->push_back(static_cast<char>(u & 0xFF));
    out->push_back(static_cast<char>(u >> 8));
  };
  if (cp >= 0x10000) {
    cp -= 0x10000;
    put(0xD800 | (cp >> 10));
    put(0xDC00 | (cp & 0x3FF));
  } else {
    put(cp);
  }
}

}  // namespace internal

std::vector<uint8_t> Utf8ToRegSz(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2 + 2);
  size_t i = 0;
  while (i < utf8.size()) {
    int32_t cp = internal::DecodeUtf8(utf8, &i);
    internal::AppendUtf16(cp < 0 ? 0xFFFD : static_cast<uint32_t>(cp), &out);
  }
  out.push_back(0);
  out.push_back(0);
  return std::vector<uint8_t>(out.begin(), out.end());
}

std::string RegSzToUtf8(const uint8_t* data, size_t size) {
  std::string out;
  if (!data) return out;
  size_t units = size / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = data[2 * i] | (static_cast<uint32_t>(data[2 * i + 1]) << 8);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t lo = data[2 * i + 2] | (static_cast<uint32_t>(data[2 * i + 3]) << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        internal::AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00), &out);
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    internal::AppendUtf8(u, &out);
  }
  return out;
}

std::optional<std::string> StripMachineRoot(std::string_view path) {
  for (std::string_view root : {std::string_view("HKLM"), std::string_view("HKEY_LOCAL_MACHINE")}) {
    if (path.size() < root.size()) continue;
    if (internal::FoldName(path.substr(0, root.size())) != internal::FoldName(root)) continue;
    std::string_view rest = path.substr(root.size());
    if (rest.empty()) return std::string();
    if (rest[0] != '\\') continue;
    return std::string(rest.substr(1));
  }
  return std::nullopt;
}

}  // namespace portvane::reg
