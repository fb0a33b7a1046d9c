// portlens: the COM port overview. Without arguments the window; with
// --list the same table on standard output.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/portlens/list_output.h"
#include "apps/portlens/main_frame.h"

namespace {

constexpr const char* kUsage =
    "Usage: portlens [--list [--format text|json]]\n"
    "\n"
    "Shows every COM port of this computer, what each port registry says about\n"
    "it and who holds it open, and repairs stale entries.\n"
    "\n"
    "  --list             print the port list instead of opening the window\n"
    "  --format FORMAT    text (the default: aligned columns) or json\n"
    "  --screenshot FILE  open the window, save a picture of it as FILE (PNG) once\n"
    "                     it shows the list, and end\n"
    "  --help             show this text\n"
    "\n"
    "Paths: PORTVANE_ROOT (registry), PORTVANE_RUNDIR, PORTVANE_DEVDIR (device dir),\n"
    "PORTVANE_SYSFS_TTY (/sys/class/tty), PORTVANE_PROC (/proc),\n"
    "PORTVANE_CUPS_PRINTERS (/etc/cups/printers.conf).\n";

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// In sanitizer builds: the system's font and message-bus libraries keep their
// caches until the process ends, which is no leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libdbus-1\n";
}
#endif

int main(int argc, char** argv) {
  using namespace portvane::portlens;
  bool list = false;
  std::string format = "text";
  std::string screenshot;
  // The order of arguments matters: an unknown argument before --list is passed over, while one
  // after it ends the program with status 2. An option that lacks its value falls through to the
  // same two branches, because the i + 1 < argc tests keep ++i from stepping past the last
  // argument.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--screenshot" && i + 1 < argc) {
      screenshot = argv[++i];
    } else if (arg == "--format" && i + 1 < argc) {
      format = argv[++i];
    } else if (arg.rfind("--format=", 0) == 0) {
      // The prefix "--format=" has nine characters, so "--format=json" leaves "json".
      format = arg.substr(9);
    } else if (!list) {
      // Qt's own options (-platform, -style, ...) are the window's business.
      continue;
    } else {
      std::fprintf(stderr, "portlens: unknown argument '%s'\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // Checked after the loop, so the last format given counts, and a bad one is refused even when
  // the window was asked for.
  if (format != "text" && format != "json") {
    std::fprintf(stderr, "portlens: unknown format '%s' (text or json)\n", format.c_str());
    return 2;
  }
  // This branch returns before a QApplication exists, which lets it run without a display. It also
  // takes precedence over --screenshot.
  if (list) {
    const std::vector<PortRow> rows =
        ScanPorts(NodeScanMode::kSetupClass, ScanSources::FromEnvironment());
    const std::string out = format == "json" ? FormatListJson(rows) : FormatListText(rows);
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Flushing here lets a failed write of buffered output show in the exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  QApplication app(argc, argv);
  // Set before the frame is built: the window title and the message box titles read the
  // application name.
  QApplication::setApplicationName("Portlens");
  QApplication::setOrganizationName(kSettingsOrganization);
  CMainFrame frame(ScanSources::FromEnvironment(), nullptr, RunningElevated());
  frame.show();
  if (!screenshot.empty()) {
    // Stays 1 if the event loop ends before the picture was taken.
    int result = 1;
    // The zero timer fires once app.exec() runs, after show(). The list is already filled then,
    // since the frame's constructor does the first scan. The captured locals outlive the call
    // because exec() returns before they go out of scope.
    QTimer::singleShot(0, &frame, [&] {
      result = frame.grab().save(QString::fromStdString(screenshot), "PNG") ? 0 : 1;
      if (result != 0) std::fprintf(stderr, "portlens: cannot write %s\n", screenshot.c_str());
      app.quit();
    });
    app.exec();
    return result;
  }
  return app.exec();
}
