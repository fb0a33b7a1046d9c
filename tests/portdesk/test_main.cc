// The main of the Portdesk tests: `portdesk_test <Suite> [QTest options]`
// runs one suite (ctest runs each in a process of its own), without a suite
// name every suite.
#include <QApplication>
#include <QTest>

#include "tests/portdesk/test_registry.h"

namespace portvane::portdesk::test {
std::vector<Suite>& Suites() {
  static std::vector<Suite> suites;
  return suites;
}
}  // namespace portvane::portdesk::test

int main(int argc, char** argv) {
  using namespace portvane::portdesk::test;
  QApplication app(argc, argv);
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
