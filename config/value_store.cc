/*
 * Reads and writes configuration values under a driver and a kind, either in the registry or in a
 * configuration file. The registry store takes its key from Use, which keeps one open key between
 * calls. The file store works on doc_, where a change only sets dirty_ until Flush writes the
 * file; between BeginExport and EndExport its writes go to writer_ instead. Reads leave the
 * caller's variable untouched when they fail, so a default set beforehand remains.
 */
#include "config/value_store.h"

#include <algorithm>
#include <cstdio>

#include "config/text.h"

namespace portvane::config {
namespace {

std::string SectionName(int driver, int kind) {
  if (kind == kParametersKey) return DriverName(driver);
  // A kind of 0 or more is a port index, so driver 0 and kind 3 give "Vanelink3". A negative kind
  // that gets this far has no section, and the empty name makes the file store refuse it.
  if (kind < 0) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%d", DriverName(driver), kind);
  return buf;
}

std::string KeyPath(int driver, int kind) {
  switch (kind) {
    case kParametersKey:
      return ParametersKeyPath(driver);
    case kServiceKey:
      return ServiceKeyPath(driver);
    case kPortsKey:
      return kPortsKeyPath;
    default:
      return ParametersKeyPath(driver) + "\\" + SectionName(driver, kind);
  }
}

}  // namespace

const reg::Key* RegistryValueStore::Use(int driver, int kind, bool write) {
  // The access mode is part of the match: a key opened for reading must not serve a write, and
  // Create would make a key that a read should find missing. The returned pointer refers to key_
  // and holds only until the next Use or Close.
  if (key_.valid() && driver_ == driver && kind_ == kind && write_ == write) return &key_;
  Close();
  reg::Key root = reg::Key::LocalMachine();
  Win32Error err = write ? root.Create(KeyPath(driver, kind), &key_)
                         : root.Open(KeyPath(driver, kind), &key_, reg::KEY_READ);
  if (err != ERROR_SUCCESS) {
    if (write) last_error_ = err;
    key_ = reg::Key();
    return nullptr;
  }
  driver_ = driver;
  kind_ = kind;
  write_ = write;
  return &key_;
}

void RegistryValueStore::Close() {
  key_.Close();
  driver_ = -1;
}

bool RegistryValueStore::ReadDword(int driver, int kind, const char* name, uint32_t* v) {
  const reg::Key* key = Use(driver, kind, false);
  uint32_t value = 0;
  if (!key || key->QueryDword(name, &value) != ERROR_SUCCESS) return false;
  *v = value;
  return true;
}

bool RegistryValueStore::ReadString(int driver, int kind, const char* name, size_t max_chars,
                                    std::string* v) {
  const reg::Key* key = Use(driver, kind, false);
  std::string value;
  if (!key || key->QueryString(name, &value) != ERROR_SUCCESS) return false;
  // A string longer than the field does not fit its buffer: not read.
  if (Utf16Length(value) > max_chars) return false;
  *v = std::move(value);
  return true;
}

bool RegistryValueStore::ReadBinary(int driver, int kind, const char* name, size_t max_bytes,
                                    std::vector<uint8_t>* v) {
  const reg::Key* key = Use(driver, kind, false);
  if (!key) return false;
  // At least one byte keeps data() from being null, while size still passes the true limit.
  std::vector<uint8_t> data(max_bytes ? max_bytes : 1);
  uint32_t size = static_cast<uint32_t>(max_bytes);
  if (key->QueryValue(name, nullptr, data.data(), &size) != ERROR_SUCCESS) return false;
  data.resize(size);
  *v = std::move(data);
  return true;
}

// A value that holds exactly what a write would store is not written again:
// every registry write is a file made durable on its own, and a save
// rewrites every port although most of them rarely change.
bool RegistryValueStore::WriteDword(int driver, int kind, const char* name, uint32_t v) {
  const reg::Key* key = Use(driver, kind, true);
  if (!key) return false;
  uint32_t type = 0, now = 0, size = sizeof now;
  // The type must match too, so an equal number stored under another type is written again as
  // REG_DWORD.
  if (key->QueryValue(name, &type, &now, &size) == ERROR_SUCCESS && type == reg::REG_DWORD &&
      size == sizeof now && now == v)
    return true;
  return Written(key->SetDword(name, v));
}

bool RegistryValueStore::WriteString(int driver, int kind, const char* name, const std::string& v) {
  const reg::Key* key = Use(driver, kind, true);
  if (!key) return false;
  uint32_t type = 0;
  std::string now;
  if (key->QueryValue(name, &type, nullptr, nullptr) == ERROR_SUCCESS && type == reg::REG_SZ &&
      key->QueryString(name, &now) == ERROR_SUCCESS && now == v)
    return true;
  return Written(key->SetString(name, v));
}

bool RegistryValueStore::WriteBinary(int driver, int kind, const char* name, const uint8_t* data,
                                     size_t size) {
  static const uint8_t kNothing = 0;
  const reg::Key* key = Use(driver, kind, true);
  if (!key) return false;
  std::vector<uint8_t> now;
  uint32_t type = 0;
  // With size 0 data may be null, so std::equal is skipped and kNothing stands in as a valid
  // pointer for SetValue.
  if (key->QueryBinary(name, &now, &type) == ERROR_SUCCESS && type == reg::REG_BINARY &&
      now.size() == size && (size == 0 || std::equal(now.begin(), now.end(), data)))
    return true;
  return Written(key->SetValue(name, reg::REG_BINARY, size ? data : &kNothing, size));
}

bool RegistryValueStore::DeleteValue(int driver, int kind, const char* name) {
  const reg::Key* key = Use(driver, kind, true);
  if (!key) return false;
  Win32Error err = key->DeleteValue(name);
  return err == ERROR_FILE_NOT_FOUND || Written(err);
}

bool RegistryValueStore::DeletePort(int driver, int index) {
  // The cached key may be the port's own key: let go of it first.
  Close();
  const reg::Key* key = Use(driver, kParametersKey, true);
  if (!key) return false;
  Win32Error err = key->DeleteTree(SectionName(driver, index));
  // A key that is gone already is what the deletion wants.
  return err == ERROR_FILE_NOT_FOUND || Written(err);
}

std::vector<std::string> RegistryValueStore::ListPortNames(int driver) {
  std::vector<std::string> names;
  const reg::Key* key = Use(driver, kParametersKey, false);
  if (!key) return names;
  std::string name;
  // Collects the names in full before returning, so the caller may delete ports while walking the
  // list without shifting the enumeration.
  for (uint32_t i = 0; key->EnumKey(i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
  return names;
}

bool FileValueStore::Load(const std::string& path) {
  IniDocument doc;
  // Parses into a local document first, so a failed load leaves the current one in place.
  if (!IniDocument::Load(path, &doc)) return false;
  Attach(path, std::move(doc));
  return true;
}

void FileValueStore::Attach(const std::string& path, IniDocument doc) {
  path_ = path;
  doc_ = std::move(doc);
  dirty_ = false;
}

bool FileValueStore::BeginExport(const std::string& path) {
  path_ = path;
  // An export starts from an empty document: reads during it find nothing, and writes go to the
  // writer.
  doc_ = IniDocument();
  dirty_ = false;
  return writer_.Open(path);
}

bool FileValueStore::EndExport() { return writer_.Close(); }

bool FileValueStore::Flush() {
  // While an export is open its values are in writer_, which EndExport finishes, so there is
  // nothing to flush here.
  if (!dirty_ || writer_.is_open()) return true;
  IniWriter out;
  if (!out.Open(path_)) return false;
  // Write turns line breaks into blanks and opens headers as section names change. Sections
  // without values leave no trace in the file.
  for (const IniDocument::Section& s : doc_.sections())
    for (const IniDocument::Value& v : s.values) out.Write(s.name, v.name, v.text);
  dirty_ = false;
  return out.Close();
}

bool FileValueStore::ReadDword(int driver, int kind, const char* name, uint32_t* v) {
  std::string text;
  // ParseHex32 cannot fail, so text that is not a number reads as 0 and still counts as found.
  if (SectionName(driver, kind).empty() || !doc_.Get(SectionName(driver, kind), name, &text))
    return false;
  *v = ParseHex32(text);
  return true;
}

bool FileValueStore::ReadString(int driver, int kind, const char* name, size_t max_chars,
                                std::string* v) {
  std::string text;
  // Unlike the registry store, which refuses a string that is too long, the file store cuts it to
  // max_chars.
  if (SectionName(driver, kind).empty() || !doc_.Get(SectionName(driver, kind), name, &text))
    return false;
  *v = CutToUtf16(text, max_chars);
  return true;
}

bool FileValueStore::ReadBinary(int driver, int kind, const char* name, size_t max_bytes,
                                std::vector<uint8_t>* v) {
  std::string text;
  if (SectionName(driver, kind).empty() || !doc_.Get(SectionName(driver, kind), name, &text))
    return false;
  return ParseBlock(text, max_bytes, v);
}

bool FileValueStore::WriteText(int driver, int kind, const char* name, const std::string& text) {
  std::string section = SectionName(driver, kind);
  if (section.empty()) return false;
  // True means only that the value was taken; an error in writing the file shows at EndExport or
  // Flush.
  if (writer_.is_open()) {
    writer_.Write(section, name, text);
  } else {
    doc_.Set(section, name, text);
    dirty_ = true;
  }
  return true;
}

bool FileValueStore::WriteDword(int driver, int kind, const char* name, uint32_t v) {
  return WriteText(driver, kind, name, FormatHex32(v));
}

bool FileValueStore::WriteString(int driver, int kind, const char* name, const std::string& v) {
  return WriteText(driver, kind, name, v);
}

bool FileValueStore::WriteBinary(int driver, int kind, const char* name, const uint8_t* data,
                                 size_t size) {
  return WriteText(driver, kind, name, FormatBlock(data, size));
}

bool FileValueStore::DeleteValue(int, int, const char*) { return false; }

bool FileValueStore::DeletePort(int driver, int index) {
  std::string section = SectionName(driver, index);
  if (writer_.is_open()) {
    writer_.DeleteSection(section);
  } else if (doc_.DeleteSection(section)) {
    dirty_ = true;
  }
  return true;
}

// Returns the sections of the whole file, whichever driver is asked for, so names of the other
// driver and parameter sections can be among them.
std::vector<std::string> FileValueStore::ListPortNames(int) { return doc_.SectionNames(); }

}  // namespace portvane::config
