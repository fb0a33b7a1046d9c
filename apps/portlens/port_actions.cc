/*
 * Carries out the repairs and checks offered for one COM port row. The row comes from an earlier
 * scan and may be out of date, so DeleteDeviceNode enumerates the nodes again and OpenComPort
 * looks up the current holders before deciding. CPortAlloc is the one type here with state between
 * calls: Claim and Release refuse to act unless its constructor found the database writable, and
 * both read their change back through Verify. Results travel as Win32 codes, which ErrorMessage
 * turns into text for the user.
 */
#include "apps/portlens/port_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "config/config_data.h"
#include "config/text.h"
#include "platform/registry.h"
#include "platform/service.h"

namespace portvane::portlens {
namespace {

// Number 3 gives "COM3:". Reading, writing and clearing all build the name here, so they hit the
// same value.
std::string PortsValueName(int number) { return "COM" + std::to_string(number) + ":"; }

// readlink adds no terminating null, so the returned length sets the string's end; a path that is
// no link gives an empty string.
std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string LastComponent(const std::string& p, char sep) {
  size_t at = p.find_last_of(sep);
  return at == std::string::npos ? p : p.substr(at + 1);
}

bool IsOwnService(const std::string& s) {
  return config::EqualsNoCase(s, "Vanelink") || config::EqualsNoCase(s, "Vanedial");
}

// Values of key whose REG_SZ data names instance, by name.
std::vector<std::string> ValuesNaming(const reg::Key& key, const std::string& instance) {
  std::vector<std::string> names;
  std::vector<reg::Key::ValueEntry> values;
  if (key.EnumValues(&values) != ERROR_SUCCESS) return names;
  for (const reg::Key::ValueEntry& v : values)
    if (v.type == reg::REG_SZ &&
        config::EqualsNoCase(reg::RegSzToUtf8(v.data.data(), v.data.size()), instance))
      names.push_back(v.name);
  return names;
}

// Matches are gathered first and deleted after the loop, when no entry handle is open on them any
// more. Failures are ignored, because the device node itself is already gone when this runs.
void RemoveInterfaces(const std::string& instance) {
  reg::Key classes;
  if (reg::Key::LocalMachine().Open(kComPortInterfaceKey, &classes, reg::KEY_ALL_ACCESS) !=
      ERROR_SUCCESS)
    return;
  std::vector<std::string> doomed, all;
  if (classes.EnumKeys(&all) != ERROR_SUCCESS) return;
  for (const std::string& iface : all) {
    reg::Key entry;
    std::string named;
    if (classes.Open(iface, &entry) == ERROR_SUCCESS &&
        entry.QueryString("DeviceInstance", &named) == ERROR_SUCCESS &&
        config::EqualsNoCase(named, instance))
      doomed.push_back(iface);
  }
  for (const std::string& iface : doomed) (void)classes.DeleteTree(iface);
}

void RemoveSerEnumValues(const std::string& instance) {
  reg::Key serenum;
  if (reg::Key::LocalMachine().Open(kSerEnumKey, &serenum, reg::KEY_ALL_ACCESS) != ERROR_SUCCESS)
    return;
  for (const std::string& name : ValuesNaming(serenum, instance)) (void)serenum.DeleteValue(name);
}

// What a driver of this system that is gone left published for the node.
void RemovePublishedTraces(const DeviceNode& node, const ScanSources& src) {
  const std::string key_name = LastComponent(node.instance, '\\');
  reg::Key map;
  if (reg::Key::LocalMachine().Open(kSerialCommKey, &map, reg::KEY_ALL_ACCESS) == ERROR_SUCCESS) {
    const std::string value = "\\Device\\" + key_name;
    std::string data;
    // The value goes only while its data still names this node's number; an entry that now names
    // another port stays.
    if (map.QueryString(value, &data) == ERROR_SUCCESS && ParseComPrefix(data) == node.number)
      (void)map.DeleteValue(value);
  }
  const std::string link = src.dev_dir + "/COM" + std::to_string(node.number);
  struct stat st;
  // lstat looks at the name itself, so a dangling link is still found and a real device file of
  // that name is left in place.
  if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
  const std::string target = ReadLink(link);
  if (!config::IsOwnDeviceTarget(target)) return;  // someone else's name
  if (!config::EqualsNoCase(LastComponent(target, '/'), key_name)) return;  // another device's
  unlink(link.c_str());  // the link only: its target is never touched
}

}  // namespace

CPortAlloc::CPortAlloc() {
  reg::Key key;
  last_error_ = reg::Key::LocalMachine().Create(config::kComArbiterKey, &key);
  if (last_error_ == ERROR_SUCCESS) {
    // The database is written whole at every change: probe that it can be.
    std::vector<uint8_t> bits;
    uint32_t type = 0;
    // A missing value, or one that is not REG_BINARY, skips the probe: then only the key's
    // creation decides valid_.
    Win32Error err = key.QueryBinary(config::kComDbValue, &bits, &type);
    if (err == ERROR_SUCCESS && type == reg::REG_BINARY)
      last_error_ = key.SetBinary(config::kComDbValue, bits);
  }
  valid_ = last_error_ == ERROR_SUCCESS;
}

// Reads the usage map back, since the arbiter's own calls are not checked for a result. COM1 is
// index 0; the caller must have checked the range, as the index is not tested here.
bool CPortAlloc::Verify(int number, bool reserved) {
  std::array<uint8_t, config::kMaxComNumber> usage{};
  arbiter_.ReadUsage(&usage);
  if ((usage[static_cast<size_t>(number - 1)] != 0) == reserved) return true;
  last_error_ = ERROR_CANTWRITE;
  return false;
}

bool CPortAlloc::Claim(int number) {
  if (!valid_) return false;
  if (!config::ComUsageMap::InRange(number)) {
    last_error_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  arbiter_.Claim(number, true);
  return Verify(number, true);
}

bool CPortAlloc::Release(int number) {
  if (!valid_) return false;
  if (!config::ComUsageMap::InRange(number)) {
    last_error_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  arbiter_.Release(number);
  return Verify(number, false);
}

Win32Error ClearParameters(int number) {
  reg::Key ports;
  Win32Error err =
      reg::Key::LocalMachine().Open(config::kPortsKeyPath, &ports, reg::KEY_ALL_ACCESS);
  if (err != ERROR_SUCCESS) return err;
  return ports.DeleteValue(PortsValueName(number));
}

// The row's flag picks the direction: reserved but unused is released, used but unreserved is
// claimed. The row is not updated, so it still reads as wrong until the next scan.
Win32Error AdjustReservation(const PortRow& row, CPortAlloc& alloc) {
  if (!HasWrongReservation(row)) return ERROR_SUCCESS;
  if (!alloc.valid()) return alloc.last_error();
  const bool ok = row.reserved ? alloc.Release(row.number) : alloc.Claim(row.number);
  return ok ? ERROR_SUCCESS : alloc.last_error();
}

Win32Error DeleteDeviceNode(const PortRow& row, NodeScanMode mode, const ScanSources& sources) {
  // Handles the first match only, so a port with several unplugged nodes needs one call for each.
  // Nodes found through sysfs have no instance and are passed over: there is no registry key to
  // delete.
  for (const DeviceNode& node : EnumerateDeviceNodes(mode, sources)) {
    if (node.number != row.number || node.status != NodeStatus::kUnplugged ||
        node.instance.empty())
      continue;
    reg::Key enum_root;
    Win32Error err = reg::Key::LocalMachine().Open(kEnumKey, &enum_root, reg::KEY_ALL_ACCESS);
    // The Enum key goes first, and a failure returns before anything else is touched. The clean-up
    // after it is best effort and cannot change the result.
    if (err == ERROR_SUCCESS) err = enum_root.DeleteTree(node.instance);
    if (err != ERROR_SUCCESS) return err;
    // The instance's parents stay: other nodes of the device may live there.
    RemoveInterfaces(node.instance);
    RemoveSerEnumValues(node.instance);
    if (IsOwnService(node.service)) RemovePublishedTraces(node, sources);
    return ERROR_SUCCESS;
  }
  return ERROR_NO_MORE_ITEMS;
}

Win32Error OpenComPort(const PortRow& row, const ScanSources& sources) {
  const std::string path =
      row.device_path.empty() ? sources.dev_dir + "/" + row.name : row.device_path;
  // O_NONBLOCK keeps open from waiting for a carrier signal; O_NOCTTY keeps the port from becoming
  // the controlling terminal.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  // Without sharing: a port someone else holds counts as taken, whether a
  // program has its device open now or the driver named a holder at the scan.
  char device[PATH_MAX];
  std::vector<uint32_t> holders = row.opener_pids;
  // Descriptor links show resolved paths, so a COM link must be resolved before it can match one.
  if (realpath(path.c_str(), device)) {
    for (uint32_t pid : ProcessesHolding(device, sources.proc_dir)) holders.push_back(pid);
  }
  // The descriptor opened above makes this process a holder too, so its own id must not count.
  const uint32_t me = static_cast<uint32_t>(getpid());
  Win32Error result = ERROR_SUCCESS;
  for (uint32_t pid : holders)
    if (pid != me) result = ERROR_ACCESS_DENIED;
  close(fd);
  return result;
}

// Writes *out only when the whole text is valid, so callers can preload it. "9600,n,8,1,x" gives
// baud 9600, parity n, 8 data bits, stop bits "1" and rest ",x"; fewer than four fields fail.
bool ParseLineParameters(const std::string& text, LineParameters* out) {
  std::vector<std::string> f;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) f.push_back(part);
  if (f.size() < 4) return false;
  LineParameters p;
  char* end = nullptr;
  unsigned long baud = std::strtoul(f[0].c_str(), &end, 10);
  // The test of *end refuses trailing characters, as in "9600x"; the upper bound keeps the cast to
  // 32 bits lossless.
  if (f[0].empty() || *end != '\0' || baud == 0 || baud > 0xFFFFFFFFul) return false;
  p.baud = static_cast<uint32_t>(baud);
  if (f[1].size() != 1 || std::string("noems").find(static_cast<char>(std::tolower(f[1][0]))) ==
                              std::string::npos)
    return false;
  p.parity = static_cast<char>(std::tolower(f[1][0]));
  if (f[2].size() != 1 || f[2][0] < '5' || f[2][0] > '8') return false;
  p.data_bits = f[2][0] - '0';
  if (f[3] != "1" && f[3] != "1.5" && f[3] != "2") return false;
  p.stop_bits = f[3];
  for (size_t i = 4; i < f.size(); ++i) p.rest += "," + f[i];
  *out = p;
  return true;
}

// Uses the field order ParseLineParameters reads; rest brings its own leading comma, so none is
// added before it.
std::string FormatLineParameters(const LineParameters& p) {
  return std::to_string(p.baud) + "," + std::string(1, p.parity) + "," +
         std::to_string(p.data_bits) + "," + p.stop_bits + p.rest;
}

// Starts from the defaults; a missing value or a text that does not parse leaves them whole, never
// half replaced.
LineParameters ReadDefaultParameters(int number) {
  LineParameters p;
  ParseLineParameters(kDefaultLineParameters, &p);
  reg::Key ports;
  std::string text;
  if (reg::Key::LocalMachine().Open(config::kPortsKeyPath, &ports) == ERROR_SUCCESS &&
      ports.QueryString(PortsValueName(number), &text) == ERROR_SUCCESS)
    ParseLineParameters(text, &p);
  return p;
}

Win32Error WriteDefaultParameters(int number, const LineParameters& p) {
  reg::Key ports;
  // Create rather than Open, so that the first write also works where the Ports key does not exist
  // yet.
  Win32Error err = reg::Key::LocalMachine().Create(config::kPortsKeyPath, &ports);
  if (err != ERROR_SUCCESS) return err;
  return ports.SetString(PortsValueName(number), FormatLineParameters(p));
}

// The stop's result is dropped, so the start is tried even if the service was not running. The
// pause blocks the calling thread.
Win32Error RestartSpooler() {
  svc::ServiceControl& services = svc::ServiceControl::Machine();
  (void)services.Stop("Spooler");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return services.Start("Spooler");
}

std::string ErrorMessage(const std::string& text, Win32Error code) {
  std::string system = Win32ErrorText(code);
  if (system.rfind("Unknown error", 0) == 0) return text + ".";
  return text + ": " + system;
}

bool RunningElevated() { return geteuid() == 0; }

}  // namespace portvane::portlens
