// The drivers' DNS client: one IPv4 address for a host name, asked over UDP
// port 53 of the configured servers, with the search domains tried in turn.
// Nothing is cached; server and domain lists are read at every call.
//
// Resolution: round 1 asks the name as given, round k asks it followed by
// the (k-1)-th search domain. In each round every server is asked in list
// order until one answers with an address; each wait lasts at most 100 ms
// and a reply with an error code (or a well-formed reply without an address)
// moves on to the next server at once. When the last wait ran out, one more
// wait of timeout_ms catches a late reply.
//
// Threads: ResolveHost runs on the calling worker and waits; the reply check
// runs in the transport's datagram indication and only writes the call's
// record and sets its event. The UDP link is closed before the call returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/dns_config.h"
#include "net/dns_message.h"
#include "net/tcp_link.h"
#include "net/transport_loop.h"
#include "platform/ntstatus.h"

namespace portvane::net {

// What one resolution ended with.
enum class DnsOutcome : uint8_t {
  kNoReply,   // no server gave a usable reply
  kAnswered,  // an address was found
  kRefused,   // a server answered with a response code (1 to 15)
  kGarbled,   // a reply that cannot be parsed
};

// Causes of a failed modem call (the modem's `DisconnectCause` numbers).
enum ModemDnsCause : uint8_t {
  kCauseNoDnsServer = 16,         // "local config has no DNS servers"
  kCauseDnsSendFailed = 17,       // "could not send DNS query"
  kCauseDnsBadQuery = 18,         // "DNS error 1: bad query"
  kCauseDnsServerFailure = 19,    // "DNS error 2: server failure"
  kCauseDnsNoSuchHost = 20,       // "DNS error 3: no such host name"
  kCauseDnsBadQueryType = 21,     // "DNS error 4: bad query type"
  kCauseDnsRefusedByPolicy = 22,  // "DNS error 5: refused by policy"
  kCauseDnsUnexpectedCode = 23,   // "unexpected DNS error code"
  kCauseDnsGarbled = 24,          // "DNS server sent a garbled reply"
  kCauseDnsNoReply = 25,          // "no reply from any DNS server"
};

// The record one resolution shares with its reply check. The check writes
// it with the transport lock held; the worker reads the atomics.
struct DnsResolution {
  explicit DnsResolution(const Clock& clock = SystemClock())
      : wake(Event::Kind::kManualReset, clock) {}
  Event wake;
  std::atomic<DnsOutcome> outcome{DnsOutcome::kNoReply};
  std::atomic<uint8_t> rcode{0};
  std::atomic<uint32_t> address{0};
  std::atomic<uint32_t> server{0};  // sender of the reply that set the outcome
  bool record_sender = true;        // the Lanbox driver remembers the sender
  // The servers asked: only their port 53 may answer (none listed: any).
  const uint32_t* servers = nullptr;
  size_t server_count = 0;
};

// The reply check of one datagram against a resolution (the datagram
// indication's work; also the fuzz target's entry). Datagrams from anyone
// but the servers asked, or from another port than 53, are ignored, so
// that no other host on the network can plant an address.
void HandleDnsReply(DnsResolution& r, uint32_t source, uint16_t source_port,
                    const uint8_t* data, size_t length);

// The DNS client of one driver: its transport, its configuration source,
// its event log and the once-per-run flags of two events.
class DnsClient {
 public:
  // Waits are measured on clock (a simulated one in tests).
  DnsClient(TransportLoop& loop, const DnsConfigSource& config, EventWriter write = {},
            const Clock& clock = SystemClock());

  // Lanbox driver. port names the port for the no-server event. A dotted
  // address (after leading blanks) is returned without any traffic.
  // STATUS_SUCCESS with *address; STATUS_NO_BROWSER_SERVERS_FOUND (no
  // server), the transport's status (UDP link), STATUS_NO_MATCH (code 3),
  // STATUS_TRANSACTION_TIMED_OUT (no reply), STATUS_GRACEFUL_DISCONNECT
  // (another code or a garbled reply).
  NTSTATUS ResolveHost(const std::optional<std::string>& port, std::u16string_view host,
                       uint32_t* address, uint32_t timeout_ms);

  // Modem driver. "localhost" (any case) is 127.0.0.1 without traffic. On
  // false *cause holds one of ModemDnsCause.
  bool ResolveHost(std::string_view host, uint32_t* address, uint32_t timeout_ms,
                   uint8_t* cause);

  // The server whose reply decided the last resolution (0.0.0.0 if none).
  uint32_t last_server() const { return last_server_.load(); }

 private:
  template <class Ch>
  DnsOutcome Run(std::basic_string_view<Ch> host, const DnsLists<Ch>& lists, bool lanbox,
                 uint32_t timeout_ms, DnsResolution& r, NTSTATUS* transport_status);
  void LogTransportError(uint32_t unique, NTSTATUS status);

  TransportLoop& loop_;
  const DnsConfigSource& config_;
  EventWriter write_;
  const Clock& clock_;
  // Driver-wide one-shot flags; a lost race at most repeats one event.
  std::atomic<bool> no_server_logged_{false};
  std::atomic<bool> transport_logged_{false};
  std::atomic<uint32_t> last_server_{0};
};

}  // namespace portvane::net
