// What every Steerling test needs: its own root, run dir and device dir, the
// user-interface hooks answered by the test, the registry's COM ports, and
// screenshots into the build folder.
#pragma once

#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "apps/steerling/main_window.h"
#include "apps/steerling/ui.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace portvane::steerling::test {

struct Suite {
  const char* name;
  std::function<std::unique_ptr<QObject>()> make;
};
std::vector<Suite>& Suites();
struct SuiteRegistrar {
  SuiteRegistrar(const char* name, std::function<std::unique_ptr<QObject>()> make) {
    Suites().push_back({name, std::move(make)});
  }
};
#define STEERLING_SUITE(Class)                                                            \
  static ::portvane::steerling::test::SuiteRegistrar Class##_registrar(#Class, [] {        \
    return std::unique_ptr<QObject>(new Class);                                           \
  })

class TestEnv {
 public:
  TestEnv();
  ~TestEnv();
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  QString dir() const { return dir_.path(); }
  reg::Key machine() const { return reg::Key::LocalMachine(); }

  // Message boxes shown, oldest first; answered from answers, else Cancel
  // where offered, else No, else Ok.
  QList<Message> messages;
  QList<QMessageBox::StandardButton> answers;
  int beeps = 0;
  // What the file dialog answers (empty = Cancel).
  QString next_file;
  // Fills and answers the next dialogs; without one a dialog is rejected.
  QList<std::function<int(QDialog*)>> dialogs;
  QList<int> MessageIds() const;

 private:
  QTemporaryDir dir_;
};

// A port of the Lanbox driver: Parameters\Vanelink<index> with DosDevices
// COM<com> and, when given, TargetAddress.
void AddDriverPort(int index, int com, const char* target_address);
// A port's extended data, written raw.
reg::Key ExtendedKey(int com);

// The window on a simulated clock, shown.
std::unique_ptr<MainWindow> OpenWindow(const Clock& clock);

QString ScreenshotDir();
void SaveScreenshot(QWidget* w, const QString& name);

}  // namespace portvane::steerling::test
