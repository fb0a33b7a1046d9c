// Every key and value of the registry as "path" and "path = type:hex" lines,
// so a test can tell exactly what an action changed.
#pragma once

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace portvane::testing {

inline void SnapshotKey(const reg::Key& key, const std::string& path, std::set<std::string>* out) {
  out->insert(path);
  for (uint32_t i = 0;; ++i) {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.EnumValue(i, &name, &type, &data) != ERROR_SUCCESS) break;
    std::string line = path + " | " + name + " = " + std::to_string(type) + ":";
    for (uint8_t b : data) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", b);
      line += hex;
    }
    out->insert(line);
  }
  for (uint32_t i = 0;; ++i) {
    std::string name;
    if (key.EnumKey(i, &name) != ERROR_SUCCESS) break;
    reg::Key sub;
    if (key.Open(name, &sub) == ERROR_SUCCESS) SnapshotKey(sub, path + "\\" + name, out);
  }
}

inline std::set<std::string> RegistrySnapshot() {
  std::set<std::string> out;
  SnapshotKey(reg::Key::LocalMachine(), "HKLM", &out);
  return out;
}

// Lines in a but not in b.
inline std::vector<std::string> Minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace portvane::testing
