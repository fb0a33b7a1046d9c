// portvane-setup: installs, removes or withdraws the Portvane drivers, the
// helper service, their registry keys and access rights and the modem's TLS
// certificate (see installer.h), and classifies a driver file's signature.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/setup/installer.h"
#include "tools/setup/options.h"
#include "tools/setup/program_files.h"
#include "tools/setup/report.h"
#include "tools/setup/signature.h"

namespace {

using namespace portvane::setup;

// The exit numbers in this text are typed by hand, so they have to be changed together with the
// kExit constants.
constexpr const char kUsage[] =
    "Usage: portvane-setup /Install | /Uninstall | /1903 | /Reload\n"
    "       portvane-setup --classify FILE\n"
    "\n"
    "Installs or removes the Portvane drivers (vanelink, vanedial), their\n"
    "services and event sources, the helper service VaneweaveAux, the registry\n"
    "keys and access rights, and the TLS certificate of the modem ports.\n"
    "\n"
    "  /Install     install or update; applies Weaveport.ini to the registry\n"
    "  /Uninstall   remove; saves the ports into Weaveport.ini first\n"
    "  /1903        withdraw the drivers before a system upgrade\n"
    "  /Reload      nothing\n"
    "  --classify FILE  the kind of signature a PE driver file carries\n"
    "  --help       show this text\n"
    "\n"
    "Options are compared without regard to case over their length (/install\n"
    "installs). Anything else does nothing. The options need root.\n"
    "Run from a build tree, setup copies the daemons into root/bin; run from\n"
    "the installed package, it uses the package's files and never deletes one.\n"
    "Progress goes to stderr and syslog.\n"
    "\n"
    "Exit status: 0 done, 1 not run as root, 2 bad command line, 3 done but\n"
    "some steps failed (each failure is reported), 5 a driver was refused for\n"
    "its signature (never on Linux, which checks no driver signatures).\n";

// The class goes to stdout as number and name, for example "3 WHQL certified", while the refusal
// goes to stderr, so a caller reading stdout gets a result or nothing. A file that carries PKCS
// signed data but none of the known identifiers still succeeds, with class 0.
int Classify(const char* path) {
  std::optional<int> c = ClassifySignatureFile(path);
  if (!c) {
    std::fprintf(stderr,
                 "portvane-setup: %s is not classified (unreadable, no PE file, or no PKCS "
                 "signed data in its certificate table)\n",
                 path);
    return kExitUsage;
  }
  std::printf("%d %s\n", *c, SignatureClassName(*c));
  return kExitOk;
}

}  // namespace

// The two -- options are matched exactly, including case, and are handled ahead of the root check,
// so an ordinary user can run them. Everything else passes through ParseCommand.
int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--classify") == 0) {
    if (argc != 3) {
      std::fputs("portvane-setup: --classify needs one file (see --help)\n", stderr);
      return kExitUsage;
    }
    return Classify(argv[2]);
  }
  // The command text is everything after the program name.
  std::string text;
  // Arguments are joined with single blanks, so "/Install" and "x" become "/Install x"; with no
  // arguments the text stays empty.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  // This precedes parsing, so without root even an unknown command ends with kExitNotRoot and not
  // with the message below.
  if (geteuid() != 0) {
    std::fputs("portvane-setup: must be run as root (for example with sudo)\n", stderr);
    return kExitNotRoot;
  }
  const Command command = ParseCommand(text);
  // An unknown command counts as success, unlike a wrong argument count for --classify, which
  // gives kExitUsage.
  if (command == Command::kNone) {
    std::fprintf(stderr, "portvane-setup: nothing to do for \"%s\" (see --help)\n", text.c_str());
    return kExitOk;
  }
  // Leaves before the Reporter exists, so a reload writes no progress line.
  if (command == Command::kReload) return kExitOk;

  // One Reporter serves the whole run and is passed on, so its failure count covers all steps of
  // the chosen command.
  Reporter reporter;
  const ProgramFiles files = LocatePrograms();
  switch (command) {
    case Command::kInstall: return Install(files, reporter);
    case Command::kUninstall: return Uninstall(files, reporter);
    case Command::kWithdraw: return Withdraw(files, reporter);
    // Both values have returned above and do not get this far.
    case Command::kNone:
    case Command::kReload: break;
  }
  return kExitOk;
}
