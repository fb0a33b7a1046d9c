/*
 * Turns bytes from the terminal side into modem actions and builds the text that goes back.
 * ConsumeByte waits for AT, gathers a line up to the enter character and passes it in normalised
 * form to ExecuteLine. That calls ExecuteCommand until the line is used up, a command fails or a
 * command ends the line early; the & commands go on to Ampersand. Settings live as bits and values
 * in the registers m_.s, so a command already affects the result sent for its own line. Call
 * actions and output go through calls_, and stored data through store_, which may be null.
 */
#include "modem/at_interpreter.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>

namespace portvane::modem {
namespace {

// The three help pages, line by line; an empty line is an extra line end.
constexpr const char* kHelp1[] = {
    "AT COMMAND SUMMARY (1)",
    "Dxxx   dial an IP address, e.g. ATD172.16.232.90:8000",
    "D/xxx  dial a host name, e.g. ATD/modem.example.net",
    "DL     redial last number",
    "DS=n   dial a phonebook entry, n=0..3",
    "Dxxx;  dial, but don't go online",
    "O      go online (if already connected)",
    "A      answer an incoming call",
    "H      hang up",
    "Zn     hang up and reset to stored profile n=0..1",
    "",
    "E0/E1  disable/enable console echo",
    "Q0/Q1  disable/enable result codes",
    "V0/V1  result codes as numbers/as text",
    "",
    "In     various information, n=0..8 (I3: version)",
    "Sn?    display S register, n=0..40",
    "Sn=x   change S register, x=0..255",
    "&Hn    online help page, n=0..2",
};
constexpr const char* kHelp2[] = {
    "AT COMMAND SUMMARY (2)",
    "&Dn      DTR operation, n=0..3 for ignore/escape/hangup/reset",
    "&K0      flow control off",
    "&Kn      n=3..6 for hardware/software/transparent/both",
    "&C0/&C1  DCD mode: always on/show connection",
    "&S0/&S1  DSR mode: always on/follow remote modem",
    "&R0/&R1  CTS mode: follow remote modem/always on",
    "",
    "&F0/&F1  factory default profile with/without handshake",
    "&F2/&F3  special \"soft link\" operation modes",
    "&V0/&V1  show profiles/connection info",
    "&Wn      store configuration to profile n=0..1",
    "&Yn      set profile n as power-on default",
    "&Zn=xxx  set phonebook entry, n=0..3",
    "",
    "&M0/&M2  disable/enable DTR dialing",
    "&En      dumb mode, n=0..2 to disable/set/set non-volatile",
};
constexpr const char* kHelpS[] = {
    "S REGISTER SUMMARY",
    "S0   ring count before auto-answer (0: never)",
    "S1   ring counter",
    "S2   escape character",
    "S3   enter character",
    "S4   linefeed character",
    "S5   backspace character",
    "",
    "S6   TCP connect timeout (seconds)",
    "S7   timeout for remote answer (seconds)",
    "S8   delay between auto-dial attempts (seconds)",
    "S10  acceptable carrier dropout (1/10 seconds)",
    "S12  escape code isolation time (1/50 seconds)",
    "S13  use TLS for outgoing connections? (0: don't)",
    "S25  acceptable DTR dropout (1/100 seconds)",
    "S29  delay between ATA and CONNECT (1/100 seconds)",
};

constexpr const char* kFixedInfo[10] = {"47103",  "0",  "OK",  "V3.92, 13.10.2021",
                                        "Orvane-LANMODEM", "006", "WINNT", nullptr,
                                        nullptr, "WN"};

// These helpers know ASCII only and depend on no locale. A byte of 128 or more is neither digit
// nor letter, and Upper leaves it alone.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Takes the digits at *pos; a missing number is 0. A number beyond 32 bits
// does not wrap: it stays above every limit and not 0, and keeps its value
// modulo 256, so that n modulo 4 (&D) and modulo 32 (ATI) are those of the
// number as typed.
uint32_t TakeNumber(std::string_view line, size_t* pos) {
  // Once n passes 32 bits it is no longer updated, so it cannot overflow however many digits
  // follow; only low goes on. 4294967297 gives 0xFFFFFF01: over every limit, yet modulo 4 it is
  // still 1.
  uint64_t n = 0;
  unsigned low = 0;  // n modulo 256
  bool huge = false;
  while (*pos < line.size() && IsDigit(line[*pos])) {
    const unsigned digit = static_cast<unsigned>(line[*pos] - '0');
    low = (low * 10 + digit) % 256;
    if (!huge) {
      n = n * 10 + digit;
      huge = n > 0xFFFFFFFFull;
    }
    ++*pos;
  }
  return huge ? 0xFFFFFF00u | low : static_cast<uint32_t>(n);
}

// Takes the digits at *pos as a value modulo 256.
uint8_t TakeByteModulo(std::string_view line, size_t* pos) {
  // Reducing at each digit keeps any length of number in range: 300 gives 44. Without digits the
  // result is 0.
  unsigned n = 0;
  while (*pos < line.size() && IsDigit(line[*pos])) {
    n = (n * 10 + static_cast<unsigned>(line[*pos] - '0')) % 256;
    ++*pos;
  }
  return static_cast<uint8_t>(n);
}

void SetBit(uint8_t& reg, uint8_t bit, bool on) {
  reg = on ? static_cast<uint8_t>(reg | bit) : static_cast<uint8_t>(reg & ~bit);
}

// Pads to 25 columns so that the values of the connection report line up; a longer text is left as
// it is.
std::string Label(const char* text) {
  std::string s(text);
  if (s.size() < 25) s.append(25 - s.size(), ' ');
  return s;
}

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), so a two-byte letter counts
// once. The encoding itself is not checked.
size_t Utf8Chars(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// Takes TLS cipher suite numbers in decimal, e.g. 47 for 0x002F. ShowConnection uses it when the
// statistics hold no name for the suite.
const char* CipherName(uint16_t suite) {
  switch (suite) {
    case 0: return "none";
    case 4: return "RC4-MD5";
    case 5: return "RC4-SHA";
    case 47: return "AES128-SHA";
    case 53: return "AES256-SHA";
  }
  return "???";
}

}  // namespace

// The interval is in units of 100 ns, 10000000 to the second. 37250000000 is 3725 seconds and
// gives 01:02:05. Fractions are cut off, a negative interval counts as 0, and the hours grow
// beyond two digits when needed.
std::string FormatDuration(int64_t interval) {
  if (interval < 0) interval = 0;
  const int64_t secs = interval / 10000000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02" PRId64 ":%02d:%02d", secs / 3600,
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

// Drops blanks and control characters and raises letters to upper case up to the first slash. What
// follows the slash keeps its case, so "d/Modem.Example" becomes "D/Modem.Example". The result is
// never longer than the input, which ConsumeByte relies on when it copies the line back.
std::string AtInterpreter::Normalise(std::string_view line) {
  std::string out;
  bool slash_seen = false;
  for (char c : line) {
    if (static_cast<uint8_t>(c) < 33) continue;
    if (c == '/') slash_seen = true;
    out.push_back(slash_seen ? c : Upper(c));
  }
  return out;
}

// Every byte is reported to CountEscapeByte first, whatever state the interpreter is in. Outside a
// line the byte is matched against the one before it; inside a line it is the enter character, the
// backspace character or text, tested in that order, so enter wins if S3 and S5 are equal.
void AtInterpreter::ConsumeByte(uint8_t byte) {
  calls_.CountEscapeByte(byte);
  const char c = static_cast<char>(byte);
  if (!m_.collecting) {
    if (m_.echo()) calls_.Output(std::string_view(&c, 1));
    // Must be read before previous_byte is overwritten. While a line is collected previous_byte is
    // not touched and stays at the T, so the last character of a line cannot pair with the first
    // byte after it.
    const bool after_a = m_.previous_byte == 'A' || m_.previous_byte == 'a';
    m_.previous_byte = byte;
    if (!m_.dumb() && after_a) {
      if (byte == '/') {
        // A/ repeats the last line, which is already normalised and ends at its zero byte. The
        // view points into m_.command itself, so nothing a command does may rewrite that buffer
        // while the line runs.
        ExecuteLine(m_.command);
      } else if (byte == 'T' || byte == 't') {
        m_.collecting = true;
        m_.line_length = 0;
      }
    }
    return;
  }
  if (byte == m_.s[sreg::kEnterChar]) {
    if (m_.echo()) calls_.Output(std::string_view(&c, 1));
    const std::string line = Normalise(std::string_view(m_.command, m_.line_length));
    // The normalised text replaces the raw one for a later A/. copy() writes no terminator, hence
    // the next line; with a full line it lands at index kMaxLineChars, so the buffer needs one
    // char more than that.
    line.copy(m_.command, kMaxLineChars);
    m_.command[line.size()] = '\0';
    m_.collecting = false;
    ExecuteLine(line);
    return;
  }
  if (byte == m_.s[sreg::kBackspaceChar]) {
    if (m_.line_length > 0) {
      --m_.line_length;
      if (m_.echo()) calls_.Output("\b \b");
    }
    return;
  }
  if (m_.echo()) calls_.Output(std::string_view(&c, 1));
  // Characters beyond the limit are echoed but not stored, and the line still runs with what
  // fitted.
  if (m_.line_length < kMaxLineChars) m_.command[m_.line_length++] = c;
}

// Runs the commands of one line from left to right and sends one final result. An error drops the
// rest of the line, but what the commands before it changed stays in force. An empty line, a bare
// AT, gives OK.
void AtInterpreter::ExecuteLine(std::string_view line) {
  bool hung_up = false;
  bool result_sent = false;
  size_t pos = 0;
  while (pos < line.size()) {
    const Outcome o = ExecuteCommand(line, &pos, &hung_up, &result_sent);
    // Done after each command, failed ones included, because a command may have changed the
    // registers or the call state.
    calls_.RecomputeStatusLines();
    if (o == Outcome::kError) {
      SendResult(kResultError);
      return;
    }
    if (o == Outcome::kEndLine) break;
  }
  if (!result_sent) SendResult(hung_up ? kResultNoCarrier : kResultOk);
}

// Runs the command at *pos and moves *pos behind it. kContinue lets the next command on the line
// follow, kEndLine ignores what is left. *result_sent tells ExecuteLine that the final result is
// already taken care of; *hung_up turns its OK into NO CARRIER.
AtInterpreter::Outcome AtInterpreter::ExecuteCommand(std::string_view line, size_t* pos,
                                                     bool* hung_up, bool* result_sent) {
  const char c = line[*pos];
  if (c == '&' || c == '%' || c == '\\') {
    if (*pos + 1 >= line.size() || !IsLetter(line[*pos + 1])) return Outcome::kError;
    const char letter = Upper(line[*pos + 1]);
    *pos += 2;
    if (c == '&') return Ampersand(letter, line, pos, result_sent);
    TakeNumber(line, pos);
    return Outcome::kContinue;
  }
  if (!IsLetter(c)) return Outcome::kError;
  ++*pos;
  uint8_t& s14 = m_.s[sreg::kOptions14];
  switch (Upper(c)) {
    case 'A':
      if (m_.call_state != CallState::kRinging) return Outcome::kError;
      calls_.Answer();
      *result_sent = true;
      return Outcome::kEndLine;
    case 'D': {
      if (m_.call_state != CallState::kIdle && m_.call_state != CallState::kIncoming)
        return Outcome::kError;
      // The dial text is the whole rest of the line, so no command can follow D. A closing
      // semicolon is cut off and passed on as stay.
      std::string_view dial = line.substr(*pos);
      const bool stay = !dial.empty() && dial.back() == ';';
      if (stay) dial.remove_suffix(1);
      *pos = line.size();
      if (!calls_.Dial(dial, stay)) return Outcome::kError;
      *result_sent = true;
      return Outcome::kEndLine;
    }
    case 'E':
      SetBit(s14, sreg::kS14Echo, TakeNumber(line, pos) != 0);
      return Outcome::kContinue;
    case 'H':
      // H without a number counts as H0. Any other number is accepted and does nothing.
      if (TakeNumber(line, pos) == 0 && calls_.HangUp(DisconnectCause::kLocalAtCommand))
        *hung_up = true;
      return Outcome::kContinue;
    case 'I':
      return Information(TakeNumber(line, pos)) ? Outcome::kContinue : Outcome::kError;
    case 'O':
      TakeNumber(line, pos);
      if (m_.call_state != CallState::kConnected) return Outcome::kError;
      // The result goes out before GoOnline, so that it precedes whatever going online sets off.
      SendResult(kResultConnect);
      *result_sent = true;
      calls_.GoOnline();
      return Outcome::kEndLine;
    case 'Q':
      SetBit(s14, sreg::kS14Quiet, TakeNumber(line, pos) != 0);
      return Outcome::kContinue;
    case 'S': {
      if (*pos >= line.size() || !IsDigit(line[*pos])) return Outcome::kError;
      const uint32_t n = TakeNumber(line, pos);
      // A register number with nothing behind it is an error, as is one past the last register; a
      // huge number cannot wrap into the valid range.
      if (n >= kRegisterCount || *pos >= line.size()) return Outcome::kError;
      if (line[*pos] == '?') {
        ++*pos;
        char buf[8];
        std::snprintf(buf, sizeof buf, "%03u", static_cast<unsigned>(m_.s[n]));
        SendFramed(buf);
        return Outcome::kContinue;
      }
      if (line[*pos] != '=') return Outcome::kError;
      ++*pos;
      // "S0=" without digits sets 0, and "S0=300" sets 44.
      m_.s[n] = TakeByteModulo(line, pos);
      return Outcome::kContinue;
    }
    case 'V':
      SetBit(s14, sreg::kS14Verbose, TakeNumber(line, pos) != 0);
      return Outcome::kContinue;
    case 'Z':
      // The profile is loaded before the hang-up, so both the hang-up and the final result already
      // follow the new registers. The rest of the line is dropped.
      m_.s = m_.profile[TakeNumber(line, pos) != 0 ? 1 : 0];
      if (calls_.HangUp(DisconnectCause::kLocalAtCommand)) *hung_up = true;
      return Outcome::kEndLine;
    default:
      TakeNumber(line, pos);  // letters without effect: B, L, M, X, ...
      return Outcome::kContinue;
  }
}

AtInterpreter::Outcome AtInterpreter::Ampersand(char letter, std::string_view line, size_t* pos,
                                                bool* /*result_sent*/) {
  if (letter == 'T') return Outcome::kContinue;  // no number: a digit is a command of its own
  const uint32_t n = TakeNumber(line, pos);
  uint8_t& s21 = m_.s[sreg::kOptions21];
  uint8_t& s27 = m_.s[sreg::kOptions27];
  switch (letter) {
    case 'C':
      SetBit(s21, sreg::kS21DcdShowsConnection, n != 0);
      break;
    case 'D':
      // The number is taken modulo 4, so &D5 acts as &D1 and no value is refused.
      s21 = static_cast<uint8_t>((s21 & ~sreg::kS21DtrMask) | ((n % 4) << sreg::kS21DtrShift));
      break;
    case 'E':
      if (n > 2) return Outcome::kError;
      SetBit(s27, sreg::kS27DumbMode, n != 0);
      // &E1 changes the running registers only. &E0 and &E2 also save, and they save all current
      // registers into the power-on profile, not just this bit.
      if (n != 1) StoreProfile(m_.power_on_profile != 0 ? 1 : 0);
      break;
    case 'F':
      m_.s = FactoryProfile(n);
      break;
    case 'H':
      ShowHelp(n);
      break;
    case 'K':
      if (n > 6) return Outcome::kError;
      m_.s[sreg::kFlowControl] =
          static_cast<uint8_t>((m_.s[sreg::kFlowControl] & ~sreg::kS39FlowMask) | n);
      break;
    case 'M':
      if (n > 3) return Outcome::kError;
      s27 = static_cast<uint8_t>((s27 & ~sreg::kS27DtrDialMask) | n);
      break;
    case 'R':
      SetBit(s21, sreg::kS21CtsAlwaysOn, n != 0);
      break;
    case 'S':
      SetBit(s21, sreg::kS21DsrFollowsRemote, n != 0);
      break;
    case 'V':
      if (n == 0)
        ShowProfiles();
      else
        ShowConnection();
      break;
    case 'W':
      StoreProfile(n != 0 ? 1 : 0);
      break;
    case 'Y':
      // The number is kept as given; its users treat every value but 0 as profile 1. Repeating the
      // current number causes no write to the store.
      if (n != m_.power_on_profile) {
        m_.power_on_profile = n;
        if (store_) store_->Write(m_, ModemStore::kActiveProfile);
      }
      break;
    case 'Z': {
      if (n > 3 || *pos >= line.size() || line[*pos] != '=') return Outcome::kError;
      const std::string_view text = line.substr(*pos + 1);
      // The limit is in characters, not bytes. The text runs to the end of the line and may be
      // empty; without a store the command still ends in OK.
      if (Utf8Chars(text) > kMaxPhoneChars) return Outcome::kError;
      *pos = line.size();
      if (store_) store_->Write(m_, ModemStore::kPhone, n, text);
      return Outcome::kEndLine;
    }
    default:
      break;  // &G, &L and the like: accepted without effect
  }
  return Outcome::kContinue;
}

// n indexes the two profiles directly, so callers reduce it to 0 or 1 first.
void AtInterpreter::StoreProfile(unsigned n) {
  Registers& p = m_.profile[n];
  p = m_.s;
  // The stored copy gets the standard enter, linefeed and backspace characters, while the active
  // registers keep theirs. A profile loaded later thus cannot bring back an unusual enter
  // character.
  p[sreg::kEnterChar] = 13;
  p[sreg::kLineFeedChar] = 10;
  p[sreg::kBackspaceChar] = 8;
  if (store_) store_->Write(m_, n == 0 ? ModemStore::kProfile0 : ModemStore::kProfile1);
}

// Text form frames the result with S3 and S4 on both sides; number form is the code and S3 alone,
// without a linefeed. An S4 of 128 or more switches the linefeed off.
void AtInterpreter::SendResult(uint8_t code) {
  if (m_.quiet()) return;
  std::string out;
  const char s3 = static_cast<char>(m_.s[sreg::kEnterChar]);
  const uint8_t s4 = m_.s[sreg::kLineFeedChar];
  if (m_.verbose()) {
    out.push_back(s3);
    if (s4 < 128) out.push_back(static_cast<char>(s4));
    out += ResultText(code);
    out.push_back(s3);
    if (s4 < 128) out.push_back(static_cast<char>(s4));
  } else {
    out = std::to_string(code);
    out.push_back(s3);
  }
  calls_.Output(out);
}

std::string AtInterpreter::NewLine() const {
  std::string nl(1, static_cast<char>(m_.s[sreg::kEnterChar]));
  if (m_.verbose() && m_.s[sreg::kLineFeedChar] < 128)
    nl.push_back(static_cast<char>(m_.s[sreg::kLineFeedChar]));
  return nl;
}

// Empty in number form, where a reply has a line end only behind it. With S0 at 0, S0? answers 000
// and S3; in text form a line end also goes in front.
std::string AtInterpreter::LeadingNewLine() const {
  return m_.verbose() ? NewLine() : std::string();
}

void AtInterpreter::SendFramed(std::string_view text) {
  calls_.Output(LeadingNewLine() + std::string(text) + NewLine());
}

// A custom reply from the store wins over every built-in one, also for 7, 8 and numbers above 9.
// For an unknown number only the leading line end goes out, and false makes the caller answer
// ERROR.
bool AtInterpreter::Information(unsigned n) {
  const std::string lead = LeadingNewLine();
  std::optional<std::string> custom = store_ ? store_->CustomReply(n) : std::nullopt;
  std::string text;
  if (custom) {
    text = *custom;
  } else if (n == 7) {
    text = std::to_string(m_.flash_cycles);
  } else if (n == 8) {
    text = "Run " + FormatDuration(calls_.Now() - m_.driver_start_time);
  } else if (n <= 9) {
    text = kFixedInfo[n];
  } else {
    calls_.Output(lead);
    return false;
  }
  calls_.Output(lead + text + NewLine());
  return true;
}

// Formats one register set as commands that would produce it. The bit positions are written out
// here, while the commands set them through the sreg masks, so both must change together. An r[14]
// of 10, binary 1010, prints E1 Q0 V1.
std::string AtInterpreter::ProfileBlock(const Registers& r, bool active) const {
  const std::string nl = NewLine();
  char buf[96];
  std::snprintf(buf, sizeof buf, "E%d Q%d V%d &C%d &D%d &E%d &K%d &M%d &R%d &S%d",
                (r[14] >> 1) & 1, (r[14] >> 2) & 1, (r[14] >> 3) & 1, (r[21] >> 5) & 1,
                (r[21] >> 3) & 3, (r[27] >> 2) & 1, r[39] & 7, r[27] & 3, (r[21] >> 2) & 1,
                (r[21] >> 6) & 1);
  std::string out = nl + buf;
  if (active) out += m_.power_on_profile != 0 ? " &Y1" : " &Y0";
  out += nl;
  for (size_t i = 0; i < kRegisterCount; ++i) {
    if (i == 7) out += nl;
    // S1, S3, S4 and S5 appear for the active profile only; the other registers left out here are
    // not shown at all. S7 starts the second line.
    const bool always = i == 0 || i == 2 || i == 6 || i == 7 || i == 8 || i == 10 || i == 12 ||
                        i == 13 || i == 25 || i == 29;
    const bool active_only = i == 1 || i == 3 || i == 4 || i == 5;
    if (always || (active && active_only))
      out += "S" + std::to_string(i) + "=" + std::to_string(r[i]) + " ";
  }
  return out + nl + nl;
}

void AtInterpreter::ShowProfiles() {
  std::string out = LeadingNewLine();
  out += "ACTIVE PROFILE:" + ProfileBlock(m_.s, true);
  out += "STORED PROFILE 0:" + ProfileBlock(m_.profile[0], false);
  out += "STORED PROFILE 1:" + ProfileBlock(m_.profile[1], false);
  out += "TELEPHONE NUMBERS:" + NewLine();
  for (unsigned n = 0; n < 4; ++n)
    out += "&Z" + std::to_string(n) + "=" + (store_ ? store_->ReadPhone(n) : "") + NewLine();
  calls_.Output(out);
}

// Three cases share this report: a live call with its running time, an ended call with duration
// and cause, and a failed one, which has no character counts. Before any call has left a cause the
// answer is n/a.
void AtInterpreter::ShowConnection() {
  const std::string nl = NewLine();
  const ConnectionStats& st = m_.stats;
  std::string out = LeadingNewLine();
  bool counts = true;
  if (m_.call_state == CallState::kConnected) {
    out += Label("CURRENT CONNECTION:") + FormatDuration(calls_.Now() - st.start_time) + nl;
  } else {
    out += Label("LAST CONNECTION:");
    if (m_.cause == DisconnectCause::kNone) {
      calls_.Output(out + "n/a" + nl);
      return;
    }
    if (EndsEstablishedCall(m_.cause)) {
      out += FormatDuration(st.duration) + nl;
      out += Label("Cause of disconnect:") + DisconnectCauseText(m_.cause) + nl;
    } else {
      out += "FAILED" + nl;
      out += Label("Cause of failure:") + DisconnectCauseText(m_.cause) + nl;
      // Without a TCP connection there is no connect time or cipher to report, so the text ends
      // here.
      if (m_.cause == DisconnectCause::kNoTcpConnection) {
        calls_.Output(out);
        return;
      }
      counts = false;
    }
  }
  if (counts) {
    out += Label("Characters received:") + std::to_string(st.chars_received) + nl;
    out += Label("Characters sent:") + std::to_string(st.chars_sent) + nl;
    if (st.carrier_measured) {
      out += Label("Carrier interval:") + std::to_string(st.carrier_min_ms) + ".." +
             std::to_string(st.carrier_max_ms) + " ms" + nl;
    }
  }
  // A negative connect time marks a connection that was not opened from this side and prints as
  // passive.
  out += Label("TCP connect:") +
         (st.tcp_connect_ms < 0 ? std::string("passive") : std::to_string(st.tcp_connect_ms) + " ms") +
         nl;
  out += Label("Encryption (SSL/TLS):") +
         (st.cipher_suite != 0 && !st.cipher_name.empty() ? st.cipher_name
                                                           : std::string(CipherName(st.cipher_suite))) +
         nl;
  calls_.Output(out);
}

// Any number other than 1 and 2 shows the first page, so &H7 equals &H0.
void AtInterpreter::ShowHelp(unsigned n) {
  const char* const* page = kHelp1;
  size_t count = sizeof kHelp1 / sizeof kHelp1[0];
  if (n == 1) {
    page = kHelp2;
    count = sizeof kHelp2 / sizeof kHelp2[0];
  } else if (n == 2) {
    page = kHelpS;
    count = sizeof kHelpS / sizeof kHelpS[0];
  }
  const std::string nl = NewLine();
  std::string out = LeadingNewLine();
  for (size_t i = 0; i < count; ++i) out += std::string(page[i]) + nl;
  calls_.Output(out);
}

// Runs a command line left in the store, if there is one, as though it had been typed after AT.
void AtInterpreter::RunOneTimeCommand() {
  if (store_) {
    if (std::optional<std::string> line = store_->TakeOneTimeCommand()) {
      const std::string normal = Normalise(*line);
      normal.copy(m_.command, kMaxLineChars);
      m_.command[std::min(normal.size(), kMaxLineChars)] = '\0';
      // The full line runs even when it is longer than the buffer; only the copy in m_.command is
      // cut.
      ExecuteLine(normal);
    }
  }
  // Cleared in every case, so a following A/ finds an empty line and does not repeat the one-time
  // command.
  m_.command[0] = '\0';
  m_.line_length = 0;
}

}  // namespace portvane::modem
