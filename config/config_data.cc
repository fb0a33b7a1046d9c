#include "config/config_data.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "config/scramble.h"
#include "config/text.h"
#include "config/value_store.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace portvane::config {
namespace {

constexpr const char* kExecSoftLinkPassive = "&F2S2=128&W&Y";
constexpr const char* kExecSoftLinkActive = "&F3S2=128&W&Y";
constexpr const char* kExecSoftLinkActiveTls = "&F3S2=128S13=1&W&Y";
constexpr const char* kPhoneNames[kPhoneEntries] = {"Phone0", "Phone1", "Phone2", "Phone3"};
// Register S27 in a stored profile: bit 0x40 is soft-link mode (set by &F2
// and &F3), bit 0x02 the DTR dialing of the active side (&F3). S13 non-zero
// makes the active side dial with TLS.
constexpr size_t kS13 = 13;
constexpr size_t kS27 = 27;
constexpr uint8_t kS27SoftLink = 0x40;
constexpr uint8_t kS27DtrDial = 0x02;
constexpr size_t kMaxPortKeyNameChars = 19;

std::string ComName(int n) { return "COM" + std::to_string(n); }
// The value of a port in the system's Ports key: "COM5:".
std::string PortsValueName(int n) { return ComName(n) + ":"; }

uint16_t Abs16(uint32_t v) {
  int32_t s = static_cast<int32_t>(v);
  return static_cast<uint16_t>(s < 0 ? 0u - v : v);
}

void CopyBytes(void* to, const void* from, size_t size) {
  if (size) std::memcpy(to, from, size);
}

template <typename T>
void Wipe(T* buf, size_t size) {
  volatile T* p = buf;
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// Section or key names "Vanelink12": the driver's name, a decimal digit, and
// the index in the leading digits.
bool ParsePortName(const std::string& name, int driver, int* index) {
  std::string_view prefix = DriverName(driver);
  return StartsWithNoCase(name, prefix) &&
         ParseLeadingDecimal(std::string_view(name).substr(prefix.size()), index);
}

}  // namespace

std::string ServiceKeyPath(int driver) {
  return std::string("System\\CurrentControlSet\\Services\\") + DriverName(driver);
}
std::string ParametersKeyPath(int driver) { return ServiceKeyPath(driver) + "\\Parameters"; }

CConfigData::CConfigData()
    : registry_(std::make_unique<RegistryValueStore>()),
      file_(std::make_unique<FileValueStore>()) {
  std::string dir = paths::OrvaneDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  paths::MakeDirs(dir, 0755);
  ini_path_ = dir + "/Weaveport.ini";
}

CConfigData::~CConfigData() = default;

CConfigData::ValueStore& CConfigData::Store(const std::optional<std::string>& file) {
  if (!file) return *registry_;
  auto& f = static_cast<FileValueStore&>(*file_);
  if (!f.exporting(*file) && !f.Load(*file)) f.Attach(*file, IniDocument());
  return f;
}

void CConfigData::CloseCachedKey() { static_cast<RegistryValueStore&>(*registry_).Close(); }

void CConfigData::SetDefaultValues() { options = DriverOptions(); }

void CConfigData::ReadBasicData(const std::optional<std::string>& file) {
  ReadBasicFrom(Store(file));
}

void CConfigData::ReadBasicFrom(ValueStore& s) {
  DriverOptions& o = options;
  const int L = kLanboxDriver, M = kModemDriver, P = kParametersKey;
  s.ReadDword(L, P, "ConnectTimeout", &o.connect_timeout);
  s.ReadDword(L, P, "ExtendedTimeout", &o.extended_timeout);
  s.ReadDword(L, P, "CommandTimeout", &o.command_timeout);
  s.ReadDword(L, P, "DrainTimeout", &o.drain_timeout);
  s.ReadDword(L, P, "PollRate", &o.poll_rate);
  s.ReadDword(L, P, "MinLocalPort", &o.min_local_port);
  s.ReadDword(L, P, "MaxLocalPort", &o.max_local_port);
  s.ReadDword(L, P, "Flags", &o.lanbox_flags);
  s.ReadDword(L, P, "DebugLevel", &o.lanbox_debug_level);
  s.ReadDword(L, P, "Logging", &o.lanbox_logging);
  // Both drivers' DelayLoad come from the Lanbox driver's key or section.
  s.ReadDword(L, P, "DelayLoad", &o.lanbox_delay_load);
  s.ReadDword(L, P, "DelayLoad", &o.modem_delay_load);
  s.ReadDword(M, P, "Flags", &o.modem_flags);
  s.ReadDword(M, P, "DebugLevel", &o.modem_debug_level);
  s.ReadDword(M, P, "Logging", &o.modem_logging);
  s.ReadString(M, P, "SessionSecretLogFile", kMaxSessionSecretLogFileChars,
               &o.session_secret_log_file);
  s.ReadBinary(M, P, "TlsCertThumbprint", kMaxThumbprintBytes, &o.tls_cert_thumbprint);
}

void CConfigData::WriteBasicData(const std::optional<std::string>& file) {
  ValueStore& s = Store(file);
  WriteBasicTo(s, file.has_value());
  if (file) static_cast<FileValueStore&>(s).Flush();
}

void CConfigData::WriteBasicTo(ValueStore& s, bool to_file) {
  const DriverOptions& o = options;
  const int L = kLanboxDriver, M = kModemDriver, P = kParametersKey;
  s.WriteDword(M, P, "Flags", o.modem_flags);
  s.WriteDword(M, P, "DebugLevel", o.modem_debug_level);
  s.WriteDword(M, P, "Logging", o.modem_logging);
  s.WriteString(M, P, "SessionSecretLogFile", o.session_secret_log_file);
  s.WriteBinary(M, P, "TlsCertThumbprint", o.tls_cert_thumbprint.data(),
                o.tls_cert_thumbprint.size());
  if (to_file) s.WriteDword(M, P, "DelayLoad", o.modem_delay_load);
  s.WriteDword(L, P, "ConnectTimeout", o.connect_timeout);
  s.WriteDword(L, P, "ExtendedTimeout", o.extended_timeout);
  s.WriteDword(L, P, "CommandTimeout", o.command_timeout);
  s.WriteDword(L, P, "DrainTimeout", o.drain_timeout);
  s.WriteDword(L, P, "PollRate", o.poll_rate);
  s.WriteDword(L, P, "MinLocalPort", o.min_local_port);
  s.WriteDword(L, P, "MaxLocalPort", o.max_local_port);
  s.WriteDword(L, P, "Flags", o.lanbox_flags);
  s.WriteDword(L, P, "DebugLevel", o.lanbox_debug_level);
  s.WriteDword(L, P, "Logging", o.lanbox_logging);
  if (to_file) s.WriteDword(L, P, "DelayLoad", o.lanbox_delay_load);
}

int CConfigData::LoadPorts(const std::optional<std::string>& file, bool keep) {
  ValueStore& s = Store(file);
  options.scramble = 0;
  s.ReadDword(kLanboxDriver, kParametersKey, "Scramble", &options.scramble);
  int counts[kDriverCount] = {0, 0};
  int total = 0;
  if (file) {
    total = LoadPortsFrom(s, s.ListPortNames(0), -1, keep, false, counts);
  } else {
    for (int d = 0; d < kDriverCount; ++d) {
      std::vector<std::string> names;
      for (std::string& n : s.ListPortNames(d))
        if (Utf16Length(n) <= kMaxPortKeyNameChars) names.push_back(std::move(n));
      total += LoadPortsFrom(s, names, d, keep, true, counts);
    }
    port_count_[0] = counts[0];
    port_count_[1] = counts[1];
  }
  return total;
}

// driver_filter: the registry lists each driver's keys separately, and a key
// below one driver's Parameters is a port of that driver only.
int CConfigData::LoadPortsFrom(ValueStore& s, const std::vector<std::string>& names,
                               int driver_filter, bool keep, bool from_registry, int* counts) {
  int total = 0;
  // An index is unique per driver. Another name with the same index
  // ("Vanelink7 copy", "Vanelink007") reads the same key or section again:
  // a second entry would write that key twice at the next save.
  std::set<std::pair<int, int>> seen;
  for (const std::string& name : names) {
    for (int d = 0; d < kDriverCount; ++d) {
      if (driver_filter >= 0 && d != driver_filter) continue;
      int index = 0;
      if (!ParsePortName(name, d, &index) || seen.count({d, index})) continue;
      PortEntry entry(d, index, 0);
      if (!ReadPortFrom(s, &entry, from_registry)) continue;
      seen.insert({d, index});
      ++total;
      ++counts[d];
      if (!keep) continue;
      if (from_registry) entry.TakeStoredValues(entry);
      ports_.push_front(std::move(entry));
    }
  }
  return total;
}

bool CConfigData::ReadPortData(const std::optional<std::string>& file, PortEntry* entry) {
  return ReadPortFrom(Store(file), entry, !file.has_value());
}

bool CConfigData::ReadPortFrom(ValueStore& s, PortEntry* e, bool from_registry) {
  const int d = e->driver, k = e->index;
  std::string text;
  uint32_t v = 0;
  s.ReadString(d, k, "Description", kMaxDescriptionChars, &e->description);
  if (!s.ReadString(d, k, "DosDevices", kMaxDescriptionChars, &text)) return false;
  int com = 0;
  if (!StartsWithNoCase(text, "COM") || !ParseLeadingDecimal(std::string_view(text).substr(3), &com))
    return false;
  e->com = com;
  e->ignore_reservation = s.ReadDword(d, k, "IgnoreDBase", &v) && v != 0 ? 1 : 0;
  if (s.ReadDword(d, k, "Disabled", &v)) {
    e->disabled = v != 0 ? 1 : 0;
  } else {
    e->disabled = 1;
    e->disabled_absent = true;
  }

  if (d == kModemDriver) {
    for (int i = 0; i < kPhoneEntries; ++i)
      s.ReadString(d, k, kPhoneNames[i], kMaxPhoneChars, &e->phone[i]);
    s.ReadDword(d, k, "CfgVersion", &e->cfg_version);
    s.ReadDword(d, k, "CfgRevision", &e->cfg_revision);
    s.ReadDword(d, k, "ActiveProfile", &e->active_profile);
    std::vector<uint8_t> block;
    if (s.ReadBinary(d, k, "Profile0", kProfileBytes, &block))
      CopyBytes(e->profile0.data(), block.data(), block.size());
    if (s.ReadBinary(d, k, "Profile1", kProfileBytes, &block))
      CopyBytes(e->profile1.data(), block.data(), block.size());
    s.ReadString(d, k, "CustomATI0", kMaxCustomAtiChars, &e->custom_ati0);
    s.ReadString(d, k, "CustomATIn", kMaxCustomAtiChars, &e->custom_atin);
    s.ReadDword(d, k, "CustomReplyMap", &e->custom_reply_map);
    e->type = LanModem;
    if (s.ReadString(d, k, "ExecuteOnce", kMaxCustomAtiChars, &text)) {
      if (text == kExecSoftLinkActive) {
        e->type = SoftLinkActive;
        e->softlink_tls = false;
      } else if (text == kExecSoftLinkActiveTls) {
        e->type = SoftLinkActive;
        e->softlink_tls = true;
      } else if (text == kExecSoftLinkPassive) {
        e->type = SoftLinkPassive;
      }
    }
    // Once the driver has taken the one-time command, its stored profile
    // tells the soft-link side.
    if (e->type == LanModem && e->cfg_version != 0 && (e->profile0[kS27] & kS27SoftLink)) {
      e->type = (e->profile0[kS27] & kS27DtrDial) ? SoftLinkActive : SoftLinkPassive;
      e->softlink_tls = e->profile0[kS13] != 0;
    }
    if (s.ReadDword(d, k, "ListenPort", &v)) {
      e->listen_enabled = static_cast<int32_t>(v) > 0;
      e->listen_port = Abs16(v);
    }
    if (s.ReadDword(d, k, "ListenPortSSL", &v)) e->tls_listen_port = Abs16(v);
  } else {
    s.ReadString(d, k, "TargetAddress", kMaxAddressChars, &e->target_address);
    if (s.ReadString(d, k, "TargetPort", kMaxAddressChars, &text)) {
      std::string units = Utf8ToUtf16Le(text);
      uint32_t code = units.size() >= 2 ? static_cast<uint8_t>(units[0]) |
                                              static_cast<uint8_t>(units[1]) << 8
                                        : 0;
      e->data_port = code * 100 + 1500;
    }
    s.ReadDword(d, k, "DataPort", &e->data_port);
    s.ReadDword(d, k, "MsrFake", &e->msr_fake);
    s.ReadDword(d, k, "BaudTable", &e->baud_table);
    if (s.ReadDword(d, k, "FifoLevel", &v)) e->fifo = v != 3;
    std::vector<uint8_t> block;
    e->password.clear();
    if (s.ReadBinary(d, k, "Password", kPasswordField, &block) && !block.empty()) {
      uint8_t buf[kPasswordField] = {};
      CopyBytes(buf, block.data(), block.size());
      Scramble(buf, sizeof buf, options.scramble);
      buf[block.size() - 1] = 0;
      e->password.assign(reinterpret_cast<const char*>(buf), std::strlen(reinterpret_cast<char*>(buf)));
      Wipe(buf, sizeof buf);
    }
    Wipe(block.data(), block.size());
    s.ReadDword(d, k, "Encryption", &e->encryption);
    s.ReadString(d, k, "PskIdentity", kMaxPskIdentityChars, &e->psk_identity);
    if (s.ReadBinary(d, k, "PresharedKey", kPskField, &block)) {
      e->psk.fill(0);
      e->psk_length = block.size();
      CopyBytes(e->psk.data(), block.data(), block.size());
      if (e->psk_length > 0) {
        Scramble(e->psk.data(), e->psk.size(), options.scramble);
        std::fill(e->psk.begin() + static_cast<long>(e->psk_length), e->psk.end(), 0);
      }
      Wipe(block.data(), block.size());
    }
  }

  if (from_registry)
    s.ReadString(d, kPortsKey, PortsValueName(e->com).c_str(), kMaxLineSettingsChars,
                 &e->line_settings);
  return true;
}

bool CConfigData::WritePortData(const std::optional<std::string>& file, PortEntry* entry) {
  ValueStore& s = Store(file);
  bool ok = WritePortTo(s, entry, file.has_value());
  if (file) ok = static_cast<FileValueStore&>(s).Flush() && ok;
  return ok;
}

bool CConfigData::WritePortTo(ValueStore& s, PortEntry* e, bool to_file) {
  const int d = e->driver, k = e->index;
  if (e->state == DEL) return s.DeletePort(d, k);
  if (to_file) {
    s.WriteString(d, k, "DosDevices", ComName(e->com));
    s.WriteString(d, k, "Description", e->description);
    s.WriteDword(d, k, "Disabled", e->disabled ? 1 : 0);
    s.WriteDword(d, k, "IgnoreDBase", e->ignore_reservation ? 1 : 0);
    WritePortValuesTo(s, e);
    return true;
  }
  // In the registry DosDevices comes last: the drivers and LoadPorts take a
  // key only with it, so a key that a failed save left half-written is
  // either unchanged in its COM number or not a port at all. Every write
  // counts: the first failure ends the save.
  if (!s.WriteString(d, k, "Description", e->description) ||
      !s.WriteDword(d, k, "Disabled", e->disabled ? 1 : 0) || !WritePortValuesTo(s, e))
    return false;
  return s.WriteString(d, k, "DosDevices", ComName(e->com));
}

bool CConfigData::WritePortValuesTo(ValueStore& s, PortEntry* e) {
  const int d = e->driver, k = e->index;
  bool ok = true;
  auto dword = [&](const char* name, uint32_t v) { ok = ok && s.WriteDword(d, k, name, v); };
  auto text = [&](const char* name, const std::string& v) { ok = ok && s.WriteString(d, k, name, v); };
  auto block = [&](const char* name, const uint8_t* data, size_t size) {
    ok = ok && s.WriteBinary(d, k, name, data, size);
  };

  if (d == kModemDriver) {
    for (int i = 0; i < kPhoneEntries; ++i) text(kPhoneNames[i], e->phone[i]);
    if (e->cfg_version != 0) {
      dword("CfgVersion", e->cfg_version);
      dword("CfgRevision", e->cfg_revision);
      dword("ActiveProfile", e->active_profile);
      block("Profile0", e->profile0.data(), e->profile0.size());
      block("Profile1", e->profile1.data(), e->profile1.size());
    }
    switch (e->type) {
      case LanModem: {
        uint32_t plain = e->listen_port, tls = e->tls_listen_port;
        if (!e->listen_enabled) plain = 0u - plain, tls = 0u - tls;
        dword("ListenPort", plain);
        dword("ListenPortSSL", tls);
        text("CustomATI0", e->custom_ati0);
        text("CustomATIn", e->custom_atin);
        dword("CustomReplyMap", e->custom_reply_map);
        break;
      }
      case SoftLinkPassive:
        dword("ListenPort", e->listen_port);
        dword("ListenPortSSL", e->tls_listen_port);
        if (e->cfg_version == 0) text("ExecuteOnce", kExecSoftLinkPassive);
        break;
      case SoftLinkActive:
        dword("ListenPort", 0);
        dword("ListenPortSSL", 0);
        if (e->cfg_version == 0)
          text("ExecuteOnce", e->softlink_tls ? kExecSoftLinkActiveTls : kExecSoftLinkActive);
        break;
      case LanboxPort:
        break;
    }
    return ok;
  }

  text("TargetAddress", e->target_address);
  text("TargetPort", std::string(1, TargetPortLetter(e->data_port)));
  dword("DataPort", e->data_port);
  dword("MsrFake", e->msr_fake);
  dword("BaudTable", e->baud_table);
  dword("FifoLevel", e->fifo ? 2 : 3);
  // The secrets are scrambled in a copy that is wiped after the write.
  uint8_t pw[kPasswordField] = {};
  size_t pw_len = std::min(e->password.size(), kMaxPasswordChars);
  CopyBytes(pw, e->password.data(), pw_len);
  Scramble(pw, sizeof pw, options.scramble);
  block("Password", pw, pw_len + 1);
  Wipe(pw, sizeof pw);
  dword("Encryption", e->encryption);
  text("PskIdentity", e->psk_identity);
  std::array<uint8_t, kPskField> key = e->psk;
  Scramble(key.data(), key.size(), options.scramble);
  block("PresharedKey", key.data(), std::min(e->psk_length, kPskField));
  Wipe(key.data(), key.size());
  return ok;
}

bool CConfigData::DrawScrambleKey() {
  uint32_t key = 0;
  if (fixed_scramble_) {
    key = *fixed_scramble_;
  } else if (!SecureRandom(&key, sizeof key)) {
    return false;
  }
  options.scramble = key;
  return true;
}

bool CConfigData::WritePortList(const std::optional<std::string>& file) {
  // Without a fresh key the secrets would be stored under an old or empty
  // one: refuse the save instead.
  if (!DrawScrambleKey()) return false;
  ValueStore& s = Store(file);
  if (!s.WriteDword(kLanboxDriver, kParametersKey, "Scramble", options.scramble) && !file) {
    save_error_ = static_cast<RegistryValueStore&>(s).last_error();
    return false;
  }
  if (!file) return WritePortListToRegistry();
  bool ok = true;
  for (PortEntry& e : ports_)
    if (e.state != DEL) ok = WritePortTo(s, &e, true) && ok;
  return static_cast<FileValueStore&>(s).Flush() && ok;
}

// The registry, the system's Ports key and the COM database are three
// stores without a common transaction. The order below keeps them such that
// a save that stops at its first failed write can simply be run again (the
// next reload loads the registry and saves the file's content once more):
//  - the database never holds a claim that no port key names: a number is
//    claimed after the key that names it is complete, and released before
//    the last key naming it changes or goes;
//  - a key that belongs to another port (a new entry's, or one an import
//    moved) is deleted before it is written, so no stale value of another
//    type stays in it;
//  - keys of deleted and moved ports go after every staying port is
//    written.
// The entries' states change only once everything is written.
bool CConfigData::WritePortListToRegistry() {
  ValueStore& s = *registry_;
  auto& reg_store = static_cast<RegistryValueStore&>(s);
  auto fail = [this](Win32Error e) {
    if (save_error_ == ERROR_SUCCESS) save_error_ = e != ERROR_SUCCESS ? e : ERROR_WRITE_FAULT;
    return false;
  };
  auto staying_uses_com = [this](int com) {
    for (const PortEntry& e : ports_)
      if (e.state != DEL && !e.disabled && e.com == com) return true;
    return false;
  };
  auto staying_uses_index = [this](int driver, int index) {
    for (const PortEntry& e : ports_)
      if (e.state != DEL && e.driver == driver && e.index == index) return true;
    return false;
  };
  // Releases the stored number of e unless a staying port keeps it.
  auto release_stored = [&](const PortEntry& e) {
    if (e.state == NEW || e.stored_disabled || staying_uses_com(e.stored_com)) return true;
    if (Win32Error err = arbiter_.Release(e.stored_com); err != ERROR_SUCCESS) return fail(err);
    if (!s.DeleteValue(0, kPortsKey, PortsValueName(e.stored_com).c_str()))
      return fail(reg_store.last_error());
    return true;
  };

  for (PortEntry& e : ports_) {
    if (e.state == DEL) continue;
    if (!release_stored(e)) return false;
    const bool own_key = e.state != NEW && (e.stored_index < 0 || e.stored_index == e.index);
    if (!own_key) {
      // The key may hold another stored port: its number goes first.
      for (const PortEntry& x : ports_) {
        const int x_key = x.stored_index >= 0 ? x.stored_index : x.index;
        if (&x != &e && x.state != NEW && x.driver == e.driver && x_key == e.index &&
            !release_stored(x))
          return false;
      }
      if (!s.DeletePort(e.driver, e.index)) return fail(reg_store.last_error());
    }
    if (!WritePortTo(s, &e, false)) return fail(reg_store.last_error());
    if (e.disabled) continue;
    Win32Error err = ERROR_SUCCESS;
    arbiter_.Claim(e.com, true, &err);
    if (err != ERROR_SUCCESS) return fail(err);
    if (!s.WriteString(0, kPortsKey, PortsValueName(e.com).c_str(), e.line_settings))
      return fail(reg_store.last_error());
  }
  for (PortEntry& e : ports_) {
    // A deleted entry's own key and the key it was stored under; a staying
    // entry's old key when an import moved it to another index.
    int gone[2] = {-1, -1};
    if (e.state == DEL) {
      if (!release_stored(e)) return false;
      gone[0] = e.index;
    }
    if (e.stored_index >= 0 && e.stored_index != e.index) gone[1] = e.stored_index;
    for (int index : gone)
      if (index >= 0 && !staying_uses_index(e.driver, index) && !s.DeletePort(e.driver, index))
        return fail(reg_store.last_error());
  }

  // The registry holds the entries' values now: all of them are their
  // stored values, for an import that follows in the same program.
  std::erase_if(ports_, [](const PortEntry& e) { return e.state == DEL; });
  port_count_[0] = port_count_[1] = 0;
  for (PortEntry& e : ports_) {
    ++port_count_[e.driver];
    e.ignore_reservation = 0;
    e.TakeStoredValues(e);
    e.disabled_absent = false;
    e.stored_index = e.index;
  }
  return true;
}

void CConfigData::ConsolidatePorts() {
  for (int round = 0; round < 2; ++round) {
    // Each pairing removes an entry: the walk starts again at the front.
    while (PairOne(round)) {
    }
  }
}

bool CConfigData::PairOne(int round) {
  for (auto del = ports_.begin(); del != ports_.end(); ++del) {
    if (del->state != DEL) continue;
    for (PortEntry& e : ports_) {
      if (e.state != NEW || e.driver != del->driver || e.type != del->type) continue;
      if (round == 0 && e.com != del->com) continue;
      e.TakeStoredValues(*del);
      // Files do not hold the default line settings: the port keeps those
      // the registry has for it.
      e.line_settings = del->line_settings;
      ports_.erase(del);
      return true;
    }
  }
  return false;
}

void CConfigData::LoadFromRegistry() {
  SetDefaultValues();
  ReadBasicData(std::nullopt);
  ports_.clear();
  LoadPorts(std::nullopt, true);
  AnalyseComNumbers();
  CloseCachedKey();
}

bool CConfigData::ImportFromFile(const std::optional<std::string>& file) {
  const std::string path = file ? *file : ini_path_;
  auto& f = static_cast<FileValueStore&>(*file_);
  // A file that cannot be read holds no configuration: taking it as one
  // without ports would delete every port at the next save.
  import_error_ = ERROR_SUCCESS;
  if (!f.Load(path)) {
    import_error_ = Win32ErrorFromErrno(errno);
    if (import_error_ == ERROR_SUCCESS) import_error_ = ERROR_READ_FAULT;
    return false;
  }
  // Nor does a shared file in which neither driver's section can be found
  // (garbage, or a file of another kind): every file written here has both.
  if (!file && !f.doc().HasSection(DriverName(kLanboxDriver)) &&
      !f.doc().HasSection(DriverName(kModemDriver))) {
    import_error_ = ERROR_INVALID_DATA;
    return false;
  }
  ReadBasicFrom(f);
  if (file && LoadPorts(path, false) == 0) return true;
  for (auto it = ports_.begin(); it != ports_.end();) {
    if (it->state == NEW) {
      it = ports_.erase(it);
    } else {
      it->state = DEL;
      ++it;
    }
  }
  LoadPorts(path, true);
  ConsolidatePorts();
  AnalyseComNumbers();
  return true;
}

bool CConfigData::ExportToFile(const std::optional<std::string>& file) {
  const std::string path = file ? *file : ini_path_;
  auto& f = static_cast<FileValueStore&>(*file_);
  if (!f.BeginExport(path)) return false;
  WriteBasicTo(f, true);
  bool ok = WritePortList(path);
  return f.EndExport() && ok;
}

uint32_t CConfigData::StartTypeFor(int driver) const {
  if (driver == kModemDriver) return port_count_[kModemDriver] > 0 ? kStartAutomatic : kStartDemand;
  if (port_count_[kLanboxDriver] == 0) return kStartDemand;
  // A delayed start waits for the automatic services; there is no system
  // older than the one that made the system start possible here.
  return options.lanbox_delay_load != 0 ? kStartAutomatic : kStartSystem;
}

bool CConfigData::SaveToRegistry() {
  auto& reg_store = static_cast<RegistryValueStore&>(*registry_);
  reg_store.ClearError();
  save_error_ = ERROR_SUCCESS;
  WriteBasicTo(*registry_, false);
  bool ok = reg_store.last_error() == ERROR_SUCCESS;
  if (!ok) save_error_ = reg_store.last_error();
  // Ports and start types only after the options: a save that failed
  // already is not carried on.
  if (ok && !WritePortList(std::nullopt)) {
    ok = false;
    if (save_error_ == ERROR_SUCCESS) save_error_ = ERROR_WRITE_FAULT;
  }
  for (int d = 0; ok && d < kDriverCount; ++d) {
    if (!registry_->WriteDword(d, kServiceKey, "Start", StartTypeFor(d))) {
      ok = false;
      save_error_ = reg_store.last_error();
    }
  }
  CloseCachedKey();
  return ok;
}

PortEntry* CConfigData::CreatePortEntry(PortType type) {
  AnalyseComNumbers();
  int com = 0;
  for (int n = 1; n <= arbiter_.database_size() && !com; ++n)
    if (!usage_.Test(n, kComAnyUse)) com = n;
  if (!com) return nullptr;
  const int driver = DriverOf(type);
  int index = -1;
  for (int i = 0; i <= kMaxPortIndex && index < 0; ++i) {
    bool used = false;
    for (const PortEntry& e : ports_) used = used || (e.driver == driver && e.state != DEL && e.index == i);
    if (!used) index = i;
  }
  if (index < 0) return nullptr;
  PortEntry entry(driver, index, com);
  entry.type = type;
  entry.stored_type = type;
  ports_.push_front(std::move(entry));
  return &ports_.front();
}

void CConfigData::MarkDeleted(PortEntry* entry) {
  for (auto it = ports_.begin(); it != ports_.end(); ++it) {
    if (&*it != entry) continue;
    if (it->state == NEW)
      ports_.erase(it);
    else
      it->state = DEL;
    return;
  }
}

void CConfigData::AnalyseComNumbers() {
  usage_.Reset();
  std::array<uint8_t, kMaxComNumber> claimed{};
  arbiter_.ReadUsage(&claimed);
  for (int k = 0; k < kMaxComNumber; ++k)
    if (claimed[k]) usage_.Set(k + 1, kComReserved);
  for (int n : ForeignComNumbers(paths::DevDir(), sysfs_tty_dir_)) usage_.Set(n, kComUsedForeign);

  // Our own earlier claims are not foreign reservations, as long as the
  // drivers are installed.
  uint32_t start = 0;
  if (registry_->ReadDword(kLanboxDriver, kServiceKey, "Start", &start)) {
    for (const PortEntry& e : ports_)
      if (e.state != NEW && !e.stored_disabled && !e.disabled_absent &&
          !usage_.Test(e.stored_com, kComUsedForeign))
        usage_.Clear(e.stored_com, kComReserved);
  }
  for (const PortEntry& e : ports_)
    if (e.ignore_reservation) usage_.Clear(e.com, kComReserved);

  for (PortEntry& e : ports_) {
    if (e.state == DEL) continue;
    if (usage_.Test(e.com, kComAnyUse)) e.disabled = 1;
    if (!e.disabled) usage_.Set(e.com, kComUsedByUs);
  }
  for (PortEntry& e : ports_) {
    if (e.state == DEL) continue;
    if (!usage_.Test(e.com, kComAnyUse)) {
      e.disabled = 0;
      usage_.Set(e.com, kComUsedByUs);
    }
  }
  CloseCachedKey();
}

}  // namespace portvane::config
