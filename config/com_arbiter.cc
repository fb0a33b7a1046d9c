/*
 * Keeps the registry bitmap of claimed COM numbers and finds the numbers that devices of other
 * drivers occupy. Claim and Release check the range and then go through one read-modify-write
 * helper, which writes only when the bit changes. The bitmap is read afresh for each call;
 * ComArbiter itself holds just the database size found at construction. The device scan does not
 * use the bitmap: it works from directory entries, link targets and sysfs.
 */
#include "config/com_arbiter.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "config/text.h"
#include "platform/registry.h"

namespace portvane::config {
namespace {

constexpr size_t kComDbMaxBytes = kMaxComNumber / 8;

// On failure *bits is left as it was, so callers pass an empty vector. key_opened tells a missing
// key apart from a key whose value is missing or of another type.
bool ReadComDb(std::vector<uint8_t>* bits, bool* key_opened) {
  reg::Key key;
  *key_opened = reg::Key::LocalMachine().Open(kComArbiterKey, &key, reg::KEY_READ) == ERROR_SUCCESS;
  if (!*key_opened) return false;
  std::vector<uint8_t> data(kComDbMaxBytes);
  uint32_t type = 0;
  uint32_t size = static_cast<uint32_t>(data.size());
  Win32Error err = key.QueryValue(kComDbValue, &type, data.data(), &size);
  if (err == ERROR_MORE_DATA) {
    // A larger value: only the first 4096 numbers count.
    std::vector<uint8_t> all;
    if (key.QueryBinary(kComDbValue, &all) != ERROR_SUCCESS) return false;
    all.resize(kComDbMaxBytes);
    *bits = std::move(all);
    return true;
  }
  if (err != ERROR_SUCCESS || type != reg::REG_BINARY) return false;
  // size now holds the stored length, so a 32-byte value gives 32 bytes and not the 512 of the
  // buffer.
  data.resize(size);
  *bits = std::move(data);
  return true;
}

// Read-modify-write of one bit; the database keeps at least 256 numbers.
Win32Error UpdateComDb(int n, bool claim, bool force, bool* was_free) {
  std::vector<uint8_t> bits;
  bool opened = false;
  ReadComDb(&bits, &opened);
  // For n = 300 and a stored value of 32 bytes, the need is max(32, 32, 307 / 8 = 38) = 38 bytes.
  // The bit is then in byte 299 / 8 = 37 with mask 1 << 3. Callers must have checked that n is 1
  // to 4096, which keeps the index below the 512-byte cap.
  size_t need = std::max<size_t>({bits.size(), kDefaultComDatabaseSize / 8,
                                  static_cast<size_t>((n + 7) / 8)});
  bits.resize(std::min(need, kComDbMaxBytes));
  size_t byte = static_cast<size_t>(n - 1) / 8;
  uint8_t bit = static_cast<uint8_t>(1u << ((n - 1) % 8));
  *was_free = (bits[byte] & bit) == 0;
  if (claim && !*was_free && !force) return ERROR_SUCCESS;
  // Nothing to change: the database is not rewritten.
  if (claim ? !*was_free : *was_free) return ERROR_SUCCESS;
  if (claim)
    bits[byte] |= bit;
  else
    bits[byte] &= static_cast<uint8_t>(~bit);
  reg::Key key;
  // The key is created only once a bit really changes, so releasing a free number does not bring
  // an empty database into being.
  if (Win32Error e = reg::Key::LocalMachine().Create(kComArbiterKey, &key); e != ERROR_SUCCESS)
    return e;
  return key.SetBinary(kComDbValue, bits);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ComArbiter::ComArbiter() {
  std::vector<uint8_t> bits;
  bool opened = false;
  if (ReadComDb(&bits, &opened)) {
    int size = static_cast<int>(bits.size() * 8);
    // A value of 32 bytes or fewer counts as 256 numbers, one of 64 bytes as 512.
    database_size_ = std::clamp(size, kDefaultComDatabaseSize, kMaxComNumber);
  }
}

bool ComArbiter::Claim(int n, bool force, Win32Error* error) {
  if (error) *error = ERROR_SUCCESS;
  if (!ComUsageMap::InRange(n)) return false;
  bool was_free = false;
  Win32Error e = UpdateComDb(n, true, force, &was_free);
  if (error) *error = e;
  // This tells the state before the call, also when the write failed, so a caller must look at
  // *error to know whether the claim was stored. A forced claim of a taken number returns false
  // too.
  return was_free;
}

Win32Error ComArbiter::Release(int n) {
  // A number out of range is reported as success, just like one that is already free.
  if (!ComUsageMap::InRange(n)) return ERROR_SUCCESS;
  bool was_free = false;
  return UpdateComDb(n, false, false, &was_free);
}

bool ComArbiter::ReadUsage(std::array<uint8_t, kMaxComNumber>* usage) {
  usage->fill(0);
  std::vector<uint8_t> bits;
  bool opened = false;
  ReadComDb(&bits, &opened);
  for (size_t k = 0; k < bits.size() * 8 && k < usage->size(); ++k)
    (*usage)[k] = (bits[k / 8] >> (k % 8)) & 1;
  // The result depends on the key alone: with the key there but no usable value, usage is all zero
  // and the result is true.
  return opened;
}

bool IsOwnDeviceTarget(const std::string& target) {
  size_t slash = target.find_last_of('/');
  std::string_view last = std::string_view(target).substr(slash == std::string::npos ? 0 : slash + 1);
  for (const char* own : {"Vanelink", "Vanedial"}) {
    std::string_view prefix(own);
    // The length is checked before the next character is read. A target ending in /Vanelink3
    // matches; plain Vanelink and VanelinkX do not.
    if (StartsWithNoCase(last, prefix) && last.size() > prefix.size() && IsDigit(last[prefix.size()]))
      return true;
  }
  return false;
}

std::vector<int> ForeignComNumbers(const std::string& dev_dir, const std::string& sysfs_tty_dir) {
  std::vector<int> numbers;
  DIR* dir = opendir(dev_dir.c_str());
  if (!dir) return numbers;
  while (struct dirent* de = readdir(dir)) {
    std::string name = de->d_name;
    int n = 0;
    if (StartsWithNoCase(name, "COM") && ParseLeadingDecimal(std::string_view(name).substr(3), &n)) {
      std::string path = dev_dir + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        ssize_t len = readlink(path.c_str(), target.data(), target.size());
        if (len >= 0) {
          // readlink adds no closing NUL, so the string is cut to the length it returned.
          target.resize(static_cast<size_t>(len));
          if (IsOwnDeviceTarget(target)) continue;
        }
      }
      // Reached by names that are not links as well as by links to other targets; only this
      // system's own links were skipped above.
      if (ComUsageMap::InRange(n)) numbers.push_back(n);
    } else if (name.size() > 4 && name.compare(0, 4, "ttyS") == 0 &&
               ParseLeadingDecimal(std::string_view(name).substr(4), &n) &&
               std::to_string(n) == name.substr(4)) {
      // serial_core shows PORT_UNKNOWN (0) for a line without a UART.
      std::ifstream type_file(sysfs_tty_dir + "/" + name + "/type");
      long type = 0;
      // ttyS0 counts as COM1, and n below 4096 keeps n + 1 in range. A type file that is missing
      // or unreadable fails the extraction, and the line is not counted.
      if (type_file >> type && type != 0 && n < kMaxComNumber) numbers.push_back(n + 1);
    }
  }
  closedir(dir);
  // A COM1 entry and ttyS0 both give 1. Sorting puts equal numbers side by side, which unique
  // needs to drop the repeats.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

}  // namespace portvane::config
