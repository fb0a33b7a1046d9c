// Start-up, port enumeration, publication and withdrawal of a port driver.
#include "serial/driver_host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"
#include "platform/registry.h"

namespace portvane::serial {

namespace {

constexpr const char* kPortsClassGuid = "{4D36E978-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kComPortInterface = "{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
constexpr const char* kDeviceMapKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* kEnumKey = "SYSTEM\\CurrentControlSet\\Enum";
constexpr const char* kDeviceClassesKey = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";
constexpr const char* kSerEnumKey = "SYSTEM\\CurrentControlSet\\Services\\SerEnum\\Enum";

// Basic key information in an 86-byte buffer: 16 bytes of header leave room
// for 35 UTF-16 units of name.
constexpr size_t kMaxSubkeyNameUnits = (86 - 16) / 2;
// DosDevices with its terminating zero must fit in 32 bytes.
constexpr uint32_t kMaxDosDevicesBytes = 32;
// Counted in UTF-16 units, not in bytes or whole characters.
constexpr size_t kMaxFormattedChars = 119;

size_t Utf16Units(const std::string& utf8) { return eventlog::Utf8ToUtf16(utf8).size(); }

// Cuts a formatted registry text to the length the drivers' buffers hold.
std::string Cut(std::string s) {
  // Measures and cuts in UTF-16, then drops a high surrogate left alone at the end. With 118 plain
  // characters and one that needs a surrogate pair, the text has 120 units; the cut to 119 splits
  // the pair, and the result keeps 118.
  std::u16string u = eventlog::Utf8ToUtf16(s);
  if (u.size() <= kMaxFormattedChars) return s;
  u.resize(kMaxFormattedChars);
  if (!u.empty() && u.back() >= 0xD800 && u.back() <= 0xDBFF) u.pop_back();
  return eventlog::Utf16ToUtf8(u);
}

// Returns an empty string on any error, such as a missing file or one that isn't a link. readlink
// adds no terminating zero, so the length comes from its return value.
std::string ReadLinkTarget(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string Basename(const std::string& p) {
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string LockPath(const std::string& driver) { return paths::RunDir() + "/" + driver + ".lock"; }

}  // namespace

const DriverIdentity& LanboxDriver() {
  static const DriverIdentity id{"Vanelink",  "VANELINK",  "Lanbox Port", eventlog::Source::kVanelink,
                                 true,        false,       0xa00400c8,    0xe0040144,
                                 0xa00400ca,  0xe0040145};
  return id;
}

const DriverIdentity& ModemDriver() {
  static const DriverIdentity id{"Vanedial",  "VANEDIAL",  "Virtual Serial Port",
                                 eventlog::Source::kVanedial,
                                 false,       true,        0xa00400c9,
                                 0xe0040138,  0xa00400cb,  0xe0040139};
  return id;
}

std::string ParametersPath(const DriverIdentity& id) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + id.name + "\\Parameters";
}

// Accepts a name like COM3 and refuses anything that could lead out of its folder. An embedded
// zero is refused because it would cut the path short once passed as a C string.
bool IsSafeComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Looks only at the last path component: Vanelink12 matches, while Vanelink without a number and
// Vanelink1a don't. LinkIsStale relies on this to leave links of other programs alone.
bool IsPortLinkTarget(const std::string& target) {
  const std::string base = Basename(target);
  for (const char* prefix : {"Vanelink", "Vanedial"}) {
    const size_t n = std::strlen(prefix);
    if (base.size() > n && base.compare(0, n, prefix) == 0 &&
        std::all_of(base.begin() + static_cast<std::ptrdiff_t>(n), base.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

// A missing key or value leaves the default in place, so this has no failure to report. The local
// port range is read only for a driver whose identity asks for it.
DriverParameters ReadDriverParameters(const DriverIdentity& id) {
  DriverParameters p;
  reg::Key params;
  if (reg::Key::LocalMachine().Open(ParametersPath(id), &params) != ERROR_SUCCESS) return p;
  uint32_t v;
  if (params.QueryDword("DebugLevel", &v) == ERROR_SUCCESS) p.debug_level = v;
  if (params.QueryDword("Logging", &v) == ERROR_SUCCESS) p.logging = v;
  if (params.QueryDword("MaxChannelConnections", &v) == ERROR_SUCCESS)
    p.max_channel_connections = v;
  if (params.QueryDword("MaxChannelConnectionsPerUser", &v) == ERROR_SUCCESS)
    p.max_channel_connections_per_user = v;
  if (id.reads_local_port_range) {
    if (params.QueryDword("MinLocalPort", &v) == ERROR_SUCCESS) p.min_local_port = v;
    if (params.QueryDword("MaxLocalPort", &v) == ERROR_SUCCESS) p.max_local_port = v;
  }
  return p;
}

// Lists the usable ports in registry order. A subkey that can't be opened or has unusable values
// is skipped, but a name over 35 units ends the whole listing, so later subkeys aren't seen.
std::vector<PortEntry> EnumeratePorts(const DriverIdentity& id) {
  std::vector<PortEntry> out;
  reg::Key params;
  if (reg::Key::LocalMachine().Open(ParametersPath(id), &params) != ERROR_SUCCESS) return out;
  for (uint32_t index = 0;; ++index) {
    std::string name;
    if (params.EnumKey(index, &name) != ERROR_SUCCESS) break;  // end or any error
    if (Utf16Units(name) > kMaxSubkeyNameUnits) break;        // does not fit the buffer
    reg::Key sub;
    if (params.Open(name, &sub) != ERROR_SUCCESS) continue;
    // Holds 16 UTF-16 units, so the port name can have 15 characters and its zero. COM12 takes 12
    // bytes.
    uint8_t raw[kMaxDosDevicesBytes];
    uint32_t type = 0, size = sizeof raw;
    const bool usable = sub.QueryValue("DosDevices", &type, raw, &size) == ERROR_SUCCESS &&
                        type == reg::REG_SZ && size >= 2;
    uint32_t disabled = 0;
    // A missing or unreadable value counts as enabled. Disabled ports are still returned, so
    // CreatePort can log them.
    if (sub.QueryDword("Disabled", &disabled) != ERROR_SUCCESS) disabled = 0;
    PortEntry e;
    if (id.reads_listen_ports) {
      uint32_t v;
      if (sub.QueryDword("ListenPort", &v) == ERROR_SUCCESS) e.listen_port = v;
      if (sub.QueryDword("ListenPortSSL", &v) == ERROR_SUCCESS) e.listen_port_ssl = v;
    }
    sub.Close();
    if (!usable) continue;
    std::string dos = reg::RegSzToUtf8(raw, size);
    // Both names become file names in the device and run dirs: anything
    // but one plain component makes the subkey unusable.
    if (!IsSafeComponent(dos) || !IsSafeComponent(name)) continue;
    e.key_name = name;
    e.device_name = "\\Device\\" + name;
    e.dos_name = dos;
    e.link_name = "\\??\\" + dos;
    e.disabled = disabled;
    out.push_back(std::move(e));
  }
  return out;
}

DriverHost::DriverHost(const DriverIdentity& id, TimerService& timers, DeviceFactory factory)
    : id_(id), timers_(timers), factory_(std::move(factory)), log_(id.source) {}

// Unload may already have run; a second call finds no ports and no lock and does nothing.
DriverHost::~DriverHost() { Unload(); }

// The pointers are borrowed and become invalid at Unload, which destroys the ports.
std::vector<DriverHost::Port*> DriverHost::ports() {
  std::vector<Port*> v;
  for (auto& p : ports_) v.push_back(p.get());
  return v;
}

DriverHost::Port* DriverHost::FindByDosName(const std::string& dos) {
  for (auto& p : ports_)
    if (p->entry.dos_name == dos) return p.get();
  return nullptr;
}

// Takes the instance lock, reads the parameters and then creates the ports. The lock comes first
// because LinkIsStale treats links of this driver that it didn't make as leftovers, which holds
// only while no second instance runs.
NTSTATUS DriverHost::Start() {
  if (started_) return STATUS_SUCCESS;
  paths::MakeDirs(paths::RunDir());
  // One instance per driver: the lock also tells other instances whether
  // links of this driver are still in use.
  lock_fd_ = open(LockPath(id_.name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = -1;
    return STATUS_DEVICE_BUSY;
  }
  params_ = ReadDriverParameters(id_);
  log_.SetLogging(params_.logging);
  // One port's failure doesn't stop the others; the start fails only if none could be created.
  for (const PortEntry& e : EnumeratePorts(id_)) CreatePort(e);
  if (ports_.empty()) {
    log_.Write(std::nullopt, MSG_NO_ACTIVE_PORT, 2, STATUS_SERIAL_NO_DEVICE_INITED);
    // Closing the descriptor releases the lock, so a later start can try again. The lock file
    // itself stays.
    close(lock_fd_);
    lock_fd_ = -1;
    return STATUS_SERIAL_NO_DEVICE_INITED;
  }
  started_ = true;
  return STATUS_SUCCESS;
}

// Builds one port: names, device, pty, then publication. A port whose publication fails is kept,
// and this still returns true; only a disabled entry or a failed pty gives false.
bool DriverHost::CreatePort(const PortEntry& e) {
  if (e.disabled != 0) {
    log_.Write(e.device_name, MSG_DISABLED, 21, STATUS_NO_SUCH_DEVICE);
    return false;
  }
  auto p = std::make_unique<Port>();
  p->entry = e;
  p->context = std::make_unique<PortContext>(timers_);
  PortContext::Naming& n = p->context->naming();
  n.key_name = e.key_name;
  n.device_name = e.device_name;
  n.dos_name = e.dos_name;
  n.link_name = e.link_name;
  for (char c : e.dos_name.substr(0, 19)) n.name8.push_back(c);
  if (factory_) p->device = factory_(*p);
  // The context gets a bare pointer while the Port owns the device, so Withdraw has to clear it
  // before the device is destroyed.
  p->context->SetDevice(p->device.get());
  if (!OpenPty(*p)) {
    log_.Write(e.device_name, MSG_CREATE_FAILED, 20, STATUS_INSUFFICIENT_RESOURCES);
    return false;
  }
  Publish(*p);
  ports_.push_back(std::move(p));
  return true;
}

bool DriverHost::OpenPty(Port& p) {
  const std::string dir = paths::RunDir() + "/dev";
  if (!paths::MakeDirs(dir)) return false;
  p.run_link = dir + "/" + p.entry.key_name;
  // The run dir is ours: a node of the same name is a leftover.
  unlink(p.run_link.c_str());
  // The front end makes the pty (slave root:portvane 0660) and points the
  // run-dir link at its slave, again whenever a fresh pty replaces one.
  PtyFrontEnd::Options o;
  o.link_path = p.run_link;
  p.pty = std::make_unique<PtyFrontEnd>(*p.context, o);
  std::string error;
  if (!p.pty->Start(&error)) {
    p.pty.reset();
    return false;
  }
  return true;
}

// Decides whether an existing device link may be replaced. Only a symbolic link to a port of one
// of the two drivers qualifies, and only if no running instance stands behind it.
bool DriverHost::LinkIsStale(const std::string& path) const {
  struct stat st;
  // lstat looks at the link itself; stat would follow it and fail on a dangling link, the usual
  // state of a leftover.
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  const std::string target = ReadLinkTarget(path);
  if (!IsPortLinkTarget(target)) return false;  // someone else's file
  const std::string base = Basename(target);
  // Both driver names have 8 characters, so Vanelink7 gives Vanelink. A driver name of another
  // length would break this.
  const std::string owner = base.substr(0, 8);  // Vanelink or Vanedial
  if (owner == id_.name) {
    // Links of this driver that this instance did not make were left by a
    // previous instance: the instance lock says that one is gone.
    return std::find(own_links_.begin(), own_links_.end(), Basename(path)) == own_links_.end();
  }
  int fd = open(LockPath(owner).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;  // the other driver never ran here since boot
  // If the lock can be taken, no instance of the other driver runs and its link is dead. LOCK_NB
  // keeps the probe from waiting on a running driver.
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);  // releases the probe lock again
  return free;
}

bool DriverHost::CreateDevLink(Port& p) {
  const std::string dev_dir = paths::DevDir();
  paths::MakeDirs(dev_dir);
  const std::string path = dev_dir + "/" + p.entry.dos_name;
  // The second round exists only to retry after a stale link was removed. If two subkeys both ask
  // for COM5, the second one finds the first one's link in own_links_, which isn't stale, and
  // fails.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (symlink(p.run_link.c_str(), path.c_str()) == 0) {
      p.dev_link = path;
      own_links_.push_back(p.entry.dos_name);
      return true;
    }
    if (errno != EEXIST || attempt == 1 || !LinkIsStale(path)) break;
    unlink(path.c_str());
  }
  return false;
}

// Makes the device link, then the device map entry, then the PnP keys. A failed map write takes
// the link back, so no link stays without its map entry; link_published is set only when link and
// map are both in place.
void DriverHost::Publish(Port& p) {
  PortContext::Naming& n = p.context->naming();
  if (!CreateDevLink(p)) {
    log_.Write(p.entry.dos_name, id_.msg_link_failed, 30, STATUS_OBJECT_NAME_COLLISION, 0,
               eventlog::NumberFormat::kNone, p.entry.key_name);
    return;
  }
  reg::Key map;
  Win32Error err = reg::Key::LocalMachine().Create(kDeviceMapKey, &map, reg::REG_OPTION_VOLATILE);
  if (err == ERROR_SUCCESS) err = map.SetString(p.entry.device_name, p.entry.dos_name);
  if (err != ERROR_SUCCESS) {
    RemoveOwnLink(p.entry.dos_name, p);
    // An empty dev_link tells Withdraw that this port wasn't published, so it doesn't log a
    // vanished map entry.
    p.dev_link.clear();
    log_.Write(p.entry.dos_name, id_.msg_map_write_failed, 31, STATUS_UNSUCCESSFUL, 0,
               eventlog::NumberFormat::kNone, p.entry.key_name);
    return;
  }
  WritePnp(p, true);
  n.link_published = true;
}

// The name can come from the device map in the registry, so it is checked again before it becomes
// part of a path.
bool DriverHost::RemoveOwnLink(const std::string& dos, const Port& p) const {
  if (!IsSafeComponent(dos)) return false;
  const std::string path = paths::DevDir() + "/" + dos;
  // Only a link to this very port is removed.
  if (ReadLinkTarget(path) != p.run_link) return false;
  return unlink(path.c_str()) == 0;
}

// Writes the port's PnP values, or takes them back when create is false. Withdrawal deletes values
// but keeps the keys, and resets the friendly name to the text without a port. The work is best
// effort: it returns at the first key or value it can't write, and the port works without these
// entries.
void DriverHost::WritePnp(const Port& p, bool create) const {
  reg::Key hklm = reg::Key::LocalMachine();
  const std::string& key = p.entry.key_name;
  // For a port key Vanelink1 this is VANELINK\PNP0501\Vanelink1.
  const std::string instance = id_.enumerator + "\\PNP0501\\" + key;
  reg::Key enum_root, inst, devparams;
  if (hklm.Create(kEnumKey, &enum_root) != ERROR_SUCCESS) return;
  if (enum_root.Create(instance, &inst, reg::REG_OPTION_VOLATILE) != ERROR_SUCCESS) return;
  if (create) {
    if (inst.SetString("ClassGUID", kPortsClassGuid) != ERROR_SUCCESS) return;
    if (inst.SetString("Service", id_.name) != ERROR_SUCCESS) return;
    // Gives a text like "Lanbox Port (COM5)", cut to the length limit.
    if (inst.SetString("FriendlyName", Cut(id_.friendly + " (" + p.entry.dos_name + ")")) !=
        ERROR_SUCCESS)
      return;
  } else {
    (void)inst.DeleteValue("ClassGUID");
    (void)inst.DeleteValue("Service");
    if (inst.SetString("FriendlyName", id_.friendly) != ERROR_SUCCESS) return;
  }
  if (inst.Create("Device Parameters", &devparams, reg::REG_OPTION_VOLATILE) != ERROR_SUCCESS) return;
  if (create) {
    if (devparams.SetString("PortName", p.entry.dos_name) != ERROR_SUCCESS) return;
  } else {
    (void)devparams.DeleteValue("PortName");
  }
  reg::Key classes, iface, hash;
  if (hklm.Create(std::string(kDeviceClassesKey) + "\\" + kComPortInterface, &classes) != ERROR_SUCCESS)
    return;
  // The interface key spells the device path with # in place of backslashes, because a backslash
  // would split it into several registry keys. The SymbolicLink value below carries the same path
  // with its real leading backslashes.
  const std::string iface_name =
      Cut("##?#" + id_.enumerator + "#PNP0501#" + key + "#" + kComPortInterface);
  if (classes.Create(iface_name, &iface, reg::REG_OPTION_VOLATILE) != ERROR_SUCCESS) return;
  if (create) {
    if (iface.SetString("DeviceInstance", Cut(instance)) != ERROR_SUCCESS) return;
  } else {
    (void)iface.DeleteValue("DeviceInstance");
  }
  if (iface.Create("#", &hash, reg::REG_OPTION_VOLATILE) != ERROR_SUCCESS) return;
  if (create) {
    const std::string link =
        Cut("\\\\?\\" + id_.enumerator + "#PNP0501#" + key + "#" + kComPortInterface);
    if (hash.SetString("SymbolicLink", link) != ERROR_SUCCESS) return;
  } else {
    (void)hash.DeleteValue("SymbolicLink");
  }
  reg::Key serenum;
  if (hklm.Create(kSerEnumKey, &serenum) != ERROR_SUCCESS) return;
  if (create) (void)serenum.SetString(key, Cut(instance));
  else (void)serenum.DeleteValue(key);
}

void DriverHost::WriteOpenedBy(const Port& p, uint32_t pid) const {
  reg::Key enum_root, devparams;
  if (reg::Key::LocalMachine().Create(kEnumKey, &enum_root) != ERROR_SUCCESS) return;
  const std::string path = id_.enumerator + "\\PNP0501\\" + p.entry.key_name + "\\Device Parameters";
  if (enum_root.Create(path, &devparams, reg::REG_OPTION_VOLATILE) != ERROR_SUCCESS) return;
  (void)devparams.SetDword("OpenedByProcess", pid);
}

// Uses Open where WriteOpenedBy uses Create: removing the marker must not bring the key into
// being.
void DriverHost::DeleteOpenedBy(const Port& p) const {
  reg::Key devparams;
  const std::string path = std::string(kEnumKey) + "\\" + id_.enumerator + "\\PNP0501\\" +
                           p.entry.key_name + "\\Device Parameters";
  if (reg::Key::LocalMachine().Open(path, &devparams, reg::KEY_ALL_ACCESS) != ERROR_SUCCESS) return;
  (void)devparams.DeleteValue("OpenedByProcess");
}

void DriverHost::Withdraw(Port& p) {
  // The pty goes first: a session still open there ends with cleanup and
  // close through the device, and the slave is hung up.
  std::string slave;
  if (p.pty) {
    // Copied before the pty is destroyed, since the check of the run-dir link at the end still
    // needs it.
    slave = p.pty->slave_path();
    p.pty.reset();
  }
  // The port's requests end next; then the device side stops (it may
  // still call into the port until then) and the port goes with its timers.
  p.context->Dispatch(Request::Make(IRP_MJ_CLEANUP));
  // Detached from the context first, so the context no longer holds a pointer to the device when
  // the next line destroys it.
  p.context->SetDevice(nullptr);
  p.device.reset();
  p.context.reset();
  PortEntry& e = p.entry;
  reg::Key map;
  std::string current;
  const bool have_map =
      reg::Key::LocalMachine().Open(kDeviceMapKey, &map, reg::KEY_ALL_ACCESS) == ERROR_SUCCESS;
  if (have_map && map.QueryString(e.device_name, &current) == ERROR_SUCCESS) {
    // The device map names the link as it is now (a renumbered port has a
    // new name); only a link that leads to this port is removed.
    if (!RemoveOwnLink(current, p)) RemoveOwnLink(e.dos_name, p);
    // The map entry is deleted even if no link could be removed, so it doesn't outlive the port.
    if (map.DeleteValue(e.device_name) != ERROR_SUCCESS) {
      log_.Write(e.dos_name, id_.msg_map_delete_failed, 41, STATUS_UNSUCCESSFUL, 0,
                 eventlog::NumberFormat::kNone, e.key_name);
    }
    WritePnp(p, false);
  } else if (!p.dev_link.empty()) {
    // The port was published but its map entry is gone or unreadable, so the name given at
    // creation is the only one left to try.
    log_.Write(e.dos_name, id_.msg_map_vanished, 40, STATUS_OBJECT_NAME_NOT_FOUND, 0,
               eventlog::NumberFormat::kNone, e.key_name);
    RemoveOwnLink(e.dos_name, p);
  }
  // Removes the run-dir link only while it still points at this port's own slave; one that has
  // been pointed elsewhere stays.
  if (!p.run_link.empty() && !slave.empty() && ReadLinkTarget(p.run_link) == slave)
    unlink(p.run_link.c_str());
}

// The lock is released last: as long as links of this driver may remain, a new instance must not
// start, and the other driver must not take them for stale.
void DriverHost::Unload() {
  for (auto& p : ports_) Withdraw(*p);
  ports_.clear();
  own_links_.clear();
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
  started_ = false;
}

}  // namespace portvane::serial
