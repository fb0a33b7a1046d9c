// The value primitives of one store (registry or configuration file): read
// or write one DWORD, string or byte block, addressed by driver index, key
// kind (port index or fixed key) and value name. A read that fails leaves
// the target unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config_data.h"
#include "config/ini_file.h"
#include "platform/registry.h"

namespace portvane::config {

class CConfigData::ValueStore {
 public:
  virtual ~ValueStore() = default;
  virtual bool ReadDword(int driver, int kind, const char* name, uint32_t* v) = 0;
  // At most max_chars UTF-16 units.
  virtual bool ReadString(int driver, int kind, const char* name, size_t max_chars,
                          std::string* v) = 0;
  // At most max_bytes bytes.
  virtual bool ReadBinary(int driver, int kind, const char* name, size_t max_bytes,
                          std::vector<uint8_t>* v) = 0;
  virtual bool WriteDword(int driver, int kind, const char* name, uint32_t v) = 0;
  virtual bool WriteString(int driver, int kind, const char* name, const std::string& v) = 0;
  virtual bool WriteBinary(int driver, int kind, const char* name, const uint8_t* data,
                           size_t size) = 0;
  virtual bool DeleteValue(int driver, int kind, const char* name) = 0;
  // Deletes the key or section of port index of driver.
  virtual bool DeletePort(int driver, int index) = 0;
  // Names of the port keys or sections of driver (files: every section).
  virtual std::vector<std::string> ListPortNames(int driver) = 0;
};

// Keeps at most one key open and reuses it while driver, key kind and access
// stay the same; a write opens with create, a read opens read-only.
class RegistryValueStore final : public CConfigData::ValueStore {
 public:
  bool ReadDword(int driver, int kind, const char* name, uint32_t* v) override;
  bool ReadString(int driver, int kind, const char* name, size_t max_chars,
                  std::string* v) override;
  bool ReadBinary(int driver, int kind, const char* name, size_t max_bytes,
                  std::vector<uint8_t>* v) override;
  bool WriteDword(int driver, int kind, const char* name, uint32_t v) override;
  bool WriteString(int driver, int kind, const char* name, const std::string& v) override;
  bool WriteBinary(int driver, int kind, const char* name, const uint8_t* data,
                   size_t size) override;
  bool DeleteValue(int driver, int kind, const char* name) override;
  bool DeletePort(int driver, int index) override;
  std::vector<std::string> ListPortNames(int driver) override;
  void Close();
  // The code of the last write, deletion or key creation that failed
  // (ERROR_SUCCESS when none has since the last ClearError).
  Win32Error last_error() const { return last_error_; }
  void ClearError() { last_error_ = ERROR_SUCCESS; }

 private:
  const reg::Key* Use(int driver, int kind, bool write);
  bool Written(Win32Error err) {
    if (err != ERROR_SUCCESS) last_error_ = err;
    return err == ERROR_SUCCESS;
  }
  reg::Key key_;
  Win32Error last_error_ = ERROR_SUCCESS;
  int driver_ = -1;
  int kind_ = 0;
  bool write_ = false;
};

// A configuration file: reads from a loaded document; writes either through
// the open export writer or, outside an export, into the document that is
// saved back at Flush.
class FileValueStore final : public CConfigData::ValueStore {
 public:
  // Loads path for reading and updating. False when it cannot be read.
  bool Load(const std::string& path);
  void Attach(const std::string& path, IniDocument doc);
  // Starts an export: the file is created or truncated.
  bool BeginExport(const std::string& path);
  bool EndExport();
  bool exporting(const std::string& path) const { return writer_.is_open() && path == path_; }
  // Saves an updated document back to its file.
  bool Flush();
  const IniDocument& doc() const { return doc_; }

  bool ReadDword(int driver, int kind, const char* name, uint32_t* v) override;
  bool ReadString(int driver, int kind, const char* name, size_t max_chars,
                  std::string* v) override;
  bool ReadBinary(int driver, int kind, const char* name, size_t max_bytes,
                  std::vector<uint8_t>* v) override;
  bool WriteDword(int driver, int kind, const char* name, uint32_t v) override;
  bool WriteString(int driver, int kind, const char* name, const std::string& v) override;
  bool WriteBinary(int driver, int kind, const char* name, const uint8_t* data,
                   size_t size) override;
  bool DeleteValue(int driver, int kind, const char* name) override;
  bool DeletePort(int driver, int index) override;
  std::vector<std::string> ListPortNames(int driver) override;

 private:
  bool WriteText(int driver, int kind, const char* name, const std::string& text);
  std::string path_;
  IniDocument doc_;
  bool dirty_ = false;
  IniWriter writer_;
};

}  // namespace portvane::config
