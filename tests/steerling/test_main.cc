// The main of the Steerling tests: `steerling_test <Suite> [QTest options]`
// runs one suite (ctest runs each in a process of its own).
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include "tests/steerling/steerling_fixture.h"

int main(int argc, char** argv) {
  using namespace portvane::steerling::test;
  // The per-user settings of this process live in a folder of its own.
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Orvane"));
  QApplication::setApplicationName(QStringLiteral("Steerling"));
  QStringList args = app.arguments();
  QString which;
  if (args.size() > 1 && !args[1].startsWith('-')) which = args.takeAt(1);
  int rc = 0;
  bool ran = false;
  for (const Suite& s : Suites()) {
    if (!which.isEmpty() && which != s.name) continue;
    ran = true;
    std::unique_ptr<QObject> suite = s.make();
    rc |= QTest::qExec(suite.get(), args);
  }
  if (!ran) {
    qWarning("no suite named %s", qPrintable(which));
    return 2;
  }
  return rc;
}
