// portdesk: the configuration tool of the virtual ports.
#if PORTDESK_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <string>

#include "apps/common/strings.h"
#include "apps/portdesk/sheet.h"
#include "apps/portdesk/single_instance.h"
#include "apps/portdesk/ui.h"
#include "platform/version.h"

namespace {

// The argument loop in main() decides what is accepted, so change both together; it also takes -h
// and the form --lang=de.
constexpr char kUsage[] =
    "Usage: portdesk [--lang de|en]\n"
    "The configuration tool of the virtual COM ports: the port inventory, the\n"
    "drivers' options, and the apply through the helper service VaneweaveAux.\n"
    "A second start brings the open window to the front.\n"
    "\n"
    "Options:\n"
    "  --lang de|en   language of the user interface (default: German when\n"
    "                 LC_ALL, LC_MESSAGES or LANG starts with \"de\", else English)\n"
    "  --help         show this text and exit\n"
    "  --version      show the version and build and exit\n"
    "\n"
    "Needs a display (DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM).\n"
    "Exit status: 0 closed (or handed over to the open window), 1 no display,\n"
    "2 bad command line.\n";

// Qt ends the process when it cannot open the display: say why first. An
// X display is tried for real, so that a refused authorisation is found too.
bool CheckDisplay() {
  // A platform or Wayland display that is set and not empty is accepted without a trial; DISPLAY
  // matters just when both are missing.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) return true;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr,
                 "portdesk: no display: neither DISPLAY nor WAYLAND_DISPLAY is set. Start it in "
                 "a desktop session (or set QT_QPA_PLATFORM).\n");
    return false;
  }
#if PORTDESK_HAVE_XCB
  // A null name makes xcb use DISPLAY. xcb_connect() returns an object even on failure, so it is
  // released in both cases, after its error state has been read.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const int error = xcb_connection_has_error(c);
  xcb_disconnect(c);
  if (error) {
    std::fprintf(stderr,
                 "portdesk: the display %s cannot be opened: it does not accept connections, or "
                 "this user is not authorised for it (XAUTHORITY).\n",
                 display);
    return false;
  }
#endif
  return true;
}

}  // namespace

// Arguments and display are checked before QApplication is created, so --help and --version work
// without a display.
int main(int argc, char** argv) {
  using namespace portvane;
  QString lang;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      PrintVersion("portdesk");
      return 0;
    }
    if (a == "--lang" || a.rfind("--lang=", 0) == 0) {
      // "--lang en" consumes the next argument, while "--lang=en" is cut after its 7 leading
      // characters. A final "--lang" without a value yields an empty string and ends with status
      // 2.
      std::string v = a == "--lang" ? (i + 1 < argc ? argv[++i] : "") : a.substr(7);
      if (v != "de" && v != "en") {
        std::fprintf(stderr, "portdesk: --lang takes de or en, not '%s'\n", v.c_str());
        return 2;
      }
      lang = QString::fromStdString(v);
      continue;
    }
    // Qt's own options, such as -style, end here too, because QApplication has not yet removed
    // them from argv.
    std::fprintf(stderr, "portdesk: unknown argument '%s' (see --help)\n", argv[i]);
    return 2;
  }
  if (!CheckDisplay()) return 1;

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("portdesk"));
  QApplication::setApplicationVersion(QString::fromLatin1(ProjectVersion()));
  // The environment is asked just when --lang was not given.
  if (lang.isEmpty()) lang = apps::LanguageFromEnvironment();
  if (!apps::InstallLanguage(lang))
    std::fprintf(stderr, "portdesk: the English translation cannot be loaded; German is used\n");

  portdesk::SingleInstance instance;
  // Claimed before the configuration is loaded, so a start that hands over to the open window does
  // not read it.
  if (instance.Claim() == portdesk::SingleInstance::kRaised) return 0;

  // Declared before the sheet, which receives its address, and therefore destroyed after it.
  config::CConfigData cfg;
  bool ini_unreadable = false;
  const int flags = portdesk::LoadConfiguration(&cfg, &ini_unreadable);
  portdesk::Sheet sheet(&cfg, flags);
  QObject::connect(&instance, &portdesk::SingleInstance::RaiseRequested, &sheet,
                   &portdesk::Sheet::Raise);
  sheet.show();
  if (ini_unreadable) {
    // The delay of 0 holds the warning back until exec() runs the event loop, with the sheet
    // already shown. Capturing the locals by reference works because main() stays inside exec()
    // meanwhile.
    QTimer::singleShot(0, &sheet, [&sheet, &cfg] {
      portdesk::ShowMessage(&sheet, 0,
                            apps::Tr(apps::kIniDamaged).arg(QString::fromStdString(cfg.weaveport_ini())),
                            QMessageBox::Warning);
    });
  }
  sheet.exec();
  return 0;
}
