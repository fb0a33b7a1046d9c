// LanboxDevice: the device side of a Lanbox port. While an application
// holds the port open, one worker thread owns the network side: it reads the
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
#include "serial/port_device.h"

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

class Session;

class LanboxDevice final : public serial::PortDevice {
 public:
  explicit LanboxDevice(LanboxEnv env);
  ~LanboxDevice() override;
  LanboxDevice(const LanboxDevice&) = delete;
  LanboxDevice& operator=(const LanboxDevice&) = delete;

  NTSTATUS Open(serial::PortContext& port, serial::Request& create) override;
  void Close(serial::PortContext& port) override;
  void Wake(serial::PortContext& port) override;
  serial::ControlDecision OnControl(serial::PortContext& port, serial::Request& request) override;
  void PurgeReceive(serial::PortContext& port) override;
  NTSTATUS AdmitWrite(serial::PortContext& port, serial::Request& request) override;
  void OnBrakeTimer(serial::PortContext& port) override;

  // Observation for tests and diagnostics.
  int reconnect_state() const;      // 0 healthy, 1..17 reconnecting, -1 broken
  bool links_healthy() const;
  RegisterImage command_image() const;

 private:
  std::unique_ptr<Session> session_;
};

}  // namespace portvane::lanbox
