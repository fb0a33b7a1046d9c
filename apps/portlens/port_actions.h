// The repair actions of the COM port overview, without any window: each
// changes exactly the registry values, keys or device-dir links it names
// and returns a Win32 error code.
#pragma once

#include <cstdint>
#include <string>

#include "apps/portlens/port_scan.h"
#include "config/com_arbiter.h"
#include "platform/win32_error.h"

namespace portvane::portlens {

// The COM name database. Open checks that the database can be written
// (an invalid handle otherwise, with the reason in last_error); Claim and
// Release answer false and keep the reason when the change did not land.
class CPortAlloc {
 public:
  CPortAlloc();
  bool valid() const { return valid_; }
  Win32Error last_error() const { return last_error_; }
  // A forced claim: a foreign reservation is taken over.
  bool Claim(int number);
  bool Release(int number);

 private:
  bool Verify(int number, bool reserved);

  config::ComArbiter arbiter_;
  bool valid_ = false;
  Win32Error last_error_ = ERROR_SUCCESS;
};

// Deletes the value "COM<n>:" of the Ports key.
Win32Error ClearParameters(int number);

// Releases a reservation nothing uses, or claims a used number that is not
// reserved; a row whose reservation is right is left alone.
Win32Error AdjustReservation(const PortRow& row, CPortAlloc& alloc);

// Removes the first device node (as the scan's node step lists them in mode)
// that is not present and names the port: its Enum key with everything
// below, its COM port interface registrations and its serial enumerator
// value. For a node of this system's drivers, whose driver is then not
// running, the published traces of its device go too: the device map value
// "\Device\<instance>" naming the port, and the device-dir link of the port
// when the configuration library's ownership rule says it is this system's
// and its target names the node's device. The link itself is removed, never
// what it points to. ERROR_NO_MORE_ITEMS when no such node exists.
Win32Error DeleteDeviceNode(const PortRow& row, NodeScanMode mode, const ScanSources& sources);

// Opens the port for reading and writing and closes it again. A port that
// another process holds open answers ERROR_ACCESS_DENIED, as an exclusive
// device does.
Win32Error OpenComPort(const PortRow& row, const ScanSources& sources);

// A port's default line parameters: "9600,n,8,1" and what may follow
// (a flow-control letter), which is kept as it was.
struct LineParameters {
  uint32_t baud = 9600;
  char parity = 'n';      // n, o, e, m, s
  int data_bits = 8;      // 5 to 8
  std::string stop_bits = "1";  // 1, 1.5, 2
  std::string rest;       // further fields, with their leading comma
};
inline constexpr const char* kDefaultLineParameters = "9600,n,8,1";
bool ParseLineParameters(const std::string& text, LineParameters* out);
std::string FormatLineParameters(const LineParameters& p);

// The port's default parameters from the Ports key, or the defaults.
LineParameters ReadDefaultParameters(int number);
Win32Error WriteDefaultParameters(int number, const LineParameters& p);

// Stops the service "Spooler", waits 100 ms and starts it again; the result
// is the start's.
Win32Error RestartSpooler();

// The message of a failed action: text (already formatted with the code),
// ": " and the system's text for code, or "." when the system has none.
std::string ErrorMessage(const std::string& text, Win32Error code);

// "running elevated": an effective user id of 0.
bool RunningElevated();

}  // namespace portvane::portlens
