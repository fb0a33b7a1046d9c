// The helper service VaneweaveAux: the facts its service entry, its request
// socket and its state values are made of. Setup creates the service from
// ServiceEntry(); clients and tests find the socket and the state here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/helper_state.h"
#include "platform/paths.h"
#include "platform/service.h"

namespace portvane::helper {

inline constexpr const char* kServiceName = config::kHelperServiceName;
inline constexpr char kDisplayName[] = "Orvane Weaveport Config Helper";
// The program's file name (installed next to the drivers' programs).
inline constexpr char kBinaryName[] = "vaneweave-aux";

// The service entry of the helper: its own process, started automatically,
// running the program at binary_path (a full path).
inline svc::ServiceConfig ServiceEntry(const std::string& binary_path) {
  svc::ServiceConfig c;
  c.type = svc::SERVICE_WIN32_OWN_PROCESS;
  c.start_type = svc::SERVICE_AUTO_START;
  c.image_path = "\"" + binary_path + "\"";
  c.display_name = kDisplayName;
  return c;
}

// The request socket, its texts and the state values are the contract with
// the configuration tool: they have their one home in config/helper_state.h,
// and the helper uses them under these names.
//
// The request socket: a Unix stream socket in the run dir, owner root,
// group portvane, mode 0660. One request per connection.
inline std::string SocketPath() { return config::HelperSocketPath(); }
inline constexpr std::string_view kRequestReload{config::kHelperReload};
inline constexpr std::string_view kAnswerOk{config::kHelperOk};
inline constexpr std::string_view kAnswerBusy{config::kHelperBusy};
inline constexpr std::string_view kAnswerError{config::kHelperError};
// At most this many bytes of a request are read.
inline constexpr size_t kMaxRequestBytes = 20;
// A request is judged at the latest this long after its connection.
inline constexpr int kRequestWindowMs = 500;
// The helper's state: DWORD values below HKLM, written together.
inline constexpr const char* kStateKey = config::kOrvaneKeyPath;
inline constexpr const char* kBusyValue = config::kWeaveportAuxBusy;
inline constexpr const char* kMoreInfoValue = config::kWeaveportAuxMoreInfo;
// REG_SZ beside them while the helper waits for open ports of a driver it
// must restart: "COM5 held by pid 1234 (minicom)", several joined by ", ";
// empty otherwise.
inline constexpr char kOpenPortsValue[] = "WeaveportAuxOpenPorts";
// Values of WeaveportAuxBusy.
using AuxState = config::HelperState;
inline constexpr AuxState kAuxIdle = config::kHelperIdle;              // also written at program start
inline constexpr AuxState kAuxProcessing = config::kHelperProcessing;  // a reload runs or waits for open ports
inline constexpr AuxState kAuxRestarting = config::kHelperRestarting;  // the drivers are being stopped and started
inline constexpr AuxState kAuxFailed = config::kHelperFailed;          // WeaveportAuxMoreInfo holds the code

}  // namespace portvane::helper
