// steerling: assigns Lanbox targets to the virtual COM ports.
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "apps/common/strings.h"
#include "apps/steerling/main_window.h"
#include "apps/steerling/ui.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/version.h"

namespace {

// Starts the program: reads the command line, checks for a display, builds the Qt application,
// installs the language and opens the main window with a device list. Each step needs the ones
// before it. Arguments come first so that --help and --version also work without a display. The
// application names precede the window because its settings are stored under them, and the
// language precedes it because the window reads its texts while it is being built.
constexpr char kUsage[] =
    "Usage: steerling [--lang de|en] [FILE.sdl]\n"
    "Points virtual COM ports at network serial ports (Lanbox ports) while the\n"
    "system runs: a device list that you keep, scan for and share, and the\n"
    "assignments in HKLM\\Software\\Orvane\\Lanbox that the Lanbox driver reads\n"
    "at the next open of a port. Without FILE the most recent list is opened.\n"
    "\n"
    "Options:\n"
    "  --lang de|en   language of the user interface (default: German when\n"
    "                 LC_ALL, LC_MESSAGES or LANG starts with \"de\", else English)\n"
    "  --help         show this text and exit\n"
    "  --version      show the version and build and exit\n"
    "\n"
    "Writing assignments needs write access to the key Software\\Orvane\\Lanbox\n"
    "(root or the group portvane). Per-user settings: ~/.config/Orvane/Steerling.conf.\n"
    "Needs a display (DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM).\n"
    "Exit status: 0 closed, 1 no display or no network socket, 2 bad command line.\n";

bool HaveDisplay() {
  // A variable that is set but empty counts as unset. QT_QPA_PLATFORM is accepted on its own, so a
  // platform chosen there needs no DISPLAY.
  for (const char* v : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  std::fprintf(stderr,
               "steerling: no display: neither DISPLAY nor WAYLAND_DISPLAY is set. Start it in a "
               "desktop session (or set QT_QPA_PLATFORM).\n");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace portvane;
  QString lang, file;
  // Arguments take effect from left to right: an error before --help ends with 2 and shows no
  // help, and a repeated --lang keeps the last value.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      PrintVersion("steerling");
      return 0;
    }
    if (a == "--lang" || a.rfind("--lang=", 0) == 0) {
      // "--lang=de" loses its first 7 characters and leaves "de". A bare --lang at the end gives
      // an empty value, which fails the test below and ends with 2.
      std::string v = a == "--lang" ? (i + 1 < argc ? argv[++i] : "") : a.substr(7);
      if (v != "de" && v != "en") {
        std::fprintf(stderr, "steerling: --lang takes de or en, not '%s'\n", v.c_str());
        return 2;
      }
      lang = QString::fromStdString(v);
      continue;
    }
    // Qt has not seen the arguments yet, so its own options, such as -platform, end here as
    // unknown.
    if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "steerling: unknown argument '%s' (see --help)\n", argv[i]);
      return 2;
    }
    if (!file.isEmpty()) {
      std::fprintf(stderr, "steerling: only one file can be opened\n");
      return 2;
    }
    file = QString::fromLocal8Bit(argv[i]);
  }
  if (!HaveDisplay()) return 1;

  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Orvane"));
  QApplication::setApplicationName(QStringLiteral("Steerling"));
  QApplication::setApplicationVersion(QString::fromLatin1(ProjectVersion()));
  if (lang.isEmpty()) lang = apps::LanguageFromEnvironment();
  if (!apps::InstallLanguage(lang))
    std::fprintf(stderr, "steerling: the English translation cannot be loaded; German is used\n");

  const reg::Key machine = reg::Key::LocalMachine();
  steerling::MainWindow window(machine, SystemClock());
  if (!window.ScannerReady()) {
    steerling::Say(nullptr, apps::kSteerSocketInit, apps::Tr(apps::kSteerSocketInit), QMessageBox::Critical);
    return 1;
  }
  window.show();
  if (!file.isEmpty())
    window.FileOpen(file);
  else
    window.OpenMostRecent();
  return app.exec();
}
