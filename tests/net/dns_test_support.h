// DNS servers of the tests: our responder (and dnsmasq) on port 53 of a
// loopback address of their own, 127.<net>.<y>.<z>, with y taken from the
// process id so that parallel test processes keep apart.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/tcp_link.h"
#include "sim/dns/dns_responder.h"

namespace portvane::net::testing {

// Starts r on port 53 of 127.net.y.z; returns the address (0 on failure).
inline uint32_t StartResponder(sim::DnsResponder& r, uint8_t net, uint8_t z) {
  for (int k = 0; k < 64; ++k) {
    const uint8_t y = static_cast<uint8_t>((getpid() + k * 37) % 250 + 1);
    const uint32_t a = Ipv4(127, net, y, z);
    if (r.Start(a, 53)) return a;
  }
  return 0;
}

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Records the entries a driver would write.
struct EventRecorder {
  std::vector<eventlog::EntrySpec> entries;
  EventWriter writer() {
    return [this](const eventlog::EntrySpec& e) { entries.push_back(e); };
  }
};

}  // namespace portvane::net::testing
