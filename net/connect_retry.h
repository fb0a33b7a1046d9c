// The rule an outgoing Lanbox connect follows around TcpLink::Connect:
// a local port that cannot be used moves the link to the driver's next
// local port, a bounded number of times; a refusing peer is asked again
// every 100 ms until the caller's deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "net/tcp_link.h"
#include "platform/clock.h"
#include "platform/event.h"

namespace portvane::net {

// Extra connects allowed after STATUS_ADDRESS_ALREADY_EXISTS: the width of
// the local port range, or 0 when the stack chooses the port or the range
// is empty.
uint32_t AllowedLocalPortRetries(uint32_t min_local_port, uint32_t max_local_port);

struct ConnectRetry {
  uint32_t min_local_port = 0;
  uint32_t max_local_port = 5000;
  // Refusals are retried until this time on clock (100-ns units); 0: not
  // retried.
  const Clock* clock = &SystemClock();
  int64_t deadline = 0;
  // Set when the open is cancelled: the connect gives up with
  // STATUS_CANCELLED before its next attempt.
  Event* stop = nullptr;
  // Event 0xE004014D when the local ports are exhausted.
  const EventWriter* write = nullptr;
  std::optional<std::string> port;
  uint32_t unique_value = 402;
};

// connect makes one attempt; rebuild re-creates the endpoint on the next
// local port (TcpLink::Rebuild). Returns the last attempt's status.
// *address_failures (when given) is the count of local-port failures so far,
// shared by the connects of one open against one limit; it is updated.
NTSTATUS ConnectWithLocalPortRetry(const std::function<NTSTATUS()>& connect,
                                   const std::function<NTSTATUS()>& rebuild,
                                   const ConnectRetry& rule, uint32_t* address_failures = nullptr);

}  // namespace portvane::net
