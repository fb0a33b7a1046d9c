/*
 * Builds one PortRow for each COM number by merging what the registry, the device directory,
 * sysfs, the printer configuration and the process table say about it. ScanPorts sets the order:
 * device nodes are enumerated first, then each step adds its fields to a shared RowTable, and
 * DevicesOf maps the collected device paths back to numbers for the printer and holder steps. A
 * source that cannot be read is passed over, so a scan returns what the others supplied instead of
 * failing. The predicates and text functions work on the rows this produces.
 */
#include "apps/portlens/port_scan.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include "config/com_arbiter.h"
#include "config/config_data.h"
#include "config/text.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace portvane::portlens {
namespace {

using config::EqualsNoCase;
using config::StartsWithNoCase;

// A variable that is set but empty counts as unset.
std::string FromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

// Ports start at 1. The parsers answer 0 for "no port", which fails here, so their results can go
// straight to RowTable::Get.
bool InRange(int n) { return n >= 1 && n <= kMaxPortNumber; }

// The test for empty text is needed because all_of accepts an empty range.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The device a path leads to in the end; empty for a dangling or looping link.
std::string Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return {};
  return buf;
}

std::string Basename(const std::string& p) {
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string LastComponent(const std::string& p, char sep) {
  size_t at = p.find_last_of(sep);
  return at == std::string::npos ? p : p.substr(at + 1);
}

// A directory that cannot be opened gives an empty list. The names come in readdir's order, which
// is arbitrary; a caller that needs a fixed order must sort.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* de = readdir(d)) {
    std::string name = de->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(d);
  return names;
}

// Nodes of these services are judged by their driver's lock and its device in the run directory,
// not by a COM name; ReadRegistryNode makes the split.
bool IsOwnService(const std::string& service) {
  return EqualsNoCase(service, "Vanelink") || EqualsNoCase(service, "Vanedial");
}

// The rows of one scan, created on demand.
class RowTable {
 public:
  // Returns null for a number out of range. The pointer stays valid while further rows are added,
  // because std::map does not move its elements.
  PortRow* Get(int n) {
    if (!InRange(n)) return nullptr;
    auto [it, created] = rows_.try_emplace(n);
    if (created) {
      it->second.number = n;
      it->second.name = "COM" + std::to_string(n);
    }
    return &it->second;
  }
  // Unlike Get, this adds no row for an unknown number.
  PortRow* Find(int n) {
    auto it = rows_.find(n);
    return it == rows_.end() ? nullptr : &it->second;
  }
  std::map<int, PortRow>& all() { return rows_; }

 private:
  std::map<int, PortRow> rows_;
};

// One holder can turn up in the serial enumerator, node and descriptor steps; it is kept once, in
// the order first seen.
void AddOpener(PortRow* row, uint32_t pid) {
  if (std::find(row->opener_pids.begin(), row->opener_pids.end(), pid) == row->opener_pids.end())
    row->opener_pids.push_back(pid);
}

// Every value of a key that can be read. One pass normally; when some value
// cannot be read (damaged, or gone meanwhile), value by value, passing over
// the ones that fail.
std::vector<reg::Key::ValueEntry> ReadableValues(const reg::Key& key) {
  std::vector<reg::Key::ValueEntry> values;
  Win32Error err = key.EnumValues(&values);
  if (err == ERROR_SUCCESS) return values;
  values.clear();
  // These errors concern the key as a whole, so reading its values one by one would not help.
  if (err == ERROR_ACCESS_DENIED || err == ERROR_KEY_DELETED || err == ERROR_INVALID_HANDLE)
    return values;
  reg::KeyInfo info;
  if (key.QueryInfo(&info) != ERROR_SUCCESS) return values;
  // The margin of 16 allows for values added since QueryInfo, and the bound ends the loop even if
  // every read fails with some other error than ERROR_NO_MORE_ITEMS.
  for (uint32_t i = 0; i < info.values + 16; ++i) {
    reg::Key::ValueEntry v;
    Win32Error e = key.EnumValue(i, &v.name, &v.type, &v.data);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e == ERROR_SUCCESS) values.push_back(std::move(v));
  }
  return values;
}

// Each REG_SZ value of a key, by name and text; other types are passed over.
template <typename Fn>
void ForEachString(const reg::Key& key, Fn fn) {
  for (const reg::Key::ValueEntry& v : ReadableValues(key))
    if (v.type == reg::REG_SZ) fn(v.name, reg::RegSzToUtf8(v.data.data(), v.data.size()));
}

std::vector<std::string> Subkeys(const reg::Key& key) {
  std::vector<std::string> names;
  if (key.EnumKeys(&names) != ERROR_SUCCESS) names.clear();
  return names;
}

void ScanComDb(RowTable& rows) {
  reg::Key key;
  if (reg::Key::LocalMachine().Open(config::kComArbiterKey, &key) != ERROR_SUCCESS) return;
  std::vector<uint8_t> bits;
  uint32_t type = 0;
  if (key.QueryBinary(config::kComDbValue, &bits, &type) != ERROR_SUCCESS ||
      type != reg::REG_BINARY)
    return;
  // Bit k stands for COM k+1, lowest bit of a byte first: bit 2 of byte 1 is k = 10, hence COM11.
  // Get cannot return null here, since k stays below kMaxPortNumber.
  for (size_t k = 0; k < bits.size() * 8 && k < static_cast<size_t>(kMaxPortNumber); ++k)
    if ((bits[k / 8] >> (k % 8)) & 1) rows.Get(static_cast<int>(k) + 1)->reserved = true;
}

void ScanDefaultParameters(RowTable& rows) {
  reg::Key key;
  if (reg::Key::LocalMachine().Open(config::kPortsKeyPath, &key) != ERROR_SUCCESS) return;
  ForEachString(key, [&](const std::string& name, const std::string& text) {
    // Only names with the closing colon count, such as "COM3:"; for others the parser answers 0
    // and Get gives null.
    if (PortRow* row = rows.Get(ParseComName(name, true))) row->default_parameters = text;
  });
}

void ScanDeviceMap(RowTable& rows) {
  reg::Key key;
  if (reg::Key::LocalMachine().Open(kSerialCommKey, &key) != ERROR_SUCCESS) return;
  ForEachString(key, [&](const std::string& name, const std::string& text) {
    // Here the port stands in the data and the device in the value's name. If two values name one
    // port, the later one stays.
    if (PortRow* row = rows.Get(ParseComPrefix(text))) row->device_map_name = name;
  });
}

// PortName and OpenedByProcess of a device instance's Device Parameters.
struct InstanceParams {
  int number = 0;
  std::vector<uint32_t> opener;
};

// The values of a small key, read in one pass: a node has a handful, and
// one listing costs less than a query for each value it may lack.
struct SmallKey {
  std::vector<reg::Key::ValueEntry> values;
  explicit SmallKey(const reg::Key& key) : values(ReadableValues(key)) {}
  // The result points into values, so it must not outlive this object.
  const reg::Key::ValueEntry* Find(std::string_view name) const {
    for (const auto& v : values)
      if (EqualsNoCase(v.name, name)) return &v;
    return nullptr;
  }
  bool String(std::string_view name, std::string* out) const {
    const reg::Key::ValueEntry* v = Find(name);
    if (!v || (v->type != reg::REG_SZ && v->type != reg::REG_EXPAND_SZ)) return false;
    *out = reg::RegSzToUtf8(v->data.data(), v->data.size());
    return true;
  }
  bool Dword(std::string_view name, uint32_t* out) const {
    const reg::Key::ValueEntry* v = Find(name);
    // The size test guards the four byte reads that follow. The lowest byte comes first: 01 02 00
    // 00 gives 0x0201, which is 513.
    if (!v || v->type != reg::REG_DWORD || v->data.size() != 4) return false;
    *out = static_cast<uint32_t>(v->data[0]) | static_cast<uint32_t>(v->data[1]) << 8 |
           static_cast<uint32_t>(v->data[2]) << 16 | static_cast<uint32_t>(v->data[3]) << 24;
    return true;
  }
};

// The number stays 0 when the subkey or PortName is missing or names no valid port. Without
// PortName the opener is not read either.
InstanceParams ReadDeviceParameters(const reg::Key& inst) {
  InstanceParams p;
  reg::Key key;
  if (inst.Open("Device Parameters", &key) != ERROR_SUCCESS) return p;
  SmallKey params(key);
  std::string port_name;
  if (!params.String("PortName", &port_name)) return p;
  p.number = ParseComPrefix(port_name);
  uint32_t pid = 0;
  if (params.Dword("OpenedByProcess", &pid)) p.opener.push_back(pid);
  return p;
}

// Registry names ignore case, so instance paths and service names are lowered before they serve as
// lookup keys. The cast matters because tolower is undefined for negative char values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What the node step read of each instance, so that the serial enumerator's
// step need not read it again.
using InstanceCache = std::unordered_map<std::string, InstanceParams>;

void ScanSerialEnumerator(RowTable& rows, const InstanceCache& cache) {
  reg::Key key, enum_root;
  if (reg::Key::LocalMachine().Open(kSerEnumKey, &key) != ERROR_SUCCESS) return;
  if (reg::Key::LocalMachine().Open(kEnumKey, &enum_root) != ERROR_SUCCESS) return;
  ForEachString(key, [&](const std::string& name, const std::string& instance) {
    InstanceParams p;
    // Instances the node step did not reach, such as one of another device class, are missing from
    // the cache and are read from the registry instead.
    auto it = cache.find(Lower(instance));
    if (it != cache.end()) {
      p = it->second;
    } else {
      reg::Key inst;
      if (enum_root.Open(instance, &inst) == ERROR_SUCCESS) p = ReadDeviceParameters(inst);
    }
    PortRow* row = rows.Get(p.number);
    if (!row) return;
    row->serial_enumerator = name;
    for (uint32_t pid : p.opener) AddOpener(row, pid);
  });
}

void ScanDosNames(const ScanSources& src, RowTable& rows) {
  for (const std::string& name : ListDir(src.dev_dir)) {
    PortRow* row = rows.Get(ParseComName(name));
    if (!row) continue;
    const std::string path = src.dev_dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    // A link shows its target and a real device file its own path, so the field is filled for both
    // kinds of name.
    row->symbolic_link = S_ISLNK(st.st_mode) ? ReadLink(path) : path;
    // This step runs before the device nodes are counted. CountNode fills device_path only where
    // it is empty, so an existing COM name wins over the path of a sysfs node.
    row->device_path = path;
  }
}

// The devices the spooler prints to: "serial:" URIs of printers.conf.
void ScanPrinters(const ScanSources& src, RowTable& rows,
                  const std::unordered_map<std::string, int>& by_device) {
  std::ifstream in(src.cups_printers);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, uri;
    if (!(words >> key >> uri) || !EqualsNoCase(key, "DeviceURI")) continue;
    if (!StartsWithNoCase(uri, "serial:")) continue;
    // "serial:/dev/ttyS2?baud=9600" leaves "/dev/ttyS2". Without a '?' find returns npos and
    // substr keeps the whole text.
    std::string device = uri.substr(7);
    device = device.substr(0, device.find('?'));
    const std::string base = Basename(device);
    int n = ParseComName(base);
    // ttyS lines count from 0 and ports from 1, so ttyS2 is COM3, the same rule as in
    // EnumerateSysfsNodes.
    if (n == 0 && base.size() > 4 && base.compare(0, 4, "ttyS") == 0 && AllDigits(base.substr(4)))
      n = std::atoi(base.c_str() + 4) + 1;
    if (n == 0) {
      // Resolve gives an empty string for a device that does not exist; DevicesOf stores no empty
      // key, so that finds nothing.
      auto it = by_device.find(Resolve(device));
      if (it != by_device.end()) n = it->second;
    }
    // Get may create the row, so a port known only from the printer configuration is still listed.
    if (PortRow* row = rows.Get(n)) row->printer_port = true;
  }
}

void CountNode(PortRow* row, const DeviceNode& node) {
  ++row->nodes;
  switch (node.status) {
    case NodeStatus::kPresent: ++row->present; break;
    case NodeStatus::kDisabled: ++row->disabled; break;
    case NodeStatus::kUnplugged: ++row->unplugged; break;
    case NodeStatus::kOutOfService: ++row->out_of_service; break;
  }
  // A node without the marker does not hide the holder another node named.
  for (uint32_t pid : node.opener) AddOpener(row, pid);
  // Service, driver and name come from a present node, and from another
  // only as long as the port has none.
  const bool present = node.status == NodeStatus::kPresent;
  // This node is already counted above, so row->present == 0 means no present node so far. A
  // present node therefore replaces the fields of an absent one but not the reverse; between two
  // of equal standing the later one stays.
  if (present || row->present == 0) {
    row->service = node.service;
    row->driver_key = node.driver;
    row->friendly_name = node.friendly_name;
  }
  if (row->device_path.empty()) row->device_path = node.device_path;
}

void ScanDeviceNodes(const std::vector<DeviceNode>& nodes, RowTable& rows) {
  for (const DeviceNode& node : nodes)
    if (PortRow* row = rows.Get(node.number)) CountNode(row, node);
}

// Calls fn(pid, target) for every open descriptor of every process that
// can be inspected; a process that cannot, or that ended meanwhile, lists
// nothing.
template <typename Fn>
void ForEachDescriptor(const std::string& proc_dir, Fn fn) {
  for (const std::string& pid_name : ListDir(proc_dir)) {
    if (!AllDigits(pid_name)) continue;
    const std::string fd_dir = proc_dir + "/" + pid_name + "/fd";
    const uint32_t pid = static_cast<uint32_t>(std::strtoul(pid_name.c_str(), nullptr, 10));
    for (const std::string& fd : ListDir(fd_dir)) {
      std::string target = ReadLink(fd_dir + "/" + fd);
      // Sockets and pipes have targets such as "socket:[123]"; only a leading slash marks a file
      // path.
      if (!target.empty() && target[0] == '/') fn(pid, target);
    }
  }
}

// The holders of every port's device, from the processes' open descriptors.
void ScanHolders(const ScanSources& src, RowTable& rows,
                 const std::unordered_map<std::string, int>& by_device) {
  // Walking the descriptors of every process is costly, so it is skipped when there is no device
  // to look for.
  if (by_device.empty()) return;
  ForEachDescriptor(src.proc_dir, [&](uint32_t pid, const std::string& target) {
    // The kernel reports resolved paths here, which is why the keys of by_device come from
    // Resolve.
    auto it = by_device.find(target);
    if (it == by_device.end()) return;
    if (PortRow* row = rows.Find(it->second)) AddOpener(row, pid);
  });
}

// Must run after the steps that set device_path. If two ports lead to one device, emplace keeps
// the first; the rows run in ascending order, so the lower number gets it.
std::unordered_map<std::string, int> DevicesOf(RowTable& rows) {
  std::unordered_map<std::string, int> by_device;
  for (auto& [n, row] : rows.all()) {
    if (row.device_path.empty()) continue;
    std::string device = Resolve(row.device_path);
    if (!device.empty()) by_device.emplace(device, n);
  }
  return by_device;
}

// Per scan: whether each driver of this system runs, and its Parameters key.
struct DriverState {
  bool running = false;
  reg::Key parameters;
};
using DriverStates = std::map<std::string, DriverState>;

// Checking a driver means reading the lock table, so it is done once per service and the answer
// kept in states. The returned reference survives later insertions, because std::map does not move
// elements. If the Parameters key cannot be opened, the caller has to notice through valid().
DriverState& StateOf(DriverStates& states, const std::string& service, const ScanSources& src) {
  auto it = states.find(Lower(service));
  if (it != states.end()) return it->second;
  DriverState st;
  st.running = DriverRunning(src, service);
  (void)reg::Key::LocalMachine().Open(
      std::string("SYSTEM\\CurrentControlSet\\Services\\") + service + "\\Parameters", &st.parameters);
  return states.emplace(Lower(service), std::move(st)).first->second;
}

// One registry node below Enum (three levels: enumerator, device, instance).
void ReadRegistryNode(const reg::Key& inst, const SmallKey& values, const std::string& instance,
                      const ScanSources& src, DriverStates& drivers, InstanceCache* cache,
                      std::vector<DeviceNode>* out) {
  InstanceParams p = ReadDeviceParameters(inst);
  // Cached before the range check, so an instance without a usable port number need not be read a
  // second time either.
  cache->emplace(Lower(instance), p);
  if (!InRange(p.number)) return;
  DeviceNode node;
  node.instance = instance;
  node.number = p.number;
  node.opener = p.opener;
  values.String("Service", &node.service);
  values.String("FriendlyName", &node.friendly_name);
  values.String("Driver", &node.driver);
  uint32_t flags = 0;
  // A ConfigFlags value that is missing or not a DWORD counts as not disabled.
  const bool flagged_off = values.Dword("ConfigFlags", &flags) && (flags & kConfigFlagDisabled) != 0;
  // The last part of the instance path names both the device below run_dir/dev and the port's
  // subkey of Parameters. A name with a slash cannot be a single directory entry, so it is treated
  // as having no device.
  const std::string key_name = LastComponent(instance, '\\');
  if (IsOwnService(node.service)) {
    DriverState& driver = StateOf(drivers, node.service, src);
    // With the driver stopped the node is unplugged whatever its flags say; leftover device links
    // are not consulted.
    if (!driver.running) {
      node.status = NodeStatus::kUnplugged;
    } else if (key_name.find('/') != std::string::npos ||
               Resolve(src.run_dir + "/dev/" + key_name).empty()) {
      // No device: the driver left the port out because it is configured
      // off, or lost it.
      reg::Key port;
      uint32_t disabled = 0;
      // Either the port's own Disabled value or the ConfigFlags bit makes the missing device
      // kDisabled; with neither it is kOutOfService.
      const bool configured_off = driver.parameters.valid() &&
                                  driver.parameters.Open(key_name, &port) == ERROR_SUCCESS &&
                                  port.QueryDword("Disabled", &disabled) == ERROR_SUCCESS &&
                                  disabled != 0;
      node.status = configured_off || flagged_off ? NodeStatus::kDisabled : NodeStatus::kOutOfService;
    } else if (flagged_off) {
      node.status = NodeStatus::kDisabled;
    }
  } else {
    // For other drivers the COM name in dev_dir decides. stat follows links, so a dangling link
    // counts as unplugged just like a missing name.
    struct stat st;
    const std::string path = src.dev_dir + "/COM" + std::to_string(p.number);
    if (stat(path.c_str(), &st) != 0)
      node.status = NodeStatus::kUnplugged;
    else if (flagged_off)
      node.status = NodeStatus::kDisabled;
  }
  out->push_back(std::move(node));
}

// There are two routes to the instances: kInterface follows the registered COM port interfaces,
// and otherwise the whole Enum tree is walked and filtered by class. Both end in ReadRegistryNode
// and share one set of driver states.
void EnumerateRegistryNodes(NodeScanMode mode, const ScanSources& src, InstanceCache* cache,
                            std::vector<DeviceNode>* out) {
  reg::Key enum_root;
  if (reg::Key::LocalMachine().Open(kEnumKey, &enum_root) != ERROR_SUCCESS) return;
  DriverStates drivers;
  if (mode == NodeScanMode::kInterface) {
    reg::Key classes;
    if (reg::Key::LocalMachine().Open(kComPortInterfaceKey, &classes) != ERROR_SUCCESS) return;
    std::set<std::string> seen;
    for (const std::string& iface : Subkeys(classes)) {
      reg::Key entry, inst;
      std::string instance;
      if (classes.Open(iface, &entry) != ERROR_SUCCESS ||
          entry.QueryString("DeviceInstance", &instance) != ERROR_SUCCESS)
        continue;
      // Several interfaces can name the same instance; listing it twice would inflate the node
      // counts of its row.
      if (!seen.insert(Lower(instance)).second) continue;
      if (enum_root.Open(instance, &inst) != ERROR_SUCCESS) continue;
      ReadRegistryNode(inst, SmallKey(inst), instance, src, drivers, cache, out);
    }
    return;
  }
  for (const std::string& enumerator : Subkeys(enum_root)) {
    reg::Key e;
    if (enum_root.Open(enumerator, &e) != ERROR_SUCCESS) continue;
    for (const std::string& device : Subkeys(e)) {
      reg::Key d;
      if (e.Open(device, &d) != ERROR_SUCCESS) continue;
      for (const std::string& inst_name : Subkeys(d)) {
        reg::Key inst;
        if (d.Open(inst_name, &inst) != ERROR_SUCCESS) continue;
        // One listing serves both the class filter below and the fields ReadRegistryNode takes.
        SmallKey values(inst);
        std::string guid;
        if (!values.String("ClassGUID", &guid) || !EqualsNoCase(guid, kPortsClassGuid)) continue;
        ReadRegistryNode(inst, values, enumerator + "\\" + device + "\\" + inst_name, src, drivers,
                         cache, out);
      }
    }
  }
}

// The driver of a tty's device. The serial core puts its own port and
// controller devices between a UART and its bus device: their drivers are
// passed over for the one that drives the hardware.
std::string DriverOf(const std::string& device_link) {
  std::string device = Resolve(device_link);
  if (device.empty()) device = device_link;
  // Each round reads the driver link of one device directory. A link through "/serial-base/"
  // belongs to the serial core, so the last path component is cut off and the parent is tried. A
  // level without a driver link ends the search with an empty name, and four rounds are the limit.
  for (int level = 0; level < 4 && !device.empty(); ++level) {
    const std::string driver = ReadLink(device + "/driver");
    if (driver.empty()) return {};
    if (driver.find("/serial-base/") == std::string::npos) return Basename(driver);
    device = device.substr(0, device.find_last_of('/'));
  }
  return {};
}

void EnumerateSysfsNodes(const ScanSources& src, std::vector<DeviceNode>* out) {
  std::vector<std::string> names = ListDir(src.sysfs_tty_dir);
  // Sorting makes the node order repeatable, and with it which of several nodes fills a row's
  // service and name.
  std::sort(names.begin(), names.end());
  // The COM names of the device dir, by the device they lead to; read only
  // when a USB serial device needs them.
  std::unordered_map<std::string, int> com_by_device;
  bool com_map_read = false;
  auto read_com_map = [&] {
    if (com_map_read) return;
    // Set before the directory is read, so an empty or unreadable one is not listed again for
    // every USB device.
    com_map_read = true;
    for (const std::string& entry : ListDir(src.dev_dir)) {
      int n = ParseComName(entry);
      if (!InRange(n)) continue;
      std::string device = Resolve(src.dev_dir + "/" + entry);
      if (!device.empty()) com_by_device.emplace(device, n);
    }
  };
  for (const std::string& name : names) {
    DeviceNode node;
    node.sysfs_name = name;
    const std::string dir = src.sysfs_tty_dir + "/" + name;
    if (name.size() > 4 && name.compare(0, 4, "ttyS") == 0 && AllDigits(name.substr(4))) {
      // serial_core shows type 0 (unknown) for a line without a UART.
      std::ifstream type_file(dir + "/type");
      long type = 0;
      if (!(type_file >> type) || type == 0) continue;
      long line = std::strtol(name.c_str() + 4, nullptr, 10);
      if (line >= kMaxPortNumber) continue;
      node.number = static_cast<int>(line) + 1;
    } else if ((name.compare(0, 6, "ttyUSB") == 0 && AllDigits(name.substr(6))) ||
               (name.compare(0, 6, "ttyACM") == 0 && AllDigits(name.substr(6)))) {
      read_com_map();
      // The device is looked up under dev_dir first and then under /dev; the first one whose
      // resolved path has a COM name sets the number.
      for (const std::string& device : {src.dev_dir + "/" + name, "/dev/" + name}) {
        auto it = com_by_device.find(Resolve(device));
        if (it != com_by_device.end()) {
          node.number = it->second;
          break;
        }
      }
      if (node.number == 0) continue;  // no COM name leads to it
    } else {
      continue;
    }
    // The instance field is left empty for these nodes, and DeleteDeviceNode passes over them
    // because of that.
    node.service = DriverOf(dir + "/device");
    node.friendly_name = node.service.empty() ? name : name + " (" + node.service + ")";
    node.device_path = src.dev_dir + "/" + name;
    out->push_back(std::move(node));
  }
}

}  // namespace

// The three PORTVANE variables read here point the scan at other sysfs, process and printer
// sources; the device and run directories come from the paths library.
ScanSources ScanSources::FromEnvironment() {
  ScanSources s;
  s.dev_dir = paths::DevDir();
  s.run_dir = paths::RunDir();
  s.sysfs_tty_dir = FromEnv("PORTVANE_SYSFS_TTY", "/sys/class/tty");
  s.proc_dir = FromEnv("PORTVANE_PROC", "/proc");
  s.cups_printers = FromEnv("PORTVANE_CUPS_PRINTERS", "/etc/cups/printers.conf");
  return s;
}

// Looks only at the reservation, nodes, device map and COM name. Printer use or a serial
// enumerator entry does not keep parameters from counting as stale.
bool HasStaleParameters(const PortRow& r) {
  return !r.default_parameters.empty() && !r.reserved && r.nodes == 0 &&
         r.device_map_name.empty() && r.symbolic_link.empty();
}

bool HasWrongReservation(const PortRow& r) {
  // Nodes of every status count, so the reservation of a port whose device is merely unplugged is
  // right and AdjustReservation leaves it.
  const bool in_use = r.nodes > 0 || !r.device_map_name.empty() || !r.symbolic_link.empty();
  return r.reserved != in_use;
}

bool IsDeletable(const PortRow& r) {
  if (r.unplugged == 0) return false;
  // With one unplugged node out of two, a map entry or COM name may belong to the other node and
  // does not matter. When all nodes are unplugged, either of them blocks the deletion.
  return r.unplugged < r.nodes || (r.device_map_name.empty() && r.symbolic_link.empty());
}

// One present and two unplugged nodes build "1 present, 2 unplugged, ", and the trailing comma and
// space are trimmed. For a port with a single node the count goes too: "1 disabled" becomes
// "disabled". No nodes give an empty text.
std::string NodeSummary(const PortRow& r) {
  std::string s;
  const std::pair<int, const char*> parts[] = {{r.present, " present, "},
                                               {r.disabled, " disabled, "},
                                               {r.unplugged, " unplugged, "},
                                               {r.out_of_service, " out of service, "}};
  for (const auto& [count, text] : parts)
    if (count != 0) s += std::to_string(count) + text;
  while (!s.empty() && (s.back() == ',' || s.back() == ' ')) s.pop_back();
  if (r.nodes == 1) {
    size_t skip = 0;
    while (skip < s.size() && (s[skip] == '1' || s[skip] == ' ')) ++skip;
    s.erase(0, skip);
  }
  return s;
}

std::vector<std::string> ColumnHeaders() {
  std::vector<std::string> out;
  std::string_view all = kColumnHeaders;
  size_t start = 0;
  while (true) {
    size_t bar = all.find('|', start);
    // The last header has no bar after it: npos as the length takes the rest of the text, and it
    // must be added before the loop ends.
    out.emplace_back(all.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

// The cases must stay in the order of the names in kColumnHeaders; an unknown column gives an
// empty text.
std::string ColumnText(const PortRow& r, int column) {
  switch (column) {
    case 0: return r.name;
    case 1: return r.device_map_name;
    case 2: return r.symbolic_link;
    case 3: return r.default_parameters;
    case 4: return r.printer_port ? "yes" : "";
    case 5: return r.reserved ? "reserved" : "";
    case 6: return NodeSummary(r);
    case 7: return r.service;
    case 8: return r.serial_enumerator;
    case 9: return r.wmi ? "yes" : "";
    case 10: return r.opened_by;
  }
  return {};
}

int ParseComName(std::string_view text, bool allow_colon) {
  if (allow_colon) {
    // allow_colon demands the colon rather than tolerating it: "COM3" without one gives 0.
    if (text.empty() || text.back() != ':') return 0;
    text.remove_suffix(1);
  }
  // The prefix test must come first, because substr(3) throws on a shorter text. At most nine
  // digits are accepted, which keeps atoi within int; "COM007" gives 7.
  if (!StartsWithNoCase(text, "COM") || !AllDigits(text.substr(3)) || text.size() > 3 + 9) return 0;
  int n = std::atoi(std::string(text.substr(3)).c_str());
  return InRange(n) ? n : 0;
}

// Unlike ParseComName, this makes no test of its own that nothing but digits follows the prefix;
// ParseLeadingDecimal reads the number.
int ParseComPrefix(std::string_view text) {
  if (!StartsWithNoCase(text, "COM")) return 0;
  int n = 0;
  if (!config::ParseLeadingDecimal(text.substr(3), &n)) return 0;
  return InRange(n) ? n : 0;
}

std::string DescribeProcess(const std::string& proc_dir, uint32_t pid) {
  const std::string id = "PID #" + std::to_string(pid);
  std::string exe = ReadLink(proc_dir + "/" + std::to_string(pid) + "/exe");
  // The exe link cannot be read for a process that has ended or that this user may not inspect, so
  // only the id is shown.
  if (exe.empty()) return id;
  const std::string deleted = " (deleted)";
  // Linux appends " (deleted)" to the target once the program file is removed. With process 42,
  // "/opt/term (deleted)" becomes "term (PID #42)".
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  return Basename(exe) + " (" + id + ")";
}

// A lock file can outlast its driver, so its existence is not enough: the lock table must list a
// FLOCK entry for the same device and inode.
bool DriverRunning(const ScanSources& src, const std::string& service) {
  struct stat st;
  if (stat((src.run_dir + "/" + service + ".lock").c_str(), &st) != 0) return false;
  std::ifstream locks(src.proc_dir + "/locks");
  std::string line;
  // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"
  while (std::getline(locks, line)) {
    std::istringstream w(line);
    std::string index, kind, mode, rw, pid, where;
    if (!(w >> index >> kind)) continue;
    if (kind == "->") {  // a waiter: "1: -> FLOCK ..."
      if (!(w >> kind)) continue;
    }
    if (kind != "FLOCK" || !(w >> mode >> rw >> pid >> where)) continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    // The device numbers are hexadecimal and the inode decimal: "00:1a:5678" is major 0, minor 26,
    // inode 5678.
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    // A waiter's entry counts as well, since a process waits only while another holds the lock.
    if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino) return true;
  }
  return false;
}

// Targets are compared as text, so device must already be resolved; the path of a COM link would
// match nothing. A process with several descriptors on the device is listed once.
std::vector<uint32_t> ProcessesHolding(const std::string& device, const std::string& proc_dir) {
  std::vector<uint32_t> pids;
  ForEachDescriptor(proc_dir, [&](uint32_t pid, const std::string& target) {
    if (target == device && std::find(pids.begin(), pids.end(), pid) == pids.end())
      pids.push_back(pid);
  });
  return pids;
}

// Registry nodes come before sysfs nodes. The cache is only filled here, as no serial enumerator
// step follows.
std::vector<DeviceNode> EnumerateDeviceNodes(NodeScanMode mode, const ScanSources& sources) {
  std::vector<DeviceNode> nodes;
  InstanceCache cache;
  EnumerateRegistryNodes(mode, sources, &cache, &nodes);
  EnumerateSysfsNodes(sources, &nodes);
  return nodes;
}

std::vector<PortRow> ScanPorts(NodeScanMode mode, const ScanSources& sources) {
  RowTable rows;
  // The nodes are read first, so that the serial enumerator's step finds
  // the instances it names already read; the rows fill in source order.
  std::vector<DeviceNode> nodes;
  InstanceCache cache;
  EnumerateRegistryNodes(mode, sources, &cache, &nodes);
  EnumerateSysfsNodes(sources, &nodes);
  ScanComDb(rows);
  ScanDefaultParameters(rows);
  ScanDeviceMap(rows);
  ScanSerialEnumerator(rows, cache);
  ScanDosNames(sources, rows);
  ScanDeviceNodes(nodes, rows);
  // Has to come after the COM names and nodes have supplied device paths, and before the two steps
  // that look devices up.
  std::unordered_map<std::string, int> by_device = DevicesOf(rows);
  ScanPrinters(sources, rows, by_device);
  ScanHolders(sources, rows, by_device);
  std::vector<PortRow> out;
  out.reserve(rows.all().size());
  for (auto& [n, row] : rows.all()) {
    std::string text;
    // Processes are described only now that the list of openers is complete, so each id is looked
    // up once per row.
    for (uint32_t pid : row.opener_pids) {
      if (!text.empty()) text += ", ";
      text += DescribeProcess(sources.proc_dir, pid);
    }
    row.opened_by = std::move(text);
    // The map runs in ascending order, so the result is sorted by port number. The rows are moved
    // out and must not be read from the table afterwards.
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace portvane::portlens
