// What a control request of the serial interface changes in a port's
// command image. Pure code over the image: the session worker's control
// dispatch holds the session's lock (Session::mu_) around the call and
// decides from the result whether the request waits for the device.
#pragma once

#include <string>

#include "lanbox/command_image.h"
#include "lanbox/port_config.h"
#include "platform/ntstatus.h"
#include "serial/request.h"

namespace portvane::lanbox {

struct ControlChange {
  bool ignored = false;          // not one of the image's requests, or its input is short
  NTSTATUS reject = STATUS_SUCCESS;  // the request fails with this status
  bool device = false;           // the device must see the changed image
  bool purge_transmit = false;   // the transmit ring is purged as well
  bool status_query = false;     // one of the three queries answered from the status
};

// Where the handshake warning goes (the control request may set one the
// device cannot do).
struct ControlLog {
  const std::string* port = nullptr;
  const eventlog::EventLog* log = nullptr;  // none: no warning
  PortLogMarks* marks = nullptr;
};

ControlChange ApplyControlRequest(const serial::Request& request, CommandImage& image,
                                  const RegisterImage& status, const PortConfig& cfg,
                                  const BaudRates& rates, const ControlLog& log);

// 16550 line control of the serial interface's line settings.
uint8_t LineControlOf(const serial::SERIAL_LINE_CONTROL& lc);

}  // namespace portvane::lanbox
