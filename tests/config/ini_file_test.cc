/*
 * Checks reading and editing with IniDocument, writing with IniWriter, and the number, text, port
 * default and scramble helpers around them. Tables of inputs with literal results pin down the
 * stored format. IniDocument works in memory and IniWriter writes to a file, yet both give the
 * same layout in UTF-16LE with a byte order mark.
 */
#include "config/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "config/port_entry.h"
#include "config/scramble.h"
#include "config/text.h"
#include "platform/paths.h"
#include "tests/support/test_env.h"

namespace portvane::config {
namespace {

std::string Utf16File(const std::string& text) { return "\xFF\xFE" + Utf8ToUtf16Le(text); }

// The second form is UTF-16LE without a mark, which the parser must tell from the bytes alone. The
// ü differs between the encodings, so a wrong guess shows.
TEST(ConfigIni, ReadsEveryEncodingAlike) {
  const std::string text = "\r\n[Vanelink0]\r\nDosDevices=COM5\r\nDescription=Bühne\r\n";
  for (const std::string& bytes :
       {Utf16File(text), Utf8ToUtf16Le(text), std::string("\xEF\xBB\xBF") + text, text}) {
    IniDocument doc = IniDocument::Parse(bytes);
    std::string v;
    ASSERT_TRUE(doc.Get("vanelink0", "dosdevices", &v));
    EXPECT_EQ(v, "COM5");
    ASSERT_TRUE(doc.Get("VANELINK0", "Description", &v));
    EXPECT_EQ(v, "Bühne");
  }
}

TEST(ConfigIni, ReadingRules) {
  // Blanks around sections, names and values are dropped. A closed pair of quotes goes too but
  // keeps the blanks inside. The first of two equal names wins, so name=second is ignored.
  IniDocument doc = IniDocument::Parse(
      "[ A ]\n  Name  =  padded value  \nQuoted=\"  in quotes \"\nHalf=\"open\n"
      "NoEquals\n=novalue\nname=second\n[a]\nOther=1\n[B]\nx=1\r");
  struct Case {
    const char* section;
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"A", "name", true, "padded value"},
      {"a", "Quoted", true, "  in quotes "},
      {"A", "Half", true, "\"open"},
      {"A", "NoEquals", false, ""},
      {"A", "Other", false, ""},  // a later section of the same name is not read
      {"B", "X", true, "1"},
      {"C", "x", false, ""},
  };
  for (const Case& c : cases) {
    std::string v;
    EXPECT_EQ(doc.Get(c.section, c.name, &v), c.found) << c.section << "/" << c.name;
    if (c.found) {
      EXPECT_EQ(v, c.value) << c.name;
    }
  }
  EXPECT_EQ(doc.SectionNames(), (std::vector<std::string>{"A", "B"}));
}

TEST(ConfigIni, LongValuesAreCut) {
  std::string big(5000, 'x');
  IniDocument doc = IniDocument::Parse("[S]\nv=" + big + "\n");
  std::string v;
  ASSERT_TRUE(doc.Get("S", "v", &v));
  EXPECT_EQ(v.size(), kMaxFileValueChars);
}

TEST(ConfigIni, NumbersAsHex) {
  EXPECT_EQ(FormatHex32(2000), "7d0");
  // Written as 32-bit two's complement: 8100 is 1fa4, and 2^32 minus that is ffffe05c.
  EXPECT_EQ(FormatHex32(static_cast<uint32_t>(-8100)), "ffffe05c");
  EXPECT_EQ(FormatHex32(8000), "1f40");
  EXPECT_EQ(FormatHex32(0), "0");
  // There is no error result: parsing stops at the first character that is not a hex digit, so
  // 12zz gives 0x12 and junk gives 0.
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {{"7d0", 2000},         {"7D0", 2000}, {"ffffe05c", 0xffffe05c}, {"junk", 0},
               {"", 0},               {"12zz", 0x12}, {"0x10", 16},             {"-1", 0xffffffff},
               {"100000001", 1},      // wraps at 32 bits
               {"00000000000000000001f", 0}};  // only 19 characters are looked at
  for (const Case& c : cases) EXPECT_EQ(ParseHex32(c.text), c.value) << c.text;
}

TEST(ConfigIni, ByteBlocks) {
  const uint8_t data[] = {0x01, 0xFF, 0x10};
  // The last byte is a checksum, the low byte of the sum: 01 + FF + 10 = 110 in hex, so 10.
  EXPECT_EQ(FormatBlock(data, 3), "01FF1010");
  EXPECT_EQ(FormatBlock(nullptr, 0), "00");
  uint8_t profile[kProfileBytes];
  for (size_t i = 0; i < sizeof profile; ++i) profile[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(FormatBlock(profile, sizeof profile).size(), 84u);

  struct Case {
    const char* text;
    size_t max;
    bool ok;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"01FF1010", 40, true, {0x01, 0xFF, 0x10}},
      {"01FF10EE", 40, true, {0x01, 0xFF, 0x10}},  // a wrong checksum is not checked
      {"01ff1010", 40, true, {0x01, 0xFF, 0x10}},
      {"01FF1010", 2, true, {0x01, 0xFF}},  // digits beyond the buffer are dropped
      {"01FF101", 40, false, {}},           // odd length
      {"0", 40, false, {}},
      {"", 40, false, {}},
      {"00", 32, true, {}},  // the checksum alone: the empty block
      {"0G00", 40, false, {}},
  };
  for (const Case& c : cases) {
    // The AA shows whether out was touched: failure must leave it, success must replace it, even
    // with an empty block.
    std::vector<uint8_t> out = {0xAA};
    EXPECT_EQ(ParseBlock(c.text, c.max, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.bytes : std::vector<uint8_t>{0xAA}) << c.text;
  }
}

TEST(ConfigIni, WriterLayoutAndAccess) {
  std::string path = testing::TestDir() + "/out.ini";
  IniWriter w;
  ASSERT_TRUE(w.Open(path));
  w.Write("One", "a", "1");
  // Same section as One, so no new header. CR and LF each become a blank; a real line break would
  // start another line in the file.
  w.Write("one", "b", "two\r\nlines");
  w.Write("Two", "c", "");
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(testing::ReadFile(path),
            Utf16File("\r\n[One]\r\na=1\r\nb=two  lines\r\n\r\n[Two]\r\nc=\r\n"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  long gid = paths::PortvaneGid();
  if (gid >= 0) {
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(gid));
  }
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(ConfigIni, WriterFailsOnUncreatableFile) {
  IniWriter w;
  EXPECT_FALSE(w.Open(testing::TestDir() + "/missing/dir/out.ini"));
  // Close fails too, so a caller that checks only the last step still sees the error.
  EXPECT_FALSE(w.Close());
}

TEST(ConfigIni, SetAndDeleteSection) {
  IniDocument doc = IniDocument::Parse("[A]\nx=1\n[B]\ny=2\n");
  // Set on an existing name changes the value in place and keeps the first spelling, x; new names
  // and sections go to the end.
  doc.Set("a", "X", "3");
  doc.Set("A", "z", "4");
  doc.Set("C", "w", "5");
  EXPECT_TRUE(doc.DeleteSection("b"));
  EXPECT_FALSE(doc.DeleteSection("b"));
  EXPECT_EQ(doc.Serialize(), Utf16File("\r\n[A]\r\nx=3\r\nz=4\r\n\r\n[C]\r\nw=5\r\n"));
}

TEST(ConfigText, Utf16Limits) {
  EXPECT_EQ(Utf16Length("a\xF0\x9F\x98\x80"), 3u);  // a surrogate pair counts twice
  // A cut at 3 would fall inside the surrogate pair, so the whole character goes.
  EXPECT_EQ(CutToUtf16("ab\xF0\x9F\x98\x80", 3), "ab");
  EXPECT_EQ(CutToUtf16("äöü", 2), "äö");
  EXPECT_EQ(SanitizeUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  const uint8_t lone[] = {0x00, 0xD8, 'x', 0};
  EXPECT_EQ(Utf16LeToUtf8(lone, 4), "\xEF\xBF\xBDx");
}

// One letter per 100 from 8000 up: 8250 is 250 above, 250 / 100 = 2, so C. Below 8000 or past Z
// the answer is A.
TEST(ConfigPortEntry, TargetPortLetters) {
  struct Case {
    uint32_t port;
    char letter;
  } cases[] = {{8000, 'A'}, {8099, 'A'}, {8100, 'B'}, {8250, 'C'}, {10500, 'Z'},
               {10600, 'A'}, {7000, 'A'}, {0, 'A'}, {0xFFFFFFFF, 'A'}};
  for (const Case& c : cases) EXPECT_EQ(TargetPortLetter(c.port), c.letter) << c.port;
}

TEST(ConfigPortEntry, Defaults) {
  PortEntry modem(kModemDriver, 6, 9);
  EXPECT_EQ(modem.listen_port, 8600);
  EXPECT_EQ(modem.tls_listen_port, 8643);
  EXPECT_EQ(modem.type, LanModem);
  EXPECT_EQ(modem.state, NEW);
  EXPECT_EQ(modem.KeyName(), "Vanedial6");
  PortEntry box(kLanboxDriver, 700, 1);
  // The default is 8000 + 100 * index: 8600 for index 6 above, but 78000 for 700, which wraps at
  // 16 bits to 12464.
  EXPECT_EQ(box.listen_port, static_cast<uint16_t>(78000 % 65536));
  EXPECT_EQ(box.type, LanboxPort);
  EXPECT_EQ(box.line_settings, "9600,n,8,1");
  EXPECT_EQ(box.data_port, 8000u);
}

TEST(ConfigScramble, WordsLittleEndianAndInvolutive) {
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The key is XORed in as little-endian words, lowest byte 44 first, so the same call a second
  // time restores the data.
  Scramble(buf, 8, 0x11223344);
  const uint8_t expect[8] = {1 ^ 0x44, 2 ^ 0x33, 3 ^ 0x22, 4 ^ 0x11, 5 ^ 0x44, 6 ^ 0x33, 7 ^ 0x22, 8 ^ 0x11};
  EXPECT_EQ(0, memcmp(buf, expect, 8));
  Scramble(buf, 8, 0x11223344);
  const uint8_t orig[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, memcmp(buf, orig, 8));
}

}  // namespace
}  // namespace portvane::config
