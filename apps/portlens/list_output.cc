/*
 * Formats scanned port rows as an aligned text table or as a JSON array. Both formatters take
 * their columns from ColumnHeaders() and the cells from ColumnText(), so the two outputs stay in
 * step when columns change. They return the whole output as one string and print nothing
 * themselves.
 */
#include "apps/portlens/list_output.h"

#include <algorithm>
#include <cstdio>

#include "config/text.h"

namespace portvane::portlens {
namespace {

// Measuring and padding must use this same function; otherwise the subtraction in line() could
// drop below zero and wrap around.
size_t Width(const std::string& s) { return config::Utf16Length(s); }

std::string JsonString(const std::string& raw) {
  // Cleaning comes first, as the loop below copies bytes from 0x20 upwards unchanged. The unsigned
  // char matters too: with a signed type, UTF-8 bytes from 0x80 up would be negative and be
  // escaped as control characters.
  const std::string s = config::SanitizeUtf8(raw);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string FormatListText(const std::vector<PortRow>& rows) {
  const std::vector<std::string> headers = ColumnHeaders();
  // Each column is as wide as its longest cell or header. With a width of 5, "COM1" is followed by
  // three spaces: one to fill the column and two as the gap. The last column is not padded, and
  // spaces at the end of a line are removed.
  std::vector<size_t> width(headers.size());
  for (size_t c = 0; c < headers.size(); ++c) width[c] = Width(headers[c]);
  for (const PortRow& r : rows)
    for (size_t c = 0; c < headers.size(); ++c)
      width[c] = std::max(width[c], Width(ColumnText(r, static_cast<int>(c))));
  auto line = [&](auto text_of) {
    std::string s;
    for (size_t c = 0; c < headers.size(); ++c) {
      std::string t = text_of(c);
      s += t;
      if (c + 1 < headers.size()) s += std::string(width[c] - Width(t) + 2, ' ');
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s + "\n";
  };
  std::string out = line([&](size_t c) { return headers[c]; });
  for (const PortRow& r : rows)
    out += line([&](size_t c) { return ColumnText(r, static_cast<int>(c)); });
  return out;
}

std::string FormatListJson(const std::vector<PortRow>& rows) {
  const std::vector<std::string> headers = ColumnHeaders();
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const PortRow& r = rows[i];
    // The separator precedes every object but the first, so no comma follows the last one.
    out += i ? ",\n  {" : "\n  {";
    out += "\"number\": " + std::to_string(r.number);
    for (size_t c = 0; c < headers.size(); ++c)
      out += ", " + JsonString(headers[c]) + ": " + JsonString(ColumnText(r, static_cast<int>(c)));
    out += ", \"Friendly Name\": " + JsonString(r.friendly_name);
    out += ", \"nodes\": {\"total\": " + std::to_string(r.nodes) +
           ", \"present\": " + std::to_string(r.present) +
           ", \"disabled\": " + std::to_string(r.disabled) +
           ", \"unplugged\": " + std::to_string(r.unplugged) +
           ", \"out of service\": " + std::to_string(r.out_of_service) + "}";
    out += "}";
  }
  // An empty list gives "[]" on one line.
  out += rows.empty() ? "]\n" : "\n]\n";
  return out;
}

}  // namespace portvane::portlens
