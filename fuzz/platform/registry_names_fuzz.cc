// Arbitrary bytes as key and value names: every name must become one plain
// entry inside its key's directory, and come back exactly as written.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/internal/registry_names.h"
#include "platform/registry.h"

namespace {

using namespace portvane;
using namespace portvane::reg;

// One store in a directory of its own for each process, so fuzz processes running side by side
// never see each other's entries. Without a working store no input can be judged, so a failed
// set-up aborts.
struct TempStore {
  std::string dir;
  Key root;
  TempStore() {
    char tmpl[] = "/tmp/portvane-regfuzz.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    root = Store::OpenRoot(dir + "/p", dir + "/v");
    if (!root.valid()) std::abort();
  }
  ~TempStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built at the first input and kept for all later ones. Each run therefore has to leave the store
// without its "Fuzz" key.
TempStore& Shared() {
  static TempStore store;
  return store;
}

void CheckEntry(char prefix, const std::string& name) {
  std::string e = internal::EntryName(prefix, name);
  // The shortest entry is the prefix and its marker, '_' or '#'; 255 bytes is the usual limit for
  // a file name on Linux.
  if (e.size() < 2 || e.size() > 255 || e[0] != prefix || (e[1] != '_' && e[1] != '#')) std::abort();
  if (e.find('/') != std::string::npos || e.find('\0') != std::string::npos) std::abort();
  // Names that differ only in case share their entry.
  std::string upper = name;
  // Only ASCII letters are changed ('a' is 97, 97 - 32 = 65 is 'A'), so bytes from 0x80 up stay as
  // they are and case rules beyond ASCII are not tested.
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (internal::EntryName(prefix, upper) != e) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  CheckEntry('k', name);
  CheckEntry('v', name);
  TempStore& store = Shared();
  Key k;
  if (store.root.Create("Fuzz", &k) != ERROR_SUCCESS) std::abort();
  Win32Error e = k.SetDword(name, 7);
  bool value_fits = internal::Utf16Length(name) <= kMaxValueNameChars;
  // Checked in both directions: a name that fits must be accepted, and one that is too long must
  // be refused. The limit counts UTF-16 units, not the bytes of the name.
  if ((e == ERROR_SUCCESS) != value_fits) std::abort();
  if (e == ERROR_SUCCESS) {
    uint32_t v = 0;
    std::string back;
    if (k.QueryDword(name, &v) != ERROR_SUCCESS || v != 7) std::abort();
    // Index 0 can only be this value, because the key was new in this run.
    if (k.EnumValue(0, &back) != ERROR_SUCCESS || back != name) std::abort();
  }
  // As a key name (a key name cannot hold '\').
  if (name.find('\\') == std::string::npos && !name.empty()) {
    Key sub;
    e = k.Create(name, &sub);
    bool key_fits = internal::Utf16Length(name) <= kMaxKeyNameChars;
    if ((e == ERROR_SUCCESS) != key_fits) std::abort();
    if (e == ERROR_SUCCESS) {
      std::string back;
      if (k.EnumKey(0, &back) != ERROR_SUCCESS || back != name) std::abort();
    }
  }
  // A key left behind would put an older name at index 0 in the next run.
  if (store.root.DeleteTree("Fuzz") != ERROR_SUCCESS) std::abort();
  return 0;
}
