// Dial strings as ATD hands them over (normalised, without the final ";").
#include "modem/dial_string.h"

#include <gtest/gtest.h>

#include <string>

namespace portvane::modem {
namespace {

// Flattens a parse result into one string, so a table row checks address or host, port and
// defaulted flag in a single comparison. A host is shown with its slash and takes precedence over
// the address; a trailing "d" marks a port the dial string did not give.
std::string Text(const std::optional<DialTarget>& t) {
  if (!t) return "ERROR";
  if (!t->host.empty())
    return "/" + t->host + ":" + std::to_string(t->port) + (t->port_defaulted ? "d" : "");
  // The address is held in network byte order, so its bytes in memory are already in dotted order:
  // 0x0100007f on a little-endian machine is 7f 00 00 01, printed as 127.0.0.1.
  const auto* b = reinterpret_cast<const uint8_t*>(&t->address);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]) + ":" + std::to_string(t->port) + (t->port_defaulted ? "d" : "");
}

DialInput Book() {
  DialInput in;
  in.phonebook = [](unsigned n) -> std::string {
    switch (n) {
      case 0: return "10.1.2.3:9000";
      case 1: return "/Modem.Example:8100";
      default: return "";
    }
  };
  return in;
}

// Twelve digits without separators split in threes, so 172016232090 gives 172, 016, 232, 090. In
// "12345,6" the third digit closes 123, the comma closes 45, 6 follows and the missing last group
// counts as 0.
TEST(DialString, Forms) {
  struct Case {
    const char* text;
    bool tls;
    const char* expect;
  } cases[] = {
      {"172.16.232.90", false, "172.16.232.90:8000d"},
      {"172.16.232.90", true, "172.16.232.90:8043d"},
      {"172.16.232.90:8100", true, "172.16.232.90:8100"},
      {"0,172.16.232.90", false, "172.16.232.90:8000d"},
      {"T172*16*232*90", false, "172.16.232.90:8000d"},
      {"172016232090", false, "172.16.232.90:8000d"},
      {"P9W10.0.0.1", false, "10.0.0.1:8000d"},
      {"!1.2.3.4", false, "1.2.3.4:8000d"},
      {"10..0.1", false, "10.0.0.1:8000d"},        // an empty group is 0
      {"10.0.0.1,", false, "10.0.0.1:8000d"},       // most digits before it: no pause
      {"1,2.3.4.5", false, "2.3.4.5:8000d"},
      {"12345,6", false, "123.45.6.0:8000d"},       // too many digits before: whole text
      {"256.1.1.1", false, "ERROR"},
      {"0.0.0.0", false, "ERROR"},
      {"", false, "ERROR"},
      {"T", false, "ERROR"},
      {"1.2.3.4:0", false, "ERROR"},
      {"1.2.3.4:65536", false, "ERROR"},
      {"1.2.3.4:65535", false, "1.2.3.4:65535"},
      {"/host.Example", false, "/host.Example:8000d"},
      {"/host.example:81", true, "/host.example:81"},
      {"/", false, "ERROR"},
      {"/:80", false, "ERROR"},
      {"/h:", false, "ERROR"},
      {"S=0", false, "10.1.2.3:9000"},
      {"S=1", false, "/Modem.Example:8100"},
      {"S=2", false, "ERROR"},                      // empty entry
      {"S=5", false, "ERROR"},
      {"TS=0", false, "10.1.2.3:9000"},
      {"L", false, "ERROR"},                        // nothing dialled yet
  };
  for (const Case& c : cases) {
    // A fresh input for each row leaves the last target unset, which the "L" row needs to get its
    // ERROR.
    DialInput in = Book();
    in.tls_default = c.tls;
    EXPECT_EQ(Text(ParseDialString(c.text, in)), c.expect) << c.text;
  }
}

TEST(DialString, RedialDefaultsThePortAgainOnlyWhenItWasDefaulted) {
  DialInput in = Book();
  in.last = {0x0100007f, 8000, true};
  EXPECT_EQ(Text(ParseDialString("L", in)), "127.0.0.1:8000d");
  in.tls_default = true;
  EXPECT_EQ(Text(ParseDialString("L", in)), "127.0.0.1:8043d");
  // TLS is still the default here, so 9100 staying put shows that a port once given outlives the
  // change that turned 8000 into 8043.
  in.last = {0x0100007f, 9100, false};
  EXPECT_EQ(Text(ParseDialString("L", in)), "127.0.0.1:9100");
}

TEST(DialString, AnyTextAnswersWithoutCrashing) {
  std::string s;
  // 37 is odd, so any 256 steps in a row pass through every byte value, NUL and those above 127
  // included.
  for (int i = 0; i < 2000; ++i) s.push_back(static_cast<char>(i * 37 % 256));
  DialInput in = Book();
  for (size_t n = 0; n < s.size(); n += 97) (void)ParseDialString(s.substr(0, n), in);
}

}  // namespace
}  // namespace portvane::modem
