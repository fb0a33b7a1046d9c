// portvane-events: prints the drivers' event log as an event viewer would
// (local time, source, severity, message id, text), in English or German,
// and with --follow keeps printing entries as they are written.
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/version.h"

namespace {

using namespace portvane::eventlog;

constexpr const char kUsage[] =
    "Usage: portvane-events [--lang en|de] [--source Vanelink|Vanedial] [--follow]\n"
    "                       [--file PATH]\n"
    "\n"
    "Prints the event log of the Portvane drivers, oldest entry first: local\n"
    "time, source, severity, message id and the message text.\n"
    "\n"
    "  --lang en|de     language of the message texts (default en)\n"
    "  --source NAME    only entries of Vanelink or Vanedial\n"
    "  --follow         keep running and print new entries as they arrive\n"
    "  --file PATH      read PATH instead of the system's event log\n"
    "  --help           show this text\n"
    "  --version        show the version and build\n"
    "\n"
    "A damaged or cut-off log is printed up to its last whole entry, and the\n"
    "damage is reported.\n"
    "Exit status: 0 on success, 1 on an error or a damaged log.\n";

// Written by the signal handler and polled by the wait loop in main. The handler only stores the
// flag, since little else may be done inside a signal handler.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

// Filled by ParseArgs and read by main and Print. With source unset Print filters nothing out; an
// empty file makes main fall back to the system's log path.
struct Options {
  Lang lang = Lang::kEnglish;
  std::optional<Source> source;
  bool follow = false;
  std::string file;
};

// Parses argv; returns 0 to go on, otherwise the exit status (after --help
// or an error).
std::optional<int> ParseArgs(int argc, char** argv, Options* opt) {
  // Takes the following word as the value and advances the caller's index, so that the loop does
  // not read the value as an option. At the end of argv it reports the problem and returns null,
  // which the callers turn into status 1.
  auto value = [&](int& i, std::string_view name) -> const char* {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "portvane-events: %.*s needs a value\n", static_cast<int>(name.size()),
                   name.data());
      return nullptr;
    }
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string inline_value;
    bool has_inline = false;
    // Splits at the first '=' only, so --file=a=b yields the value a=b. The value is copied before
    // a is cut down to the name.
    if (a.starts_with("--") && a.find('=') != std::string_view::npos) {
      inline_value = std::string(a.substr(a.find('=') + 1));
      a = a.substr(0, a.find('='));
      has_inline = true;
    }
    // Serves both "--lang de" and "--lang=de". The pointer may lead into inline_value, which lives
    // for one pass of the loop, so anything kept longer must be copied, as opt->file does.
    auto arg = [&](int& k) -> const char* {
      return has_inline ? inline_value.c_str() : value(k, a);
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--follow" || a == "-f") {
      opt->follow = true;
    } else if (a == "--lang") {
      const char* v = arg(i);
      if (!v) return 1;
      if (std::strcmp(v, "en") == 0) {
        opt->lang = Lang::kEnglish;
      } else if (std::strcmp(v, "de") == 0) {
        opt->lang = Lang::kGerman;
      } else {
        std::fprintf(stderr, "portvane-events: unknown language '%s' (en or de)\n", v);
        return 1;
      }
    } else if (a == "--source") {
      const char* v = arg(i);
      if (!v) return 1;
      opt->source = ParseSource(v);
      if (!opt->source) {
        std::fprintf(stderr, "portvane-events: unknown source '%s' (Vanelink or Vanedial)\n", v);
        return 1;
      }
    } else if (a == "--file") {
      const char* v = arg(i);
      if (!v) return 1;
      opt->file = v;
    } else {
      // Shows argv[i] and not a, because a may already have lost its "=value" part.
      std::fprintf(stderr, "portvane-events: unknown argument '%s'\n%s", argv[i], kUsage);
      return 1;
    }
  }
  return std::nullopt;
}

// Control characters in inserted strings come from configuration data and
// the network; they are shown as \xNN so that they cannot drive the terminal.
std::string Printable(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned: as signed values those from 0x80 up would be negative and
  // fall under the 0x20 test, so UTF-8 letters would be escaped. A line feed becomes the four
  // characters \x0A.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string LocalTime(int64_t time_1601) {
  const int64_t unix100 = time_1601 - kUnixEpochAs1601;
  // Converts steps of 100 ns to seconds, rounding down on both sides of 1970. Plain division would
  // round toward zero: one step before the epoch gives -((1 + 9999999) / 10000000) = -1 here, not
  // 0.
  time_t secs =
      static_cast<time_t>(unix100 >= 0 ? unix100 / 10000000 : -((-unix100 + 9999999) / 10000000));
  tm local{};
  char buf[32];
  if (!localtime_r(&secs, &local) ||
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local) == 0)
    return "(time unknown)";
  return buf;
}

void Print(const Record& r, const Options& opt) {
  if (opt.source && *opt.source != r.source) return;
  std::vector<std::string> strings;
  // Escaped before Render and not after it, so that line breaks of the message text itself survive
  // while one inside an inserted string cannot start a new line.
  for (const std::string& s : r.strings) strings.push_back(Printable(s));
  std::string text = Render(r.source, r.message_id, opt.lang, strings);
  // Line breaks of the message continue indented, so that every entry
  // stays one block.
  std::string shown;
  for (char c : text) {
    shown += c;
    if (c == '\n') shown += "    ";
  }
  std::printf("%s  %-8s  %-13s  0x%08x  %s\n", LocalTime(r.time).c_str(), SourceName(r.source),
              SeverityName(SeverityOf(r.message_id), opt.lang), r.message_id, shown.c_str());
}

void ReportDamage(const std::string& path, const Damage& d) {
  // Entries wait in the stdout buffer while stderr is written directly; without the flush a report
  // could appear ahead of entries printed before it.
  std::fflush(stdout);
  std::fprintf(stderr, "portvane-events: %s: damaged data at offset %llu (%llu bytes) skipped\n",
               path.c_str(), static_cast<unsigned long long>(d.offset),
               static_cast<unsigned long long>(d.length));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    portvane::PrintVersion("portvane-events");
    return 0;
  }
  Options opt;
  // Tests whether a status is present, not its value: the 0 returned after --help ends the program
  // too, and only nullopt goes on.
  if (std::optional<int> rc = ParseArgs(argc, argv, &opt)) return *rc;
  if (opt.file.empty()) opt.file = portvane::paths::EventLogFile();

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // One reader serves all passes, as it remembers how far the log has been read.
  LogFileReader reader(opt.file);
  bool damaged_seen = false;
  bool missing_told = false;
  for (;;) {
    // Read everything there is now, in portions.
    for (;;) {
      const uint64_t before = reader.end_offset();
      std::vector<Record> records;
      std::vector<Damage> damaged;
      std::string error;
      bool restarted = false;
      const LogFileReader::Status st = reader.Poll(&records, &damaged, &error, &restarted);
      if (st == LogFileReader::Status::kError) {
        std::fprintf(stderr, "portvane-events: %s\n", error.c_str());
        return 1;
      }
      // Without --follow a log that does not exist yet is no error and gives status 0. With it the
      // wait is announced once, and every later pass tries again.
      if (st == LogFileReader::Status::kMissing) {
        if (!opt.follow) {
          std::fprintf(stderr, "portvane-events: no events logged yet (%s does not exist)\n",
                       opt.file.c_str());
          return 0;
        }
        if (!missing_told) {
          std::fprintf(stderr, "portvane-events: waiting for %s to appear\n", opt.file.c_str());
          missing_told = true;
        }
        break;
      }
      if (restarted)
        std::fprintf(stderr, "portvane-events: %s was replaced or shortened; reading it anew\n",
                     opt.file.c_str());
      // In file order, so that a damage report stands where the damage is.
      size_t d = 0;
      // Merges two lists, relying on both being in ascending offset order. With records at 0 and
      // 300 and damage at 100, the report comes between the two entries; the loop after this one
      // reports damage behind the last record.
      for (const Record& r : records) {
        for (; d < damaged.size() && damaged[d].offset < r.offset; ++d)
          ReportDamage(opt.file, damaged[d]);
        Print(r, opt);
      }
      for (; d < damaged.size(); ++d) ReportDamage(opt.file, damaged[d]);
      damaged_seen = damaged_seen || !damaged.empty();
      std::fflush(stdout);
      // An unmoved end offset means that the reader has caught up. After a restart the offset may
      // equal the old one by coincidence, so that case goes round once more.
      if (reader.end_offset() == before && !restarted) break;
    }
    if (!opt.follow) break;
    // Waits about 250 ms between polls, in five steps, so that a stop request is noticed after one
    // short step at the latest.
    for (int i = 0; i < 5 && !g_stop.load(); ++i) usleep(50 * 1000);
    if (g_stop.load()) return 0;
  }
  const LogScanner& sc = reader.scanner();
  // Reached only without --follow. While following, leftover bytes may be an entry still being
  // written, so they are not reported there; here nothing more will be read and they count as an
  // error.
  if (sc.pending() > 0) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "portvane-events: %s: the log ends with an incomplete entry at offset %llu "
                 "(%zu bytes): it was cut off\n",
                 opt.file.c_str(), static_cast<unsigned long long>(sc.pending_offset()),
                 sc.pending());
    return 1;
  }
  return damaged_seen ? 1 : 0;
}
