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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ntstatus.h"
#include "platform/utf.h"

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

// ---------------------------------------------------------------------------
// Message tables, severities and names.

struct Message {
  uint32_t id;
  const char* english;  // UTF-8, %1.. and %n not yet inserted
  const char* german;
};

// The whole message table of a source.
std::span<const Message> MessageTable(Source source);

// "Vanelink" or "Vanedial": the event source, also the syslog identity.
const char* SourceName(Source source);
// Parses a source name (case-insensitive); nullopt when it is neither.
std::optional<Source> ParseSource(std::string_view name);

// The top two bits of a message id.
enum class Severity : uint8_t { kSuccess = 0, kInformational = 1, kWarning = 2, kError = 3 };
Severity SeverityOf(uint32_t message_id);
// "Information", "Warning", "Error" ("Success" for the unused 00 code), or
// their German counterparts.
const char* SeverityName(Severity severity, Lang lang);

// ---------------------------------------------------------------------------
// The entry and its frame in the log file.
//
// Entry (the I/O error-log packet, all fields little-endian):
//    0  u8   major function code
//    1  u8   retry count (0)
//    2  u16  dump data size (0)
//    4  u16  number of strings
//    6  u16  offset of the strings (40)
//    8  u16  event category (0)
//   10  u16  padding (0)
//   12  u32  message id
//   16  u32  unique value
//   20  u32  final status
//   24  u32  sequence number (0)
//   28  u32  control code (0)
//   32  i64  device offset (0)
//   40       the strings, UTF-16LE, each followed by a zero character, then
//            zero bytes up to the entry's size.
// Size = 40 + the strings' bytes + 4, at least 48 and at most kMaxEntrySize.
//
// The size of an entry travels in an 8-bit field, so no entry may exceed
// 255 bytes. We allow 240, the largest multiple of 16 within that bound,
// which leaves 196 bytes (98 UTF-16 characters with their terminators) for
// the strings. When they would not fit, the text is shortened first and then
// the port name, each on a character boundary (a surrogate pair is never
// split); the number always fits.
inline constexpr size_t kEntryHeaderSize = 40;
inline constexpr size_t kMinEntrySize = 48;
inline constexpr size_t kMaxEntrySize = 240;

// Frame of one entry in the log file (little-endian). Each frame is written
// by a single write() on a descriptor opened with O_APPEND, so entries of
// several processes never interleave:
//    0  4 bytes  magic "PVEL"
//    4  u16      frame size (this header + the entry)
//    6  u8       source (1 Vanelink, 2 Vanedial)
//    7  u8       frame version (1)
//    8  i64      time written, 100-ns units since 1601-01-01 00:00 UTC
//   16  u32      CRC-32 (IEEE 802.3) of bytes 0..15 and the entry
//   20           the entry
// A reader that meets a frame whose size, fields or checksum are wrong skips
// forward to the next intact frame, so one damaged entry never hides the
// ones written after it.
inline constexpr size_t kFrameHeaderSize = 20;
inline constexpr uint8_t kFrameVersion = 1;
inline constexpr size_t kMaxFrameSize = kFrameHeaderSize + kMaxEntrySize;

// 100-ns units between 1601-01-01 and 1970-01-01 (UTC).
inline constexpr int64_t kUnixEpochAs1601 = 116444736000000000;

// Builds the entry for spec: the packet bytes of the layout above, strings
// shortened to fit kMaxEntrySize.
std::string EncodeEntry(const EntrySpec& spec);
// Wraps an entry in its frame.
std::string EncodeFrame(Source source, int64_t time_1601, std::string_view entry);

// One entry as read back from the log.
struct Record {
  uint64_t offset = 0;  // position of its frame in the file
  int64_t time = 0;     // 100-ns units since 1601-01-01 UTC
  Source source = Source::kVanelink;
  uint8_t major_function = 0;
  uint32_t message_id = 0;
  uint32_t unique_value = 0;
  NTSTATUS final_status = 0;
  std::vector<std::string> strings;  // %2.., converted to UTF-8
};

// A stretch of the file that holds no intact frame.
struct Damage {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Reads frames from the log's bytes as they arrive. Feed it the file's
// bytes in order (in pieces of any size); it hands out every intact frame
// once, notes each damaged stretch, and keeps back a trailing piece that
// may still become a whole frame. Not thread-safe.
class LogScanner {
 public:
  explicit LogScanner(uint64_t start_offset = 0) : offset_(start_offset) {}

  // Appends bytes and moves every whole frame to records and every damaged
  // stretch to damaged.
  void Feed(std::string_view bytes, std::vector<Record>* records, std::vector<Damage>* damaged);

  // Bytes kept back: the start of a frame that is not yet whole. Once the
  // writer is done, a non-empty rest means the log was cut off there.
  size_t pending() const { return pending_.size(); }
  uint64_t pending_offset() const { return offset_; }
  // Offset of the next byte to feed.
  uint64_t end_offset() const { return offset_ + pending_.size(); }

 private:
  uint64_t offset_;      // file offset of pending_[0]
  std::string pending_;  // bytes not yet resolved
};

// Follows the log file: each Poll reads what was appended since the last
// one, at most 1 MiB per call (call again while end_offset() moves to read
// a long log in portions). When the file is replaced or becomes shorter than
// what was read, it starts over from the beginning.
class LogFileReader {
 public:
  enum class Status : uint8_t { kOk, kMissing, kError };

  explicit LogFileReader(std::string path);

  // Reads new bytes. kMissing when the file does not exist (yet); kError
  // with *error set when it cannot be read. *restarted tells that the file
  // was replaced or shortened and reading started over.
  Status Poll(std::vector<Record>* records, std::vector<Damage>* damaged, std::string* error,
              bool* restarted = nullptr);

  const LogScanner& scanner() const { return scanner_; }
  uint64_t end_offset() const { return scanner_.end_offset(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  LogScanner scanner_;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
  bool have_id_ = false;
};

// The conversions between UTF-8 and UTF-16 (platform/utf.h).
using portvane::Utf16ToUtf8;
using portvane::Utf8ToUtf16;

}  // namespace portvane::eventlog
