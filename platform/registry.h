// The registry carrier: a tree of keys and typed values kept in files.
//
// Layout: every key is a directory, every value a file holding its type and
// data. The persistent tree lives under paths::RegistryDir() (root/registry),
// volatile keys under paths::VolatileRegistryDir() (run dir/registry); both
// trees are merged into one view, so a caller never knows where a key lives.
// A volatile key vanishes when the run dir is cleared; a non-volatile key
// cannot be created below a volatile one (ERROR_CHILD_MUST_BE_VOLATILE).
//
// Names: key and value names are compared without regard to case (ASCII and
// Unicode simple case folding) and stored as written. A name is never used
// as a path: every name is encoded before it reaches the file system, so
// ".", "..", "/", "\" and NUL in names are plain characters that can never
// reach outside the tree. Key paths are separated by "\" (a key name cannot
// contain "\"; a value name can). Names longer than 255 characters (keys) or
// 16383 characters (values) are refused with ERROR_INVALID_PARAMETER.
//
// Data: strings (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are stored as UTF-16LE
// with their terminating zero, exactly as a Windows caller writes them, so
// byte-length rules ("at most 32 bytes with the terminator") hold as they
// would there. The typed helpers convert from and to UTF-8.
//
// Atomicity: every value write replaces the value's file by rename after
// fsync, so a reader in any process sees the old or the new data, never a
// mix. Temporary files that a killed writer left behind are removed when the
// store is first opened by a process.
//
// Access rights: a key's directory's owner, group and mode. Opening a key
// for reading needs read and search permission on it; writing values or
// creating subkeys needs write permission. New keys inherit the owner, group
// and mode of their parent directory unless SetKeyAccess says otherwise.
// The machine's store belongs to root and the group portvane: keys 0750 and
// values 0640, except "Software\Orvane\Lanbox" and everything below it,
// which the group may write (keys 02770, values 0660); others get nothing
// (RepairMachineAccess).
//
// Results are Win32 error codes (platform/win32_error.h). Calls on an
// invalid Key answer ERROR_INVALID_HANDLE, calls on a key deleted meanwhile
// ERROR_KEY_DELETED; a failing call changes nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_error.h"

namespace portvane::reg {

// Value types, with the system's numbers.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Access masks (only read versus write is distinguished here).
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Create options.
inline constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
inline constexpr uint32_t REG_OPTION_VOLATILE = 1;

inline constexpr size_t kMaxKeyNameChars = 255;
inline constexpr size_t kMaxValueNameChars = 16383;

struct KeyInfo {
  uint32_t subkeys = 0;
  uint32_t max_subkey_name_chars = 0;  // in UTF-16 units, as the system counts
  uint32_t values = 0;
  uint32_t max_value_name_chars = 0;
  uint32_t max_value_bytes = 0;
  int64_t last_write_unix_ns = 0;
  bool is_volatile = false;
};

class Store;

// An open key. Cheap to copy; the handle stays usable until Close or until
// the last copy goes. A default-constructed Key is an invalid handle.
class Key {
 public:
  Key() = default;

  // HKEY_LOCAL_MACHINE of the machine's store (paths::RegistryDir() and
  // paths::VolatileRegistryDir(), as they are at the first call in this
  // process, or again after Store::ResetMachine()).
  static Key LocalMachine();

  bool valid() const { return node_ != nullptr; }
  void Close() { node_.reset(); }
  // The key's full path below its root, for messages ("SYSTEM\...\Vanelink").
  std::string Path() const;

  // Creates subkey (a path of one or more names; missing keys on the way are
  // created with the same options) or opens it when it exists.
  [[nodiscard]] Win32Error Create(std::string_view subkey, Key* out,
                                  uint32_t options = REG_OPTION_NON_VOLATILE,
                                  bool* created = nullptr) const;
  [[nodiscard]] Win32Error Open(std::string_view subkey, Key* out,
                                uint32_t access = KEY_READ) const;
  // Deletes subkey, which must have no subkeys (ERROR_ACCESS_DENIED otherwise,
  // as the system answers).
  [[nodiscard]] Win32Error DeleteKey(std::string_view subkey) const;
  // Deletes subkey with everything below it; an empty subkey deletes every
  // value and subkey of this key but keeps the key.
  [[nodiscard]] Win32Error DeleteTree(std::string_view subkey) const;

  // Raw value access, as RegSetValueEx / RegQueryValueEx: *size is the
  // buffer size on entry and the data size on return; a null data pointer
  // asks for the size; a short buffer answers ERROR_MORE_DATA with the
  // needed size in *size. Any of type, data, size may be null where the
  // system allows it.
  [[nodiscard]] Win32Error SetValue(std::string_view name, uint32_t type, const void* data,
                                    size_t size) const;
  [[nodiscard]] Win32Error QueryValue(std::string_view name, uint32_t* type, void* data,
                                      uint32_t* size) const;
  [[nodiscard]] Win32Error DeleteValue(std::string_view name) const;

  // Enumeration by index in a stable order (the order of creation, which
  // stays the same until a key or value is deleted). ERROR_NO_MORE_ITEMS
  // past the end.
  [[nodiscard]] Win32Error EnumKey(uint32_t index, std::string* name) const;
  [[nodiscard]] Win32Error EnumValue(uint32_t index, std::string* name, uint32_t* type = nullptr,
                                     std::vector<uint8_t>* data = nullptr) const;
  [[nodiscard]] Win32Error QueryInfo(KeyInfo* info) const;

  // Typed helpers. Query helpers answer ERROR_DATATYPE_MISMATCH when the
  // value has another type (REG_SZ and REG_EXPAND_SZ both count as strings).
  [[nodiscard]] Win32Error SetDword(std::string_view name, uint32_t v) const;
  [[nodiscard]] Win32Error SetQword(std::string_view name, uint64_t v) const;
  [[nodiscard]] Win32Error SetString(std::string_view name, std::string_view utf8,
                                     uint32_t type = REG_SZ) const;
  [[nodiscard]] Win32Error SetMultiString(std::string_view name,
                                          const std::vector<std::string>& utf8) const;
  [[nodiscard]] Win32Error SetBinary(std::string_view name, const std::vector<uint8_t>& v) const;
  [[nodiscard]] Win32Error QueryDword(std::string_view name, uint32_t* v) const;
  [[nodiscard]] Win32Error QueryQword(std::string_view name, uint64_t* v) const;
  [[nodiscard]] Win32Error QueryString(std::string_view name, std::string* utf8) const;
  [[nodiscard]] Win32Error QueryMultiString(std::string_view name,
                                            std::vector<std::string>* utf8) const;
  [[nodiscard]] Win32Error QueryBinary(std::string_view name, std::vector<uint8_t>* v,
                                       uint32_t* type = nullptr) const;

  // Owner, group and mode of this key (its directory). Subkeys created later
  // inherit them.
  [[nodiscard]] Win32Error SetKeyAccess(uid_t owner, gid_t group, unsigned mode) const;

  struct Node;  // implementation detail

 private:
  friend class Store;
  std::shared_ptr<Node> node_;
};

// A registry store: the persistent and the volatile tree. Most code uses
// Key::LocalMachine(); tests and tools may open a store of their own.
class Store {
 public:
  // The root key of the store whose trees live at the two directories
  // (created when missing).
  static Key OpenRoot(const std::string& persistent_dir, const std::string& volatile_dir);
  // Forgets the cached machine store, so that the next Key::LocalMachine()
  // reads the paths again (for tests that change PORTVANE_ROOT).
  static void ResetMachine();
  // Gives every key and value of the store at the two directories the
  // machine's rights (see the top of this file), with `group` as the group.
  // Entries a live writer is still building are left to it. Walks all of
  // both trees; the first failure is returned (ERROR_ACCESS_DENIED when the
  // caller is not root), the rest is still repaired.
  [[nodiscard]] static Win32Error RepairAccess(const std::string& persistent_dir,
                                               const std::string& volatile_dir, gid_t group);
};

// RepairAccess on the machine's store (paths::RegistryDir() and
// paths::VolatileRegistryDir()) with the group portvane, or root's group
// where portvane does not exist. The drivers call it at every start and the
// installer after it has written the store, so that an installation made
// before these rights existed is fixed at the next start. Needs root.
[[nodiscard]] Win32Error RepairMachineAccess();

// Key paths as administrators write them: "HKLM\SYSTEM\..." or
// "HKEY_LOCAL_MACHINE\SYSTEM\...". Returns the part after the root, or
// nullopt when the path does not start with a known root.
std::optional<std::string> StripMachineRoot(std::string_view path);

// UTF-8 <-> UTF-16LE with terminating zero, as strings are stored.
std::vector<uint8_t> Utf8ToRegSz(std::string_view utf8);
std::string RegSzToUtf8(const uint8_t* data, size_t size);

#if PORTVANE_TESTING
// Fault injection for tests: makes chosen operations fail, even as root.
// op is one of "create", "open", "setvalue", "queryvalue", "deletevalue",
// "deletekey", "enumkey", "enumvalue"; path_contains is matched without
// regard to case against the key path plus "\" plus the value name (empty
// matches everything). count < 0 means every time.
// The same faults can be given to another process through the environment:
// PORTVANE_REG_FAULTS="op:path_contains:code[:count],..." read when that
// process first opens a store.
namespace testing {
void InjectFault(std::string_view op, std::string_view path_contains, Win32Error code,
                 int count = 1);
void ClearFaults();
}  // namespace testing
#endif

}  // namespace portvane::reg
