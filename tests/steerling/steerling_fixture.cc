/*
 * Gives a test its own folders, an empty registry and empty settings, and answers the window's
 * message boxes, file choices and dialogs from queues held in TestEnv. A test creates TestEnv
 * first, because the folders and the registry must be in place before ports are added or a window
 * opens. The hooks are global and point into that object, so its destructor puts neutral ones in
 * their place.
 */
#include "tests/steerling/steerling_fixture.h"

#include <QDir>
#include <QPixmap>
#include <QSettings>
#include <QTest>

#include "apps/common/strings.h"

namespace portvane::steerling::test {

// A local static is built on first use, so registrars in other source files can add suites during
// static initialization, in whatever order they run.
std::vector<Suite>& Suites() {
  static std::vector<Suite> suites;
  return suites;
}

TestEnv::TestEnv() {
  const QString r = dir_.path();
  for (const char* sub : {"root", "run", "dev"}) QDir().mkpath(r + "/" + sub);
  qputenv("PORTVANE_ROOT", (r + "/root").toLocal8Bit());
  qputenv("PORTVANE_RUNDIR", (r + "/run").toLocal8Bit());
  qputenv("PORTVANE_DEVDIR", (r + "/dev").toLocal8Bit());
  reg::Store::ResetMachine();
  QSettings().clear();
  UiHooks& h = Hooks();
  h.message = [this](QWidget*, const Message& m) {
    messages << m;
    if (!answers.isEmpty()) return answers.takeFirst();
    if (m.buttons & QMessageBox::Cancel) return QMessageBox::Cancel;
    if (m.buttons & QMessageBox::No) return QMessageBox::No;
    return QMessageBox::Ok;
  };
  h.beep = [this] { ++beeps; };
  h.file = [this](QWidget*, bool, const QString&) { return next_file; };
  MainWindow::ExecDialog() = [this](QDialog* d) {
    // Keeps the part after the last "::" of the class name, as the dialog's screenshot name.
    SaveScreenshot(d, QString::fromLatin1(d->metaObject()->className()).section(QStringLiteral("::"), -1));
    if (dialogs.isEmpty()) return int(QDialog::Rejected);
    // The answer leaves the queue before it runs, so a dialog opened from within it gets the next
    // one.
    return dialogs.takeFirst()(d);
  };
}

TestEnv::~TestEnv() {
  UiHooks& h = Hooks();
  h.message = [](QWidget*, const Message& m) {
    qWarning("unexpected message box: %s", qPrintable(m.text));
    return QMessageBox::Cancel;
  };
  h.beep = [] {};
  h.file = [](QWidget*, bool, const QString&) { return QString(); };
  MainWindow::ExecDialog() = [](QDialog*) { return int(QDialog::Rejected); };
  NetworkPortDialog::CredentialTest() = nullptr;
}

QList<int> TestEnv::MessageIds() const {
  QList<int> ids;
  for (const Message& m : messages) ids << m.id;
  return ids;
}

void AddDriverPort(int index, int com, const char* target_address) {
  reg::Key k;
  const std::string path = "SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters\\Vanelink" + std::to_string(index);
  if (reg::Key::LocalMachine().Create(path, &k) != ERROR_SUCCESS) qFatal("cannot create %s", path.c_str());
  if (k.SetString("DosDevices", "COM" + std::to_string(com)) != ERROR_SUCCESS) qFatal("DosDevices");
  if (target_address && k.SetString("TargetAddress", target_address) != ERROR_SUCCESS) qFatal("TargetAddress");
}

reg::Key ExtendedKey(int com) {
  reg::Key k;
  if (reg::Key::LocalMachine().Create("SOFTWARE\\Orvane\\Lanbox\\COM" + std::to_string(com), &k) != ERROR_SUCCESS)
    qFatal("cannot create the extended key");
  return k;
}

std::unique_ptr<MainWindow> OpenWindow(const Clock& clock) {
  // Static, so the key outlives the window returned; set anew on every call because each TestEnv
  // resets the registry.
  static reg::Key machine;
  machine = reg::Key::LocalMachine();
  auto w = std::make_unique<MainWindow>(machine, clock);
  w->show();
  if (!QTest::qWaitForWindowExposed(w.get())) qWarning("window not exposed");
  return w;
}

QString ScreenshotDir() {
  const QString dir = QStringLiteral(STEERLING_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  return dir;
}

void SaveScreenshot(QWidget* w, const QString& name) {
  // The dialog hook never executes a dialog, so it arrives here hidden. The short wait lets layout
  // and painting happen before the grab.
  if (!w->isVisible()) {
    w->show();
    QTest::qWait(20);
  }
  const QString lang = apps::CurrentLanguage();
  w->grab().save(ScreenshotDir() + "/" + name + "-" + lang + ".png");
}

}  // namespace portvane::steerling::test
