/*
 * Runs one configuration command per call: it checks the command word, then hands the other
 * arguments to a handler. Editing commands load the registry and Weaveport.ini into memory, change
 * entries there and write the file as their last step, so a refused argument leaves the file as it
 * was. Field edits go through a table that ties a name to the port types it fits and to a setter
 * that checks the text. The apply command edits nothing; it sends a request to the helper service
 * over a Unix socket, then polls the helper's status until the work ends or the service is gone.
 */
#include "tools/config/config_tool.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <iostream>
#include <istream>
#include <ostream>
#include <sstream>

#include "config/com_arbiter.h"
#include "config/config_data.h"
#include "config/text.h"
#include "helper/aux_identity.h"
#include "helper/aux_state.h"
#include "platform/paths.h"

namespace portvane::config {
namespace {

// Exit statuses of the tool. Handlers return them directly and Run passes them on unchanged;
// kUsage and kBusy share the value 2.
constexpr int kOk = 0, kFailed = 1, kUsage = 2;
// Of apply: the helper service is busy, or the apply failed.
constexpr int kBusy = 2, kApplyFailed = 3;
// Limits one wait for data, not the whole exchange: the time starts again with each poll.
constexpr int kAnswerWaitMs = 5000;

// Sends the reload request to the helper's socket and reads its answer (at
// most 20 bytes, until the helper closes). Returns 0 or an errno value.
int SendReload(const std::string& path, std::string* answer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Keeps one byte for the terminating zero, which the zeroed addr supplies. With the 108-byte
  // sun_path of Linux the longest path is 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // Closes the socket on the way out of each later return. The error code is passed by value
  // before close runs, so close cannot replace it.
  auto done = [fd](int e) {
    close(fd);
    return e;
  };
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return done(errno);
  std::string_view req = helper::kRequestReload;
  // MSG_NOSIGNAL makes a helper that has already closed show up as an error here instead of a
  // SIGPIPE that ends the tool. A short send counts as a failure, since the request is sent in one
  // piece.
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return done(errno ? errno : EPIPE);
  char buf[helper::kMaxRequestBytes];
  while (answer->size() < sizeof buf) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, kAnswerWaitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return done(ETIMEDOUT);
    // Asks only for what still fits, so the answer cannot grow past the size of buf even when it
    // arrives in several pieces.
    ssize_t r = read(fd, buf, sizeof buf - answer->size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return done(errno);
    // The answer carries no length; the helper closing its end marks it as complete.
    if (r == 0) break;
    answer->append(buf, static_cast<size_t>(r));
  }
  return done(0);
}
// The largest number accepted for --com, renumber and a COM selector. It may exceed kMaxComNumber,
// for which Renumber prints a note.
constexpr int kMaxToolComNumber = 65535;

constexpr const char* kUsageText =
    "Usage: portvane-config COMMAND [ARGS]\n"
    "\n"
    "Edits the virtual ports in Weaveport.ini. Only that file is written; the\n"
    "drivers' registry data stays as it is until the helper service or setup\n"
    "applies the file.\n"
    "\n"
    "Commands:\n"
    "  list                         the ports, one per line\n"
    "  show PORT                    every value of one port (secrets masked)\n"
    "  add TYPE [--com N] [FIELD=VALUE ...]\n"
    "                               a new port; TYPE is lanbox, modem,\n"
    "                               softlink-active or softlink-passive\n"
    "  set PORT FIELD=VALUE ...     changes values of a port\n"
    "  delete PORT                  removes a port\n"
    "  renumber PORT N              gives a port the COM number N\n"
    "  export FILE                  writes the configuration to FILE\n"
    "  import FILE                  takes the configuration of FILE\n"
    "  fields                       the fields that set and add accept\n"
    "  apply [--no-wait]            asks the helper service to apply Weaveport.ini\n"
    "                               and follows it until it is done\n"
    "\n"
    "PORT is a COM name (COM5) or a port's section name (Vanelink0).\n"
    "A Password or PresharedKey given as \"-\" is read from standard input, so\n"
    "that it does not appear in the process list or the shell history.\n"
    "Every command accepts --help.\n";

// One command word with the text that --help prints for it.
struct CommandHelp {
  const char* name;
  const char* text;
};
// Doubles as the list of valid commands: Run refuses a word that is not here. A new command needs
// an entry here and a branch in Run, because a listed word without a branch ends up in ListFields.
constexpr CommandHelp kCommandHelp[] = {
    {"list", "Usage: portvane-config list\nLists the ports of Weaveport.ini (or of the registry while\nthere is no Weaveport.ini): COM number, section, type, state, peer and\ndescription.\n"},
    {"show", "Usage: portvane-config show PORT\nShows every value of one port. Passwords and keys are masked.\n"},
    {"add", "Usage: portvane-config add TYPE [--com N] [FIELD=VALUE ...]\nTYPE: lanbox, modem, softlink-active, softlink-passive. Without --com the\nport takes the lowest free COM number. See 'portvane-config fields'.\n"},
    {"set", "Usage: portvane-config set PORT FIELD=VALUE ...\nChanges the fields of a port; nothing changes when one value is bad.\nSee 'portvane-config fields'.\n"},
    {"delete", "Usage: portvane-config delete PORT\nRemoves the port from Weaveport.ini.\n"},
    {"renumber", "Usage: portvane-config renumber PORT N\nGives the port the COM number N (1 to 65535).\n"},
    {"export", "Usage: portvane-config export FILE\nWrites the configuration (options and ports) to FILE.\n"},
    {"import", "Usage: portvane-config import FILE\nTakes options and ports from FILE into Weaveport.ini. A FILE without\nports changes only the options.\n"},
    {"fields", "Usage: portvane-config fields\nLists the fields that set and add accept.\n"},
    {"apply", "Usage: portvane-config apply [--no-wait]\n"
              "Asks the helper service VaneweaveAux to apply Weaveport.ini to the drivers'\n"
              "registry data (nothing is written here), then follows it until it is idle\n"
              "or has failed: it waits while a port of a driver to restart is open, then\n"
              "restarts the drivers whose ports changed.\n"
              "  --no-wait   return once the helper service has answered\n"
              "Exit status: 0 applied, 1 the helper service is not running or refused the\n"
              "request, 2 busy with an earlier reload, 3 the apply failed.\n"},
};

// Sets of port types, one bit for each PortType value. ApplyFields tests a port with 1u << type,
// so a field can belong to several types by joining their bits.
enum Applies : unsigned {
  kLanbox = 1u << LanboxPort,
  kModem = 1u << LanModem,
  kPassive = 1u << SoftLinkPassive,
  kActive = 1u << SoftLinkActive,
  kModemDriverTypes = kModem | kPassive | kActive,
  kAll = kLanbox | kModemDriverTypes,
};

// One editable field. The setter gets the entry to change, the text after the equals sign and the
// input stream, which the secret fields read when the text is a single dash. It reports a bad
// value through its return text and leaves printing to ApplyFields.
struct Field {
  const char* name;
  unsigned applies;
  const char* help;
  // Sets the field from text; returns an error message or "".
  std::function<std::string(PortEntry&, const std::string&, std::istream&)> set;
};

std::string CheckText(const std::string& v, size_t max) {
  // Read as unsigned char because UTF-8 bytes from 0x80 up would be negative in a signed char and
  // fail the test for control characters.
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7F) return "must not contain control characters";
  // SanitizeUtf8 serves as a test here: text it would alter is refused rather than stored in
  // altered form.
  if (SanitizeUtf8(v) != v) return "is not valid UTF-8 text";
  if (Utf16Length(v) > max) return "is longer than " + std::to_string(max) + " characters";
  return "";
}

// Accepts a number only when the whole text is one and it does not exceed max; *out stays as it
// was otherwise. Base 0 lets the prefix choose the base, so 8000 and 0x1F40 give the same value
// and 010 gives 8.
bool ParseNumber(const std::string& v, unsigned long long max, unsigned long long* out) {
  // strtoull would accept a minus sign and wrap the value round to a huge number, and it would
  // turn empty text into 0, so both are refused beforehand.
  if (v.empty() || v[0] == '-' || v[0] == '+' || v[0] == ' ') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like an overflow.
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  if (errno || *end || n > max) return false;
  *out = n;
  return true;
}

// Returns whether the word was understood; the switch value itself goes to *out, which an unknown
// word leaves alone. Case does not matter.
bool ParseSwitch(const std::string& v, bool* out) {
  for (const char* on : {"on", "1", "yes", "true"})
    if (EqualsNoCase(v, on)) return *out = true, true;
  for (const char* off : {"off", "0", "no", "false"})
    if (EqualsNoCase(v, off)) return *out = false, true;
  return false;
}

// Builds a setter for a plain text member. The member pointer and the limit are captured by value,
// so the setter can outlive this call in the static field table.
std::function<std::string(PortEntry&, const std::string&, std::istream&)> TextField(
    std::string PortEntry::*member, size_t max) {
  return [member, max](PortEntry& e, const std::string& v, std::istream&) {
    std::string why = CheckText(v, max);
    if (why.empty()) e.*member = v;
    return why;
  };
}

// Builds a setter for a number from min to max. The range is checked before the cast to T, so max
// must be a value that T can hold or the cast would change the number.
template <typename T>
std::function<std::string(PortEntry&, const std::string&, std::istream&)> NumberField(
    T PortEntry::*member, unsigned long long min, unsigned long long max) {
  return [member, min, max](PortEntry& e, const std::string& v, std::istream&) -> std::string {
    unsigned long long n = 0;
    // ParseNumber enforces only the upper limit. A DataPort of 0 passes it and is refused by the
    // comparison with min, which is 1 there.
    if (!ParseNumber(v, max, &n) || n < min)
      return "must be a number from " + std::to_string(min) + " to " + std::to_string(max);
    e.*member = static_cast<T>(n);
    return "";
  };
}

// Builds a setter for an on/off member. T lets the same code serve bool members and integer
// members that hold 0 or 1.
template <typename T>
std::function<std::string(PortEntry&, const std::string&, std::istream&)> SwitchField(
    T PortEntry::*member) {
  return [member](PortEntry& e, const std::string& v, std::istream&) -> std::string {
    bool on = false;
    if (!ParseSwitch(v, &on)) return "must be on or off";
    e.*member = static_cast<T>(on ? 1 : 0);
    return "";
  };
}

// Returns the value as given, or the next input line when it is a single dash. Setters run in
// argument order, so Password=- PresharedKey=- takes the password from the first line and the key
// from the second. At the end of the input the result is empty.
std::string SecretText(const std::string& v, std::istream& in) {
  if (v != "-") return v;
  std::string line;
  std::getline(in, line);
  // getline removes only the line feed, so a line ending in CR LF would leave the CR as part of
  // the secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Returns the value of one hex digit in either case, or -1, which lets the caller tell a bad
// character from the digit 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds the table on the first call and returns the same one afterwards, so pointers to its
// elements stay good. ApplyFields searches it without regard to case, and ListFields prints it in
// this order.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      {"Description", kAll, "free text, at most 79 characters",
       TextField(&PortEntry::description, kMaxDescriptionChars)},
      {"IgnoreDBase", kAll, "on: take over a foreign reservation of the COM number",
       SwitchField(&PortEntry::ignore_reservation)},
      {"TargetAddress", kLanbox, "IP address or host name of the Lanbox, at most 79 characters",
       TextField(&PortEntry::target_address, kMaxAddressChars)},
      {"DataPort", kLanbox, "TCP port of the serial port on the Lanbox (8000 = first)",
       NumberField(&PortEntry::data_port, 1, 65535)},
      {"Fifo", kLanbox, "on or off", SwitchField(&PortEntry::fifo)},
      {"BaudTable", kLanbox, "available baud range (number)",
       NumberField(&PortEntry::baud_table, 0, UINT32_MAX)},
      {"MsrFake", kLanbox, "DCD and RI simulation (number)",
       NumberField(&PortEntry::msr_fake, 0, UINT32_MAX)},
      {"Password", kLanbox, "Lanbox system password, at most 39 characters; - reads it from stdin",
       [](PortEntry& e, const std::string& v, std::istream& in) -> std::string {
         std::string pw = SecretText(v, in);
         // Looser than CheckText: a password may hold other control characters and bytes that are
         // not UTF-8. The length check that follows counts bytes.
         for (unsigned char c : pw)
           if (c == 0 || c == '\n') return "must not contain zero bytes or line breaks";
         if (pw.size() > kMaxPasswordChars) return "is longer than 39 characters";
         e.password = pw;
         return "";
       }},
      {"Encryption", kLanbox, "on: TLS-PSK on the links", SwitchField(&PortEntry::encryption)},
      {"PskIdentity", kLanbox, "PSK identity, at most 128 characters",
       TextField(&PortEntry::psk_identity, kMaxPskIdentityChars)},
      {"PresharedKey", kLanbox, "pre-shared key in hex, at most 64 bytes; - reads it from stdin",
       [](PortEntry& e, const std::string& v, std::istream& in) -> std::string {
         std::string hex = SecretText(v, in);
         // Two digits make one byte, so an odd count is refused before the loop reads hex[i + 1].
         // Empty text passes and stores a key of length 0, which Show reports as empty.
         if (hex.size() % 2 || hex.size() > 2 * kPskField)
           return "must be an even number of hex digits, at most 128";
         std::array<uint8_t, kPskField> key{};
         for (size_t i = 0; i < hex.size(); i += 2) {
           int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
           if (hi < 0 || lo < 0) return "must be hex digits only";
           // The first digit of a pair is the high half: a5 gives 10 << 4 | 5 = 0xA5.
           key[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
         }
         // Stored only after the last digit has passed. The array has a fixed size with zeros
         // behind the key, so psk_length is what tells how much of it counts.
         e.psk = key;
         e.psk_length = hex.size() / 2;
         key.fill(0);
         return "";
       }},
      {"Phone0", kModemDriverTypes, "phonebook entry 0 (dial string), at most 60 characters",
       [](PortEntry& e, const std::string& v, std::istream&) {
         std::string why = CheckText(v, kMaxPhoneChars);
         if (why.empty()) e.phone[0] = v;
         return why;
       }},
      {"Phone1", kModemDriverTypes, "phonebook entry 1",
       [](PortEntry& e, const std::string& v, std::istream&) {
         std::string why = CheckText(v, kMaxPhoneChars);
         if (why.empty()) e.phone[1] = v;
         return why;
       }},
      {"Phone2", kModemDriverTypes, "phonebook entry 2",
       [](PortEntry& e, const std::string& v, std::istream&) {
         std::string why = CheckText(v, kMaxPhoneChars);
         if (why.empty()) e.phone[2] = v;
         return why;
       }},
      {"Phone3", kModemDriverTypes, "phonebook entry 3",
       [](PortEntry& e, const std::string& v, std::istream&) {
         std::string why = CheckText(v, kMaxPhoneChars);
         if (why.empty()) e.phone[3] = v;
         return why;
       }},
      {"Listen", kModem, "on: the modem takes calls", SwitchField(&PortEntry::listen_enabled)},
      {"ListenPort", kModem | kPassive, "TCP port for plain calls",
       NumberField(&PortEntry::listen_port, 1, 65535)},
      {"ListenPortSSL", kModem | kPassive, "TCP port for TLS calls",
       NumberField(&PortEntry::tls_listen_port, 1, 65535)},
      {"SoftLinkTls", kActive, "on: the active soft link connects with TLS",
       [](PortEntry& e, const std::string& v, std::istream&) -> std::string {
         bool on = false;
         if (!ParseSwitch(v, &on)) return "must be on or off";
         e.softlink_tls = on;
         // Register S13 of the stored profiles carries the flag once the
         // driver has stored its modem data.
         e.profile0[13] = e.profile1[13] = on ? 1 : 0;
         return "";
       }},
      {"Peer", kActive, "HOST:PORT the active soft link connects to (sets Phone0)",
       [](PortEntry& e, const std::string& v, std::istream&) -> std::string {
         // The last colon separates host and port: box:8000 splits into box and 8000. An empty
         // host is refused below, while port 0 is accepted.
         size_t colon = v.rfind(':');
         unsigned long long port = 0;
         if (colon == std::string::npos || colon == 0 || !ParseNumber(v.substr(colon + 1), 65535, &port))
           return "must be HOST:PORT with a port from 0 to 65535";
         std::string host = v.substr(0, colon);
         // One ASCII letter is enough to treat the host as a name. Without a letter the text must
         // be an IPv4 address that inet_pton accepts, so a mistyped address is not stored as a
         // name.
         bool name = false;
         for (char c : host) {
           if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) name = true;
           if (static_cast<unsigned char>(c) <= ' ' || c == '/') return "must not contain blanks or '/'";
         }
         if (!name) {
           struct in_addr addr;
           if (inet_pton(AF_INET, host.c_str(), &addr) != 1)
             return "is neither an IPv4 address nor a host name";
         }
         // A name gets a leading slash and an address does not. The port is written again in
         // decimal, so box:0x1F40 is stored as /box:8000. The length limit below applies to this
         // finished text, slash and port included.
         std::string phone = (name ? "/" : "") + host + ":" + std::to_string(port);
         std::string why = CheckText(phone, kMaxPhoneChars);
         if (why.empty()) e.phone[0] = phone;
         return why;
       }},
      {"CustomATI0", kModem, "custom ATI0 reply, at most 79 characters",
       TextField(&PortEntry::custom_ati0, kMaxCustomAtiChars)},
      {"CustomATIn", kModem, "custom ATIn reply, at most 79 characters",
       TextField(&PortEntry::custom_atin, kMaxCustomAtiChars)},
      {"CustomReplyMap", kModem, "which ATI replies are custom (number)",
       NumberField(&PortEntry::custom_reply_map, 0, UINT32_MAX)},
  };
  return fields;
}

// Compares the word with the names PortTypeName gives, ignoring case, so the accepted words match
// what list prints. *type is written only on success.
bool ParseType(const std::string& word, PortType* type) {
  for (PortType t : {LanboxPort, LanModem, SoftLinkActive, SoftLinkPassive}) {
    if (EqualsNoCase(word, PortTypeName(t))) {
      *type = t;
      return true;
    }
  }
  return false;
}

// Refuses 0 as well as numbers above the limit. Add depends on that, because it uses 0 to mean
// that no number was given.
bool ParseComNumber(const std::string& text, int* n) {
  unsigned long long v = 0;
  if (!ParseNumber(text, kMaxToolComNumber, &v) || v == 0) return false;
  *n = static_cast<int>(v);
  return true;
}

// Holds the streams and the configuration for one command. Handlers that work on ports call Load
// first, edit entries inside cfg_ and, if they change anything, finish with Save.
class Tool {
 public:
  Tool(std::istream& in, std::ostream& out, std::ostream& err) : in_(in), out_(out), err_(err) {}

  int Run(const std::vector<std::string>& args);

 private:
  int List();
  int Show(const std::vector<std::string>& a);
  int Add(const std::vector<std::string>& a);
  int Set(const std::vector<std::string>& a);
  int Delete(const std::vector<std::string>& a);
  int Renumber(const std::vector<std::string>& a);
  int Export(const std::vector<std::string>& a);
  int Import(const std::vector<std::string>& a);
  int ListFields();
  int Apply(const std::vector<std::string>& a);
  int FollowHelper(const std::string& socket);

  // The configuration as the configuration tool sees it: the registry, then
  // Weaveport.ini over it.
  void Load() {
    cfg_.LoadFromRegistry();
    cfg_.ImportFromFile();
  }
  int Save();
  PortEntry* Select(const std::string& selector);
  // Applies FIELD=VALUE arguments to a copy; the entry changes only when all
  // are good.
  bool ApplyFields(PortEntry* e, const std::vector<std::string>& assignments);
  void WarnIfDisabled(const PortEntry& e);
  // An enabled port other than self that has COM number com; moving a port
  // onto it would take the number away from that port.
  const PortEntry* Holder(int com, const PortEntry* self) {
    // A deleted entry can still be in the list, and a disabled one does not hold its number, so
    // neither blocks com. With a null self no port is exempt, which is what Add needs before its
    // entry exists.
    for (const PortEntry& e : cfg_.ports())
      if (&e != self && e.state != DEL && !e.disabled && e.com == com) return &e;
    return nullptr;
  }
  // True means the number is taken and the message is already printed, so the caller only has to
  // return its failure status.
  bool RefuseTaken(int com, const PortEntry* self) {
    const PortEntry* h = Holder(com, self);
    if (!h) return false;
    err_ << "portvane-config: COM" << com << " is used by " << h->KeyName()
         << "; choose another number or renumber that port first\n";
    return true;
  }
  // Returns kUsage so that a handler can report and leave in one statement. A null command points
  // the user to the general help instead of the help of one command.
  int UsageError(const std::string& msg, const char* command) {
    err_ << "portvane-config: " << msg << "\n";
    err_ << "Try 'portvane-config " << (command ? std::string(command) + " " : "") << "--help'.\n";
    return kUsage;
  }
  std::string PortName(const PortEntry& e) { return "COM" + std::to_string(e.com); }

  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  // Select and CreatePortEntry hand out pointers to entries in here, so a change through such a
  // pointer is what Save writes.
  CConfigData cfg_;
};

// Dispatches in a fixed order: general help, then the check that the command exists, then help for
// that command, then the handler. Handlers receive the arguments without the command word.
int Tool::Run(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("no command given", nullptr);
  const std::string& cmd = args[0];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    out_ << kUsageText;
    return kOk;
  }
  const CommandHelp* help = nullptr;
  for (const CommandHelp& h : kCommandHelp)
    if (cmd == h.name) help = &h;
  if (!help) return UsageError("unknown command '" + cmd + "'", nullptr);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Looks at each argument before a handler starts, so "delete COM5 --help" prints the help and
  // deletes nothing.
  for (const std::string& a : rest) {
    if (a == "--help" || a == "-h") {
      out_ << help->text;
      return kOk;
    }
  }
  if (cmd == "list") return rest.empty() ? List() : UsageError("list takes no arguments", "list");
  if (cmd == "show") return Show(rest);
  if (cmd == "add") return Add(rest);
  if (cmd == "set") return Set(rest);
  if (cmd == "delete") return Delete(rest);
  if (cmd == "renumber") return Renumber(rest);
  if (cmd == "export") return Export(rest);
  if (cmd == "import") return Import(rest);
  if (cmd == "apply") return Apply(rest);
  // Only fields gets here: the other words of kCommandHelp have returned above, and unknown ones
  // were refused earlier.
  return ListFields();
}

// Writes the configuration to Weaveport.ini and returns the exit status for the command. It is the
// last step of each handler that edits ports, after all refusals.
int Tool::Save() {
  if (!cfg_.ExportToFile()) {
    err_ << "portvane-config: cannot write " << cfg_.weaveport_ini() << ": " << std::strerror(errno)
         << "\n";
    return kFailed;
  }
  out_ << "Wrote " << cfg_.weaveport_ini()
       << ". The drivers' registry data is unchanged until the helper service or setup applies "
          "the file.\n";
  // A negative group id stands for a missing group. The file has been written by then, so this is
  // a note and the status stays kOk.
  if (paths::PortvaneGid() < 0)
    out_ << "Note: the group portvane does not exist; the file keeps root's group.\n";
  return kOk;
}

// Finds the one live port a selector names. No match and several matches both print a message and
// return null, so callers just return kFailed. The result points into cfg_ and can be edited in
// place.
PortEntry* Tool::Select(const std::string& selector) {
  std::vector<PortEntry*> found;
  int com = 0;
  // The prefix test runs first, which guarantees the three characters that substr(3) skips. Text
  // such as COM0 or COMX does not parse as a number and is compared with the section names
  // instead.
  bool by_com = StartsWithNoCase(selector, "COM") && ParseComNumber(selector.substr(3), &com);
  for (PortEntry& e : cfg_.ports()) {
    if (e.state == DEL) continue;
    if (by_com ? e.com == com : EqualsNoCase(e.KeyName(), selector)) found.push_back(&e);
  }
  // Ports can share a COM number, for instance when one of them is disabled, and then the number
  // alone does not say which is meant. The message lists the section names to choose from.
  if (found.size() == 1) return found[0];
  if (found.empty()) {
    err_ << "portvane-config: no port " << selector << "\n";
  } else {
    err_ << "portvane-config: " << selector << " is the number of " << found.size() << " ports (";
    for (size_t i = 0; i < found.size(); ++i) err_ << (i ? ", " : "") << found[i]->KeyName();
    err_ << "); name one by its section\n";
  }
  return nullptr;
}

// Goes on after a bad argument so that one run reports all of them; ok remembers that something
// failed.
bool Tool::ApplyFields(PortEntry* e, const std::vector<std::string>& assignments) {
  PortEntry copy = *e;
  bool ok = true;
  for (const std::string& a : assignments) {
    // Splits at the first equals sign, so the value may contain more of them: Password=a=b sets
    // a=b. An empty value is allowed, an empty name is not.
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) {
      err_ << "portvane-config: '" << a << "' is not FIELD=VALUE\n";
      ok = false;
      continue;
    }
    std::string name = a.substr(0, eq), value = a.substr(eq + 1);
    if (EqualsNoCase(name, "LineSettings")) {
      // Only the drivers' registry keeps them (the system's Ports key);
      // Weaveport.ini has no place for them, so a change would be lost.
      err_ << "portvane-config: LineSettings cannot be changed here: Weaveport.ini does not "
              "carry the default line settings\n";
      ok = false;
      continue;
    }
    const Field* field = nullptr;
    for (const Field& f : Fields())
      if (EqualsNoCase(f.name, name)) field = &f;
    if (!field) {
      err_ << "portvane-config: unknown field '" << name << "' (see 'portvane-config fields')\n";
      ok = false;
      continue;
    }
    // Tested before the setter runs, so a field of another type neither changes the copy nor reads
    // a line from the input. For example, Listen has only the modem bit and is refused for a
    // lanbox port.
    if (!(field->applies & (1u << copy.type))) {
      err_ << "portvane-config: " << field->name << " does not apply to a " << PortTypeName(copy.type)
           << " port\n";
      ok = false;
      continue;
    }
    // Works on the copy in argument order, so a later argument overrides an earlier one for the
    // same member: with Peer first and Phone0 second, Phone0 wins.
    std::string why = field->set(copy, value, in_);
    if (!why.empty()) {
      // Secrets are not echoed back.
      bool secret = EqualsNoCase(field->name, "Password") || EqualsNoCase(field->name, "PresharedKey");
      err_ << "portvane-config: " << field->name;
      if (!secret) err_ << " '" << value << "'";
      err_ << " " << why << "\n";
      ok = false;
    }
  }
  // The only place where the caller's entry changes. One failed argument keeps all of the good
  // ones out as well.
  if (ok) *e = copy;
  return ok;
}

// Explains why a port is disabled and prints nothing for an enabled one. A foreign device is named
// before a reservation when the usage map shows both; with neither, the cause is put down to
// another port of this configuration.
void Tool::WarnIfDisabled(const PortEntry& e) {
  if (!e.disabled) return;
  const char* why = "another port of this configuration uses it";
  if (cfg_.usage_map().Test(e.com, kComUsedForeign))
    why = "a device of another driver uses it";
  else if (cfg_.usage_map().Test(e.com, kComReserved))
    why = "it is reserved in the COM database (IgnoreDBase=on takes it over)";
  out_ << "Note: " << PortName(e) << " (" << e.KeyName() << ") stays disabled: " << why << ".\n";
}

int Tool::List() {
  Load();
  // setw holds only for the next item written, so it is repeated for each column. It pads but
  // never cuts: a peer longer than 28 characters pushes the description to the right.
  out_ << std::left << std::setw(9) << "PORT" << std::setw(13) << "SECTION" << std::setw(18)
       << "TYPE" << std::setw(10) << "STATE" << std::setw(28) << "PEER" << "DESCRIPTION\n";
  // In the order of the file.
  for (const PortEntry& e : cfg_.ports()) {
    if (e.state == DEL) continue;
    std::string peer;
    // What the port connects to depends on its type: a target address, a listening port or
    // phonebook entry 0. A modem that takes no calls shows that instead of its port.
    switch (e.type) {
      case LanboxPort:
        peer = e.target_address + ":" + std::to_string(e.data_port);
        break;
      case LanModem:
        peer = e.listen_enabled ? "listen " + std::to_string(e.listen_port) : "no calls";
        break;
      case SoftLinkPassive:
        peer = "listen " + std::to_string(e.listen_port);
        break;
      case SoftLinkActive:
        peer = "dial " + e.phone[0];
        break;
    }
    out_ << std::left << std::setw(9) << PortName(e) << std::setw(13) << e.KeyName()
         << std::setw(18) << PortTypeName(e.type) << std::setw(10)
         << (e.disabled ? "disabled" : "enabled") << std::setw(28) << peer << e.description
         << "\n";
  }
  return kOk;
}

// Prints the common values first, then those of the port's type. The field names are those that
// set accepts, apart from values such as Port, State and LineSettings, which set cannot change.
int Tool::Show(const std::vector<std::string>& a) {
  if (a.size() != 1) return UsageError("show takes one PORT", "show");
  Load();
  PortEntry* e = Select(a[0]);
  if (!e) return kFailed;
  auto line = [this](const char* name, const std::string& v) {
    out_ << std::left << std::setw(16) << name << v << "\n";
  };
  auto onoff = [](bool b) { return std::string(b ? "on" : "off"); };
  line("Port", PortName(*e));
  line("Section", e->KeyName());
  line("Type", PortTypeName(e->type));
  line("State", e->disabled ? "disabled (COM number in use)" : "enabled");
  line("Description", e->description);
  line("LineSettings", e->line_settings);
  line("IgnoreDBase", onoff(e->ignore_reservation));
  if (e->type == LanboxPort) {
    line("TargetAddress", e->target_address);
    line("DataPort", std::to_string(e->data_port));
    line("Fifo", onoff(e->fifo));
    line("BaudTable", std::to_string(e->baud_table));
    line("MsrFake", std::to_string(e->msr_fake));
    // Shows only whether a password is set. The key line below also gives the length, which helps
    // to spot a truncated key without printing it.
    line("Password", e->password.empty() ? "(empty)" : "******** (set)");
    line("Encryption", onoff(e->encryption));
    line("PskIdentity", e->psk_identity);
    line("PresharedKey", e->psk_length ? "******** (" + std::to_string(e->psk_length) + " bytes)"
                                       : "(empty)");
    return kOk;
  }
  // Only the modem, active and passive types reach this point, since the lanbox branch has
  // returned. The conditions below follow the type masks in Fields, so a change there needs the
  // same change here.
  for (int i = 0; i < kPhoneEntries; ++i) line(("Phone" + std::to_string(i)).c_str(), e->phone[i]);
  if (e->type == LanModem) line("Listen", onoff(e->listen_enabled));
  if (e->type != SoftLinkActive) {
    line("ListenPort", std::to_string(e->listen_port));
    line("ListenPortSSL", std::to_string(e->tls_listen_port));
  }
  if (e->type == SoftLinkActive) line("SoftLinkTls", onoff(e->softlink_tls));
  if (e->type == LanModem) {
    line("CustomATI0", e->custom_ati0);
    line("CustomATIn", e->custom_atin);
    line("CustomReplyMap", std::to_string(e->custom_reply_map));
  }
  // A version of 0 means that the driver has not stored modem data for this port yet.
  line("ModemData", e->cfg_version ? "stored by the driver (version " +
                                         std::to_string(e->cfg_version) + ")"
                                   : "none yet");
  return kOk;
}

// Reads the whole command line before loading anything, creates the entry, then fills and saves
// it. An early return leaves the new entry in memory only, and it vanishes with the Tool.
int Tool::Add(const std::vector<std::string>& a) {
  if (a.empty()) return UsageError("add needs a TYPE", "add");
  PortType type;
  if (!ParseType(a[0], &type))
    return UsageError("unknown port type '" + a[0] +
                          "' (lanbox, modem, softlink-active, softlink-passive)",
                      "add");
  int com = 0;
  std::vector<std::string> fields;
  // Takes --com N and --com=N in any position, the last one winning. Whatever else is found is
  // kept as a field and judged later by ApplyFields, which needs the entry to know the type.
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--com") {
      if (i + 1 >= a.size() || !ParseComNumber(a[i + 1], &com))
        return UsageError("--com needs a COM number from 1 to 65535", "add");
      // Steps over the number, which would otherwise be taken for a field.
      ++i;
    } else if (a[i].rfind("--com=", 0) == 0) {
      if (!ParseComNumber(a[i].substr(6), &com))
        return UsageError("--com needs a COM number from 1 to 65535", "add");
    } else {
      fields.push_back(a[i]);
    }
  }
  Load();
  cfg_.AnalyseComNumbers();
  // Checked before the entry is created. Afterwards the new port might itself hold the number and
  // be reported as the one in the way.
  if (com && RefuseTaken(com, nullptr)) return kFailed;
  PortEntry* e = cfg_.CreatePortEntry(type);
  if (!e) {
    err_ << "portvane-config: no free COM number or port index is left\n";
    return kFailed;
  }
  // CreatePortEntry has already chosen a free number; one given with --com replaces it.
  if (com) e->com = com;
  if (!ApplyFields(e, fields)) return kFailed;
  // Repeated because the entry now has its final number and fields, and IgnoreDBase may be among
  // them. WarnIfDisabled reports on the state after this.
  cfg_.AnalyseComNumbers();
  out_ << "Added " << PortName(*e) << " (" << e->KeyName() << ", " << PortTypeName(e->type) << ").\n";
  WarnIfDisabled(*e);
  return Save();
}

// Changes fields of an existing port. A bad value returns before the analysis and Save, so neither
// the entry nor the file changes.
int Tool::Set(const std::vector<std::string>& a) {
  if (a.size() < 2) return UsageError("set needs a PORT and FIELD=VALUE", "set");
  Load();
  PortEntry* e = Select(a[0]);
  if (!e) return kFailed;
  if (!ApplyFields(e, std::vector<std::string>(a.begin() + 1, a.end()))) return kFailed;
  cfg_.AnalyseComNumbers();
  WarnIfDisabled(*e);
  return Save();
}

int Tool::Delete(const std::vector<std::string>& a) {
  if (a.size() != 1) return UsageError("delete takes one PORT", "delete");
  Load();
  PortEntry* e = Select(a[0]);
  if (!e) return kFailed;
  // Composed before the deletion so that the message does not depend on what MarkDeleted does to
  // the entry.
  std::string what = PortName(*e) + " (" + e->KeyName() + ")";
  cfg_.MarkDeleted(e);
  // The number of the deleted port may now be free for another port, so the numbers are looked at
  // again before saving.
  cfg_.AnalyseComNumbers();
  out_ << "Deleted " << what << ".\n";
  return Save();
}

int Tool::Renumber(const std::vector<std::string>& a) {
  if (a.size() != 2) return UsageError("renumber takes a PORT and a number", "renumber");
  int com = 0;
  std::string n = a[1];
  // Lets the number be written as COM7 or as 7. The error message below quotes a[1], the text as
  // typed.
  if (StartsWithNoCase(n, "COM")) n = n.substr(3);
  if (!ParseComNumber(n, &com))
    return UsageError("'" + a[1] + "' is not a COM number from 1 to 65535", "renumber");
  Load();
  PortEntry* e = Select(a[0]);
  if (!e) return kFailed;
  // Passing e exempts the port itself, so giving a port the number it already has is not refused.
  if (RefuseTaken(com, e)) return kFailed;
  e->com = com;
  cfg_.AnalyseComNumbers();
  out_ << "Renumbered " << e->KeyName() << " to " << PortName(*e) << ".\n";
  // The tool accepts numbers up to 65535, so COM5000 is stored in Weaveport.ini and gets this note
  // rather than an error.
  if (com > kMaxComNumber) out_ << "Note: COM numbers above 4096 are not kept in the COM database.\n";
  WarnIfDisabled(*e);
  return Save();
}

// Writes the loaded configuration, which combines the registry with Weaveport.ini, so FILE is not
// a plain copy of the ini file. Weaveport.ini itself is not written.
int Tool::Export(const std::vector<std::string>& a) {
  if (a.size() != 1) return UsageError("export takes one FILE", "export");
  Load();
  if (!cfg_.ExportToFile(a[0])) {
    err_ << "portvane-config: cannot write " << a[0] << ": " << std::strerror(errno) << "\n";
    return kFailed;
  }
  out_ << "Wrote " << a[0] << ".\n";
  return kOk;
}

int Tool::Import(const std::vector<std::string>& a) {
  if (a.size() != 1) return UsageError("import takes one FILE", "import");
  Load();
  // Reads FILE on top of the loaded configuration, which is why Load comes first: a FILE without
  // ports then leaves the present ones in place. A failure returns before Save and keeps
  // Weaveport.ini as it is.
  if (!cfg_.ImportFromFile(a[0])) {
    err_ << "portvane-config: cannot read " << a[0] << ": " << std::strerror(errno) << "\n";
    return kFailed;
  }
  for (const PortEntry& e : cfg_.ports())
    if (e.state != DEL) WarnIfDisabled(e);
  return Save();
}

// Asks the helper to apply the file and turns each outcome into a message and an exit status. It
// does not call Load, since cfg_ serves only to name the ini file in a message.
int Tool::Apply(const std::vector<std::string>& a) {
  bool wait = true;
  // Done before the request is sent, so a mistyped option cannot start a reload.
  for (const std::string& arg : a) {
    if (arg == "--no-wait")
      wait = false;
    else
      return UsageError("unknown argument '" + arg + "'", "apply");
  }
  const std::string socket = helper::SocketPath();
  std::string answer;
  int err = SendReload(socket, &answer);
  // ENOENT means that the socket file is not there. ECONNREFUSED means that the file exists but
  // nothing accepts connections on it, as after a helper that ended without removing it.
  if (err == ENOENT || err == ECONNREFUSED) {
    err_ << "portvane-config: the helper service " << helper::kServiceName
         << " is not running (nothing listens on " << socket << "): " << cfg_.weaveport_ini()
         << " is written but not applied\n";
    return kFailed;
  }
  if (err == EACCES || err == EPERM) {
    err_ << "portvane-config: no access to the helper service at " << socket
         << ": only root and the members of the group portvane may apply the configuration\n";
    return kFailed;
  }
  if (err != 0) {
    err_ << "portvane-config: no answer from the helper service at " << socket << ": "
         << std::strerror(err) << "\n";
    return kFailed;
  }
  if (answer == helper::kAnswerBusy) {
    out_ << "The helper service is busy with an earlier reload; apply again once it is done.\n";
    return kBusy;
  }
  // Compared as a whole, so a partial answer counts as a refusal like any other text that is not
  // the exact OK answer.
  if (answer != helper::kAnswerOk) {
    err_ << "portvane-config: the helper service refused the request\n";
    return kFailed;
  }
  out_ << "The helper service accepted the reload.\n";
  // With --no-wait, status 0 means that the request was accepted, not that the drivers already
  // have the new data.
  if (!wait) return kOk;
  return FollowHelper(socket);
}

// Polls the helper's status and shows it until the helper is idle, has failed or has stopped.
// There is no time limit, because the helper waits for open ports and a user may keep one open for
// long.
int Tool::FollowHelper(const std::string& socket) {
  // One line that is rewritten on a terminal; one line per change otherwise.
  const bool tty = &out_ == &std::cout && isatty(STDOUT_FILENO);
  std::string shown;
  // Prints only when the text differs from the last one, so the polling does not repeat lines. On
  // a terminal the carriage return and the erase sequence clear the old line first, or a shorter
  // text would leave the end of a longer one behind.
  auto show = [&](const std::string& line) {
    if (line == shown) return;
    if (tty)
      out_ << "\r\033[K" << line << std::flush;
    else
      out_ << line << "\n" << std::flush;
    shown = line;
  };
  // The rewritten terminal line has no line break of its own. Without this, the shell prompt or
  // the error message would continue on it.
  auto end_line = [&] {
    if (tty && !shown.empty()) out_ << "\n";
  };
  for (;;) {
    helper::AuxStatus st;
    // A status that cannot be read counts as work in progress, so a brief failure does not end the
    // wait. The socket check below still ends the loop when the service is gone.
    if (helper::ReadAuxStatus(&st) != ERROR_SUCCESS) st.busy = helper::kAuxProcessing;
    // Looked at before the socket check, so a helper that finished and then stopped is still
    // reported by its result.
    switch (st.busy) {
      case helper::kAuxIdle:
        show("done");
        end_line();
        return kOk;
      case helper::kAuxFailed:
        show("failed: error " + std::to_string(st.more_info) + ": " + Win32ErrorText(st.more_info));
        end_line();
        return kApplyFailed;
      case helper::kAuxRestarting:
        show("restarting drivers");
        break;
      default:
        show(st.open_ports.empty() ? "applying the configuration"
                                   : "waiting for open ports: " + st.open_ports);
        break;
    }
    // The helper's socket goes when the service stops.
    if (access(socket.c_str(), F_OK) != 0) {
      end_line();
      err_ << "portvane-config: the helper service stopped before the apply was done\n";
      return kFailed;
    }
    // Waits 100 ms between polls, so the display lags the helper only slightly without keeping a
    // processor busy.
    usleep(100 * 1000);
  }
}

int Tool::ListFields() {
  out_ << "Fields (TYPE: all, lanbox, or the modem types):\n";
  for (const Field& f : Fields()) {
    std::string types;
    if (f.applies == kAll) {
      types = "all";
    } else {
      // Joins the names of the types whose bit is set, with commas between them. ListenPort, which
      // has the modem and passive bits, gets two names in the order of this list.
      for (PortType t : {LanboxPort, LanModem, SoftLinkPassive, SoftLinkActive})
        if (f.applies & (1u << t)) types += std::string(types.empty() ? "" : ",") + PortTypeName(t);
    }
    out_ << "  " << std::left << std::setw(16) << f.name << std::setw(40) << types << " " << f.help
         << "\n";
  }
  return kOk;
}

}  // namespace

// Creates a new Tool for each call, so no configuration carries over from one command to the next.
// The caller supplies the streams; FollowHelper rewrites its status line only when out is
// std::cout itself and standard output is a terminal.
int RunConfigTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                  std::ostream& err) {
  Tool tool(in, out, err);
  return tool.Run(args);
}

}  // namespace portvane::config
