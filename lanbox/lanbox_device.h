// The device side of a Lanbox port (Session, session_worker.h) and what it
// needs from its driver. While an application holds the port open, one
// worker thread owns the network side: it reads the
// configuration, connects the command link and the data link (TLS-PSK on
// each with `Encryption`), answers the device's password request, keeps the
// command link alive with status polls under a watchdog, moves the data,
// reconnects after failures and, at close, drains the transmit data, tells
// the device how to leave the serial line and disconnects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lanbox/protocol.h"
#include "platform/clock.h"

namespace portvane {
namespace eventlog {
class EventLog;
}
namespace net {
class TransportLoop;
class DnsClient;
}  // namespace net
}  // namespace portvane

namespace portvane::lanbox {

// What a port's worker needs from its driver.
struct LanboxEnv {
  net::TransportLoop* loop = nullptr;    // the driver's transport (required)
  const eventlog::EventLog* log = nullptr;  // required
  const Clock* clock = &SystemClock();
  net::DnsClient* dns = nullptr;  // host names need it; dotted addresses never do
  std::string port_key;           // Vanelink0
  std::string dos_name;           // COM5
  // The opened-by marker (the driver host's, or a test's).
  std::function<void(uint32_t pid)> write_opened_by;
  std::function<void()> delete_opened_by;
};

// The device itself is Session (session_worker.h).
class Session;

}  // namespace portvane::lanbox
