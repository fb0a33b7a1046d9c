// The helper's state values in the registry: written by the helper, read by
// its clients.
#pragma once

#include <cstdint>
#include <string>

#include "helper/aux_identity.h"
#include "platform/win32_error.h"

namespace portvane::helper {

struct AuxStatus {
  uint32_t busy = kAuxIdle;   // WeaveportAuxBusy
  uint32_t more_info = 0;     // WeaveportAuxMoreInfo
  std::string open_ports;     // WeaveportAuxOpenPorts
};

// Writes the values in an order that never shows the failed state with
// another code than its own: entering state 3, the code goes first; any
// other state goes first itself. Failures are not reported (the values are
// the only output there is).
void WriteAuxStatus(const AuxStatus& status);

// Reads the values; a missing value reads as 0 or empty. Fails only when
// the key cannot be opened.
[[nodiscard]] Win32Error ReadAuxStatus(AuxStatus* status);

}  // namespace portvane::helper
