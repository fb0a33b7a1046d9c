/*
 * Converts registry data between its stored bytes and the texts that the command line and .reg
 * files use. One table of types serves both directions of the name lookup. ParseData turns
 * command-line text into bytes and QueryText turns bytes into one line of output. For an export,
 * ExportText walks the key tree and collects UTF-8 text, ToUtf16File then encodes it, and
 * WriteFileReplacing stores the result, in that order. Stored data may not fit its declared type,
 * so the readers check sizes and fall back to hex.
 */
#include "tools/reg/reg_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_replace.h"

namespace portvane::regtool {
namespace {

using namespace portvane::reg;

struct TypeEntry {
  const char* name;
  uint32_t type;
};

constexpr TypeEntry kTypes[] = {
    {"REG_NONE", REG_NONE},         {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY},     {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

std::string Hex(const std::vector<uint8_t>& data, bool upper) {
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The first byte is the lowest: 78 56 34 12 gives 0x12345678. Bytes after the eighth are ignored,
// as a larger shift would be undefined.
uint64_t LittleEndian(const std::vector<uint8_t>& data) {
  uint64_t v = 0;
  for (size_t i = 0; i < data.size() && i < 8; ++i) v |= static_cast<uint64_t>(data[i]) << (8 * i);
  return v;
}

// The items of a REG_MULTI_SZ value, up to the empty string that ends it.
std::vector<std::string> MultiItems(const std::vector<uint8_t>& data) {
  std::vector<std::string> out;
  size_t units = data.size() / 2;
  size_t start = 0;
  for (size_t i = 0; i <= units; ++i) {
    // The end of the data counts as a terminator too, so a last item without one is still
    // returned. Testing i == units first keeps the reads inside the buffer; an odd byte at the end
    // is left out by the division above.
    bool end = (i == units) || (data[2 * i] == 0 && data[2 * i + 1] == 0);
    if (!end) continue;
    // Two terminators in a row mean an empty item, which ends the list. For the units a 0 b 0 0,
    // items end at 1 and 3, and at 4 start is also 4.
    if (i == start) break;
    out.push_back(RegSzToUtf8(data.data() + 2 * start, 2 * (i - start)));
    start = i + 1;
  }
  return out;
}

// Whether a string value survives the quoted form of a .reg file: whole
// UTF-16 units, one terminator at the end, no line breaks.
bool QuotableString(const std::vector<uint8_t>& data) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  size_t units = data.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = data[2 * i] | (data[2 * i + 1] << 8);
    // A zero is accepted only as the last unit. Text behind an earlier one would be lost in the
    // quoted form, so such data is exported as hex.
    if (u == 0) return i == units - 1;
    if (u == '\r' || u == '\n') return false;
  }
  return false;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// "hex(N):" data with the line continuation the format uses for long lines.
std::string HexLine(const std::string& prefix, const std::vector<uint8_t>& data) {
  std::string out = prefix;
  size_t line = prefix.size();
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
      ++line;
      // Leaves room for two digits and the comma after them. A continuation line starts at 2 and
      // grows by 3 per byte, so after 25 bytes it stands at 77, and 77 + 3 > 79 starts a new line.
      // The backslash follows a comma, so a byte is never split.
      if (line + 3 > 79) {
        out += "\\\r\n  ";
        line = 2;
      }
    }
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
    line += 2;
  }
  return out;
}

std::string ExportValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
  std::string lhs = name.empty() ? "@=" : Quote(name) + "=";
  // Data that does not suit the short form of its type falls through to the hex(N) form below,
  // which keeps the bytes exactly: a REG_DWORD of three bytes becomes hex(4): and not a number.
  if ((type == REG_SZ) && QuotableString(data)) {
    return lhs + Quote(RegSzToUtf8(data.data(), data.size()));
  }
  if (type == REG_DWORD && data.size() == 4) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(LittleEndian(data)));
    return lhs + buf;
  }
  if (type == REG_BINARY) return HexLine(lhs + "hex:", data);
  char prefix[24];
  std::snprintf(prefix, sizeof prefix, "hex(%x):", type);
  return HexLine(lhs + prefix, data);
}

// Writes a key's header and values, an empty line, and then its subkeys, so a parent stands before
// its children. An error leaves text half filled; ExportText guards its caller against that.
Win32Error ExportKey(const Key& key, const std::string& shown, std::string* text) {
  *text += "[" + shown + "]\r\n";
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  for (uint32_t i = 0;; ++i) {
    Win32Error e = key.EnumValue(i, &name, &type, &data);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e) return e;
    *text += ExportValue(name, type, data) + "\r\n";
  }
  *text += "\r\n";
  std::vector<std::string> subkeys;
  for (uint32_t i = 0;; ++i) {
    Win32Error e = key.EnumKey(i, &name);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e) return e;
    subkeys.push_back(name);
  }
  for (const auto& s : subkeys) {
    Key sub;
    if (Win32Error e = key.Open(s, &sub)) return e;
    if (Win32Error e = ExportKey(sub, shown + "\\" + s, text)) return e;
  }
  return ERROR_SUCCESS;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) {
    *out = 0;
    return true;
  }
  // strtoull would skip leading blanks and accept a sign, turning -1 into the largest 64-bit
  // number, so these are refused beforehand.
  if (text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
    return false;
  // strtoull reports overflow through errno but does not clear it on success, so an old error
  // would otherwise look like a bad number.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

std::string TypeName(uint32_t type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  char buf[24];
  // Types outside the table stay visible by number: 100 is shown as REG_0x64. ParseTypeName does
  // not accept this form.
  std::snprintf(buf, sizeof buf, "REG_0x%X", type);
  return buf;
}

bool ParseTypeName(const std::string& name, uint32_t* type) {
  for (const auto& t : kTypes) {
    if (strcasecmp(t.name, name.c_str()) == 0) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

std::string QueryText(uint32_t type, const std::vector<uint8_t>& data) {
  char buf[32];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return RegSzToUtf8(data.data(), data.size());
    case REG_MULTI_SZ: {
      std::string out;
      for (const auto& item : MultiItems(data)) {
        if (!out.empty()) out += "\\0";
        out += item;
      }
      return out;
    }
    case REG_DWORD:
      // A number of the wrong size leaves the switch and is shown as plain hex bytes, like the
      // types without a case of their own.
      if (data.size() != 4) break;
      std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(LittleEndian(data)));
      return buf;
    case REG_QWORD:
      if (data.size() != 8) break;
      std::snprintf(buf, sizeof buf, "0x%llx",
                    static_cast<unsigned long long>(LittleEndian(data)));
      return buf;
  }
  return Hex(data, true);
}

std::string ParseData(uint32_t type, const std::string& text, const std::string& separator,
                      std::vector<uint8_t>* data) {
  data->clear();
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      *data = Utf8ToRegSz(text);
      return std::string();
    case REG_MULTI_SZ: {
      if (separator.empty()) return "Invalid separator.";
      // Items split at the separator; one separator at the very end is fine.
      size_t start = 0;
      while (start < text.size()) {
        size_t sep = text.find(separator, start);
        // An empty item would read back as the end of the list and hide what follows, so it is
        // refused. A separator at the very end is no such case, because the loop stops once start
        // reaches the end of the text.
        if (sep == start) return "Invalid data: an empty item would end the list.";
        std::vector<uint8_t> item = Utf8ToRegSz(text.substr(start, sep == std::string::npos ? sep : sep - start));
        data->insert(data->end(), item.begin(), item.end());
        if (sep == std::string::npos) break;
        start = sep + separator.size();
      }
      // Each item brings its own terminator; this extra zero unit ends the list. With the
      // separator \0, the text a\0b becomes the units a 0 b 0 0, and an empty text becomes a
      // single zero unit.
      data->push_back(0);
      data->push_back(0);
      return std::string();
    }
    case REG_DWORD:
    case REG_QWORD: {
      uint64_t v = 0;
      bool dword = type == REG_DWORD;
      if (!ParseUnsigned(text, dword ? 0xFFFFFFFFULL : ~0ULL, &v))
        return dword ? "Invalid data: a 32-bit number is needed." : "Invalid data: a 64-bit number is needed.";
      // Stores the lowest byte first, matching LittleEndian: 258 as a REG_DWORD becomes 02 01 00
      // 00.
      for (int i = 0; i < (dword ? 4 : 8); ++i) data->push_back(static_cast<uint8_t>(v >> (8 * i)));
      return std::string();
    }
    default: {
      // Checked first, so that text[i + 1] in the loop always exists. An empty text passes and
      // gives empty data.
      if (text.size() % 2 != 0) return "Invalid data: hex digits come in pairs.";
      for (size_t i = 0; i < text.size(); i += 2) {
        // Both characters are tested because strtoul alone would accept pairs such as "+1" or "
        // 1".
        int hi = std::isxdigit(static_cast<unsigned char>(text[i]));
        int lo = std::isxdigit(static_cast<unsigned char>(text[i + 1]));
        if (!hi || !lo) return "Invalid data: only hex digits are allowed.";
        data->push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
      }
      return std::string();
    }
  }
}

Win32Error ExportText(const Key& key, const std::string& shown, std::string* text) {
  // Collected in a local string, so the caller's text changes only when the whole tree has been
  // read.
  std::string out = "Windows Registry Editor Version 5.00\r\n\r\n";
  if (Win32Error e = ExportKey(key, shown, &out)) return e;
  *text = std::move(out);
  return ERROR_SUCCESS;
}

std::string ToUtf16File(const std::string& utf8) {
  std::vector<uint8_t> units = Utf8ToRegSz(utf8);
  // FF FE is the byte order mark of UTF-16LE, so "A" gives the file bytes FF FE 41 00.
  std::string out("\xFF\xFE", 2);
  // A file has no terminator: the last unit is left out.
  out.append(units.begin(), units.end() - 2);
  return out;
}

int WriteFileReplacing(const std::string& path, const std::string& bytes) {
  // The export may hold secrets: it stays readable by its owner only.
  return ReplaceFileContents(path, bytes, 0600);
}

}  // namespace portvane::regtool
