// The configuration tool's side of the helper service: the reload request
// on its socket and the state values it keeps in the registry.
#pragma once

#include <cstdint>
#include <string>

namespace portvane::portdesk {

struct ReloadResult {
  enum Outcome {
    kAccepted,    // "OK\r\n"
    kBusy,        // "BUSY\r\n": the last reload is still being processed
    kUnexpected,  // any other answer, also "ERROR\r\n"
    kNotRunning,  // no socket, or nobody listening on it
    kFailed,      // another failure (errno_value says which; ETIMEDOUT after the limit)
  };
  Outcome outcome = kFailed;
  int errno_value = 0;
  const char* operation = "";  // the failing call, for kFailed
};

// Sends "RELOAD\r\n" to the helper's socket and reads its answer (at most 20
// bytes, up to the helper's close), all within timeout_ms.
ReloadResult SendReload(const std::string& socket_path, int timeout_ms = 1000);

struct HelperStatus {
  uint32_t state = 0;      // WeaveportAuxBusy
  uint32_t more_info = 0;  // WeaveportAuxMoreInfo
};
// Reads both values; false when the key cannot be read (the status is then
// left as it was). A missing single value reads as 0: the helper writes both
// together.
bool ReadHelperStatus(HelperStatus* status);

}  // namespace portvane::portdesk
