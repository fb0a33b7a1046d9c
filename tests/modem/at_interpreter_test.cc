/*
 * Feeds typed bytes to an AtInterpreter and compares the exact bytes it answers, along with the
 * registers and call requests it leaves behind. The interpreter works on a ModemState that the
 * tests also read and change directly, for example to fake a ringing or connected call. Requests
 * to dial, answer or go on-line end in a FakeCalls object, which also collects the output and
 * supplies the time. With echo on, an expected answer begins with the typed characters themselves,
 * followed by the response.
 */
#include <gtest/gtest.h>

#include "modem/at_interpreter.h"
#include "tests/modem/modem_fixture.h"

namespace portvane::modem {
namespace {

using testing::FakeCalls;

class AtTest : public ::testing::Test {
 protected:
  // Both stored profiles are filled before the active registers are copied from profile 0, so the
  // state matches a modem just started with factory settings and ATZ has a profile to load.
  AtTest() : calls(m), at(m, nullptr, calls) {
    m.profile[0] = FactoryProfile(0);
    m.profile[1] = FactoryProfile(1);
    m.s = m.profile[0];
  }
  // Take() hands over only the output since the last call, so a test that ignores one result still
  // compares the next one exactly.
  std::string Type(std::string_view bytes) {
    at.Consume(bytes);
    return calls.Take();
  }

  // Members are constructed in declaration order: the state has to come before the two objects
  // built from it, and the calls before the interpreter.
  ModemState m;
  FakeCalls calls;
  AtInterpreter at;
};

// The name becomes part of the gtest test name, so it must be unique and made of letters, digits
// or underscores.
struct LineCase {
  const char* name;
  const char* input;
  const char* output;
};

// Command lines typed with factory settings (echo on, verbose, CR LF).
const LineCase kLines[] = {
    {"EmptyLine", "AT\r", "AT\r\r\nOK\r\n"},
    {"LowerCase", "at\r", "at\r\r\nOK\r\n"},
    {"MixedCase", "aT\r", "aT\r\r\nOK\r\n"},
    {"ReadS2", "ATS2?\r", "ATS2?\r\r\n043\r\n\r\nOK\r\n"},
    {"ReadS41", "ATS41?\r", "ATS41?\r\r\nERROR\r\n"},
    {"RegisterWithoutNumber", "ATS?\r", "ATS?\r\r\nERROR\r\n"},
    {"RegisterWithoutOperator", "ATS7\r", "ATS7\r\r\nERROR\r\n"},
    {"AmpersandT", "AT&T\r", "AT&T\r\r\nOK\r\n"},
    {"AmpersandTDigit", "AT&T0\r", "AT&T0\r\r\nERROR\r\n"},
    {"FlowControl7", "AT&K7\r", "AT&K7\r\r\nERROR\r\n"},
    {"DumbMode3", "AT&E3\r", "AT&E3\r\r\nERROR\r\n"},
    {"Phonebook4", "AT&Z4=1.2.3.4\r", "AT&Z4=1.2.3.4\r\r\nERROR\r\n"},
    {"PhonebookWithoutEquals", "AT&Z1\r", "AT&Z1\r\r\nERROR\r\n"},
    {"AmpersandDigit", "AT&1\r", "AT&1\r\r\nERROR\r\n"},
    {"Punctuation", "AT,\r", "AT,\r\r\nERROR\r\n"},
    {"NoEffectLetters", "ATB1L2M1X4%C1\\N3&G\r", "ATB1L2M1X4%C1\\N3&G\r\r\nOK\r\n"},
    {"HangUpWithoutCall", "ATH\r", "ATH\r\r\nOK\r\n"},
    {"OnlineWithoutCall", "ATO\r", "ATO\r\r\nERROR\r\n"},
    {"AnswerWithoutRing", "ATA\r", "ATA\r\r\nERROR\r\n"},
    {"NumericOnly", "ATV0\r", "ATV0\r0\r"},
    {"QuietNumericSilent", "ATE0Q1V0\r", "ATE0Q1V0\r"},
    {"Information3", "ATI3\r", "ATI3\r\r\nV3.92, 13.10.2021\r\n\r\nOK\r\n"},
    {"Information4", "ATI4\r", "ATI4\r\r\nOrvane-LANMODEM\r\n\r\nOK\r\n"},
    {"Information10", "ATI10\r", "ATI10\r\r\n\r\nERROR\r\n"},
    {"SpacesRemoved", "AT S 2 ?\r", "AT S 2 ?\r\r\n043\r\n\r\nOK\r\n"},
    {"Backspace", "ATX\b\bE1\r", "ATX\b \bE1\r\r\nOK\r\n"},
    {"BackspaceOnEmptyLine", "AT\bI2\r", "ATI2\r\r\nOK\r\n\r\nOK\r\n"},
    {"ErrorKeepsEarlierEffects", "ATS0=7,S0=9\r", "ATS0=7,S0=9\r\r\nERROR\r\n"},
    {"PrefixAfterNoise", "xxAT\r", "xxAT\r\r\nOK\r\n"},
};

// Each case runs on its own fixture, so a line such as ATV0 does not change the answer format of
// the cases after it.
class AtLines : public AtTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(AtLines, ExactBytes) { EXPECT_EQ(Type(GetParam().input), GetParam().output); }

INSTANTIATE_TEST_SUITE_P(Factory, AtLines, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AtTest, RegistersAreStoredModulo256) {
  // 300 - 256 = 44.
  Type("ATS2=300\r");
  EXPECT_EQ(m.s[2], 44);
  Type("ATS0=7,S0=9\r");
  EXPECT_EQ(m.s[0], 7);  // the command before the error kept its effect
}

// The factory setting is &D2, so the first line must really change bits 3 and 4 of S21. A parser
// that stopped at the largest 32-bit value would select operation 3 here, and one that dropped the
// upper bits would turn &K4294967296 into a valid &K0.
TEST_F(AtTest, NumbersBeyond32BitsKeepTheirValueModulo4) {
  Type("AT&D4294967296\r");  // 2^32: operation 0
  EXPECT_EQ(m.s[21] & 0x18, 0);
  Type("AT&D4294967298\r");  // 2^32 + 2: operation 2
  EXPECT_EQ(m.s[21] & 0x18, 0x10);
  EXPECT_EQ(Type("AT&K4294967296\r"), "AT&K4294967296\r\r\nERROR\r\n");  // still above 6
}

TEST_F(AtTest, QuietNumericThenLetterSendsNothing) {
  Type("ATE0Q1V0\r");
  // The empty answer also shows that echo is off by now; the E0 line itself was still echoed while
  // it was typed.
  EXPECT_EQ(Type("ATX\r"), "");
}

// The limit counts the characters after the AT prefix: 75 + 4 = 79. E0 would be characters 80 and
// 81, so echo staying on proves the cut, and S0 = 9 proves that nothing before it was lost.
TEST_F(AtTest, LongLineExecutesFirst79Characters) {
  // 75 letters without effect, then S0=9 (79 characters), then E0 (cut).
  std::string line = "AT" + std::string(75, 'X') + "S0=9E0\r";
  ASSERT_EQ(line.size(), 2 + 81 + 1u);
  std::string out = Type(line);
  EXPECT_EQ(m.s[0], 9);
  EXPECT_TRUE(m.echo());
  EXPECT_EQ(out.substr(out.size() - 6), "\r\nOK\r\n");
  EXPECT_EQ(std::string(m.command), std::string(75, 'X') + "S0=9");
}

TEST_F(AtTest, ChangedEnterCharacterEndsLinesAndResponses) {
  Type("ATS3=64\r");
  // 64 is '@'. The answer is the echo "ATS3?@", then "@\n064@\n" and "@\nOK@\n", with '@' wherever
  // CR stood before.
  EXPECT_EQ(Type("ATS3?@"), "ATS3?@@\n064@\n@\nOK@\n");
  EXPECT_EQ(Type("AT\r"), "AT\r");  // CR is now an ordinary character
}

TEST_F(AtTest, LineFeedAbove127IsSuppressed) {
  Type("ATS4=200\r");
  EXPECT_EQ(Type("AT\r"), "AT\r\rOK\r");
}

TEST_F(AtTest, RepeatCommandRunsLastLineAgain) {
  Type("ATS0=5\r");
  // Cleared by hand so that the 5 can only come from running the line again. A/ acts at once,
  // without an Enter character.
  m.s[0] = 0;
  EXPECT_EQ(Type("A/"), "A/\r\nOK\r\n");
  EXPECT_EQ(m.s[0], 5);
  // A dial line is repeated too.
  Type("ATD10.0.0.5:8000\r");
  // Dialing is refused in the other call states, so the repeated line needs an idle modem.
  m.call_state = CallState::kIdle;
  Type("A/");
  ASSERT_EQ(calls.dials.size(), 2u);
  EXPECT_EQ(calls.dials[1], "10.0.0.5:8000");
}

TEST_F(AtTest, DumbModeIgnoresPrefixAndRepeat) {
  Type("AT&E1\r");
  EXPECT_TRUE(m.dumb());
  EXPECT_EQ(Type("AT\r"), "AT\r");
  EXPECT_EQ(Type("A/"), "A/");
  // A repeat of the &E1 line would have raised the count to 2.
  EXPECT_EQ(calls.recomputes, 1);  // only the &E1 line ran
}

// The echo is the whole answer to an accepted dial. The closing ";" is taken off the number and
// becomes the stay_in_command flag, while the leading "/" is passed on.
TEST_F(AtTest, DialStartsCallWithoutResult) {
  EXPECT_EQ(Type("ATD/Host.Example:8000;\r"), "ATD/Host.Example:8000;\r");
  ASSERT_EQ(calls.dials.size(), 1u);
  EXPECT_EQ(calls.dials[0], "/Host.Example:8000");  // case kept after "/"
  EXPECT_TRUE(calls.stay_in_command);
}

TEST_F(AtTest, DialRefusedWhileRingingOrConnected) {
  for (CallState s : {CallState::kRinging, CallState::kConnected, CallState::kDialing}) {
    m.call_state = s;
    EXPECT_EQ(Type("ATD1.2.3.4\r"), "ATD1.2.3.4\r\r\nERROR\r\n");
  }
  EXPECT_TRUE(calls.dials.empty());
  m.call_state = CallState::kIdle;
  calls.dial_ok = false;  // unresolvable or invalid
  EXPECT_EQ(Type("ATD/nohost\r"), "ATD/nohost\r\r\nERROR\r\n");
}

TEST_F(AtTest, HangUpAndResetEndCalls) {
  m.call_state = CallState::kConnected;
  EXPECT_EQ(Type("ATH\r"), "ATH\r\r\nNO CARRIER\r\n");
  EXPECT_EQ(m.cause, DisconnectCause::kLocalAtCommand);
  m.call_state = CallState::kConnected;
  // H1 answers OK and leaves the call up: the state is not set again before ATZ, whose NO CARRIER
  // depends on a connected call.
  EXPECT_EQ(Type("ATH1\r"), "ATH1\r\r\nOK\r\n");
  m.s[7] = 99;
  EXPECT_EQ(Type("ATZS0=3\r"), "ATZS0=3\r\r\nNO CARRIER\r\n");
  EXPECT_EQ(m.s[7], 50);  // profile 0 loaded
  EXPECT_EQ(m.s[0], 0);   // the command after Z did not run
}

TEST_F(AtTest, AnswerAndOnline) {
  m.call_state = CallState::kRinging;
  EXPECT_EQ(Type("ATA\r"), "ATA\r");
  EXPECT_EQ(calls.answers, 1);
  m.call_state = CallState::kConnected;
  EXPECT_EQ(Type("ATO\r"), "ATO\r\r\nCONNECT\r\n");
  EXPECT_EQ(calls.online, 1);
}

TEST_F(AtTest, FactoryProfilesAndBits) {
  Type("AT&F2\r");
  EXPECT_EQ(m.s[0], 1);
  EXPECT_FALSE(m.echo());
  EXPECT_TRUE(m.quiet());
  EXPECT_TRUE(m.dumb());
  EXPECT_EQ(m.s[39] & 7, 0);
  EXPECT_EQ(m.s[27] & 0x43, 0x40);
  // &F2 switched dumb mode on, in which the next AT line would only be echoed; restoring the
  // registers ends it.
  m.s = FactoryProfile(0);
  Type("AT&F3\r");
  EXPECT_EQ(m.s[27] & 0x47, 0x46);
  m.s = FactoryProfile(0);
  Type("AT&F9&D7&K5&M2&C0&R0&S1\r");
  // Compares the whole register set, so a stray change elsewhere fails too. &D7 counts as 7 mod 4
  // = 3, stored as 3 << 3 in S21; 0x40 is &S1, and the other bits cleared by 0x7C belong to &C0
  // and &R0. &F9 has to load the same values as factory profile 0.
  EXPECT_EQ(m.s, [] {
    Registers r = FactoryProfile(0);
    r[21] = static_cast<uint8_t>((r[21] & ~0x7C) | (3 << 3) | 0x40);
    r[39] = 5;
    r[27] = 2;
    return r;
  }());
}

TEST_F(AtTest, ProfilesDisplayMatchesFactoryBlock) {
  const std::string out = Type("AT&V0\r");
  const std::string active =
      "ACTIVE PROFILE:\r\n"
      "E1 Q0 V1 &C1 &D2 &E0 &K3 &M0 &R1 &S0 &Y0\r\n"
      "S0=0 S1=0 S2=43 S3=13 S4=10 S5=8 S6=3 \r\n"
      "S7=50 S8=2 S10=20 S12=50 S13=0 S25=5 S29=70 \r\n"
      "\r\n";
  const std::string stored1 =
      "STORED PROFILE 1:\r\n"
      "E1 Q0 V1 &C1 &D0 &E0 &K0 &M0 &R1 &S0\r\n"
      "S0=0 S2=43 S6=3 \r\n"
      "S7=50 S8=2 S10=20 S12=50 S13=0 S25=5 S29=70 \r\n"
      "\r\n";
  // rfind with position 0 can match only at the start, which makes it a prefix test. Text between
  // the active profile and stored profile 1 is not compared.
  EXPECT_EQ(out.rfind("AT&V0\r\r\n" + active, 0), 0u) << out;
  EXPECT_NE(out.find(stored1 + "TELEPHONE NUMBERS:\r\n&Z0=\r\n&Z1=\r\n&Z2=\r\n&Z3=\r\n\r\nOK\r\n"),
            std::string::npos)
      << out;
}

TEST_F(AtTest, ConnectionDisplayByCause) {
  EXPECT_EQ(Type("AT&V1\r"), "AT&V1\r\r\nLAST CONNECTION:         n/a\r\n\r\nOK\r\n");

  m.cause = DisconnectCause::kNoTcpConnection;
  EXPECT_EQ(Type("AT&V1\r"),
            "AT&V1\r\r\nLAST CONNECTION:         FAILED\r\n"
            "Cause of failure:        no TCP connection\r\n\r\nOK\r\n");

  m.cause = DisconnectCause::kPortWasClosed;
  // A negative connect time is displayed as "passive".
  m.stats.tcp_connect_ms = -1;
  EXPECT_EQ(Type("AT&V1\r"),
            "AT&V1\r\r\nLAST CONNECTION:         FAILED\r\n"
            "Cause of failure:        port was closed\r\n"
            "TCP connect:             passive\r\n"
            "Encryption (SSL/TLS):    none\r\n\r\nOK\r\n");

  m.cause = DisconnectCause::kLocalAtCommand;
  m.stats = {};
  // Times count 100 ns units, 10000000 to the second: 727 seconds are shown as 00:12:07.
  m.stats.duration = (12 * 60 + 7) * 10000000LL;
  m.stats.chars_received = 18342;
  m.stats.chars_sent = 977;
  m.stats.carrier_measured = true;
  m.stats.carrier_min_ms = 798;
  m.stats.carrier_max_ms = 806;
  m.stats.tcp_connect_ms = 12;
  m.stats.cipher_suite = 47;
  const std::string body =
      "Characters received:     18342\r\n"
      "Characters sent:         977\r\n"
      "Carrier interval:        798..806 ms\r\n"
      "TCP connect:             12 ms\r\n"
      "Encryption (SSL/TLS):    AES128-SHA\r\n";
  EXPECT_EQ(Type("AT&V1\r"), "AT&V1\r\r\nLAST CONNECTION:         00:12:07\r\n"
                             "Cause of disconnect:     local AT command\r\n" +
                                 body + "\r\nOK\r\n");

  // During a call the time shown is now minus start_time instead of the stored duration, and the
  // cause line is left out.
  m.call_state = CallState::kConnected;
  m.stats.start_time = 0;
  calls.now = (100 * 3600 + 1) * 10000000LL;  // hours are not limited to 23
  EXPECT_EQ(Type("AT&V1\r"), "AT&V1\r\r\nCURRENT CONNECTION:      100:00:01\r\n" + body +
                                 "\r\nOK\r\n");
}

// With V0, information text loses its leading CR LF and its lines end in CR alone, as the result
// code does.
TEST_F(AtTest, NumericModeDisplaysHaveNoLeadingLine) {
  Type("ATV0\r");
  EXPECT_EQ(Type("AT&V1\r"), "AT&V1\rLAST CONNECTION:         n/a\r0\r");
  EXPECT_EQ(Type("ATI0\r"), "ATI0\r47103\r0\r");
}

TEST_F(AtTest, HelpPages) {
  const std::string h7 = Type("AT&H7\r");
  const std::string h0 = Type("AT&H0\r");
  // The first 6 characters are the echoed command, the only part that may differ: page 7 does not
  // exist on its own and shows page 0.
  EXPECT_EQ(h7.substr(6), h0.substr(6));
  EXPECT_EQ(h7.rfind("AT&H7\r\r\nAT COMMAND SUMMARY (1)\r\n"
                     "Dxxx   dial an IP address, e.g. ATD172.16.232.90:8000\r\n",
                     0),
            0u);
  EXPECT_NE(h7.find("\r\nZn     hang up and reset to stored profile n=0..1\r\n\r\n"
                    "E0/E1  disable/enable console echo\r\n"),
            std::string::npos);
  EXPECT_NE(Type("AT&H1\r").find("&F2/&F3  special \"soft link\" operation modes\r\n"),
            std::string::npos);
  const std::string h2 = Type("AT&H2\r");
  EXPECT_NE(h2.find("S REGISTER SUMMARY\r\nS0   ring count before auto-answer (0: never)\r\n"),
            std::string::npos);
  EXPECT_NE(h2.find("S29  delay between ATA and CONNECT (1/100 seconds)\r\n\r\nOK\r\n"),
            std::string::npos);
}

TEST_F(AtTest, UptimeAndWriteCount) {
  m.driver_start_time = 0;
  // 3725 seconds = 1 hour, 2 minutes and 5 seconds.
  calls.now = 3725LL * 10000000;
  EXPECT_EQ(Type("ATI8\r"), "ATI8\r\r\nRun 01:02:05\r\n\r\nOK\r\n");
  m.flash_cycles = 12;
  EXPECT_EQ(Type("ATI7\r"), "ATI7\r\r\n12\r\n\r\nOK\r\n");
}

TEST_F(AtTest, StatusLinesRecomputedAfterEveryCommand) {
  Type("ATE1Q0V1\r");
  // One line with three commands counts three times, so the lines are recomputed per command and
  // not once per line.
  EXPECT_EQ(calls.recomputes, 3);
}

}  // namespace
}  // namespace portvane::modem
