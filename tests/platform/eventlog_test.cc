// The entry writer: `Logging` filter, insertion strings, entry layout, size
// limit, and both message tables in both languages.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/paths.h"
#include "tests/support/test_env.h"

namespace portvane::eventlog {
namespace {

// Reads back every entry in the log file; fails the test on damage.
std::vector<Record> ReadLog() {
  std::vector<Record> records;
  std::vector<Damage> damaged;
  LogScanner scanner;
  scanner.Feed(testing::ReadFile(paths::EventLogFile()), &records, &damaged);
  EXPECT_TRUE(damaged.empty());
  // Bytes left pending mean the file ends in the middle of an entry. That is counted apart from
  // damage, so it needs its own check.
  EXPECT_EQ(scanner.pending(), 0u);
  return records;
}

// Builds the number whose four bytes lie in memory in the order a, b, c, d, whatever the host's
// byte order. On a little-endian machine Ipv4(10, 40, 41, 11) is 0x0B29280A.
uint32_t Ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  uint32_t v;
  // Copying the bytes avoids the alignment and aliasing trouble of reading the array through a
  // uint32_t pointer.
  std::memcpy(&v, bytes, 4);
  return v;
}

// ---------------------------------------------------------------------------
// Logging filter

TEST(EventLogFilter, Levels) {
  // Each row asks whether one id from one source gets through at one level. At level 1 the outcome
  // depends on the source: each has its own set of ids, so the same id can pass for one and fail
  // for the other. Rows just inside and just outside a range pin its ends, such as 0xe0040135 and
  // 0xe0040136 for Vanelink.
  struct Case {
    Source source;
    uint32_t logging;
    uint32_t id;
    bool passes;
  } cases[] = {
      // Level 0 writes nothing, not even start-up failures.
      {Source::kVanelink, 0, 0xe0040131, false},
      {Source::kVanelink, 0, 0x60040065, false},
      {Source::kVanedial, 0, 0xe0040130, false},
      // Level 1: a lost data link and the later reconnect are logged, data
      // discarded at close is not.
      {Source::kVanelink, 1, 0xe004013b, true},
      {Source::kVanelink, 1, 0x60040067, true},
      {Source::kVanelink, 1, 0xa00400cf, false},
      {Source::kVanelink, 1, 0xe004012e, true},  // range bounds
      {Source::kVanelink, 1, 0xe0040135, true},
      {Source::kVanelink, 1, 0xe0040136, false},
      {Source::kVanelink, 1, 0xe004014f, true},
      {Source::kVanelink, 1, 0xe004014e, false},
      {Source::kVanelink, 1, 0xa00400c9, false},  // Vanedial's set, not Vanelink's
      {Source::kVanedial, 1, 0xa00400c9, true},
      {Source::kVanedial, 1, 0xa00400cf, true},
      {Source::kVanedial, 1, 0xa00400c8, false},
      {Source::kVanedial, 1, 0xe0040134, true},
      {Source::kVanedial, 1, 0xe0040135, false},
      {Source::kVanedial, 1, 0x60040067, false},
      // Any other level writes everything.
      {Source::kVanelink, 2, 0xa00400cf, true},
      {Source::kVanelink, 3, 0x60040064, true},
      {Source::kVanedial, 0xffffffff, 0x60040066, true},
  };
  // Failures here are not fatal, so one run reports every wrong row. The level is streamed before
  // std::hex and therefore prints in decimal, the id after it in hexadecimal.
  for (const Case& c : cases)
    EXPECT_EQ(Passes(c.source, c.logging, c.id), c.passes)
        << SourceName(c.source) << " Logging " << c.logging << std::hex << " id 0x" << c.id;
}

TEST(EventLogFilter, WriterAppliesTheLevel) {
  EventLog log(Source::kVanelink, 0);
  log.Write("COM5", 0xe0040131, 20, STATUS_UNSUCCESSFUL);
  // A filtered entry must not even create the file, so the level has to be checked before the log
  // is opened. This relies on no log existing when the test starts.
  EXPECT_NE(access(paths::EventLogFile().c_str(), F_OK), 0);

  // The level can be changed on a live writer and holds from the next Write on. Of the three
  // entries below, the middle one is not in Vanelink's level 1 set, so two records remain, in the
  // order written.
  log.SetLogging(1);
  EXPECT_EQ(log.logging(), 1u);
  log.Write("COM5", 0xe004013b, 301, 0, 5, NumberFormat::kDecimal);
  log.Write("COM5", 0xa00400cf, 420, 0, 17, NumberFormat::kDecimal);
  log.Write("COM5", 0x60040067, 311, 0);
  std::vector<Record> records = ReadLog();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message_id, 0xe004013bu);
  EXPECT_EQ(records[1].message_id, 0x60040067u);
}

TEST(EventLogFilter, DefaultWritesEverythingAndCreatesTheLogFolder) {
  EXPECT_EQ(kDefaultLogging, 3u);
  // Without a level argument the writer starts at kDefaultLogging. The informational id written
  // below is one that level 1 would not be expected to need, so reading it back shows that nothing
  // is held back.
  EventLog log(Source::kVanedial);
  EXPECT_EQ(log.logging(), 3u);
  log.Write("COM7", 0x60040066, 0, 0);
  std::vector<Record> records = ReadLog();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, Source::kVanedial);
  // Leaving out the number format and the text adds no strings, so the port stands alone.
  EXPECT_EQ(records[0].strings, std::vector<std::string>{"COM7"});
}

TEST(EventLogWriter, FailuresAreSilent) {
  // The log folder's place is taken by a file: nothing can be written.
  testing::WriteFile(paths::Root() + "/log", "not a folder");
  EventLog log(Source::kVanelink);
  log.Write("COM5", 0xe0040131, 20, 0);
  // There is nothing to compare: the test passes by getting here, which shows that Write neither
  // threw nor crashed when it could not store the entry.
  SUCCEED();
}

// ---------------------------------------------------------------------------
// Insertion strings

TEST(EventLogStrings, NumberedByPresence) {
  // Strings are collected in the order port, number, text, and absent ones are skipped without
  // leaving a gap. Since %1 is the source name, the first string present becomes %2. A caller that
  // omits the port thus shifts the number from %3 to %2, and the message template has to be worded
  // for that.
  struct Case {
    const char* name;
    // In the initializers the four zeros after the port are header fields with no influence on the
    // strings; then come number, format and text. The format decides whether the number is
    // present: 99 with kNone vanishes, while 0 with kDecimal gives "0". For the text, an empty
    // string is present and an empty optional is not.
    EntrySpec spec;
    std::vector<std::string> strings;
  } cases[] = {
      {"all three", {"COM5", 0, 0, 0, 0, 0, NumberFormat::kDecimal, "host"}, {"COM5", "0", "host"}},
      {"no port: number is %2", {std::nullopt, 0, 0, 0, 0, 3, NumberFormat::kDecimal, {}}, {"3"}},
      {"no port, text only: text is %2",
       {std::nullopt, 0, 0, 0, 0, 0, NumberFormat::kNone, "x"},
       {"x"}},
      {"port and text: text is %3",
       {"COM5", 0, 0, 0, 0, 99, NumberFormat::kNone, "x"},
       {"COM5", "x"}},
      {"empty text counts", {"COM5", 0, 0, 0, 0, 0, NumberFormat::kNone, ""}, {"COM5", ""}},
      {"nothing", {std::nullopt, 0, 0, 0, 0, 7, NumberFormat::kNone, {}}, {}},
      {"decimal max", {{}, 0, 0, 0, 0, 4294967295u, NumberFormat::kDecimal, {}}, {"4294967295"}},
      {"hex upper case", {{}, 0, 0, 0, 0, 0xC000001F, NumberFormat::kHex, {}}, {"0xC000001F"}},
      {"hex zero", {{}, 0, 0, 0, 0, 0, NumberFormat::kHex, {}}, {"0x0"}},
      {"ipv4 in memory order",
       {"COM5", 0, 0, 0, 0, Ipv4(10, 40, 41, 11), NumberFormat::kIpv4, {}},
       {"COM5", "10.40.41.11"}},
      {"ipv4 zero", {{}, 0, 0, 0, 0, 0, NumberFormat::kIpv4, {}}, {"0.0.0.0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(InsertionStrings(c.spec), c.strings) << c.name;
}

TEST(EventLogStrings, Ipv4AddressAsThirdString) {
  // "%2: Lanbox %3 is not responding." for the address 10.40.41.11.
  EventLog log(Source::kVanelink);
  // Follows an address all the way: Write stores it as text, the scanner reads it back, and Render
  // puts it into the template. It lands in %3 because the port already takes %2.
  log.Write("COM5", 0xe0040137, 404, 0, Ipv4(10, 40, 41, 11), NumberFormat::kIpv4);
  std::vector<Record> records = ReadLog();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{"COM5", "10.40.41.11"}));
  EXPECT_EQ(Render(Source::kVanelink, 0xe0040137, Lang::kEnglish, records[0].strings),
            "COM5: Lanbox 10.40.41.11 is not responding.");
}

TEST(EventLogStrings, WithoutPortTheNumberIsTheSecondString) {
  EventLog log(Source::kVanelink);
  // With no port, the 3 is the first string in the entry and fills %2 of the template.
  log.Write(std::nullopt, 0xe0040149, 703, 0, 3, NumberFormat::kDecimal);
  std::vector<Record> records = ReadLog();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Render(Source::kVanelink, records[0].message_id, Lang::kEnglish, records[0].strings),
            "Name resolution failed. None of the DNS servers in the system configuration "
            "(3 altogether) gave a reply.");
}

// ---------------------------------------------------------------------------
// Entry layout and size limit

TEST(EventLogEntry, PacketLayout) {
  EntrySpec spec;
  spec.port = "C\xc3\xa4";  // "Cä": a character beyond ASCII
  spec.major_function = kMajorDeviceControl;
  spec.message_id = 0xe004013b;
  // Four different bytes make a wrong byte order visible; the entry must hold them lowest first,
  // as 04 03 02 01.
  spec.unique_value = 0x01020304;
  spec.final_status = 0xC0000001;
  spec.number = 5;
  spec.number_format = NumberFormat::kDecimal;
  const std::string e = EncodeEntry(spec);
  // The length must be given, because the data is full of zero bytes and the constructor would
  // otherwise stop at the first one. The total is 40 bytes of header, 6 for "Cä" and 4 for "5"
  // with their terminators, and 4 at the end. Keeping the strings in literals of their own also
  // matters: in one literal, \x00 followed by C would be read as the single byte 0x0C.
  const std::string expected(
      "\x0e\x00\x00\x00"                  // major function 14, retry 0, dump size 0
      "\x02\x00\x28\x00"                  // two strings at offset 40
      "\x00\x00\x00\x00"                  // event category 0, padding
      "\x3b\x01\x04\xe0"                  // message id
      "\x04\x03\x02\x01"                  // unique value
      "\x01\x00\x00\xc0"                  // final status
      "\x00\x00\x00\x00\x00\x00\x00\x00"  // sequence number, control code
      "\x00\x00\x00\x00\x00\x00\x00\x00"  // device offset
      "C\x00\xe4\x00\x00\x00"             // "Cä"
      "5\x00\x00\x00"                     // "5"
      "\x00\x00\x00\x00",                 // the closing 4 bytes
      54);
  EXPECT_EQ(e, expected);
}

TEST(EventLogEntry, SizeIsFortyPlusStringsPlusFourAtLeastFortyEight) {
  EntrySpec spec;
  // No strings at all would give 40 + 0 + 4 = 44 bytes, which is raised to 48.
  EXPECT_EQ(EncodeEntry(spec).size(), 48u);
  // An empty text is still a string and costs one UTF-16 terminator, two bytes.
  spec.text = "";
  EXPECT_EQ(EncodeEntry(spec).size(), 48u);  // 46 raised to the minimum
  spec.text = "abcd";
  EXPECT_EQ(EncodeEntry(spec).size(), 54u);  // 40 + 10 + 4
}

TEST(EventLogEntry, LongTextIsShortenedToTheLimit) {
  EventLog log(Source::kVanelink);
  // Far more than an entry can hold, so the text has to be cut, while the port and the number in
  // front of it must come through whole.
  const std::string host(300, 'h');
  log.Write("COM5", 0xe004014b, 401, 0, 0, NumberFormat::kDecimal, host);
  std::vector<Record> records = ReadLog();
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  ASSERT_EQ(r.strings.size(), 3u);
  EXPECT_EQ(r.strings[0], "COM5");
  EXPECT_EQ(r.strings[1], "0");
  // 98 UTF-16 units for the strings: "COM5" 5, "0" 2, the text 90 + 1.
  EXPECT_EQ(r.strings[2], std::string(90, 'h'));

  // The same strings again, encoded without a file, to check that shortening uses the limit up
  // exactly: 40 + 98 * 2 + 4 = 240 bytes.
  EntrySpec spec;
  spec.port = "COM5";
  spec.number_format = NumberFormat::kDecimal;
  spec.text = host;
  EXPECT_EQ(EncodeEntry(spec).size(), kMaxEntrySize);
}

TEST(EventLogEntry, ShorteningNeverSplitsASurrogatePair) {
  std::string emoji;
  for (int i = 0; i < 100; ++i) emoji += "\xf0\x9f\x98\x80";  // U+1F600, two UTF-16 units
  EntrySpec spec;
  spec.port = "COM10";  // 6 units leave an odd 91 for the text and its terminator
  spec.text = emoji;
  const std::string e = EncodeEntry(spec);
  // The entry may stay below the limit here. The strings take 6 + 90 + 1 = 97 units, which makes
  // 40 + 194 + 4 = 238 bytes, because a lone spare unit cannot hold a character that needs two.
  EXPECT_LE(e.size(), kMaxEntrySize);
  std::vector<Record> records;
  std::vector<Damage> damaged;
  LogScanner scanner;
  // Framing the entry in memory lets the scanner decode it without going through the writer or a
  // log file.
  scanner.Feed(EncodeFrame(Source::kVanelink, 0, e), &records, &damaged);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].strings.size(), 2u);
  // Of 98 units the port takes 6 and the text's terminator 1, which leaves 91. That is room for 45
  // whole pairs; filling the last unit would store half of the 46th, which reads back as an
  // invalid character. Each emoji is 4 bytes in UTF-8, hence 45 * 4.
  EXPECT_EQ(records[0].strings[1], emoji.substr(0, 45 * 4));
}

TEST(EventLogEntry, OverlongPortIsShortenedAfterTheText) {
  EntrySpec spec;
  // Too long to fit even without any text, so cutting the text alone cannot bring the entry down
  // to the limit.
  spec.port = std::string(200, 'P');
  spec.number = 0xFFFFFFFF;
  spec.number_format = NumberFormat::kHex;
  // The text is given up first, down to an empty string. It stays in the entry as a string, so the
  // count and the numbering of the references do not change. Only then is the port cut, and the
  // number is kept whole.
  spec.text = "gone";
  const std::string e = EncodeEntry(spec);
  EXPECT_EQ(e.size(), kMaxEntrySize);
  std::vector<Record> records;
  std::vector<Damage> damaged;
  LogScanner scanner;
  scanner.Feed(EncodeFrame(Source::kVanelink, 0, e), &records, &damaged);
  ASSERT_EQ(records.size(), 1u);
  // 98 units: the number "0xFFFFFFFF" 11, an empty text 1, the port 86.
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{std::string(85, 'P'), "0xFFFFFFFF", ""}));
}

TEST(EventLogEntry, RecordCarriesTheHeaderFields) {
  EventLog log(Source::kVanedial);
  // The header values are all different, so two fields swapped between writer and scanner would
  // show up. The major function comes last, after the optional text.
  log.Write("COM7", 0xa00400ce, 77, 0xC0000001, 8000, NumberFormat::kDecimal, std::nullopt,
            kMajorClose);
  std::vector<Record> records = ReadLog();
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  EXPECT_EQ(r.source, Source::kVanedial);
  EXPECT_EQ(r.major_function, kMajorClose);
  EXPECT_EQ(r.message_id, 0xa00400ceu);
  EXPECT_EQ(r.unique_value, 77u);
  EXPECT_EQ(r.final_status, 0xC0000001u);
  EXPECT_EQ(r.offset, 0u);
  // Written just now (within a minute of the wall clock).
  const int64_t now = kUnixEpochAs1601 + static_cast<int64_t>(time(nullptr)) * 10000000;
  // Times are counted in units of 100 ns, 10,000,000 to the second, so the bound is 600,000,000
  // units. The absolute value allows for a difference either way, as time() drops the fraction of
  // a second.
  EXPECT_LT(std::abs(r.time - now), 60LL * 10000000);
}

// ---------------------------------------------------------------------------
// Message tables and rendering

TEST(EventLogMessages, ExactTexts) {
  // The strings are given as a record holds them, without the source name, so the first one fills
  // %2. Ids 0x60040065 and 0x60040066 appear under both sources with different texts, which shows
  // that the source is part of the lookup. The \n in the expected texts comes from %n in the
  // templates.
  struct Case {
    Source source;
    uint32_t id;
    std::vector<std::string> strings;
    const char* english;
    const char* german;
  } cases[] = {
      {Source::kVanelink,
       0xe004014b,
       {"COM5", "0", "lanbox.local"},
       "COM5: \"lanbox.local\" is not a valid host name.",
       "COM5: \"lanbox.local\" ist kein gültiger Hostname."},
      {Source::kVanelink,
       0x60040066,
       {"COM5"},
       "COM5: An application program appears to have written all its data byte by byte. Due to "
       "enabled safety restrictions on the transmit buffer, all network traffic, too, was done "
       "one character at a time. \n Serial throughput is very poor under such conditions.",
       "COM5: Ein Anwendungsprogramm hat alle seine Sendedaten einzeln byteweise geschrieben. "
       "Wegen aktivierter Sicherheitsoptionen für den Sendepuffer wurden alle Zeichen auch "
       "einzeln an den Lanbox übertragen. \n So etwas ist schlecht für den Datendurchsatz auf "
       "der seriellen Schnittstelle."},
      {Source::kVanelink,
       0xe0040141,
       {"COM5"},
       "The registry value \"HKLM\\Software\\Orvane\\Lanbox\\COM5\\Valid\" can be read but not "
       "written. This is strange.",
       "Der Registry-Wert \"HKLM\\Software\\Orvane\\Lanbox\\COM5\\Valid\" lässt sich lesen, aber "
       "nicht schreiben. Das sollte eigentlich nicht vorkommen."},
      {Source::kVanelink,
       0x60040065,
       {},
       "The current configuration has no active connections. Starting the Portvane was aborted.",
       "Die Konfigurationsdaten enthalten keine aktiven Verbindungen. Der Start der Portvane wird "
       "abgebrochen."},
      {Source::kVanelink,
       0xa00400ca,
       {"COM5", "\\Device\\Vanelink0"},
       "Unable to delete the device map entry for the symbolic link COM5/\\Device\\Vanelink0.",
       "Der DeviceMap-Eintrag für die Namensverknüpfung COM5/\\Device\\Vanelink0 lässt sich nicht "
       "mehr entfernen."},
      {Source::kVanedial,
       0x60040065,
       {},
       "The current configuration has no active COM ports. The virtual modem driver is shutting "
       "down.",
       "Die Konfigurationsdaten enthalten keine aktiven COM-Ports. Der Start des virtuellen "
       "Modem-Treibers wird abgebrochen."},
      {Source::kVanedial,
       0xa00400ce,
       {"COM7", "8000"},
       "TCP port 8000, on which COM7 was supposed to handle incoming calls, is already in use, "
       "possibly by another application.",
       "TCP-Port 8000, auf dem COM7 Anrufe entgegennehmen sollte, ist bereits belegt, "
       "möglicherweise durch eine andere Anwendung."},
      {Source::kVanedial,
       0x60040066,
       {"COM7"},
       "COM7 had no valid modem configuration data and has been reset to a default "
       "configuration.",
       "Für COM7 sind keine gültigen Modem-Konfigurationsdaten vorhanden. Es wurde eine neue "
       "Standardkonfiguration erzeugt."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Render(c.source, c.id, Lang::kEnglish, c.strings), c.english) << std::hex << c.id;
    EXPECT_EQ(Render(c.source, c.id, Lang::kGerman, c.strings), c.german) << std::hex << c.id;
  }
}

// The numbered references (%1..) of a template; -1 for a '%' that is
// neither a reference nor %n.
std::set<int> References(const char* t) {
  std::set<int> refs;
  // Steps over each reference as a whole. "%2: %3%n" gives {2, 3}, and "%12" gives {1, -1},
  // because a second digit would leave open which reference is meant. Looking at p[1] stays inside
  // the string even for a '%' at the very end, where it finds the terminator and reports -1.
  for (const char* p = t; *p; ++p) {
    if (*p != '%') continue;
    if (p[1] == 'n') {
      ++p;
    } else if (p[1] >= '1' && p[1] <= '9') {
      refs.insert(p[1] - '0');
      ++p;
      // p now stands on the first digit, so p[1] is the character after the reference.
      if (p[1] >= '0' && p[1] <= '9') refs.insert(-1);
    } else {
      refs.insert(-1);
    }
  }
  return refs;
}

TEST(EventLogMessages, EveryIdInBothLanguagesWithItsStrings) {
  // Values that are easy to tell apart and contain no '%', so the checks on the rendered text
  // below can rely on finding them and on any '%' being a leftover.
  const std::vector<std::string> strings = {"COM5", "42", "host"};
  for (Source source : {Source::kVanelink, Source::kVanedial}) {
    // Collected anew for each source, since the two tables may share ids but a single table may
    // not repeat one.
    std::set<uint32_t> ids;
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(MessageTable(source).empty());
    for (const Message& m : MessageTable(source)) {
      SCOPED_TRACE(::testing::Message() << SourceName(source) << std::hex << " 0x" << m.id);
      EXPECT_TRUE(ids.insert(m.id).second) << "duplicate id";
      // Customer bit, facility 4, and a number in the severity's range.
      EXPECT_EQ(m.id & 0x2FFF0000u, 0x20040000u);
      // The low 16 bits are the number, read in decimal: 0x60040067 is informational 103,
      // 0xa00400cf is warning 207 and 0xe004013b is error 315. A new message therefore has to take
      // its number from the hundred that belongs to its severity.
      const uint32_t number = m.id & 0xFFFF;
      switch (SeverityOf(m.id)) {
        case Severity::kInformational:
          EXPECT_TRUE(number >= 100 && number < 200);
          break;
        case Severity::kWarning:
          EXPECT_TRUE(number >= 200 && number < 300);
          break;
        case Severity::kError:
          EXPECT_TRUE(number >= 300 && number < 400);
          break;
        case Severity::kSuccess:
          ADD_FAILURE() << "success code in a message table";
          break;
      }
      ASSERT_NE(MessageTemplate(source, m.id, Lang::kEnglish), nullptr);
      ASSERT_NE(MessageTemplate(source, m.id, Lang::kGerman), nullptr);
      EXPECT_GT(std::strlen(m.english), 10u);
      EXPECT_GT(std::strlen(m.german), 10u);
      // An entry provides at most three strings after the source name, and
      // both languages use the same ones.
      const std::set<int> en = References(m.english);
      const std::set<int> de = References(m.german);
      EXPECT_EQ(en, de);
      // This also turns down the -1 that References returns for a malformed '%', and %1, which
      // would repeat the source name.
      for (int r : en) EXPECT_TRUE(r >= 2 && r <= 4) << "%" << r;
      for (Lang lang : {Lang::kEnglish, Lang::kGerman}) {
        const std::string text = Render(source, m.id, lang, strings);
        EXPECT_EQ(text.find('%'), std::string::npos) << text;
        // Reference %r takes string r - 2, so %2 must bring in "COM5", %3 "42" and %4 "host".
        for (int r : en) EXPECT_NE(text.find(strings[r - 2]), std::string::npos) << text;
      }
    }
  }
  // The sizes are fixed on purpose of the check: adding or removing a message means changing the
  // number here as well.
  EXPECT_EQ(MessageTable(Source::kVanelink).size(), 40u);
  EXPECT_EQ(MessageTable(Source::kVanedial).size(), 17u);  // with the unusable TLS file
}

// Lookup never falls back to the other source's table. An id that only the other source defines
// yields nullptr, as the last two checks show, one for each direction.
TEST(EventLogMessages, SameIdDiffersBetweenSources) {
  EXPECT_STREQ(MessageTemplate(Source::kVanelink, 0xa00400cc, Lang::kEnglish),
               "%2: Lanboxes do not support handshake on DCD.");
  EXPECT_STREQ(MessageTemplate(Source::kVanedial, 0xa00400cc, Lang::kEnglish),
               "Failed to read the modem configuration for %2.");
  EXPECT_EQ(MessageTemplate(Source::kVanedial, 0xa00400c8, Lang::kEnglish), nullptr);
  EXPECT_EQ(MessageTemplate(Source::kVanelink, 0xa00400c9, Lang::kGerman), nullptr);
}

// Expansion is a single pass over the template. A string that happens to contain %3 or %n is
// printed as it is and cannot pull in another string or a line break.
TEST(EventLogMessages, RenderSpecialCases) {
  // %1 is the source name; a reference without a string stays visible.
  EXPECT_EQ(Render(Source::kVanedial, 0xe0040139, Lang::kEnglish, {"COM7"}),
            "The device map entry for COM7/%3 has apparently been deleted from the Registry. "
            "This is not allowed! \n In case the port has also been renumbered in the meantime, "
            "you may possibly find that the driver now refuses to start again, until you reboot "
            "your computer.");
  // Inserted strings are not expanded again.
  EXPECT_EQ(Render(Source::kVanelink, 0xe0040131, Lang::kEnglish, {"%3%n"}),
            "Failed to create %3%n.");
}

// An id without a template still shows what the entry recorded: its strings follow in quotes, and
// that sentence is dropped when there are none. The second id has a text under Vanelink but not
// under Vanedial, so it ends up here too.
TEST(EventLogMessages, UnknownIdFallback) {
  EXPECT_EQ(Render(Source::kVanelink, 0xe0040199, Lang::kEnglish, {"COM5", "7"}),
            "The description for event 0xe0040199 from source Vanelink cannot be found. "
            "The entry's strings: \"COM5\", \"7\".");
  EXPECT_EQ(Render(Source::kVanedial, 0x60040067, Lang::kGerman, {}),
            "Die Beschreibung für Ereignis 0x60040067 aus der Quelle Vanedial wurde nicht "
            "gefunden.");
}

TEST(EventLogMessages, NamesAndSeverities) {
  EXPECT_EQ(ParseSource("vanelink"), Source::kVanelink);
  EXPECT_EQ(ParseSource("Vanedial"), Source::kVanedial);
  // The whole name has to match, though not its case; a common prefix would not tell the two
  // sources apart.
  EXPECT_EQ(ParseSource("Vane"), std::nullopt);
  EXPECT_EQ(SeverityOf(0x60040064), Severity::kInformational);
  EXPECT_EQ(SeverityOf(0xa00400c8), Severity::kWarning);
  EXPECT_EQ(SeverityOf(0xe0040130), Severity::kError);
  EXPECT_STREQ(SeverityName(Severity::kInformational, Lang::kEnglish), "Information");
  EXPECT_STREQ(SeverityName(Severity::kWarning, Lang::kGerman), "Warnung");
  EXPECT_STREQ(SeverityName(Severity::kError, Lang::kGerman), "Fehler");
}

TEST(EventLogUtf, RoundTripAndInvalidInput) {
  // Covers sequences of two, three and four bytes; the last becomes a surrogate pair in UTF-16 and
  // has to be joined again on the way back.
  const std::string text = "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
  // Invalid input is replaced, not dropped, and decoding goes on right after it: the stray byte
  // and the cut-off sequence give one U+FFFD each, and the "a" between them survives. The literal
  // is split because \xffa would be read as one escape.
  EXPECT_EQ(Utf8ToUtf16("\xff"
                        "a\xc3"),
            u"\uFFFDa\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xed\xa0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  // Half a surrogate pair has no valid UTF-8 form, so it becomes U+FFFD, which is EF BF BD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t{0xD800})), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace portvane::eventlog
