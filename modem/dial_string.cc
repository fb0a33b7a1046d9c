/*
 * Turns the text of a dial command into an address or a host name, plus a port, by scanning the
 * string alone. ParseDialString tries the forms in a fixed order: redial, phonebook, host name
 * after a slash, and last the tolerant numeric address that ParseDialAddress reads. A phonebook
 * entry replaces the text and passes through the later forms, so it can hold a host or an address
 * but not a redial or another entry.
 */
#include "modem/dial_string.h"

#include <cstring>

namespace portvane::modem {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsPunctuation(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 33 && u <= 126 && !IsLetter(c) && !IsDigit(c);
}

size_t CountDigits(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += IsDigit(c);
  return n;
}

// The decimal number at *pos; false when it exceeds max (the digits are
// consumed either way). No digits give 0.
bool TakeDecimal(std::string_view s, size_t* pos, uint32_t max, uint32_t* out) {
  uint64_t n = 0;
  bool over = false;
  while (*pos < s.size() && IsDigit(s[*pos])) {
    // Once max is passed, n stops growing, so a long run of digits cannot wrap around to a small
    // valid number.
    if (!over) {
      n = n * 10 + static_cast<uint64_t>(s[*pos] - '0');
      over = n > max;
    }
    ++*pos;
  }
  *out = static_cast<uint32_t>(n);
  return !over;
}

}  // namespace

bool ParseDialAddress(std::string_view text, uint32_t* address, uint32_t* port) {
  // Pauses and prefixes: a ",", "!" or "W" whose last occurrence has at most
  // half of the digits before it starts the address after it.
  for (char mark : {',', '!', 'W'}) {
    const size_t at = text.rfind(mark);
    if (at == std::string_view::npos) continue;
    if (CountDigits(text.substr(0, at)) <= CountDigits(text) / 2) text = text.substr(at + 1);
  }
  size_t pos = 0;
  while (pos < text.size() && !IsDigit(text[pos])) ++pos;
  uint8_t octets[4];
  for (uint8_t& octet : octets) {
    unsigned value = 0;
    // A group ends after three digits even without punctuation: "010000000005" reads as 10.0.0.5.
    // A group without digits gives 0, so "10...5" is the same address.
    for (int i = 0; i < 3 && pos < text.size() && IsDigit(text[pos]); ++i, ++pos)
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    if (value > 255) return false;
    octet = static_cast<uint8_t>(value);
    if (pos < text.size() && IsPunctuation(text[pos])) ++pos;
  }
  // The first octet goes to the lowest byte in memory, which is network byte order on any host.
  std::memcpy(address, octets, 4);
  if (*address == 0) return false;
  *port = 0;
  if (pos < text.size() && IsDigit(text[pos])) {
    // A port beyond 65535, or port 0, names no TCP port: the dial fails
    // instead of calling a port the user did not type.
    if (!TakeDecimal(text, &pos, 65535, port) || *port == 0) return false;
  }
  return true;
}

std::optional<DialTarget> ParseDialString(std::string_view text, const DialInput& in) {
  const uint16_t default_port = in.tls_default ? kDefaultTlsCallPort : kDefaultCallPort;
  DialTarget t;
  if (!text.empty() && text[0] == 'L') {
    if (in.last.address == 0) return std::nullopt;
    t.address = in.last.address;
    t.port_defaulted = in.last.port_defaulted;
    // A defaulted port is chosen again at redial, so a call first made to 8000 goes to 8043 once
    // tls_default is set.
    t.port = t.port_defaulted ? default_port : in.last.port;
    return t;
  }
  // Lives outside the block because text becomes a view of it and is used until the end.
  std::string entry;
  if (const size_t at = text.find("S="); at != std::string_view::npos) {
    size_t pos = at + 2;
    uint32_t n = 0;
    if (!TakeDecimal(text, &pos, 3, &n)) return std::nullopt;
    entry = in.phonebook ? in.phonebook(n) : std::string();
    text = entry;
  }
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view host = text.substr(slash + 1);
    if (!host.empty() && host.back() == ';') host.remove_suffix(1);
    const size_t colon = host.find(':');
    t.port_defaulted = true;
    t.port = default_port;
    if (colon != std::string_view::npos) {
      size_t pos = colon + 1;
      uint32_t port = 0;
      // A colon without digits yields port 0 and is refused, like a port above 65535.
      if (!TakeDecimal(host, &pos, 65535, &port) || port == 0) return std::nullopt;
      t.port = static_cast<uint16_t>(port);
      t.port_defaulted = false;
      host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    t.host.assign(host);
    return t;
  }
  uint32_t port = 0;
  if (!ParseDialAddress(text, &t.address, &port)) return std::nullopt;
  t.port_defaulted = port == 0;
  t.port = t.port_defaulted ? default_port : static_cast<uint16_t>(port);
  return t;
}

}  // namespace portvane::modem
