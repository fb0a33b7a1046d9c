// Address fields as the Qt programs resolve them. Host names are looked up
// only where /etc/hosts answers ("localhost"): no test asks a DNS server.
#include "apps/common/host_address.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace portvane::apps {
namespace {

TEST(HostAddress, DottedFormsAndHostNames) {
  struct Case {
    const char* text;
    bool ok;
    const char* want;
  } cases[] = {
      {"10.0.0.5", true, "10.0.0.5"},
      {"   192.168.1.40", true, "192.168.1.40"},  // leading blanks skipped
      {"10.1", true, "10.0.0.1"},                 // the short dotted forms
      {"localhost", true, "127.0.0.1"},           // a letter: a host name
      {"  localhost", true, "127.0.0.1"},
      {"999.1.2.3", false, ""},
      {"1.2.3.4.5", false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"-1", false, ""},
  };
  for (const Case& c : cases) {
    uint32_t a = 0;
    EXPECT_EQ(ResolveHostAddress(QString::fromLatin1(c.text), &a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(DottedAddress(a), QString::fromLatin1(c.want)) << c.text;
    }
  }
}

TEST(HostAddress, ATextWithAZeroOrBinaryBytesIsNoAddress) {
  uint32_t a = 0;
  EXPECT_FALSE(ResolveHostAddress(QString::fromLatin1("10.0.0.5\0" "7", 10), &a));
  EXPECT_FALSE(ParseDottedAddress(QString::fromLatin1("\x01\x02\x03"), &a));
  // Over-long garbage is refused, not overflowed.
  EXPECT_FALSE(ParseDottedAddress(QString(5000, QLatin1Char('9')), &a));
}

TEST(HostAddress, LettersMakeAHostName) {
  EXPECT_TRUE(HasLetter(QStringLiteral("lanbox-3")));
  EXPECT_FALSE(HasLetter(QStringLiteral("10.0.0.5")));
  EXPECT_FALSE(HasLetter(QStringLiteral("1.2.3.ü")));  // only A-Z and a-z count
}

}  // namespace
}  // namespace portvane::apps
