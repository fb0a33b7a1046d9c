// The reply check of the DNS client over arbitrary datagrams: it must never
// read past the datagram, and an address is only ever taken from a record
// that lies wholly inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/dns_message.h"
#include "net/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace portvane::net;
  const DnsReply reply = ParseDnsReply(data, size);
  if (reply.kind == DnsReplyKind::kAnswered && size < 12 + 1 + 10 + 4) std::abort();
  for (bool lanbox : {true, false}) {
    const uint32_t server = 0x0100007F;
    DnsResolution r;
    r.record_sender = lanbox;
    r.servers = &server;
    r.server_count = 1;
    HandleDnsReply(r, server, 53, data, size);
    if ((r.outcome.load() == DnsOutcome::kAnswered) != (reply.kind == DnsReplyKind::kAnswered))
      std::abort();
  }
  return 0;
}
