// The single-instance rule of the program.
#include <QSignalSpy>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <memory>

#include "apps/portdesk/single_instance.h"
#include "tests/portdesk/portdesk_fixture.h"
#include "tests/portdesk/test_registry.h"

using namespace portvane::portdesk;
using namespace portvane::portdesk::test;

// Exercises the claim that decides whether a starting copy of the program becomes the first, wakes
// a running one, or cannot tell. init() gives every test a new TestEnv and points XDG_RUNTIME_DIR
// into it, so the socket path lies in a folder whose permissions the test controls. Two
// SingleInstance objects in one process stand for two copies of the program.
class ProgramTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env_;

 private slots:
  void init() {
    env_ = std::make_unique<TestEnv>(false);
    // The folder must be closed to others before a claim: folderOthersCanEnterIsNotUsed opens the
    // same folder and gets no path.
    QVERIFY(QFile::setPermissions(env_->root() + "/xdg", QFileDevice::ReadOwner |
                                                             QFileDevice::WriteOwner |
                                                             QFileDevice::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", (env_->root() + "/xdg").toLocal8Bit());
  }
  void cleanup() { env_.reset(); }

  void secondStartRaisesTheFirst() {
    SingleInstance first;
    QCOMPARE(first.Claim(), SingleInstance::kFirst);
    QSignalSpy raised(&first, &SingleInstance::RaiseRequested);
    // The second copy's request is served by the first one's event loop.
    SingleInstance::Result second = SingleInstance::kFirst;
    // The zero timer fires once raised.wait() below runs the event loop, so the wait is in place
    // before the request arrives.
    QTimer::singleShot(0, [&] {
      SingleInstance other;
      second = other.Claim();
    });
    QVERIFY(raised.wait(10000));
    // second starts as kFirst, so this also fails if the lambda never ran.
    QCOMPARE(second, SingleInstance::kRaised);
  }

  void socketLeftByADeadInstanceIsTakenOver() {
    {
      // The scope destroys this holder before the path is reused.
      SingleInstance gone;
      QCOMPARE(gone.Claim(), SingleInstance::kFirst);
    }
    // A plain file where the socket was: nobody answers there.
    QFile stale(SingleInstance::SocketPath());
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();
    SingleInstance next;
    QCOMPARE(next.Claim(), SingleInstance::kFirst);
  }

  void folderOthersCanEnterIsNotUsed() {
    QVERIFY(QFile::setPermissions(env_->root() + "/xdg",
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                      QFileDevice::WriteOther | QFileDevice::ExeOther));
    QVERIFY(SingleInstance::SocketPath().isEmpty());
    SingleInstance s;
    QCOMPARE(s.Claim(), SingleInstance::kUnavailable);
  }
};

PORTDESK_SUITE(ProgramTest);
#include "program_test.moc"
