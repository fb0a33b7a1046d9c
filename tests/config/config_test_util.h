// Helpers of the configuration tests: registry values set up by hand, and a
// snapshot of the registry tree for before/after comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config_data.h"
#include "platform/registry.h"

namespace portvane::config::testutil {

inline reg::Key CreateKey(const std::string& path) {
  reg::Key key;
  EXPECT_EQ(reg::Key::LocalMachine().Create(path, &key), ERROR_SUCCESS) << path;
  return key;
}

inline std::string PortKeyPath(int driver, const std::string& name) {
  return ParametersKeyPath(driver) + "\\" + name;
}

// Sets ComDB so that exactly the given numbers are claimed.
inline void SetComDb(const std::vector<int>& claimed, size_t bytes = 32) {
  std::vector<uint8_t> bits(bytes);
  for (int n : claimed) bits[(n - 1) / 8] |= static_cast<uint8_t>(1u << ((n - 1) % 8));
  EXPECT_EQ(CreateKey(kComArbiterKey).SetBinary(kComDbValue, bits), ERROR_SUCCESS);
}

inline bool ComDbClaimed(int n) {
  reg::Key key;
  if (reg::Key::LocalMachine().Open(kComArbiterKey, &key) != ERROR_SUCCESS) return false;
  std::vector<uint8_t> bits;
  if (key.QueryBinary(kComDbValue, &bits) != ERROR_SUCCESS) return false;
  size_t byte = static_cast<size_t>(n - 1) / 8;
  return byte < bits.size() && (bits[byte] >> ((n - 1) % 8)) & 1;
}

// Every value below HKLM as "key path|value name" -> type and data (names
// folded to lower case); values named in skip are left out.
using Snapshot = std::map<std::string, std::pair<uint32_t, std::vector<uint8_t>>>;
inline void SnapshotKey(const reg::Key& key, const std::string& path, const std::set<std::string>& skip,
                        Snapshot* out) {
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  for (uint32_t i = 0; key.EnumValue(i, &name, &type, &data) == ERROR_SUCCESS; ++i) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (!skip.count(lower)) (*out)[path + "|" + lower] = {type, data};
  }
  for (uint32_t i = 0; key.EnumKey(i, &name) == ERROR_SUCCESS; ++i) {
    reg::Key sub;
    if (key.Open(name, &sub) == ERROR_SUCCESS) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      SnapshotKey(sub, path + "\\" + lower, skip, out);
    }
  }
}
inline Snapshot TakeSnapshot(const std::set<std::string>& skip = {}) {
  Snapshot s;
  SnapshotKey(reg::Key::LocalMachine(), "", skip, &s);
  return s;
}

inline PortEntry* FindPort(CConfigData& cfg, int driver, int index) {
  for (PortEntry& e : cfg.ports())
    if (e.driver == driver && e.index == index) return &e;
  return nullptr;
}

}  // namespace portvane::config::testutil
