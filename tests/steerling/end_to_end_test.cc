// Steerling against a running vanelink and lanbox-sim: an assignment valid
// once is read by the driver at the next open of the port (Steerling's
// open test, through libportvane), consumed by it, and the next open fails.
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "apps/common/strings.h"
#include "platform/paths.h"
#include "sim/lanbox/lanbox_sim.h"
#include "tests/steerling/steerling_fixture.h"

namespace portvane::steerling::test {

class EndToEndTest : public QObject {
  Q_OBJECT
 private slots:
  void OnceIsConsumedByTheDriversOpen() {
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    reg::Key port;
    QCOMPARE(env.machine().Open("SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters\\Vanelink0", &port,
                                reg::KEY_ALL_ACCESS),
             ERROR_SUCCESS);
    QCOMPARE(port.SetDword("ConnectTimeout", 1000), ERROR_SUCCESS);
    sim::LanboxSim sim(sim::LocalOptions());
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::ForwardedChannels);
    daemon.start(PORTVANE_VANELINK_BINARY, {"--foreground"});
    QVERIFY(daemon.waitForStarted());
    struct Stop {
      QProcess& p;
      ~Stop() {
        if (p.state() == QProcess::NotRunning) return;
        p.terminate();  // by its pid
        if (!p.waitForFinished(5000)) {
          p.kill();
          p.waitForFinished(5000);
        }
      }
    } stop{daemon};
    const QString pid_file = QString::fromStdString(paths::RunDir()) + "/vanelink.pid";
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pid_file), 10000);

    SimulatedClock clock;
    auto w = OpenWindow(clock);
    RemotePort target;
    target.host = "127.0.0.1";
    target.data_port = sim.DataPort(0);
    const quint64 id = w->doc().Append({target}).first();
    w->RegistryScan();
    w->Select({id});
    env.dialogs << [](QDialog* d) {
      auto* c = qobject_cast<ConnectDialog*>(d);
      if (!c) return int(QDialog::Rejected);
      c->coms()->setCurrentRow(0);
      c->mode()->setCurrentIndex(1);  // "einmal gültig"
      return int(QDialog::Accepted);
    };
    w->action(32796)->trigger();
    QCOMPARE(w->doc().FindCom(5)->validity, int(kValidityOnce));
    SaveScreenshot(w.get(), "window-assigned-once");

    QSignalSpy done(w.get(), &MainWindow::OpenTestFinished);
    w->SelectCom(5);
    w->action(32800)->trigger();
    QVERIFY(done.wait(30000));
    QCOMPARE(env.MessageIds(), QList<int>{apps::kSteerOpenOk});
    QVERIFY(sim.WaitForEvent([](const sim::SimEvent& e) { return e.link == "data" && e.what == "connect"; },
                             std::chrono::milliseconds(5000)));
    // Consumed: the registry holds -1 now, and the tree says expired.
    uint32_t valid = 0;
    QCOMPARE(ExtendedKey(5).QueryDword("Valid", &valid), ERROR_SUCCESS);
    QCOMPARE(valid, 0xFFFFFFFFu);
    QCOMPARE(w->doc().FindCom(5)->validity, int(kValidityExpired));
    QCOMPARE(w->ComItem(5)->toolTip(0), apps::Tr(apps::kSteerTipExpired));
    SaveScreenshot(w.get(), "window-once-consumed");

    // The next open fails, with the code and the system's text.
    env.messages.clear();
    w->SelectCom(5);
    w->action(32800)->trigger();
    QVERIFY(done.wait(30000));
    QCOMPARE(env.MessageIds(), QList<int>{apps::kSteerOpenFailed});
    QVERIFY(env.messages[0].text.startsWith("Fehler beim Öffnen des COM-Ports.\nFehlercode ist "));
    QCOMPARE(env.messages[0].icon, QMessageBox::Critical);
    qInfo("%s", qPrintable(env.messages[0].text));
    // Valid without limit again (tree command): an ordinary program on the
    // port's pty reaches the device, whose serial side loops back.
    w->SelectCom(5);
    w->action(32772)->trigger();
    QCOMPARE(w->doc().FindCom(5)->validity, int(kValidityUnlimited));
    QProcess py;
    py.setProcessChannelMode(QProcess::MergedChannels);
    py.start("/usr/bin/python3",
             {"-c",
              "import serial,sys\n"
              "s=serial.Serial(sys.argv[1],9600,timeout=5)\n"
              "s.write(b'steer')\n"
              "sys.stdout.write(s.read(5).decode())\n",
              QString::fromStdString(paths::DevDir()) + "/COM5"});
    QVERIFY(py.waitForFinished(30000));
    QCOMPARE(QString::fromLatin1(py.readAll()).trimmed(), QStringLiteral("steer"));
    // A port that does not exist at all.
    env.messages.clear();
    AddDriverPort(1, 9, "0.0.0.0");
    w->RegistryScan();
    w->SelectCom(9);
    w->action(32800)->trigger();
    QVERIFY(done.wait(30000));
    QCOMPARE(env.MessageIds(), QList<int>{apps::kSteerOpenFailed});
    sim.Stop();
  }

  // The dialog's test button against lanbox-sim without TLS, the box off:
  // the first attempt fails the handshake, the second connection without
  // TLS is answered with a status image. With the box on, the device's
  // refusal of TLS is reported.
  void CredentialTestFromTheDialog() {
    TestEnv env;
    sim::LanboxSim sim(sim::LocalOptions());
    std::string error;
    QVERIFY2(sim.Start(&error), error.c_str());
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    RemotePort target;
    target.host = "127.0.0.1";
    target.data_port = sim.DataPort(0);
    w->Select(w->doc().Append({target}));
    w->RegistryScan();
    w->SelectAll();
    for (const bool tls : {false, true}) {
      env.messages.clear();
      env.dialogs << [&env, tls](QDialog* d) {
        auto* n = qobject_cast<NetworkPortDialog*>(d);
        if (!n || !n->test()->isEnabled()) return int(QDialog::Rejected);
        n->tls()->setChecked(tls);
        n->identity()->setText("someone");
        n->test()->click();
        // The window stays responsive while the test runs; its box comes
        // while the dialog is still open.
        if (!QTest::qWaitFor([&env] { return !env.messages.isEmpty(); }, 20000)) return int(QDialog::Rejected);
        return int(QDialog::Rejected);
      };
      w->action(32789)->trigger();
      QCOMPARE(env.messages.size(), 1);
      QCOMPARE(env.messages[0].id, tls ? 445 : 372);
      QCOMPARE(env.messages[0].text, apps::Tr(tls ? 445 : 372));
    }
    sim.Stop();
  }
};

STEERLING_SUITE(EndToEndTest);

}  // namespace portvane::steerling::test

#include "end_to_end_test.moc"
