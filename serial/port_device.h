// The device side of a port: what each driver supplies (the Lanbox worker
// and its command image, the emulated modem, the loopback device of tests)
// so that the port core knows nothing of the network.
//
// Every call is made without the port lock held; a device may call back into
// its PortContext from any of them and from its own threads.
#pragma once

#include "platform/ntstatus.h"
#include "serial/request.h"

namespace portvane::serial {

class PortContext;

// What a control request needs of the device once the core has validated it.
enum class DeviceNeed : uint8_t {
  kNone,         // answer now from local state
  kDevice,       // a change the device must see: wait until it was sent
  kFreshStatus,  // a status query that waits for the next status report
};

struct ControlDecision {
  // A failure here rejects the request and leaves every setting unchanged.
  NTSTATUS reject = STATUS_SUCCESS;
  DeviceNeed need = DeviceNeed::kNone;
  // With need kNone: the status to complete with once the change is stored
  // (a link failure the caller wants to see, for example).
  NTSTATUS status = STATUS_SUCCESS;
};

class PortDevice {
 public:
  virtual ~PortDevice() = default;

  // Create of the port. Returns the final status, or STATUS_PENDING when the
  // device completes the open later through PortContext::CompleteOpen.
  virtual NTSTATUS Open(PortContext& port, Request& create) = 0;
  // Close of the port (after cleanup emptied the queues). Returns when the
  // device side has stopped using the port.
  virtual void Close(PortContext& port) = 0;
  // Sets the worker's wake event: a write, an immediate character or a
  // waiting control request became current, or flow settings changed.
  virtual void Wake(PortContext& port) = 0;

  // Entry rule of writes, IMMEDIATE_CHAR and XOFF_COUNTER: STATUS_PENDING
  // admits the request, anything else completes it at once with that status
  // (and information 0, or the full length for a write the device discards).
  virtual NTSTATUS AdmitWrite(PortContext&, Request&) { return STATUS_PENDING; }

  // A control-queue request the core has validated (settings not stored
  // yet). The device checks what only it can check, updates its own image
  // and tells the core what the answer needs.
  virtual ControlDecision OnControl(PortContext& port, Request& request) = 0;

  // PURGE with SERIAL_PURGE_RXCLEAR completed: empty the device-side receive
  // buffers too.
  virtual void PurgeReceive(PortContext&) {}

  // The port's write-brake timer fired.
  virtual void OnBrakeTimer(PortContext&) {}
};

}  // namespace portvane::serial
