// Any dial string (after normalisation) either fails or names a target with
// a usable address or host name and a TCP port; the parser never reads out
// of bounds, whatever the phonebook holds. The first byte chooses the
// settings; a byte 0 splits the phonebook entry off the dial string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modem/dial_string.h"

using namespace portvane::modem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view entry;
  if (const size_t z = rest.find('\0'); z != std::string_view::npos) {
    entry = rest.substr(z + 1);
    rest = rest.substr(0, z);
  }
  DialInput in;
  in.tls_default = flags & 1;
  if (flags & 2) in.last = {0x0100007f, static_cast<uint16_t>(8000 + (flags >> 4)), (flags & 4) != 0};
  const std::string book(entry);
  in.phonebook = [&book](unsigned n) { return n == 0 ? book : std::string(); };
  const std::optional<DialTarget> t = ParseDialString(rest, in);
  if (!t) return 0;
  if (t->port == 0) abort();
  if (t->host.empty() && t->address == 0) abort();
  if (!t->host.empty() && t->address != 0) abort();
  if (t->port_defaulted && t->port != kDefaultCallPort && t->port != kDefaultTlsCallPort &&
      !(flags & 2))
    abort();
  return 0;
}
