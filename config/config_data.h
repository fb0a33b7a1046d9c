// CConfigData: the whole virtual-port configuration of both port drivers.
//
// It reads and writes two stores with the same primitives: the registry,
// which the drivers read, and configuration files (config/ini_file.h), among
// them the shared file Weaveport.ini in paths::OrvaneDir(). The file is the
// master: importing replaces the port list by the file's ports, pairing them
// with the stored ports they replace, so that the next save creates, changes
// and deletes exactly the difference.
//
// One object per program. Not thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/com_arbiter.h"
#include "config/port_entry.h"

namespace portvane::config {

class IniDocument;
class IniWriter;

// Registry key paths below HKEY_LOCAL_MACHINE.
std::string ServiceKeyPath(int driver);     // System\CurrentControlSet\Services\Vanelink
std::string ParametersKeyPath(int driver);  // ...\Vanelink\Parameters
inline constexpr const char* kPortsKeyPath =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

// Service start types.
inline constexpr uint32_t kStartSystem = 1;
inline constexpr uint32_t kStartAutomatic = 2;
inline constexpr uint32_t kStartDemand = 3;

// Driver-wide options, with their defaults.
struct DriverOptions {
  // Lanbox driver (Vanelink).
  uint32_t connect_timeout = 2000;  // ms
  uint32_t extended_timeout = 2;    // s
  uint32_t command_timeout = 8;     // s
  uint32_t drain_timeout = 3;       // s
  uint32_t poll_rate = 1000;        // ms
  uint32_t min_local_port = 0;
  uint32_t max_local_port = 5000;
  uint32_t lanbox_flags = 14;
  uint32_t lanbox_debug_level = 15;
  uint32_t lanbox_logging = 3;
  uint32_t lanbox_delay_load = 0;
  // Modem driver (Vanedial).
  uint32_t modem_flags = 0;
  uint32_t modem_debug_level = 15;
  uint32_t modem_logging = 3;
  uint32_t modem_delay_load = 0;
  std::string session_secret_log_file;       // at most 259 characters
  std::vector<uint8_t> tls_cert_thumbprint;  // at most 32 bytes
  // Key of the scrambling of the last load or save.
  uint32_t scramble = 0;
};

inline constexpr size_t kMaxSessionSecretLogFileChars = 259;
inline constexpr size_t kMaxThumbprintBytes = 32;
inline constexpr int kMaxPortIndex = 5999;

// A value address: a port index n >= 0 or one of the fixed keys.
enum KeyKind : int {
  kParametersKey = -1,  // Services\(driver)\Parameters, file section "(driver)"
  kServiceKey = -2,     // Services\(driver); registry only
  kPortsKey = -3,       // the system's Ports key; registry only
};

class CConfigData {
 public:
  // Creates the folder of Weaveport.ini and reads the COM database size.
  CConfigData();
  ~CConfigData();
  CConfigData(const CConfigData&) = delete;
  CConfigData& operator=(const CConfigData&) = delete;

  DriverOptions options;

  // The port list; new entries go to its front. Pointers stay valid until the
  // entry leaves the list.
  std::list<PortEntry>& ports() { return ports_; }
  const std::list<PortEntry>& ports() const { return ports_; }
  int port_count(int driver) const { return port_count_[driver]; }
  const std::string& weaveport_ini() const { return ini_path_; }
  ComArbiter& arbiter() { return arbiter_; }
  ComUsageMap& usage_map() { return usage_; }
  // Where the UART type of ttyS devices is read (tests point it elsewhere).
  void set_sysfs_tty_dir(std::string dir) { sysfs_tty_dir_ = std::move(dir); }
  const std::string& sysfs_tty_dir() const { return sysfs_tty_dir_; }

  // The operations below take "file": a path, or nullopt for the registry.
  void SetDefaultValues();
  void ReadBasicData(const std::optional<std::string>& file);
  void WriteBasicData(const std::optional<std::string>& file);
  int LoadPorts(const std::optional<std::string>& file, bool keep);
  bool ReadPortData(const std::optional<std::string>& file, PortEntry* entry);
  bool WritePortData(const std::optional<std::string>& file, PortEntry* entry);
  bool WritePortList(const std::optional<std::string>& file);
  void ConsolidatePorts();

  // SetDefaultValues, the options and the ports from the registry, then
  // AnalyseComNumbers.
  void LoadFromRegistry();
  // Imports file (nullopt: Weaveport.ini). Returns false, changing nothing,
  // when the file cannot be read (also when it is larger than
  // kMaxFileBytes) and, for Weaveport.ini, when it holds neither driver's
  // section; import_error() then tells why (ERROR_FILE_NOT_FOUND for a
  // missing file, ERROR_FILE_TOO_LARGE, ERROR_INVALID_DATA). True otherwise.
  bool ImportFromFile(const std::optional<std::string>& file = std::nullopt);
  Win32Error import_error() const { return import_error_; }
  // Writes file (nullopt: Weaveport.ini) anew. False when it cannot be
  // created or written.
  bool ExportToFile(const std::optional<std::string>& file = std::nullopt);
  // Writes the options, the ports (with their COM number claims) and the
  // start types. Stops at the first write that fails and returns false;
  // save_error() then tells its code. The entries keep their states until
  // everything is written, so a failed save can be run again, in this
  // program or after a fresh LoadFromRegistry and import.
  bool SaveToRegistry();
  Win32Error save_error() const { return save_error_; }
  // A new port of the type with the lowest free COM number and the lowest
  // free index of its driver, at the front of the list; nullptr when there
  // is no free number or index.
  PortEntry* CreatePortEntry(PortType type);
  // A NEW entry leaves the list at once; any other becomes DEL.
  void MarkDeleted(PortEntry* entry);

  // Rebuilds the usage map and the ports' disabled flags.
  void AnalyseComNumbers();

  // The start type SaveToRegistry writes for the driver's service.
  uint32_t StartTypeFor(int driver) const;
  // Closes the one cached registry key.
  void CloseCachedKey();

#if PORTVANE_TESTING
  // Every following save uses this scramble key instead of a random one, so
  // that tests can compare exact bytes.
  void set_fixed_scramble_key_for_testing(uint32_t key) { fixed_scramble_ = key; }
#endif

  class ValueStore;  // the value primitives of one store

 private:
  ValueStore& Store(const std::optional<std::string>& file);
  void ReadBasicFrom(ValueStore& store);
  void WriteBasicTo(ValueStore& store, bool to_file);
  int LoadPortsFrom(ValueStore& store, const std::vector<std::string>& names, int driver_filter,
                    bool keep, bool from_registry, int* counts);
  bool ReadPortFrom(ValueStore& store, PortEntry* entry, bool from_registry);
  bool WritePortTo(ValueStore& store, PortEntry* entry, bool to_file);
  bool WritePortValuesTo(ValueStore& store, PortEntry* entry);
  bool WritePortListToRegistry();
  bool PairOne(int round);
  bool DrawScrambleKey();

  std::list<PortEntry> ports_;
  int port_count_[kDriverCount] = {0, 0};
  std::string ini_path_;
  std::string sysfs_tty_dir_ = "/sys/class/tty";
  ComArbiter arbiter_;
  ComUsageMap usage_;
  std::unique_ptr<ValueStore> registry_;
  std::unique_ptr<ValueStore> file_;
  std::optional<uint32_t> fixed_scramble_;
  Win32Error save_error_ = ERROR_SUCCESS;
  Win32Error import_error_ = ERROR_SUCCESS;
};

}  // namespace portvane::config
