// COM number arbitration: the COM name database and the usage map.
//
// The database is the REG_BINARY value "ComDB" of
// System\CurrentControlSet\Control\COM Name Arbiter: bit k (least
// significant bit of each byte first) set means COM k+1 is claimed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32_error.h"

namespace portvane::config {

inline constexpr int kMaxComNumber = 4096;
inline constexpr int kDefaultComDatabaseSize = 256;
inline constexpr const char* kComArbiterKey = "System\\CurrentControlSet\\Control\\COM Name Arbiter";
inline constexpr const char* kComDbValue = "ComDB";

// Usage bits of one COM number.
inline constexpr uint8_t kComUsedByUs = 0x01;     // an enabled port of this configuration
inline constexpr uint8_t kComUsedForeign = 0x02;  // a device of another driver is present
inline constexpr uint8_t kComReserved = 0x04;     // claimed in the database by someone else
inline constexpr uint8_t kComAnyUse = 0x07;

// One byte per COM number 1 to 4096. Numbers outside have no bits, and no
// bit can be set for them.
class ComUsageMap {
 public:
  void Reset() { bits_.fill(0); }
  uint8_t Test(int n, uint8_t mask) const { return InRange(n) ? bits_[n - 1] & mask : 0; }
  void Set(int n, uint8_t mask) {
    if (InRange(n)) bits_[n - 1] |= mask;
  }
  void Clear(int n, uint8_t mask) {
    if (InRange(n)) bits_[n - 1] &= static_cast<uint8_t>(~mask);
  }
  std::array<uint8_t, kMaxComNumber>& bytes() { return bits_; }
  static bool InRange(int n) { return n >= 1 && n <= kMaxComNumber; }

 private:
  std::array<uint8_t, kMaxComNumber> bits_{};
};

class ComArbiter {
 public:
  // Reads the database size: 256, or what the ComDB value covers when that is
  // larger (up to 4096).
  ComArbiter();

  int database_size() const { return database_size_; }
  // Claims n (1..4096) in the database. Returns whether it was free before;
  // *error (when given) is the code of a failed write. Without force an
  // existing claim is left as it is.
  bool Claim(int n, bool force, Win32Error* error = nullptr);
  // Releases n (1..4096). Returns the code of a failed write.
  Win32Error Release(int n);
  // usage[k] = 1 when COM k+1 is claimed. False only when the database key
  // cannot be opened (usage is then all zero).
  bool ReadUsage(std::array<uint8_t, kMaxComNumber>* usage);

 private:
  int database_size_ = kDefaultComDatabaseSize;
};

// The COM numbers of the devices of other drivers in the device dir:
// every name "COM<n>" (any case) that is not this system's link (a link whose
// target's last component starts with Vanelink or Vanedial followed by a
// digit), and every ttyS<n> whose UART (sysfs_tty_dir/ttyS<n>/type) is not
// "unknown" (type 0), as COM n+1. USB serial devices (ttyUSB, ttyACM) have no
// fixed COM number and take none. Numbers outside 1..4096 are dropped.
std::vector<int> ForeignComNumbers(const std::string& dev_dir, const std::string& sysfs_tty_dir);

// True when a link target names one of this system's port devices.
bool IsOwnDeviceTarget(const std::string& target);

}  // namespace portvane::config
