// The control protocol (one command per line) and the program's options.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "sim/lanbox/sim_internal.h"

namespace portvane::sim {
namespace {

// Turns text into device state in two ways. ControlLocked splits a command line into words,
// selects the ports it names and changes their fault flags, line state or links. ParseSimArguments
// walks the program's arguments and hands key and value to ApplyOption, which also serves the
// lines of config files through ReadConfig. Both sides share the small parsers at the top, which
// report bad input by returning false. ControlLocked takes no lock itself although it works on the
// shared state of Impl, so its caller must already hold the mutex.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> w;
  std::string cur;
  for (char ch : line) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      // A moved-from string has an unspecified value, so cur must be cleared before the next word
      // is collected. The empty check keeps runs of blanks from producing empty words.
      if (!cur.empty()) w.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) w.push_back(std::move(cur));
  return w;
}

// Succeeds only if the whole text is a number: from_chars stops at the first foreign character, so
// "12x" leaves p short of the end and fails. Overflow fails through ec. After a failure *out may
// already hold the parsed prefix, here 12, so callers must not use it.
bool ParseInt(std::string_view s, long long* out, int base = 10) {
  // from_chars does not accept a 0x prefix, so it is cut off first: "0x0101" is parsed as "0101"
  // and gives 257. A bare "0x" is left as it is and fails at the x.
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// Collects the digits first and pairs them afterwards, so separators may stand anywhere: "0a:ff"
// and "0-af f" both give the bytes 0x0a 0xff. An odd number of digits fails. Empty input succeeds
// with no bytes, so a caller that needs some must check the size.
bool ParseHex(std::string_view s, std::string* out) {
  out->clear();
  std::string digits;
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    } else if (c != ' ' && c != ':' && c != '-') {
      return false;
    }
  }
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    long long v;
    if (!ParseInt(digits.substr(i, 2), &v, 16)) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// The words are case-sensitive, and *on is left untouched when none of them matches.
bool ParseOnOff(const std::string& s, bool* on) {
  if (s == "on" || s == "1" || s == "true") {
    *on = true;
    return true;
  }
  if (s == "off" || s == "0" || s == "false") {
    *on = false;
    return true;
  }
  return false;
}

// "A" to "D", "0" to "3", or "all" / "*" (-1).
bool ParsePortName(const std::string& s, int* port) {
  if (s == "all" || s == "*") {
    *port = -1;
    return true;
  }
  if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') {
    *port = s[0] - 'A';
    return true;
  }
  if (s.size() == 1 && s[0] >= 'a' && s[0] <= 'd') {
    *port = s[0] - 'a';
    return true;
  }
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '3') {
    *port = s[0] - '0';
    return true;
  }
  return false;
}

// ORs one bit per name, so a repeated name changes nothing. "none" counts only when it stands
// alone; inside a list it is an unknown item. An empty string also succeeds with 0 because getline
// finds no item, while a gap as in "cts,,ri" fails. After a failure *out may hold part of the
// list.
bool ParseInputs(const std::string& s, uint8_t* out) {
  *out = 0;
  if (s == "none") return true;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item == "cts") *out |= lanbox::kModemCts;
    else if (item == "dsr") *out |= lanbox::kModemDsr;
    else if (item == "ri") *out |= lanbox::kModemRi;
    else if (item == "dcd") *out |= lanbox::kModemDcd;
    else return false;
  }
  return true;
}

// Serves both as the answer to the help command and as the tail of SimUsage, so a new command
// needs its description only here.
const char kControlHelp[] =
    "Control protocol (one command per line; every answer ends with a line\n"
    "\"OK\" or \"ERR <reason>\"; PORT is A-D, 0-3 or all):\n"
    "  ports                          data/command ports, name and search ports\n"
    "  status PORT                    the status image the next answer carries (hex)\n"
    "  output PORT                    bytes that left on the serial line (hex)\n"
    "  events [FROM]                  recorded events from sequence number FROM\n"
    "  refuse PORT MS                 no listener for MS ms (connects are refused)\n"
    "  unreachable PORT on|off        connects neither accepted nor refused\n"
    "  mute PORT on|off               stop answering the command link\n"
    "  drop PORT command|data         close the link\n"
    "  reset PORT command|data        reset the link (RST)\n"
    "  status-fault PORT KIND [COUNT] break the next COUNT status answers; KIND is\n"
    "                                 length=N, byte0, byte29 or double\n"
    "  hold PORT on|off               hold the transmit buffer (handshake stopped)\n"
    "  stall PORT on|off              stop reading the data link\n"
    "  answers PORT hold|release      keep the answers to command-link packets\n"
    "                                 (passwords too), then send them all\n"
    "  tls-alert PORT on|off          answer the first record of each new connection\n"
    "                                 with a plaintext alert (no handshake)\n"
    "  demand-password on|off         answer every password with a password request\n"
    "  line-status PORT ERR...        latch overrun, parity, framing, break, overflow\n"
    "  inputs PORT LIST               input lines: none or cts,dsr,ri,dcd\n"
    "  feed PORT HEX                  bytes arriving on the serial line\n";

}  // namespace

// Runs one command and returns the whole reply. The queries and demand-password return from their
// own branches; the other commands run through the else-if chain to one shared log entry and OK.
// Each branch checks its arguments before it touches a port, so a command answered with ERR
// changes nothing and is not logged.
std::string LanboxSim::Impl::ControlLocked(std::string_view line) {
  std::vector<std::string> w = Words(line);
  if (w.empty()) return "ERR empty command\n";
  const std::string& cmd = w[0];
  auto err = [](const std::string& why) { return "ERR " + why + "\n"; };
  std::vector<PortState*> sel;
  int port = -1;
  // Fills sel with the chosen ports and leaves their index in port, or -1 for all of them.
  // min_words counts the command itself, so 3 means command, port and one argument. It appends to
  // sel, so it may run only once per command.
  auto need_port = [&](size_t min_words) -> bool {
    if (w.size() < min_words || !ParsePortName(w[1], &port)) return false;
    // With two ports, C parses as 2 and is refused here. The cast keeps the comparison signed:
    // compared as unsigned, the -1 of "all" would become huge and be refused too.
    if (port >= static_cast<int>(ports.size())) return false;
    for (auto& p : ports)
      if (port < 0 || p.index == port) sel.push_back(&p);
    return true;
  };
  std::string args;
  for (size_t i = 1; i < w.size(); ++i) args += (i > 1 ? " " : "") + w[i];
  int64_t now = MonotonicNs();

  if (cmd == "help") return std::string(kControlHelp) + "OK\n";
  if (cmd == "ports") {
    std::string r;
    for (auto& p : ports) {
      r += "port " + std::string(1, static_cast<char>('A' + p.index)) +
           " data=" + std::to_string(p.data_listener.port) +
           " command=" + std::to_string(p.cmd_listener.port) + "\n";
    }
    r += "name=" + std::to_string(name_listener.port) + " search=" + std::to_string(search_port) +
         "\n";
    return r + "OK\n";
  }
  if (cmd == "events") {
    long long from = 0;
    // A negative number passes the parse but turns into a huge unsigned value in the comparison
    // below, so it selects no events.
    if (w.size() > 1 && !ParseInt(w[1], &from)) return err("bad sequence number");
    std::string r;
    for (const auto& e : events)
      if (e.seq >= static_cast<uint64_t>(from)) r += e.ToString() + "\n";
    return r + "OK\n";
  }
  if (cmd == "demand-password") {
    bool on;
    if (w.size() != 2 || !ParseOnOff(w[1], &on)) return err("usage: demand-password on|off");
    demand_password = on;
    // This branch returns before the shared Log call, so it logs for itself. The port is -1
    // because the setting belongs to the whole device.
    Log(-1, "device", "fault", "demand-password " + w[1]);
    return "OK\n";
  }
  if (cmd == "status" || cmd == "output") {
    // The reply has room for one port's hex line, so "all" is turned down and sel[0] is the port
    // asked for.
    if (!need_port(2) || port < 0) return err("usage: " + cmd + " PORT");
    PortState& p = *sel[0];
    if (cmd == "status") {
      // consume is false because this only looks at the image that the next answer will carry.
      auto s = BuildStatus(p, false);
      return HexBytes(s.data(), s.size()) + "\nOK\n";
    }
    return HexBytes(reinterpret_cast<const uint8_t*>(p.captured.data()), p.captured.size()) +
           "\nOK\n";
  }
  if (cmd == "refuse") {
    long long ms;
    if (!need_port(3) || !ParseInt(w[2], &ms) || ms < 0) return err("usage: refuse PORT MS");
    // Converts milliseconds to nanoseconds: 250 puts the deadline 250000000 ns after now. A new
    // value replaces the old deadline, so a second, shorter refusal cuts the first one short.
    for (auto* p : sel) p->refuse_until = now + ms * 1000000;
    UpdateListeners(now);
  } else if (cmd == "unreachable" || cmd == "mute" || cmd == "hold" || cmd == "tls-alert" ||
             cmd == "stall") {
    bool on;
    if (!need_port(3) || !ParseOnOff(w[2], &on)) return err("usage: " + cmd + " PORT on|off");
    for (auto* p : sel) {
      if (cmd == "unreachable") p->unreachable = on;
      if (cmd == "mute") p->mute = on;
      if (cmd == "hold") p->hold = on;
      if (cmd == "tls-alert") p->tls_alert = on;
      if (cmd == "stall") p->stall = on;
    }
    // Only unreachable concerns the listening sockets, so the other four flags need no listener
    // update.
    if (cmd == "unreachable") UpdateListeners(now);
  } else if (cmd == "answers") {
    if (!need_port(3) || (w[2] != "hold" && w[2] != "release"))
      return err("usage: answers PORT hold|release");
    for (auto* p : sel) {
      // Only counts are kept while answers are held, so the answers themselves are made at
      // release. With one held password request and two held answers, release queues the request
      // and then calls Answer twice. Both counts end at 0, so a second release sends nothing.
      p->hold_answers = w[2] == "hold";
      if (p->hold_answers) continue;
      // A password request always came before the first status answer.
      for (; p->held_password_requests > 0; --p->held_password_requests) QueuePasswordRequest(*p);
      for (; p->held_answers > 0; --p->held_answers) Answer(*p);
    }
  } else if (cmd == "drop" || cmd == "reset") {
    if (!need_port(3) || (w[2] != "command" && w[2] != "data"))
      return err("usage: " + cmd + " PORT command|data");
    // drop and reset share this path and differ only in the reason and the reset flag handed to
    // ClosePortLink.
    SimLink link = w[2] == "command" ? SimLink::kCommand : SimLink::kData;
    bool reset = cmd == "reset";
    for (auto* p : sel)
      ClosePortLink(*p, link, reset ? "reset-by-device" : "dropped-by-device", reset);
  } else if (cmd == "status-fault") {
    if (!need_port(3)) return err("usage: status-fault PORT KIND [COUNT]");
    // Starts with a count of 1, which the optional COUNT replaces, and a length of 0, which only
    // length=N changes.
    StatusFaultReq f{StatusFault::kDouble, 1, 0};
    long long v;
    if (w[2] == "byte0") {
      f.fault = StatusFault::kByte0;
    } else if (w[2] == "byte29") {
      f.fault = StatusFault::kByte29;
    } else if (w[2] == "double") {
      f.fault = StatusFault::kDouble;
    } else if (w[2].rfind("length=", 0) == 0 && ParseInt(w[2].substr(7), &v) && v >= 0 &&
               v <= 4096) {
      f.fault = StatusFault::kWrongLength;
      f.length = static_cast<size_t>(v);
    } else {
      return err("unknown status fault " + w[2]);
    }
    if (w.size() > 3) {
      if (!ParseInt(w[3], &v) || v < 1) return err("bad count");
      f.count = static_cast<int>(v);
    }
    // Appended behind the faults still waiting on the port, so a second command adds to the first
    // and does not replace it.
    for (auto* p : sel) p->status_faults.push_back(f);
  } else if (cmd == "line-status") {
    if (!need_port(3)) return err("usage: line-status PORT ERR...");
    // The bits gather in two local masks and reach the ports only after every word is known.
    // "line-status A parity break" puts the parity bit in b2 and the break bit in b1.
    uint8_t b1 = 0, b2 = 0;
    for (size_t i = 2; i < w.size(); ++i) {
      if (w[i] == "overrun") b2 |= lanbox::kLs2Overrun;
      else if (w[i] == "parity") b2 |= lanbox::kLs2Parity;
      else if (w[i] == "framing") b2 |= lanbox::kLs2Framing;
      else if (w[i] == "overflow") b2 |= lanbox::kLs2ReceiveOverflow;
      else if (w[i] == "break") b1 |= lanbox::kLs1BreakReceived;
      else return err("unknown line status " + w[i]);
    }
    for (auto* p : sel) {
      // OR keeps what is already latched, so this command can set line status bits but not clear
      // them.
      p->ls1 |= b1;
      p->ls2 |= b2;
    }
  } else if (cmd == "inputs") {
    uint8_t in;
    if (!need_port(3) || !ParseInputs(w[2], &in)) return err("usage: inputs PORT none|cts,dsr,ri,dcd");
    // Replaces the whole mask, unlike line-status: "inputs A dsr" followed by "inputs A cts"
    // leaves only CTS.
    for (auto* p : sel) p->inputs = in;
  } else if (cmd == "feed") {
    std::string bytes;
    // The bytes have to form a single word because Words splits at blanks: write 4142 or 41:42.
    if (!need_port(3) || !ParseHex(w[2], &bytes)) return err("usage: feed PORT HEX");
    for (auto* p : sel)
      for (char c : bytes) WireIn(*p, static_cast<uint8_t>(c));
  } else {
    return err("unknown command " + cmd + " (try help)");
  }
  // Reached only when the command succeeded. port is still -1 if it was given for all ports, and
  // args holds the words rejoined with single spaces.
  Log(port, "device", "fault", cmd + (args.empty() ? "" : " ") + args);
  return "OK\n";
}

// ---------------------------------------------------------------------------
// Options

std::string SimUsage() {
  // Nothing derives this text from the parser, so an option, range or default changed elsewhere
  // has to be changed here too. The control help is appended so that --help shows both.
  return std::string(
             "Usage: lanbox-sim [OPTION]...\n"
             "A Lanbox network serial device server for tests: one to four serial\n"
             "ports, each with a data link and a command link (data port + 1094).\n"
             "On start it prints one line per port (\"port A data=8000 command=9094\"),\n"
             "the name and search ports, then \"ready\".\n"
             "\n"
             "Options (also accepted as \"key = value\" lines in a --config file):\n"
             "  --config FILE            read options from FILE ('#' starts a comment)\n"
             "  --bind ADDR              IPv4 address of the TCP links (127.0.0.1)\n"
             "  --ports N                number of serial ports, 1 to 4 (1)\n"
             "  --data-port P            data port of port A; B is P+100 ... (8000);\n"
             "                           0 picks free ports, keeping command = data + 1094\n"
             "  --port-data PORT:P       data port of one port\n"
             "  --serial PORT:MODE       loopback, echo, discard, source[:TEXT] or\n"
             "                           bridge:PATH (a tty or pty) (loopback)\n"
             "  --baud PORT:CODE         baud code at power-up (3 = 9600; 31 = custom)\n"
             "  --custom-baud PORT:RATE  line rate while the baud code is 31\n"
             "  --inputs PORT:LIST       input lines where not looped back: none or\n"
             "                           cts,dsr,ri,dcd (cts,dsr,dcd)\n"
             "  --password TEXT          system password (none); prefer --password-file\n"
             "  --password-file FILE     system password from the first line of FILE\n"
             "  --psk-identity ID        TLS-PSK identity; enables TLS on both links\n"
             "  --psk-key HEX            pre-shared key in hex; prefer --psk-key-file\n"
             "  --psk-key-file FILE      pre-shared key in hex from FILE\n"
             "  --system-name TEXT       system name (lanbox-sim)\n"
             "  --name-port N|off        system-name port (8003; 0 = free port)\n"
             "  --port-offset N          add N to every fixed port (data, command, name\n"
             "                           and search ports), for a second device beside\n"
             "                           the first on the same address (0)\n"
             "  --name-reply-size N      1024 or 2048 (1024)\n"
             "  --search-bind ADDR       address of the search socket (the --bind address;\n"
             "                           0.0.0.0 to hear broadcasts)\n"
             "  --search-port N|off      device search port (8513; 0 = free port)\n"
             "  --search-layout L        reply layout 0x0001, 0x0101 or 0x0301 (0x0001)\n"
             "  --mac XX:XX:XX:XX:XX:XX  MAC address in search replies\n"
             "  --advertise ADDR         IPv4 address in search replies (where the probe\n"
             "                           arrived)\n"
             "  --control PATH           Unix socket of the control protocol\n"
             "  --log FILE               append every event to FILE\n"
             "  --tx-buffer N            device transmit buffer in bytes (4096)\n"
             "  --rx-buffer N            device receive buffer in bytes (4096)\n"
             "  --data-record N          most bytes per data-link write or TLS record (1024)\n"
             "  --help                   show this text\n"
             "\n") +
         kControlHelp;
}

namespace {

// Drops the line end, including the \r of a CRLF file, which would otherwise become part of a
// password. Blanks are kept. An empty file gives an empty string and still succeeds; the error is
// for a file that cannot be opened.
bool ReadFirstLine(const std::string& path, std::string* out, std::string* error) {
  std::ifstream f(path);
  if (!f) {
    *error = "cannot read " + path;
    return false;
  }
  std::getline(f, *out);
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return true;
}

// Splits at the first colon only, so the rest may contain more: "B:source:x:y" gives port 1 and
// "source:x:y". "all" parses as -1 and is refused, since an option applies to one port. The index
// is not compared with port_count, so per-port options may come before --ports.
bool PortArg(const std::string& v, int* port, std::string* rest) {
  size_t c = v.find(':');
  if (c == std::string::npos || !ParsePortName(v.substr(0, c), port) || *port < 0) return false;
  *rest = v.substr(c + 1);
  return true;
}

// Declared ahead because ApplyOption and ReadConfig call each other: a config file may itself
// contain a config key.
bool ApplyOption(const std::string& key, const std::string& v, SimOptions* o,
                 std::string* error, int depth);

// Applies the lines in file order and stops at the first bad one, with the earlier lines already
// stored in *o. Each level puts its own path and line number before the error, so a mistake in a
// nested file shows the chain of files that led to it.
bool ReadConfig(const std::string& path, SimOptions* o, std::string* error, int depth) {
  // A file named on the command line is read at depth 0, a file it names at depth 1, and depth 5
  // is refused. A file that includes itself therefore ends in an error and not in endless
  // recursion.
  if (depth > 4) {
    *error = "config files nested too deep";
    return false;
  }
  std::ifstream f(path);
  if (!f) {
    *error = "cannot read config file " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    ++n;
    // A # cuts the line wherever it stands, so no value in a config file can contain one. A
    // password with a # has to come from the command line or a password file.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    auto trim = [](std::string s) {
      size_t a = s.find_first_not_of(" \t\r");
      size_t b = s.find_last_not_of(" \t\r");
      return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    line = trim(line);
    if (line.empty()) continue;
    // Accepts both "key = value" and "key value". For "ports = 2" the key ends at the blank, which
    // leaves "= 2"; the check two lines down then removes the sign and leaves "2". A key without a
    // separator gets an empty value.
    size_t sep = line.find_first_of("= \t");
    std::string key = trim(line.substr(0, sep));
    std::string value = sep == std::string::npos ? "" : trim(line.substr(sep + 1));
    if (!value.empty() && value[0] == '=') value = trim(value.substr(1));
    if (!ApplyOption(key, value, o, error, depth + 1)) {
      *error = path + ":" + std::to_string(n) + ": " + *error;
      return false;
    }
  }
  return true;
}

// Sets one option from a key without its dashes. Command line and config files both end here, so
// they accept the same keys and ranges. Numbers are range-checked as long long before the
// narrowing cast, so a value that is too large is refused and cannot wrap.
bool ApplyOption(const std::string& key, const std::string& v, SimOptions* o,
                 std::string* error, int depth) {
  long long n = 0;
  int port = 0;
  std::string rest;
  auto bad = [&](const char* what) {
    *error = std::string("bad value for --") + key + ": " + what;
    return false;
  };
  if (key == "config") return ReadConfig(v, o, error, depth);
  if (key == "bind") {
    o->bind_address = v;
  } else if (key == "ports") {
    if (!ParseInt(v, &n) || n < 1 || n > 4) return bad("1 to 4");
    o->port_count = static_cast<int>(n);
  } else if (key == "data-port") {
    // Leaves room for the highest derived port: D lies 300 above A, and its command port 1094
    // above that. The largest base is 64141, as 64141 + 300 + 1094 = 65535.
    if (!ParseInt(v, &n) || n < 0 || n > 65535 - 1094 - 300) return bad("a port number");
    o->data_port_base = static_cast<uint16_t>(n);
  } else if (key == "port-data") {
    // This number belongs to one port, so only the command offset is reserved and values up to
    // 64441 pass. Unlike in data-port, 0 is refused.
    if (!PortArg(v, &port, &rest) || !ParseInt(rest, &n) || n < 1 || n > 65535 - 1094)
      return bad("PORT:NUMBER");
    o->ports[port].data_port = static_cast<uint16_t>(n);
  } else if (key == "serial") {
    if (!PortArg(v, &port, &rest)) return bad("PORT:MODE");
    SimPortOptions& p = o->ports[port];
    // Mode and argument part at the first colon, so "source:a:b" has the argument "a:b". Without a
    // colon, find returns npos and substr takes the whole text as the mode.
    std::string mode = rest.substr(0, rest.find(':'));
    std::string arg = rest.find(':') == std::string::npos ? "" : rest.substr(rest.find(':') + 1);
    if (mode == "loopback") p.mode = SerialMode::kLoopback;
    else if (mode == "echo") p.mode = SerialMode::kEcho;
    else if (mode == "discard") p.mode = SerialMode::kDiscard;
    else if (mode == "source") {
      p.mode = SerialMode::kSource;
      // A bare "source" keeps the text that p.source already holds.
      if (!arg.empty()) p.source = arg;
    } else if (mode == "bridge") {
      if (arg.empty()) return bad("bridge needs a path");
      p.mode = SerialMode::kBridge;
      p.bridge_path = arg;
    } else {
      return bad("loopback, echo, discard, source or bridge");
    }
  } else if (key == "baud") {
    // Code 31 takes its rate from custom-baud, so it skips the table lookup; other codes must map
    // to a nonzero rate. The range check has to come first, or the uint8_t cast would fold 259
    // into 3.
    if (!PortArg(v, &port, &rest) || !ParseInt(rest, &n) || n < 0 || n > 31 ||
        (n != 31 && lanbox::BaudRateOfCode(static_cast<uint8_t>(n)) == 0))
      return bad("PORT:CODE with a known code");
    o->ports[port].baud_code = static_cast<uint8_t>(n);
  } else if (key == "custom-baud") {
    if (!PortArg(v, &port, &rest) || !ParseInt(rest, &n) || n < 1 || n > 4000000)
      return bad("PORT:RATE");
    o->ports[port].custom_baud = static_cast<uint32_t>(n);
  } else if (key == "inputs") {
    uint8_t in;
    if (!PortArg(v, &port, &rest) || !ParseInputs(rest, &in)) return bad("PORT:cts,dsr,ri,dcd");
    o->ports[port].inputs = in;
  } else if (key == "password") {
    o->password = v;
  } else if (key == "password-file") {
    if (!ReadFirstLine(v, &o->password, error)) return false;
  } else if (key == "psk-identity") {
    o->psk_identity = v;
  } else if (key == "psk-key" || key == "psk-key-file") {
    std::string hex = v;
    // hex starts as the value itself and is replaced by the file's first line for psk-key-file, so
    // both keys share the check below. That check tests for an empty result because ParseHex
    // accepts empty input, and its limit of 64 bytes means 128 digits.
    if (key == "psk-key-file" && !ReadFirstLine(v, &hex, error)) return false;
    if (!ParseHex(hex, &o->psk_key) || o->psk_key.empty() || o->psk_key.size() > 64)
      return bad("1 to 64 bytes in hex");
  } else if (key == "system-name") {
    o->system_name = v;
  } else if (key == "name-port" || key == "search-port") {
    // In either field -1 means off and 0 asks for a free port. A typed -1 fails the range check,
    // so only the word "off" can switch a port off.
    int* target = key == "name-port" ? &o->name_port : &o->search_port;
    if (v == "off") {
      *target = -1;
    } else {
      if (!ParseInt(v, &n) || n < 0 || n > 65535) return bad("a port number or off");
      *target = static_cast<int>(n);
    }
  } else if (key == "port-offset") {
    if (!ParseInt(v, &n) || n < 0 || n > 60000) return bad("0 to 60000");
    o->port_offset = static_cast<int>(n);
  } else if (key == "name-reply-size") {
    if (!ParseInt(v, &n) || (n != 1024 && n != 2048)) return bad("1024 or 2048");
    o->name_reply_size = static_cast<size_t>(n);
  } else if (key == "search-bind") {
    o->search_bind = v;
  } else if (key == "search-layout") {
    // Parsed in base 16 with or without the prefix, so "0101" and "0x0101" select the same layout.
    if (!ParseInt(v, &n, 16) || (n != 0x0001 && n != 0x0101 && n != 0x0301))
      return bad("0x0001, 0x0101 or 0x0301");
    o->search_layout = static_cast<uint16_t>(n);
  } else if (key == "mac") {
    std::string bytes;
    // Colons, dashes or no separators at all are equivalent here. The size check bounds the copy
    // below, which writes as many bytes as were parsed.
    if (!ParseHex(v, &bytes) || bytes.size() != 6) return bad("six hex bytes");
    std::copy(bytes.begin(), bytes.end(), o->mac.begin());
  } else if (key == "advertise") {
    o->advertise_address = v;
  } else if (key == "control") {
    o->control_path = v;
  } else if (key == "log") {
    o->log_path = v;
  } else if (key == "data-record") {
    if (!ParseInt(v, &n) || n < 1 || n > 16384) return bad("1 to 16384");
    o->data_record_size = static_cast<size_t>(n);
  } else if (key == "tx-buffer" || key == "rx-buffer") {
    if (!ParseInt(v, &n) || n < 16 || n > (1 << 24)) return bad("16 to 16777216");
    (key == "tx-buffer" ? o->tx_buffer_size : o->rx_buffer_size) = static_cast<size_t>(n);
  } else {
    *error = "unknown option --" + key + " (see --help)";
    return false;
  }
  return true;
}

}  // namespace

// Takes "--key=value" and "--key value" and applies them in order, so the last setting of a key
// wins. A help option returns at once and leaves later arguments unchecked, but an error before it
// is still reported. On failure *options keeps what the earlier arguments set.
bool ParseSimArguments(const std::vector<std::string>& args, SimOptions* options, bool* help,
                       std::string* error) {
  *help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      *help = true;
      return true;
    }
    if (a.rfind("--", 0) != 0) {
      *error = "unexpected argument " + a + " (see --help)";
      return false;
    }
    std::string key = a.substr(2), value;
    // Only the first = separates, so "--system-name=a=b" sets the name to "a=b".
    size_t eq = key.find('=');
    if (eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.erase(eq);
    } else {
      if (i + 1 >= args.size()) {
        *error = "--" + key + " needs a value";
        return false;
      }
      // The next argument is the value whatever it looks like, even if it starts with dashes.
      // Advancing i keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (!ApplyOption(key, value, options, error, 0)) return false;
  }
  return true;
}

}  // namespace portvane::sim
