// The helper service VaneweaveAux: the facts its service entry, its request
// socket and its state values are made of. Setup creates the service from
// ServiceEntry(); clients and tests find the socket and the state here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/paths.h"
#include "platform/service.h"

namespace portvane::helper {

inline constexpr char kServiceName[] = "VaneweaveAux";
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

// The request socket: a Unix stream socket in the run dir, owner root,
// group portvane, mode 0660. One request per connection.
inline std::string SocketPath() { return paths::RunDir() + "/" + kServiceName; }

inline constexpr std::string_view kRequestReload{"RELOAD\r\n", 8};
inline constexpr std::string_view kAnswerOk{"OK\r\n", 4};
inline constexpr std::string_view kAnswerBusy{"BUSY\r\n", 6};
inline constexpr std::string_view kAnswerError{"ERROR\r\n", 7};
// At most this many bytes of a request are read.
inline constexpr size_t kMaxRequestBytes = 20;
// A request is judged at the latest this long after its connection.
inline constexpr int kRequestWindowMs = 500;

// The helper's state: DWORD values below HKLM, written together.
inline constexpr char kStateKey[] = "Software\\Orvane";
inline constexpr char kBusyValue[] = "WeaveportAuxBusy";
inline constexpr char kMoreInfoValue[] = "WeaveportAuxMoreInfo";
// REG_SZ beside them while the helper waits for open ports of a driver it
// must restart: "COM5 held by pid 1234 (minicom)", several joined by ", ";
// empty otherwise.
inline constexpr char kOpenPortsValue[] = "WeaveportAuxOpenPorts";

// Values of WeaveportAuxBusy.
enum AuxState : uint32_t {
  kAuxIdle = 0,        // also written at program start
  kAuxProcessing = 1,  // a reload runs, or waits for an open port of a driver to restart
  kAuxRestarting = 2,  // the drivers are being stopped and started
  kAuxFailed = 3,      // WeaveportAuxMoreInfo holds the Win32 error code
};

}  // namespace portvane::helper
