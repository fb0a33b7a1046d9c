// The DNS messages of the drivers' client: one A/IN question per query,
// and the reply check that runs in the transport's datagram indication.
//
// Every query carries the identifier 0xFC 0xE2; a reply is looked at only
// when it carries the same. The reply check never reads past the received
// length: a name, fixed field or record data that would lie beyond it makes
// the reply garbled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace portvane::net {

inline constexpr size_t kDnsQuerySize = 200;
inline constexpr uint8_t kDnsIdHigh = 0xFC;
inline constexpr uint8_t kDnsIdLow = 0xE2;

// Builds the query for host (followed by the labels of domain, up to its
// first comma, when domain is not empty) into buf; returns its length.
// Labels are cut at dots and written with their low 8 bits while they fit
// the 200 bytes (a label that does not fit is left out). A comma ends the
// host name, as it ends a domain item. Empty labels are skipped.
size_t BuildDnsQuery(std::u16string_view host, std::u16string_view domain,
                     uint8_t (&buf)[kDnsQuerySize]);
size_t BuildDnsQuery(std::string_view host, std::string_view domain,
                     uint8_t (&buf)[kDnsQuerySize]);

// What a datagram says about the resolution.
enum class DnsReplyKind : uint8_t {
  kIgnored,    // another identifier (or too short to carry one)
  kRefused,    // a non-zero response code (rcode)
  kAnswered,   // the first A/IN record of the answer section (address)
  kNoAddress,  // a well-formed reply without an A/IN answer
  kGarbled,    // cannot be walked within the received length
};

struct DnsReply {
  DnsReplyKind kind = DnsReplyKind::kIgnored;
  uint8_t rcode = 0;
  uint32_t address = 0;  // first octet first in memory
};

DnsReply ParseDnsReply(const uint8_t* data, size_t length);

}  // namespace portvane::net
