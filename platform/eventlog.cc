// The entry writer, the `Logging` filter and the rendering of messages.
#include "platform/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/eventlog_internal.h"
#include "platform/paths.h"

namespace portvane::eventlog {
namespace {

// Both ends belong to the range, so a single id is written with first equal to last.
struct IdRange {
  uint32_t first;
  uint32_t last;
};

// The reduced sets: damaged registry data, missing system resources and
// links that ended unexpectedly.
constexpr IdRange kVanelinkReduced[] = {
    {0x60040067, 0x60040067}, {0xa00400c8, 0xa00400c8}, {0xa00400ca, 0xa00400ca},
    {0xe004012e, 0xe0040135}, {0xe004013b, 0xe004013e}, {0xe0040141, 0xe0040145},
    {0xe0040147, 0xe0040148}, {0xe004014d, 0xe004014d}, {0xe004014f, 0xe004014f},
};
// Kept apart from the Vanelink set because ids are numbered per source: the failed symbolic link
// is 0xa00400c9 here but 0xa00400c8 there.
constexpr IdRange kVanedialReduced[] = {
    {0xa00400c9, 0xa00400c9},
    {0xa00400cb, 0xa00400cf},
    {0xe004012e, 0xe0040134},
    {0xe0040138, 0xe0040139},
};

bool InReducedSet(Source source, uint32_t id) {
  std::span<const IdRange> ranges;
  switch (source) {
    case Source::kVanelink:
      ranges = kVanelinkReduced;
      break;
    case Source::kVanedial:
      ranges = kVanedialReduced;
      break;
  }
  // A source that matched no case leaves ranges empty, so the loop does not run and the id counts
  // as outside the set.
  for (const IdRange& r : ranges)
    if (id >= r.first && id <= r.last) return true;
  return false;
}

std::string FormatNumber(uint32_t number, NumberFormat format) {
  char buf[24];
  switch (format) {
    case NumberFormat::kDecimal:
      std::snprintf(buf, sizeof buf, "%u", number);
      return buf;
    case NumberFormat::kHex:
      std::snprintf(buf, sizeof buf, "0x%X", number);
      return buf;
    case NumberFormat::kIpv4: {
      unsigned char b[4];
      std::memcpy(b, &number, sizeof b);  // memory order: lowest address first
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      return buf;
    }
    case NumberFormat::kNone:
      break;
  }
  return {};
}

// Must name the same formats for which FormatNumber returns text. InsertionStrings and EncodeEntry
// both ask here whether the number takes a place, which decides if a following text is %4 or %3.
bool HasNumber(NumberFormat format) {
  return format == NumberFormat::kDecimal || format == NumberFormat::kHex ||
         format == NumberFormat::kIpv4;
}

// Cuts s to at most units UTF-16 units without splitting a surrogate pair.
void CutUtf16(std::u16string* s, size_t units) {
  if (s->size() <= units) return;
  // If the last unit kept were a high surrogate (0xD800 to 0xDBFF), its partner would be cut off,
  // so it is dropped as well and the result is one unit shorter.
  if (units > 0 && ((*s)[units - 1] & 0xFC00) == 0xD800) --units;
  s->resize(units);
}

int64_t NowAs1601() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return kUnixEpochAs1601 + static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

// Appends one frame with a single write(), creating the log folder when it
// is missing. O_APPEND makes the kernel place each write at the end as a
// unit, so frames of concurrent writers never interleave.
void AppendFrame(const std::string& frame) {
  const std::string path = paths::EventLogFile();
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  int fd = open(path.c_str(), kFlags, 0640);
  // Only a path that does not exist is worth a second try, and only once the folder could be made;
  // other errors give up at once.
  if (fd < 0 && errno == ENOENT && paths::MakeDirs(paths::LogDir()))
    fd = open(path.c_str(), kFlags, 0640);
  if (fd < 0) return;
  // The log is for root and the group portvane (portvane-events), not for
  // others; a file from an older installation gets these rights here.
  struct stat st;
  // Changing the owner needs root, so other writers leave the file as they find it. The fchmod
  // below also restores bits that the umask took from the mode given to open.
  if (geteuid() == 0 && fstat(fd, &st) == 0) {
    const long gid = paths::PortvaneGid();
    // A negative gid falls back to group 0, so the file then belongs to root's own group.
    const gid_t group = static_cast<gid_t>(gid >= 0 ? gid : 0);
    if (st.st_uid != 0 || st.st_gid != group) (void)!fchown(fd, 0, group);
    if ((st.st_mode & 07777) != 0640) (void)!fchmod(fd, 0640);
  }
  ssize_t n;
  // A write that fails with EINTR has written nothing, so repeating it cannot put the frame in the
  // log twice.
  do {
    n = write(fd, frame.data(), frame.size());
  } while (n < 0 && errno == EINTR);
  close(fd);
}

std::mutex g_syslog_mutex;
const char* g_syslog_ident = nullptr;

void SendToSyslog(Source source, uint32_t id, const std::string& text) {
  int priority = LOG_INFO;
  switch (SeverityOf(id)) {
    case Severity::kSuccess:
    case Severity::kInformational:
      priority = LOG_INFO;
      break;
    case Severity::kWarning:
      priority = LOG_WARNING;
      break;
    case Severity::kError:
      priority = LOG_ERR;
      break;
  }
  // One syslog line per entry: the line breaks of a message become spaces.
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  // openlog's identity is process-wide; both drivers' writers may live in
  // one process, so the identity is switched under a lock.
  const char* ident = SourceName(source);
  std::lock_guard<std::mutex> lock(g_syslog_mutex);
  // Comparing pointers is enough because SourceName returns a string literal for each source. The
  // literal's lifetime matters too: openlog may keep the pointer instead of copying the text.
  if (g_syslog_ident != ident) {
    openlog(ident, LOG_PID, LOG_DAEMON);
    g_syslog_ident = ident;
  }
  // The text goes in as an argument, since a percent sign in a port name or message would
  // otherwise be read as a format directive.
  syslog(priority, "%s", line.c_str());
}

}  // namespace

bool Passes(Source source, uint32_t logging, uint32_t message_id) {
  if (logging == 0) return false;
  if (logging == 1) return InReducedSet(source, message_id);
  return true;
}

// Absent parts leave no gap: port COM5 with text "x" and no number gives {"COM5", "x"}, so Render
// finds the text under %3. The order must match the one in EncodeEntry.
std::vector<std::string> InsertionStrings(const EntrySpec& spec) {
  std::vector<std::string> out;
  if (spec.port) out.push_back(*spec.port);
  if (HasNumber(spec.number_format)) out.push_back(FormatNumber(spec.number, spec.number_format));
  if (spec.text) out.push_back(*spec.text);
  return out;
}

std::string EncodeEntry(const EntrySpec& spec) {
  std::u16string port, number, text;
  const bool has_port = spec.port.has_value();
  const bool has_number = HasNumber(spec.number_format);
  const bool has_text = spec.text.has_value();
  if (has_port) port = Utf8ToUtf16(*spec.port);
  if (has_number) number = Utf8ToUtf16(FormatNumber(spec.number, spec.number_format));
  if (has_text) text = Utf8ToUtf16(*spec.text);

  // Room for the strings in UTF-16 units, terminators included.
  constexpr size_t kBudget = (kMaxEntrySize - kEntryHeaderSize - 4) / 2;
  const size_t terminators = size_t{has_port} + has_number + has_text;
  // Terminators and number are never cut. At most this is 3 + 15 units (an IPv4 address), well
  // below the budget of 98, so the subtractions below cannot wrap.
  const size_t fixed = terminators + number.size();
  if (fixed + port.size() + text.size() > kBudget) {
    // The text gets what the port leaves over. With port "COM5", number "10" and 100 units of
    // text, fixed is 5, the text is cut to 98 - 5 - 4 = 89, and the entry comes to exactly 240
    // bytes. The inner min keeps an oversized port from making the difference negative; the text
    // then shrinks to nothing.
    CutUtf16(&text, kBudget - fixed - std::min(port.size(), kBudget - fixed));
    // Has an effect only when the port alone exceeds the remaining room; otherwise it already fits
    // beside the shortened text.
    CutUtf16(&port, kBudget - fixed - text.size());
  }

  std::u16string strings;
  uint16_t count = 0;
  for (auto [present, s] :
       {std::pair{has_port, &port}, std::pair{has_number, &number}, std::pair{has_text, &text}}) {
    if (!present) continue;
    strings += *s;
    strings += u'\0';
    ++count;
  }
  // An entry without strings would come to 44 bytes and is raised to 48.
  const size_t size = std::max(kEntryHeaderSize + strings.size() * 2 + 4, kMinEntrySize);
  // Filling with zeros first also sets the fields that are not written below, the string
  // terminators' padding and the tail.
  std::string entry(size, '\0');
  auto* p = reinterpret_cast<unsigned char*>(entry.data());
  p[0] = spec.major_function;
  internal::Put16(p + 4, count);
  internal::Put16(p + 6, kEntryHeaderSize);
  internal::Put32(p + 12, spec.message_id);
  internal::Put32(p + 16, spec.unique_value);
  internal::Put32(p + 20, spec.final_status);
  for (size_t i = 0; i < strings.size(); ++i)
    internal::Put16(p + kEntryHeaderSize + 2 * i, strings[i]);
  return entry;
}

std::string EncodeFrame(Source source, int64_t time_1601, std::string_view entry) {
  std::string frame(kFrameHeaderSize, '\0');
  frame.append(entry);
  auto* p = reinterpret_cast<unsigned char*>(frame.data());
  std::memcpy(p, internal::kFrameMagic, 4);
  internal::Put16(p + 4, static_cast<uint16_t>(frame.size()));
  p[6] = static_cast<uint8_t>(source);
  p[7] = kFrameVersion;
  internal::Put64(p + 8, static_cast<uint64_t>(time_1601));
  // Comes last because the checksum covers the header fields written above as well as the entry.
  internal::Put32(p + 16, internal::FrameCrc(frame));
  return frame;
}

EventLog::EventLog(Source source, uint32_t logging) : source_(source), logging_(logging) {}

// Relaxed order is enough: the level stands alone and publishes no other data. A Write running at
// the same time uses either the old or the new level.
void EventLog::SetLogging(uint32_t logging) { logging_.store(logging, std::memory_order_relaxed); }

uint32_t EventLog::logging() const { return logging_.load(std::memory_order_relaxed); }

void EventLog::Write(const EntrySpec& spec) const {
  // Filtering comes before any encoding, so a suppressed entry costs no clock call, allocation or
  // file access.
  if (!Passes(source_, logging(), spec.message_id)) return;
  try {
    AppendFrame(EncodeFrame(source_, NowAs1601(), EncodeEntry(spec)));
    // Runs whether or not the file could be written, as AppendFrame reports nothing back. The
    // strings come from spec itself, so syslog receives the full text even where the file entry
    // had to be shortened.
    SendToSyslog(source_, spec.message_id,
                 Render(source_, spec.message_id, Lang::kEnglish, InsertionStrings(spec)));
  } catch (const std::bad_alloc&) {
    // An entry that cannot be built is dropped: nothing depends on the log.
  }
}

void EventLog::Write(std::optional<std::string> port, uint32_t message_id, uint32_t unique_value,
                     NTSTATUS final_status, uint32_t number, NumberFormat number_format,
                     std::optional<std::string> text, uint8_t major_function) const {
  EntrySpec spec;
  spec.port = std::move(port);
  spec.major_function = major_function;
  spec.message_id = message_id;
  spec.unique_value = unique_value;
  spec.final_status = final_status;
  spec.number = number;
  spec.number_format = number_format;
  spec.text = std::move(text);
  Write(spec);
}

const char* MessageTemplate(Source source, uint32_t message_id, Lang lang) {
  for (const Message& m : MessageTable(source))
    if (m.id == message_id) return lang == Lang::kGerman ? m.german : m.english;
  return nullptr;
}

std::string Render(Source source, uint32_t message_id, Lang lang,
                   const std::vector<std::string>& strings) {
  const char* tmpl = MessageTemplate(source, message_id, lang);
  // An id without a template still yields a readable line that quotes the entry's strings, so its
  // data is not lost.
  if (!tmpl) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", message_id);
    std::string out = lang == Lang::kGerman
                          ? std::string("Die Beschreibung für Ereignis ") + id +
                                " aus der Quelle " + SourceName(source) + " wurde nicht gefunden."
                          : std::string("The description for event ") + id + " from source " +
                                SourceName(source) + " cannot be found.";
    if (!strings.empty()) {
      out += lang == Lang::kGerman ? " Zeichenfolgen des Eintrags:" : " The entry's strings:";
      for (size_t i = 0; i < strings.size(); ++i) out += (i ? ", \"" : " \"") + strings[i] + "\"";
      out += ".";
    }
    return out;
  }
  std::string out;
  for (const char* p = tmpl; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    if (p[1] == 'n') {
      out += '\n';
      ++p;
    } else if (p[1] == '%') {
      out += '%';
      ++p;
    } else if (p[1] >= '1' && p[1] <= '9') {
      const char* start = p;
      int n = p[1] - '0';
      ++p;
      // A second digit is taken as part of the number, so a template cannot put a literal digit
      // directly after a one-digit insertion: "%21" means insertion 21. p stops on the last digit
      // and the loop steps past it.
      if (p[1] >= '0' && p[1] <= '9') n = n * 10 + (*++p - '0');
      if (n == 1) {
        out += SourceName(source);
      } else if (static_cast<size_t>(n - 2) < strings.size()) {
        out += strings[n - 2];
      } else {
        out.append(start, p + 1);  // nothing to insert: shown as written
      }
    } else {
      // Also covers a percent sign at the end of the template, where p[1] is the terminator; the
      // character after it is copied by the next round.
      out += '%';
    }
  }
  return out;
}

const char* SourceName(Source source) {
  switch (source) {
    case Source::kVanelink:
      return "Vanelink";
    case Source::kVanedial:
      return "Vanedial";
  }
  return "?";
}

std::optional<Source> ParseSource(std::string_view name) {
  for (Source s : {Source::kVanelink, Source::kVanedial}) {
    std::string_view known = SourceName(s);
    // Sizes are compared first, which rejects prefixes such as "Vane" and keeps strncasecmp within
    // name, a view that need not end in a zero.
    if (name.size() == known.size() && strncasecmp(name.data(), known.data(), known.size()) == 0)
      return s;
  }
  return std::nullopt;
}

// The shift leaves 0 to 3, exactly the enumerators: 0x60040067 gives 1, 0xa00400c8 gives 2 and
// 0xe004012e gives 3.
Severity SeverityOf(uint32_t message_id) { return static_cast<Severity>(message_id >> 30); }

const char* SeverityName(Severity severity, Lang lang) {
  const bool de = lang == Lang::kGerman;
  switch (severity) {
    case Severity::kSuccess:
      return de ? "Erfolg" : "Success";
    case Severity::kInformational:
      return de ? "Informationen" : "Information";
    case Severity::kWarning:
      return de ? "Warnung" : "Warning";
    case Severity::kError:
      return de ? "Fehler" : "Error";
  }
  return "?";
}

}  // namespace portvane::eventlog
