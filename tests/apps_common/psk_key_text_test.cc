// The two forms of a pre-shared key and the 8-bit form of the texts.
#include "apps/common/psk_key_text.h"

#include <gtest/gtest.h>

namespace portvane::apps {
namespace {

QByteArray Bytes(std::initializer_list<int> b) {
  QByteArray out;
  for (int v : b) out += static_cast<char>(v);
  return out;
}

TEST(PskKeyText, HexGroupsTwoBytesWithABlankBetween) {
  EXPECT_EQ(KeyToHex(Bytes({1, 2, 3, 4, 5})), QStringLiteral("0102 0304 05"));
  // A text key of seven characters.
  EXPECT_EQ(KeyToHex("abcdefg"), QStringLiteral("6162 6364 6566 67"));
  EXPECT_EQ(KeyToHex(Bytes({0xAB, 0xFF})), QStringLiteral("abff"));
  EXPECT_EQ(KeyToHex({}), QString());
}

TEST(PskKeyText, HexIsReadInPairsIgnoringOtherCharacters) {
  struct Case {
    const char* text;
    size_t max;
    QByteArray want;
  } cases[] = {
      {"0102 0304 05", 64, Bytes({1, 2, 3, 4, 5})},
      {"01-02:0A0b", 64, Bytes({1, 2, 10, 11})},
      {"010", 64, Bytes({1})},  // a lone digit at the end is dropped
      {"zz  ", 64, {}},
      {"0102030405", 3, Bytes({1, 2, 3})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KeyFromHex(QString::fromLatin1(c.text), c.max), c.want) << c.text;
  // A very long hex text still gives at most the field's 64 bytes.
  EXPECT_EQ(KeyFromHex(QString(1000, QLatin1Char('7')), 64).size(), 64);
}

TEST(PskKeyText, TextFormOnlyWhenEveryByteHasBit20Or40) {
  EXPECT_TRUE(KeyShowsAsText("Secret key"));
  EXPECT_TRUE(KeyShowsAsText({}));
  EXPECT_TRUE(KeyShowsAsText(Bytes({0x20, 0x40, 0xE0})));
  EXPECT_FALSE(KeyShowsAsText(Bytes({0x00, 0x41})));
  EXPECT_FALSE(KeyShowsAsText(Bytes({0x41, 0x9F})));
  EXPECT_FALSE(KeyShowsAsText(Bytes({0x0A})));
}

TEST(PskKeyText, EightBitCharactersAreLatin1AndCut) {
  EXPECT_EQ(EightBit(QStringLiteral("Grüße"), 39), QByteArray("Gr\xfc\xdf" "e"));
  // A character without an 8-bit form becomes '?'.
  EXPECT_EQ(EightBit(QStringLiteral("a€b"), 39), QByteArray("a?b"));
  EXPECT_EQ(EightBit(QString(100, QLatin1Char('x')), 39).size(), 39);
  EXPECT_EQ(FromEightBit(QByteArray("Gr\xfc\xdf" "e")), QStringLiteral("Grüße"));
  EXPECT_EQ(KeyFromField(QStringLiteral("4142"), true, 64), QByteArray("AB"));
  EXPECT_EQ(KeyFromField(QStringLiteral("4142"), false, 63), QByteArray("4142"));
}

}  // namespace
}  // namespace portvane::apps
