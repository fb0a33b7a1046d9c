// Reading the log back: damaged and cut-off files, pieces of any size, and
// following a growing or replaced file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/paths.h"
#include "tests/support/test_env.h"

namespace portvane::eventlog {
namespace {

using namespace std::string_literals;

// Builds one complete frame as the log stores it. The time is derived from unique, not from a
// clock, so equal arguments give equal bytes and tests can use Frame(n).size() to work out
// offsets. Leaving text out is distinct from passing an empty string.
std::string Frame(uint32_t unique, std::optional<std::string> text = std::nullopt) {
  EntrySpec spec;
  spec.port = "COM5";
  spec.message_id = 0xe004014b;
  spec.unique_value = unique;
  spec.number_format = NumberFormat::kDecimal;
  spec.text = std::move(text);
  return EncodeFrame(Source::kVanelink, kUnixEpochAs1601 + unique, EncodeEntry(spec));
}

// What one ScanAll found. uniques and offsets run in parallel, one element of each per whole
// record. pending counts the bytes at the end that the scanner holds back because more input could
// still complete them, and pending_offset is where they start.
struct Scan {
  std::vector<uint32_t> uniques;
  std::vector<uint64_t> offsets;
  std::vector<Damage> damaged;
  size_t pending = 0;
  uint64_t pending_offset = 0;
};

// Feeds bytes to a single scanner in steps of piece, so a frame split between two Feed calls has
// to be joined by the scanner's own state. A piece of 0 means everything in one call.
Scan ScanAll(const std::string& bytes, size_t piece = 0) {
  Scan s;
  LogScanner scanner;
  std::vector<Record> records;
  // Empty input still gets a step of 1, as a step of 0 must not reach the loop below.
  if (piece == 0) piece = bytes.size() ? bytes.size() : 1;
  for (size_t i = 0; i < bytes.size(); i += piece)
    scanner.Feed(std::string_view(bytes).substr(i, piece), &records, &s.damaged);
  for (const Record& r : records) {
    s.uniques.push_back(r.unique_value);
    s.offsets.push_back(r.offset);
  }
  s.pending = scanner.pending();
  s.pending_offset = scanner.pending_offset();
  return s;
}

// Sums the lengths so that a test need not depend on how many stretches the scanner reports the
// damage in.
uint64_t DamagedBytes(const std::vector<Damage>& d) {
  uint64_t n = 0;
  for (const Damage& x : d) n += x.length;
  return n;
}

TEST(EventLogReader, WholeLogInPiecesOfAnySize) {
  const std::string log = Frame(1) + Frame(2, "x") + Frame(3, std::string(50, 'y'));
  // Pieces of 1 put a break between any two bytes, in headers as well as in entries.
  for (size_t piece : {0, 1, 3, 7, 20, 68, 1000}) {
    Scan s = ScanAll(log, piece);
    EXPECT_EQ(s.uniques, (std::vector<uint32_t>{1, 2, 3})) << piece;
    EXPECT_TRUE(s.damaged.empty()) << piece;
    EXPECT_EQ(s.pending, 0u) << piece;
  }
  Scan s = ScanAll(log);
  EXPECT_EQ(s.offsets,
            (std::vector<uint64_t>{0, Frame(1).size(), Frame(1).size() + Frame(2, "x").size()}));
}

TEST(EventLogReader, CutOffLogIsReadUpToTheLastWholeEntry) {
  const std::string a = Frame(1), b = Frame(2), c = Frame(3);
  const std::string log = a + b + c;
  // The cuts run from a single byte of c to all but its last. An unfinished end may still be
  // completed by a later append, so it counts as pending and not as damage.
  for (size_t cut : {size_t{1}, size_t{5}, size_t{19}, size_t{20}, c.size() - 1}) {
    Scan s = ScanAll(log.substr(0, a.size() + b.size() + cut));
    EXPECT_EQ(s.uniques, (std::vector<uint32_t>{1, 2})) << cut;
    EXPECT_TRUE(s.damaged.empty()) << cut;
    EXPECT_EQ(s.pending, cut);
    EXPECT_EQ(s.pending_offset, a.size() + b.size());
  }
}

TEST(EventLogReader, DamagedEntryIsSkippedAndLaterOnesAreRead) {
  const std::string a = Frame(1), b = Frame(2, "text"), c = Frame(3);
  struct Case {
    const char* name;
    size_t at;  // byte of b to change
    char value;
  } cases[] = {
      {"magic", 0, 'X'},
      {"size too small", 4, 10},
      {"size larger than the frame", 4, static_cast<char>(b.size() + 30)},
      {"source", 6, 9},
      {"version", 7, 2},
      {"time", 9, 1},
      {"checksum", 17, 0x55},
      {"message id", kFrameHeaderSize + 13, 0x11},
      {"string", kFrameHeaderSize + 40, 'Z'},
  };
  for (const Case& k : cases) {
    std::string bad = b;
    // value is a mask that flips bits of the original byte, not the byte to store. A mask of 0
    // would change nothing, so 1 takes its place and the entry is damaged in every case.
    bad[k.at] = static_cast<char>(bad[k.at] ^ (k.value ? k.value : 1));
    Scan s = ScanAll(a + bad + c);
    EXPECT_EQ(s.uniques, (std::vector<uint32_t>{1, 3})) << k.name;
    ASSERT_EQ(s.damaged.size(), 1u) << k.name;
    // One stretch covering exactly b means the scanner found the start of c again, even when the
    // size field itself was changed.
    EXPECT_EQ(s.damaged[0].offset, a.size()) << k.name;
    EXPECT_EQ(s.damaged[0].length, bad.size()) << k.name;
    EXPECT_EQ(s.pending, 0u) << k.name;
  }
}

TEST(EventLogReader, TornEntryFollowedByLaterEntries) {
  // A writer that stopped half-way (a full disk), and entries appended after.
  const std::string a = Frame(1), b = Frame(2), c = Frame(3), d = Frame(4);
  // The size in b's header now reaches into c. Skipping that many bytes would lose entry 3, so the
  // scanner has to look for the next frame right after the 30 bytes that were written.
  const std::string log = a + b.substr(0, 30) + c + d;
  for (size_t piece : {0, 1, 13}) {
    Scan s = ScanAll(log, piece);
    EXPECT_EQ(s.uniques, (std::vector<uint32_t>{1, 3, 4})) << piece;
    EXPECT_EQ(DamagedBytes(s.damaged), 30u) << piece;
    EXPECT_EQ(s.pending, 0u);
  }
}

TEST(EventLogReader, GarbageAroundEntries) {
  // The s suffix keeps the zero bytes; as a plain C string the junk would end after its first
  // three characters. It contains beginnings that resemble a frame, which the scanner must give up
  // again without losing the real frame behind them.
  const std::string junk = "PVE\x00garbage PVEL\x44\x00\x01\x01 more"s;
  Scan s = ScanAll(junk + Frame(1) + junk + Frame(2) + "tail junk");
  EXPECT_EQ(s.uniques, (std::vector<uint32_t>{1, 2}));
  // The 9 is the length of "tail junk", which cannot be the start of a frame and so is reported at
  // once, not held back.
  EXPECT_EQ(DamagedBytes(s.damaged), 2 * junk.size() + 9);
  EXPECT_EQ(s.pending, 0u);

  Scan only = ScanAll(std::string(1000, '\xff'));
  EXPECT_TRUE(only.uniques.empty());
  EXPECT_EQ(DamagedBytes(only.damaged), 1000u);

  // A trailing start of a frame is kept back, not called damage.
  Scan tail = ScanAll("xyz" + Frame(1) + "PV");
  EXPECT_EQ(tail.uniques, (std::vector<uint32_t>{1}));
  EXPECT_EQ(tail.pending, 2u);
}

TEST(EventLogReader, FileReaderFollowsAppendsAndRestartsOnReplacement) {
  const std::string path = paths::EventLogFile();
  LogFileReader reader(path);
  std::vector<Record> records;
  std::vector<Damage> damaged;
  std::string error;
  // A log that does not exist yet is a state of its own, not an error, and the same reader picks
  // the file up once it appears.
  EXPECT_EQ(reader.Poll(&records, &damaged, &error), LogFileReader::Status::kMissing);

  EventLog log(Source::kVanelink);
  log.Write("COM5", 0xe0040131, 1, 0);
  // Starts as true so that the check below proves Poll cleared it.
  bool restarted = true;
  EXPECT_EQ(reader.Poll(&records, &damaged, &error, &restarted), LogFileReader::Status::kOk);
  EXPECT_FALSE(restarted);
  ASSERT_EQ(records.size(), 1u);
  log.Write("COM5", 0xe0040131, 2, 0);
  // Poll appends to records, so the total is 2 although only the second entry was read this time.
  EXPECT_EQ(reader.Poll(&records, &damaged, &error), LogFileReader::Status::kOk);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].unique_value, 2u);
  EXPECT_EQ(reader.Poll(&records, &damaged, &error), LogFileReader::Status::kOk);
  EXPECT_EQ(records.size(), 2u);  // nothing new

  // Replaced by a new, shorter file: read from its start.
  ASSERT_EQ(unlink(path.c_str()), 0);
  log.Write("COM6", 0xe0040131, 3, 0);
  // Cleared so that the single record counted below can only come from the new file.
  records.clear();
  EXPECT_EQ(reader.Poll(&records, &damaged, &error, &restarted), LogFileReader::Status::kOk);
  EXPECT_TRUE(restarted);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].unique_value, 3u);
  EXPECT_TRUE(damaged.empty());
}

TEST(EventLogReader, LongLogIsReadInPortions) {
  std::string log;
  for (uint32_t i = 0; i < 20000; ++i) log += Frame(i);
  ASSERT_GT(log.size(), 1u << 20);
  testing::WriteFile(paths::EventLogFile(), log);
  LogFileReader reader(paths::EventLogFile());
  std::vector<Record> records;
  std::vector<Damage> damaged;
  std::string error;
  int polls = 0;
  // Polls until end_offset stops moving. The start value differs from any real offset, so the
  // first round always runs.
  for (uint64_t before = ~0ull; before != reader.end_offset(); ++polls) {
    before = reader.end_offset();
    ASSERT_EQ(reader.Poll(&records, &damaged, &error), LogFileReader::Status::kOk);
  }
  // The last poll finds nothing new, so a reader that took the whole file in one go would stop at
  // 2; more than 2 shows at least two portions.
  EXPECT_GT(polls, 2);
  ASSERT_EQ(records.size(), 20000u);
  EXPECT_EQ(records.back().unique_value, 19999u);
  // A frame cut by the end of a portion must be completed by the next poll, not reported as
  // damage.
  EXPECT_TRUE(damaged.empty());
}

TEST(EventLogReader, UnreadableFileIsAnError) {
  if (geteuid() == 0) {
    // Root reads every file: use a folder in the file's place instead.
    ASSERT_TRUE(paths::MakeDirs(paths::EventLogFile()));
  } else {
    testing::WriteFile(paths::EventLogFile(), "");
    // Mode 0 denies reading to the file's owner as well, but not to root, hence the branch above.
    chmod(paths::EventLogFile().c_str(), 0);
  }
  LogFileReader reader(paths::EventLogFile());
  std::vector<Record> records;
  std::vector<Damage> damaged;
  std::string error;
  EXPECT_EQ(reader.Poll(&records, &damaged, &error), LogFileReader::Status::kError);
  EXPECT_NE(error.find("System.evt"), std::string::npos) << error;
}

}  // namespace
}  // namespace portvane::eventlog
