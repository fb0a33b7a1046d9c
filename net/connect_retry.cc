/*
 * Runs an outgoing connect as a loop over two steps supplied by the caller, connect and rebuild.
 * An address-in-use status is counted against the width of the port range and answered by a
 * rebuild, a refusal by a pause while the deadline lies ahead; other statuses, success included,
 * end the loop. The failure count is loaded from the caller at the start and stored back on every
 * way out.
 */
#include "net/connect_retry.h"

namespace portvane::net {

uint32_t AllowedLocalPortRetries(uint32_t min_local_port, uint32_t max_local_port) {
  return (min_local_port != 0 && min_local_port < max_local_port)
             ? max_local_port - min_local_port
             : 0;
}

NTSTATUS ConnectWithLocalPortRetry(const std::function<NTSTATUS()>& connect,
                                   const std::function<NTSTATUS()>& rebuild,
                                   const ConnectRetry& rule, uint32_t* address_failures) {
  const uint32_t allowed = AllowedLocalPortRetries(rule.min_local_port, rule.max_local_port);
  uint32_t failures = address_failures ? *address_failures : 0;
  NTSTATUS st;
  for (;;) {
    if (rule.stop && rule.stop->IsSet()) {
      st = STATUS_CANCELLED;
      break;
    }
    st = connect();
    if (st == STATUS_ADDRESS_ALREADY_EXISTS) {
      ++failures;
      // Ports 1024 to 1027 allow 3 retries: failures 1 to 3 rebuild and connect again, the fourth
      // returns the status.
      if (failures > allowed) {
        if (rule.write && *rule.write) {
          eventlog::EntrySpec e;
          e.port = rule.port;
          e.message_id = 0xE004014D;
          e.unique_value = rule.unique_value;
          e.final_status = st;
          e.number = failures;
          e.number_format = eventlog::NumberFormat::kDecimal;
          (*rule.write)(e);
        }
        break;
      }
      st = rebuild();
      // A failed rebuild replaces the connect's status in the result.
      if (!NT_SUCCESS(st)) break;
      continue;
    }
    if (st == STATUS_CONNECTION_REFUSED && rule.deadline != 0 &&
        rule.clock->Now() < rule.deadline) {
      const int64_t pause = 100 * k100nsPerMs;
      if (rule.stop) {
        // A wait on the stop event ends at once when the open is cancelled.
        Event& stop = *rule.stop;
        if (stop.Wait(pause)) {
          stop.Set();  // keep it set for the caller
          st = STATUS_CANCELLED;
          break;
        }
      } else {
        rule.clock->Sleep(pause);
      }
      if (rule.clock->Now() < rule.deadline) continue;
      break;
    }
    break;
  }
  if (address_failures) *address_failures = failures;
  return st;
}

}  // namespace portvane::net
