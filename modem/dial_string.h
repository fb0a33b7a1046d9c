// The dial string of ATD (the text after "D", normalised, without a final
// ";") turned into a target, without any traffic: an IPv4 address, or a
// host name that the caller resolves. Redial ("L") and phonebook entries
// ("S=n") are taken from what the caller supplies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace portvane::modem {

inline constexpr uint16_t kDefaultCallPort = 8000;
inline constexpr uint16_t kDefaultTlsCallPort = 8043;

// The last dialled address (address 0: none yet).
struct LastDial {
  uint32_t address = 0;
  uint16_t port = 0;
  bool port_defaulted = false;
};

struct DialTarget {
  // Set for an address; empty host means "address is final".
  uint32_t address = 0;
  std::string host;  // a host name to resolve (address then 0)
  uint16_t port = 0;
  bool port_defaulted = false;
};

struct DialInput {
  LastDial last;
  // Phonebook entry n (0 to 3): its text, empty when absent.
  std::function<std::string(unsigned n)> phonebook;
  // The defaulted port is 8043 when true (S13 set and TLS usable).
  bool tls_default = false;
};

// nullopt: the string is invalid ("ERROR").
std::optional<DialTarget> ParseDialString(std::string_view text, const DialInput& in);

// The tolerant IPv4 form alone (pauses and prefixes, punctuation, empty
// groups, an optional port after the address). port 0 means defaulted.
bool ParseDialAddress(std::string_view text, uint32_t* address, uint32_t* port);

}  // namespace portvane::modem
