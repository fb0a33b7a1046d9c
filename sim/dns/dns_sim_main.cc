// portvane-dns-sim: the scriptable DNS responder as a program, for manual
// tests and the demo. Serves until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/version.h"
#include "sim/dns/dns_responder.h"

namespace {

// Turns command-line arguments into rules on a DnsResponder and serves until SIGINT or SIGTERM
// arrives. main reads options and their values from left to right and stores the rules before it
// starts the responder, so the first query already meets the complete set. The parsers report bad
// text by returning false, which main turns into a message and exit code 2; a failed bind gives 1.
// The two signals are blocked before the serving thread exists and are then collected by sigwait.
void Usage(FILE* out) {
  std::fprintf(out,
               "usage: portvane-dns-sim [--listen ADDR] [--port N] [RULE ...]\n"
               "Answers DNS queries over UDP as the rules say (default 127.0.0.1:53).\n"
               "Rules:\n"
               "  --a NAME=ADDR            an A record\n"
               "  --cname NAME=TARGET=ADDR a CNAME record, then an A record\n"
               "  --rcode NAME=CODE        a response code (1 to 15)\n"
               "  --no-address NAME        a reply without any A record\n"
               "  --garbled NAME           a reply cut inside its answer\n"
               "  --other-id NAME=ADDR     an A record under another identifier\n"
               "  --silent NAME            no reply\n"
               "  --default-rcode CODE     the code for names without a rule (3)\n"
               "  --help                   this text\n"
               "  --version                the version and build\n");
}

// inet_pton wants all four octets, so "127.1" fails. The result is in network byte order, the
// layout DnsRule::address needs, and *out keeps its old value on failure.
bool ParseAddress(const std::string& text, uint32_t* out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

// Cuts at the first '=' and leaves later ones in *b, so --cname can split the remainder again. An
// empty name is refused; an empty remainder is not.
bool SplitOnce(const std::string& s, std::string* a, std::string* b) {
  const size_t eq = s.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *a = s.substr(0, eq);
  *b = s.substr(eq + 1);
  return true;
}

// strtol must stop at the end of the text, so "3x" fails. The limit is 15 because the response
// code has four bits in the DNS header.
bool ParseCode(const std::string& text, uint8_t* code) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (!end || *end || v < 0 || v > 15) return false;
  *code = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Works as the sole argument; beside other options the loop below rejects it as unknown.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    portvane::PrintVersion("portvane-dns-sim");
    return 0;
  }
  using portvane::sim::DnsRule;
  portvane::sim::DnsResponder responder;
  uint32_t listen = htonl(INADDR_LOOPBACK);
  // Kept as a long so that the range check sees the value strtol returned, before it is narrowed
  // to 16 bits.
  long port = 53;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      Usage(stdout);
      return 0;
    }
    // Names are checked before the value is looked for, so a misspelt last option is reported as
    // unknown and not as lacking a value.
    static const char* const kKnown[] = {"--listen", "--port", "--a", "--other-id", "--cname",
                                         "--rcode", "--no-address", "--garbled", "--silent",
                                         "--default-rcode"};
    bool known = false;
    for (const char* k : kKnown) known = known || opt == k;
    if (!known) {
      std::fprintf(stderr, "portvane-dns-sim: unknown option %s\n", opt.c_str());
      Usage(stderr);
      return 2;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "portvane-dns-sim: %s needs a value\n", opt.c_str());
      Usage(stderr);
      return 2;
    }
    // The next argument is taken as it stands, even when it begins with dashes.
    const std::string val = argv[++i];
    std::string name, rest, target, addr_text;
    uint32_t addr = 0;
    uint8_t code = 0;
    bool ok = true;
    if (opt == "--listen") {
      ok = ParseAddress(val, &listen);
    } else if (opt == "--port") {
      char* end = nullptr;
      port = std::strtol(val.c_str(), &end, 10);
      ok = end && !*end && port > 0 && port < 65536;
    } else if (opt == "--a" || opt == "--other-id") {
      ok = SplitOnce(val, &name, &rest) && ParseAddress(rest, &addr);
      if (ok) responder.SetRule(name, opt == "--a" ? DnsRule::Address(addr) : DnsRule::OtherId(addr));
    } else if (opt == "--cname") {
      ok = SplitOnce(val, &name, &rest) && SplitOnce(rest, &target, &addr_text) &&
           ParseAddress(addr_text, &addr);
      if (ok) responder.SetRule(name, DnsRule::Cname(target, addr));
    } else if (opt == "--rcode") {
      ok = SplitOnce(val, &name, &rest) && ParseCode(rest, &code);
      if (ok) responder.SetRule(name, DnsRule::Rcode(code));
    } else if (opt == "--no-address") {
      responder.SetRule(val, DnsRule::NoAddress());
    } else if (opt == "--garbled") {
      responder.SetRule(val, DnsRule::Garbled());
    } else if (opt == "--silent") {
      responder.SetRule(val, DnsRule::Silent());
    } else if (opt == "--default-rcode") {
      ok = ParseCode(val, &code);
      if (ok) responder.SetDefault(DnsRule::Rcode(code));
    } else {
      std::fprintf(stderr, "portvane-dns-sim: unknown option %s\n", opt.c_str());
      Usage(stderr);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "portvane-dns-sim: bad value for %s: %s\n", opt.c_str(), val.c_str());
      return 2;
    }
  }
  // Blocked signals stay pending, so one that arrives before sigwait is still collected there;
  // unblocked, it would end the process without reaching Stop.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the serving thread inherits it
  if (!responder.Start(listen, static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "portvane-dns-sim: cannot bind: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("serving on port %u\n", responder.port());
  // Output to a pipe is buffered in full, so without the flush a script waiting for this line
  // would not see it while the program serves.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  responder.Stop();
  return 0;
}
