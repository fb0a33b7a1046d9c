// The COM port scan: one row per COM number 1 to 4096 that any source of the
// machine mentions, and what each source says about it.
//
// Sources on this system, in scan order, and the column each fills:
//  1. COM name database: the value "ComDB" (REG_BINARY) of the COM name
//     arbiter key; bit k set reserves COM k+1 ("ComDB Flag").
//  2. Default parameters: REG_SZ values "COM<n>:" of the Ports key
//     ("Default Parameters").
//  3. Serial device map: REG_SZ values of HARDWARE\DEVICEMAP\SERIALCOMM whose
//     data is "COM<n>"; the value's name ("Registry DeviceMap").
//  4. Serial enumerator: REG_SZ values of Services\SerEnum\Enum naming a
//     device instance whose Device Parameters hold PortName "COM<n>"
//     ("SerEnum", and "Opened by" from OpenedByProcess there).
//  5. DOS device names: the device dir's entries "COM<n>"; a link's target
//     as written, any other entry its own path ("Symbolic Link").
//  6. Printer ports: the spooler's printers (CUPS printers.conf) whose
//     DeviceURI is "serial:" and a device of a COM number ("Printer Port").
//  7. Device nodes ("Device Node", "Service", the friendly name as the
//     row's tip, "Opened by" from OpenedByProcess): the nodes the drivers
//     write under Enum, either of the Ports setup class (ClassGUID) or
//     registered for the COM port interface under DeviceClasses, with
//     PortName "COM<n>" in their Device Parameters; and the machine's real
//     serial devices in sysfs (ttyS<n> with a UART as COM n+1; ttyUSB and
//     ttyACM under the COM name whose device-dir entry leads to them), with
//     their driver as the service. See NodeStatus for a node's state.
//  8. WMI: this system has no such source; the column stays empty.
//  9. Holders: every process whose open descriptors (/proc/<pid>/fd) lead to
//     a port's device adds its name and pid to "Opened by".
//
// A source that cannot be read is skipped; a value of the wrong type, a
// dangling or looping link, or a process that ends during the scan is
// passed over, and the rest of the scan goes on. Numbers outside 1 to 4096
// are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace portvane::portlens {

inline constexpr int kMaxPortNumber = 4096;

// Registry keys below HKEY_LOCAL_MACHINE that the scan reads.
inline constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
inline constexpr const char* kSerEnumKey = "SYSTEM\\CurrentControlSet\\Services\\SerEnum\\Enum";
inline constexpr const char* kEnumKey = "SYSTEM\\CurrentControlSet\\Enum";
inline constexpr const char* kComPortInterfaceKey =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
inline constexpr const char* kPortsClassGuid = "{4D36E978-E325-11CE-BFC1-08002BE10318}";
// ConfigFlags bit of a node that an administrator disabled.
inline constexpr uint32_t kConfigFlagDisabled = 0x00000001;

// Where the scan looks besides the registry.
struct ScanSources {
  std::string dev_dir;        // the device dir
  std::string run_dir;        // driver instance locks and their devices (run dir/dev)
  std::string sysfs_tty_dir;  // /sys/class/tty, or PORTVANE_SYSFS_TTY
  std::string proc_dir;       // /proc, or PORTVANE_PROC
  std::string cups_printers;  // /etc/cups/printers.conf, or PORTVANE_CUPS_PRINTERS
  // The machine's places, with the overrides of the environment.
  static ScanSources FromEnvironment();
};

enum class NodeScanMode {
  kSetupClass,  // nodes of the Ports class (the default)
  kInterface,   // nodes registered for the COM port interface
};

// A node's state, as the status query of the plug-and-play manager reports it.
//  - kUnplugged: the status query fails: the node's device is gone. A node of
//    this system's drivers (Service Vanelink or Vanedial) is unplugged while
//    its driver does not run (nobody holds the driver's instance lock); a
//    node of another driver while the device dir has no entry of its port
//    name that leads somewhere.
//  - kDisabled: the node's ConfigFlags carry the disabled bit, or (this
//    system's nodes) the driver runs without a device for the node because
//    its port is configured with Disabled set.
//  - kOutOfService: this system's driver runs but has no device for the node
//    (run dir/dev/<instance> leads nowhere) and the port is not disabled.
//  - kPresent: otherwise; a real serial device in sysfs is always present.
enum class NodeStatus { kPresent, kDisabled, kUnplugged, kOutOfService };

// One device node that names a COM port.
struct DeviceNode {
  std::string instance;  // Enum path (VANELINK\PNP0501\Vanelink0); empty for sysfs devices
  std::string sysfs_name;  // ttyS0, ttyUSB0 for a real serial device; else empty
  int number = 0;          // from PortName
  NodeStatus status = NodeStatus::kPresent;
  std::string service;
  std::string friendly_name;
  std::string driver;            // the node's Driver value
  std::vector<uint32_t> opener;  // OpenedByProcess, when the node has one
  std::string device_path;       // the device a real serial device is opened through
};

struct PortRow {
  int number = 0;
  std::string name;  // COM<number>
  std::string device_map_name;
  std::string symbolic_link;
  std::string default_parameters;
  std::string opened_by;
  std::string service;
  std::string serial_enumerator;
  std::string friendly_name;
  std::string driver_key;
  bool reserved = false;
  bool printer_port = false;
  bool wmi = false;
  int nodes = 0;
  int present = 0;
  int unplugged = 0;
  int disabled = 0;
  int out_of_service = 0;
  // The path the port is opened through (device-dir entry or real device);
  // empty when nothing on the machine leads to the port.
  std::string device_path;
  // Processes that hold the port open, in the order they were found.
  std::vector<uint32_t> opener_pids;
};

// Row predicates of the repair commands.
bool HasStaleParameters(const PortRow& row);
bool HasWrongReservation(const PortRow& row);
bool IsDeletable(const PortRow& row);

// "present", "1 present, 1 unplugged", ... ; empty without nodes.
std::string NodeSummary(const PortRow& row);

// The list's columns.
inline constexpr int kColumnCount = 11;
inline constexpr const char* kColumnHeaders =
    "Port|Registry DeviceMap|Symbolic Link|Default Parameters|Printer Port|ComDB Flag|Device "
    "Node|Service|SerEnum|WMI|Opened by";
std::vector<std::string> ColumnHeaders();
std::string ColumnText(const PortRow& row, int column);

// "COM5" -> 5; "COM5:" with allow_colon; anything else 0. "COM" in any case,
// then decimal digits only.
int ParseComName(std::string_view text, bool allow_colon = false);
// Like ParseComName, but the text only has to start with "COM" and a number
// (data of the device map, PortName values).
int ParseComPrefix(std::string_view text);

// "name (PID #n)" when the process can be inspected, else "PID #n".
std::string DescribeProcess(const std::string& proc_dir, uint32_t pid);

// The processes whose open descriptors lead to device (a resolved path).
std::vector<uint32_t> ProcessesHolding(const std::string& device, const std::string& proc_dir);

// Every device node, as step 7 of the scan sees it (registry nodes in
// enumeration order, then the real serial devices).
std::vector<DeviceNode> EnumerateDeviceNodes(NodeScanMode mode, const ScanSources& sources);

// The whole scan, rows in ascending port order.
std::vector<PortRow> ScanPorts(NodeScanMode mode, const ScanSources& sources);

// True while an instance of the named driver of this system runs (it holds
// run dir/<name>.lock). Reads /proc/locks; takes no lock itself.
bool DriverRunning(const ScanSources& sources, const std::string& service);

}  // namespace portvane::portlens
