/*
 * Keeps a process-wide list of faults that make a chosen operation on a matching path return a
 * chosen error. Entries come from InjectFault directly or from an environment variable, which is
 * split at commas and goes through ParseEntry into the same list. CheckFault searches that list in
 * insertion order and uses up the counts, with one mutex held around each access.
 */
#include "platform/internal/registry_faults.h"

#if PORTVANE_TESTING

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/internal/registry_names.h"
#include "platform/registry.h"

namespace portvane::reg {
namespace {

struct Fault {
  std::string op;
  std::string path_folded;
  Win32Error code;
  int count;
};

std::mutex& FaultMutex() {
  static std::mutex m;
  return m;
}

std::vector<Fault>& Faults() {
  static std::vector<Fault> faults;
  return faults;
}

// Base 0 lets strtoll take hexadecimal and leading-zero octal forms: 0x20 gives 32 and 010 gives
// 8. On failure *out keeps its old value.
bool ParseNumber(const std::string& s, long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

// One entry "op:path_contains:code[:count]"; the path may hold ':' itself,
// so the numbers are taken from the end.
void ParseEntry(const std::string& entry) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = entry.find(':', start);
    parts.push_back(entry.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 3) return;
  long long code = 0, count = 1;
  size_t path_end = parts.size() - 1;
  // With both last parts numeric, the last is the count: "op:a:b:5:2" gives path a:b, code 5 and
  // count 2. In "op:a:b:5" the part before the 5 is no number, so 5 is the code and the count is
  // 1.
  if (parts.size() >= 4 && ParseNumber(parts[parts.size() - 2], &code) &&
      ParseNumber(parts.back(), &count)) {
    path_end = parts.size() - 2;
  } else if (!ParseNumber(parts.back(), &code)) {
    return;
  } else {
    count = 1;
  }
  std::string path;
  for (size_t i = 1; i < path_end; ++i) {
    if (i > 1) path += ':';
    path += parts[i];
  }
  testing::InjectFault(parts[0], path, static_cast<Win32Error>(code), static_cast<int>(count));
}

}  // namespace

namespace testing {

void InjectFault(std::string_view op, std::string_view path_contains, Win32Error code,
                 int count) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  Faults().push_back(
      Fault{std::string(op), internal::FoldName(path_contains), code, count});
}

void ClearFaults() {
  std::lock_guard<std::mutex> lock(FaultMutex());
  Faults().clear();
}

}  // namespace testing

namespace internal {

Win32Error CheckFault(std::string_view op, std::string_view path) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  auto& faults = Faults();
  if (faults.empty()) return ERROR_SUCCESS;
  std::string folded = FoldName(path);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->op != op || it->count == 0) continue;
    if (folded.find(it->path_folded) == std::string::npos) continue;
    Win32Error code = it->code;
    // A count of 2 fails two calls: the first leaves 1, the second reaches 0 and erases the entry.
    // A negative count is not decremented and lasts until ClearFaults.
    if (it->count > 0 && --it->count == 0) faults.erase(it);
    return code;
  }
  return ERROR_SUCCESS;
}

void LoadFaultsFromEnvironment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* env = std::getenv("PORTVANE_REG_FAULTS");
    if (!env || !*env) return;
    std::string all(env);
    size_t start = 0;
    for (;;) {
      size_t comma = all.find(',', start);
      ParseEntry(all.substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  });
}

}  // namespace internal
}  // namespace portvane::reg

#endif  // PORTVANE_TESTING
