// The drivers' event log: entries in the I/O error-log packet layout,
// appended to paths::EventLogFile() (root/log/System.evt) and sent as
// rendered English text to syslog, with both drivers' message tables in
// English and German.
//
// Insertion strings: %1 is the source name; the entry's own strings follow
// as %2, %3, %4 in this order and only the present ones count: the port's
// DOS name (when the entry concerns a port), the number (when a format is
// given: decimal, hexadecimal "0x" with upper-case digits, or an IPv4
// address from the value's bytes in memory order), the text (when given,
// also when empty).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ntstatus.h"

namespace portvane::eventlog {

enum class Source : uint8_t { kVanelink = 1, kVanedial = 2 };
enum class Lang : uint8_t { kEnglish, kGerman };  // language 1033 and 1031

enum class NumberFormat : uint8_t { kNone = 0, kDecimal = 1, kHex = 2, kIpv4 = 3 };

// Major function codes that entries carry (0 unless a Part says otherwise).
inline constexpr uint8_t kMajorNone = 0;
inline constexpr uint8_t kMajorClose = 2;
inline constexpr uint8_t kMajorDeviceControl = 14;

// Default of the driver-wide `Logging` value.
inline constexpr uint32_t kDefaultLogging = 3;

// One entry as the caller describes it.
struct EntrySpec {
  std::optional<std::string> port;  // the port's DOS name (COM5), if any
  uint8_t major_function = kMajorNone;
  uint32_t message_id = 0;
  uint32_t unique_value = 0;
  NTSTATUS final_status = 0;
  uint32_t number = 0;
  NumberFormat number_format = NumberFormat::kNone;
  std::optional<std::string> text;  // UTF-8
};

// True when an entry with this id passes the `Logging` level of source:
// 0 nothing, 1 the source's reduced set, any other value everything.
bool Passes(Source source, uint32_t logging, uint32_t message_id);

// The insertion strings %2.. of an entry, in order (only the present ones).
std::vector<std::string> InsertionStrings(const EntrySpec& spec);

// The writer of one driver. Thread-safe and cheap: it keeps no state besides
// the `Logging` level; every Write appends one whole entry or nothing.
class EventLog {
 public:
  explicit EventLog(Source source, uint32_t logging = kDefaultLogging);
  void SetLogging(uint32_t logging);
  uint32_t logging() const;
  Source source() const { return source_; }

  // Writes one entry if the `Logging` filter lets it through. Failures (no
  // log folder, a full disk) are silent: nothing depends on the log.
  void Write(const EntrySpec& spec) const;

  // Shorthand for the common case.
  void Write(std::optional<std::string> port, uint32_t message_id, uint32_t unique_value,
             NTSTATUS final_status, uint32_t number = 0,
             NumberFormat number_format = NumberFormat::kNone,
             std::optional<std::string> text = std::nullopt,
             uint8_t major_function = kMajorNone) const;

 private:
  Source source_;
  std::atomic<uint32_t> logging_;
};

// The message text of an id with %1.. not yet inserted, or nullptr when the
// source's table has no such id.
const char* MessageTemplate(Source source, uint32_t message_id, Lang lang);

// Renders a message with its insertion strings (%1 = source name, %n = line
// break), as an event viewer shows it.
std::string Render(Source source, uint32_t message_id, Lang lang,
                   const std::vector<std::string>& strings);

}  // namespace portvane::eventlog
