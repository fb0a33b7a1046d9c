// The contract between the configuration tool and the helper service
// VaneweaveAux: its request socket and texts, and the state values it keeps
// in HKLM\Software\Orvane.
#pragma once

#include <cstdint>
#include <string>

#include "platform/paths.h"

namespace portvane::config {

// The helper's service name.
inline constexpr char kHelperServiceName[] = "VaneweaveAux";

// Unix stream socket, one request per connection.
inline std::string HelperSocketPath() { return paths::RunDir() + "/VaneweaveAux"; }

// The only request, and the three answers. A client reads at most
// kHelperMaxAnswer bytes.
inline constexpr char kHelperReload[] = "RELOAD\r\n";
inline constexpr char kHelperOk[] = "OK\r\n";
inline constexpr char kHelperBusy[] = "BUSY\r\n";
inline constexpr char kHelperError[] = "ERROR\r\n";
inline constexpr size_t kHelperMaxAnswer = 20;

inline constexpr char kOrvaneKeyPath[] = "Software\\Orvane";
inline constexpr char kWeaveportAuxBusy[] = "WeaveportAuxBusy";
inline constexpr char kWeaveportAuxMoreInfo[] = "WeaveportAuxMoreInfo";

// Values of WeaveportAuxBusy; WeaveportAuxMoreInfo holds the Win32 error
// code with kHelperFailed and 0 otherwise.
enum HelperState : uint32_t {
  kHelperIdle = 0,        // -> kHelperProcessing (a reload was accepted)
  kHelperProcessing = 1,  // a reload runs or waits for open ports -> 2, 0
  kHelperRestarting = 2,  // drivers stopped and started -> 0, 3
  kHelperFailed = 3,      // a driver start failed -> 1 at the next reload
};

}  // namespace portvane::config
