/*
 * Resolves a host name by asking the configured servers in turn over one datagram link, for two
 * drivers that share Run but report failures differently. ResolveHost builds the lists and a
 * DnsResolution, and Run sends the queries. The transport hands each datagram to OnDatagram, and
 * HandleDnsReply stores the outcome in that same object and sets its wake event. Run closes the
 * link before ResolveHost reads the result, and the outcome then becomes a status or a cause code.
 */
#include "net/resolver.h"

#include <chrono>
#include <thread>

#include "platform/paths.h"

namespace portvane::net {

namespace {

constexpr uint16_t kDnsPort = 53;
// How long Run waits after one query before it asks the next server; the caller's timeout applies
// only to the last wait.
constexpr int64_t kServerWait = 100 * k100nsPerMs;

void OnDatagram(void* context, uint32_t source, uint16_t source_port, const uint8_t* data,
                size_t length) {
  HandleDnsReply(*static_cast<DnsResolution*>(context), source, source_port, data, length);
}

// The i-th comma-separated item of list (empty view when there is none).
template <class Ch>
bool DomainItem(const std::basic_string<Ch>& list, size_t index, std::basic_string_view<Ch>* out) {
  // For "a.lan,b.lan" index 1 gives b.lan and index 2 gives false, which ends the rounds in Run.
  // An empty list gives false at once.
  std::basic_string_view<Ch> rest(list);
  for (size_t i = 0;; ++i) {
    if (rest.empty()) return false;
    size_t comma = rest.find(Ch(','));
    std::basic_string_view<Ch> item = rest.substr(0, comma);
    if (i == index) {
      *out = item;
      return true;
    }
    if (comma == std::basic_string_view<Ch>::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

const char* RcodeText(uint8_t code) {
  switch (code) {
    case 1:
      return "1 (format error)";
    case 2:
      return "2 (server failure)";
    case 4:
      return "4 (not implemented)";
    case 5:
      return "5 (refused)";
    default:
      // The caller prints a code without a text as a bare number. Code 3 does not get this far, as
      // ResolveHost returns for it earlier.
      return nullptr;
  }
}

bool IsLocalhost(std::string_view host) {
  static constexpr std::string_view kName = "localhost";
  if (host.size() != kName.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// Waits for a manual-reset event: a short spin first, since a server on
// the local network answers within tens of microseconds and a sleeping
// waiter would add a wake-up to every reply, then a normal wait.
// The spin is bounded in real time (it only saves CPU wake-ups; the
// protocol's waits stay on the client's clock).
bool WaitReply(Event& e, int64_t timeout) {
  const auto spin_end = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  do {
    if (e.IsSet()) return true;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < spin_end);
  return e.Wait(timeout);
}

}  // namespace

void HandleDnsReply(DnsResolution& r, uint32_t source, uint16_t source_port,
                    const uint8_t* data, size_t length) {
  // With servers set, a datagram counts only when it comes from one of them and from the DNS port.
  // Any of the servers will do, so a late reply from one asked earlier is still used.
  if (r.server_count != 0) {
    bool asked = false;
    for (size_t i = 0; i < r.server_count && !asked; ++i) asked = r.servers[i] == source;
    if (!asked || source_port != kDnsPort) return;
  }
  if (length < 2 || data[0] != kDnsIdHigh || data[1] != kDnsIdLow) return;
  // The first address found is final. A refused or garbled outcome can still be replaced by a
  // later reply.
  if (r.outcome.load() == DnsOutcome::kAnswered) return;
  const DnsReply reply = ParseDnsReply(data, length);
  // The sender is kept only with the outcome it set: a later reply without
  // an address leaves both as they were, so the event names the server
  // whose reply decided.
  if (r.record_sender && reply.kind != DnsReplyKind::kIgnored &&
      reply.kind != DnsReplyKind::kNoAddress)
    r.server = source;
  switch (reply.kind) {
    case DnsReplyKind::kIgnored:
      return;
    case DnsReplyKind::kRefused:
      // The code is stored before the outcome, so that a reader who sees kRefused finds the code
      // that belongs to it.
      r.rcode = reply.rcode;
      r.outcome = DnsOutcome::kRefused;
      r.wake.Set();
      return;
    case DnsReplyKind::kGarbled:
      // The waiter is not woken: the server's wait runs out as for silence.
      r.outcome = DnsOutcome::kGarbled;
      return;
    case DnsReplyKind::kAnswered:
      r.address = reply.address;
      r.outcome = DnsOutcome::kAnswered;
      r.wake.Set();
      return;
    case DnsReplyKind::kNoAddress:
      // The wake lets Run go on to the next query early; the outcome stays as it was.
      r.wake.Set();
      return;
  }
}

DnsClient::DnsClient(TransportLoop& loop, const DnsConfigSource& config, EventWriter write,
                     const Clock& clock)
    : loop_(loop), config_(config), write_(std::move(write)), clock_(clock) {}

void DnsClient::LogTransportError(uint32_t unique, NTSTATUS status) {
  // The exchange tests and sets the flag in one step, so two resolutions failing at once cannot
  // both write the event. The open, handler and send errors share this flag, and the first to
  // occur takes it.
  if (transport_logged_.exchange(true) || !write_) return;
  eventlog::EntrySpec e;
  e.message_id = 0xE0040148;
  e.unique_value = unique;
  e.final_status = status;
  e.number = status;
  e.number_format = eventlog::NumberFormat::kHex;
  write_(e);
}

template <class Ch>
DnsOutcome DnsClient::Run(std::basic_string_view<Ch> host, const DnsLists<Ch>& lists,
                          bool lanbox, uint32_t timeout_ms, DnsResolution& r,
                          NTSTATUS* transport_status) {
  *transport_status = STATUS_SUCCESS;
  // The servers must be in place before the handler is registered, since HandleDnsReply checks
  // senders against them.
  r.servers = lists.servers;
  r.server_count = lists.server_count;
  TcpLink link(loop_, lanbox ? LinkDriver::kLanbox : LinkDriver::kModem);
  NTSTATUS st = link.OpenAddress(&r, 0, false);
  if (!NT_SUCCESS(st)) {
    *transport_status = st;
    if (lanbox) LogTransportError(701, st);
    return DnsOutcome::kNoReply;
  }
  st = link.SetDatagramHandler(OnDatagram, &r);
  if (!NT_SUCCESS(st)) {
    *transport_status = st;
    if (lanbox) LogTransportError(702, st);
    link.Close();
    return DnsOutcome::kNoReply;
  }
  uint8_t query[kDnsQuerySize];
  bool last_wait_timed_out = false;
  // Round 0 asks for the host as given, and each later round appends one domain: "nas" with
  // "a.lan,b.lan" asks for nas, nas.a.lan and nas.b.lan. A refusal does not end the rounds; an
  // answer does.
  for (size_t round = 0;; ++round) {
    std::basic_string_view<Ch> domain;
    if (round > 0 && !DomainItem(lists.domains, round - 1, &domain)) break;
    const size_t n = BuildDnsQuery(host, domain, query);
    size_t accepted = 0;
    NTSTATUS send_status = STATUS_SUCCESS;
    for (size_t i = 0; i < lists.server_count && r.outcome.load() != DnsOutcome::kAnswered; ++i) {
      // The event is reset before the send, because a reset after it could wipe out the wake of a
      // fast reply.
      r.wake.Reset();
      send_status = link.SendDatagram(lists.servers[i], kDnsPort, query, n);
      if (NT_SUCCESS(send_status)) ++accepted;
      // A wake may come from a server asked earlier or from a reply without an address, so the
      // loops test the outcome and not this result.
      last_wait_timed_out = !WaitReply(r.wake, kServerWait);
    }
    // Only the Lanbox driver gives up when no server in a round accepted the query; for the modem
    // driver the next round follows.
    if (lanbox && accepted == 0) {
      *transport_status = send_status;
      LogTransportError(705, send_status);
      link.Close();
      return DnsOutcome::kNoReply;
    }
    if (r.outcome.load() == DnsOutcome::kAnswered) break;
  }
  // When the last query met silence, late replies get the caller's full timeout as well. Two
  // servers, no domains and a timeout of 2000 ms make about 100 + 100 + 2000 ms at most. If the
  // last wait was ended by a reply, this one is skipped.
  if (last_wait_timed_out && r.outcome.load() != DnsOutcome::kAnswered)
    r.wake.Wait(static_cast<int64_t>(timeout_ms) * k100nsPerMs);
  // Closing the link under the transport lock ends any indication still
  // touching r before it goes out of scope.
  link.Close();
  return r.outcome.load();
}

NTSTATUS DnsClient::ResolveHost(const std::optional<std::string>& port,
                                std::u16string_view host, uint32_t* address,
                                uint32_t timeout_ms) {
  while (!host.empty() && host.front() == u' ') host.remove_prefix(1);
  uint32_t shortcut = 0;
  // A dotted address is returned before the configuration is read or a link opened.
  if (ParseAddressShortcut(host, &shortcut)) {
    *address = shortcut;
    return STATUS_SUCCESS;
  }
  DnsLists<char16_t> lists;
  BuildDnsLists(config_.Read(), DnsVariant::kLanbox, paths::ResolvConf(), &lists);
  if (lists.server_count == 0) {
    // The flag limits the event to the first time; the status is returned on every call.
    if (!no_server_logged_.exchange(true) && write_) {
      eventlog::EntrySpec e;
      e.port = port;
      e.message_id = 0xE0040147;
      e.unique_value = 700;
      e.final_status = STATUS_NO_BROWSER_SERVERS_FOUND;
      write_(e);
    }
    return STATUS_NO_BROWSER_SERVERS_FOUND;
  }
  DnsResolution r(clock_);
  // The sender is needed for event 0xE004014A below, which gives the server's address as its
  // number.
  r.record_sender = true;
  NTSTATUS transport = STATUS_SUCCESS;
  const DnsOutcome outcome = Run<char16_t>(host, lists, true, timeout_ms, r, &transport);
  last_server_ = r.server.load();
  // Tested before the outcome, because Run also returns kNoReply when the transport fails, and
  // that would be reported as a timeout.
  if (!NT_SUCCESS(transport)) return transport;
  switch (outcome) {
    case DnsOutcome::kAnswered:
      *address = r.address.load();
      return STATUS_SUCCESS;
    case DnsOutcome::kNoReply:
      if (write_) {
        eventlog::EntrySpec e;
        e.message_id = 0xE0040149;
        e.unique_value = 703;
        e.final_status = STATUS_TRANSACTION_TIMED_OUT;
        e.number = static_cast<uint32_t>(lists.server_count);
        e.number_format = eventlog::NumberFormat::kDecimal;
        write_(e);
      }
      return STATUS_TRANSACTION_TIMED_OUT;
    case DnsOutcome::kRefused:
      // Code 3 says that the name does not exist; it has its own status and writes no event.
      if (r.rcode.load() == 3) return STATUS_NO_MATCH;
      [[fallthrough]];
    case DnsOutcome::kGarbled:
      if (write_) {
        eventlog::EntrySpec e;
        e.message_id = 0xE004014A;
        e.unique_value = 704;
        e.final_status = STATUS_GRACEFUL_DISCONNECT;
        e.number = r.server.load();
        e.number_format = eventlog::NumberFormat::kIpv4;
        // A garbled reply is reported as the code 7.
        const uint8_t code = outcome == DnsOutcome::kGarbled ? 7 : r.rcode.load();
        const char* known = outcome == DnsOutcome::kGarbled ? nullptr : RcodeText(code);
        // Code 2 gives "2 (server failure)", code 9 gives "9" and a garbled reply gives "7".
        std::string text = known ? std::string(known) : std::to_string(code);
        e.text = std::move(text);
        write_(e);
      }
      return STATUS_GRACEFUL_DISCONNECT;
  }
  return STATUS_UNSUCCESSFUL;
}

// Reports through the return value and *cause, which is written only on failure, and writes no
// events itself. Apart from localhost, the host text is sent to the servers as a name.
bool DnsClient::ResolveHost(std::string_view host, uint32_t* address, uint32_t timeout_ms,
                            uint8_t* cause) {
  if (IsLocalhost(host)) {
    *address = Ipv4(127, 0, 0, 1);
    return true;
  }
  DnsLists<char> lists;
  BuildDnsLists(config_.Read(), DnsVariant::kModem, paths::ResolvConf(), &lists);
  if (lists.server_count == 0) {
    *cause = kCauseNoDnsServer;
    return false;
  }
  DnsResolution r(clock_);
  r.record_sender = false;
  NTSTATUS transport = STATUS_SUCCESS;
  const DnsOutcome outcome = Run<char>(host, lists, false, timeout_ms, r, &transport);
  last_server_ = r.server.load();
  // A failure here comes from opening the link or setting its handler, as Run passes send errors
  // on just for the Lanbox driver.
  if (!NT_SUCCESS(transport)) {
    *cause = kCauseDnsSendFailed;
    return false;
  }
  switch (outcome) {
    case DnsOutcome::kAnswered:
      *address = r.address.load();
      return true;
    case DnsOutcome::kNoReply:
      *cause = kCauseDnsNoReply;
      return false;
    case DnsOutcome::kGarbled:
      *cause = kCauseDnsGarbled;
      return false;
    case DnsOutcome::kRefused: {
      // The code is at least 1, since kRefused is set only for a non-zero one. Codes 1 to 5 map to
      // consecutive causes, so 3 gives kCauseDnsBadQuery + 2, and 6 to 15 share one cause.
      const uint8_t code = r.rcode.load();
      *cause = code > 5 ? static_cast<uint8_t>(kCauseDnsUnexpectedCode)
                        : static_cast<uint8_t>(kCauseDnsBadQuery + code - 1);
      return false;
    }
  }
  return false;
}

}  // namespace portvane::net
