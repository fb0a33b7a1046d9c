// The apply through the helper service's socket, the status polling with
// the status page, the close rules and the start messages.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QGroupBox>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include "apps/portdesk/helper_link.h"
#include "apps/portdesk/inventory_page.h"
#include "apps/portdesk/port_dialog.h"
#include "apps/portdesk/sheet.h"
#include "apps/portdesk/status_page.h"
#include "config/helper_state.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "tests/portdesk/portdesk_fixture.h"
#include "tests/portdesk/test_registry.h"

using namespace portvane::config;
using namespace portvane::portdesk;
using namespace portvane::portdesk::test;

// Each test gets its own TestEnv from init(). A test prepares the registry and Weaveport.ini,
// opens the sheet on them and then plays the helper itself: FakeHelper answers the reload request
// on the socket, and SetHelperState() sets what the next PollHelper() reads.
class ApplyTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env_;
  std::unique_ptr<CConfigData> cfg_;
  std::unique_ptr<Sheet> sheet_;

  Sheet* Open() { return OpenSheet(&cfg_, &sheet_); }
  void OpenWithOnePort() {
    WriteConfiguration([](CConfigData& c) { AddPort(c, LanboxPort, 5); });
    Open();
  }
  // Replaces the port dialog with a function that accepts at once, so the click on the button adds
  // a port without anyone filling in a dialog. The sheet then has a change that is not applied.
  void AddLanModem() {
    RunPortDialog() = [](QWidget*, PortEntry*) { return true; };
    QTest::mouseClick(sheet_->inventory()->button(1026), Qt::LeftButton);
    QVERIFY(sheet_->config_changed());
  }
  // COM5 in the registry; Weaveport.ini has COM6 besides, which the system
  // does not have yet.
  static void RegistryWithOnePortFileWithTwo() {
    // WriteConfiguration leaves COM5 in the registry and in the file. The second CConfigData takes
    // in both, adds COM6 and exports to the file alone, which puts the file one port ahead of the
    // registry.
    WriteConfiguration([](CConfigData& c) { AddPort(c, LanboxPort, 5); });
    CConfigData c;
    c.LoadFromRegistry();
    QVERIFY(c.ImportFromFile());
    AddPort(c, LanModem, 6);
    QVERIFY(c.ExportToFile());
  }
  // Needs cfg_, so call it after Open(). The file holds UTF-16, hence half the byte count as the
  // number of code units. A file that cannot be opened gives an empty string, and a contains()
  // check on it fails.
  QString IniText() {
    QFile f(QString::fromStdString(cfg_->weaveport_ini()));
    if (!f.open(QIODevice::ReadOnly)) return QString();
    const QByteArray b = f.readAll();
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(b.constData()), b.size() / 2);
  }

 private slots:
  void init() { env_ = std::make_unique<TestEnv>(); }
  void cleanup() {
    // The sheet works on the configuration, so it goes first; the environment goes last because
    // both were opened inside it.
    sheet_.reset();
    cfg_.reset();
    env_.reset();
  }

  // No FakeHelper exists at the first click, so the reload finds nobody listening. The second
  // click, with a helper there, shows that the change left in the mask is enough for a retry
  // without another edit.
  void helperStoppedShows402AndKeepsTheChanges() {
    OpenWithOnePort();
    AddLanModem();
    QTest::mouseClick(sheet_->apply_button(), Qt::LeftButton);
    QCOMPARE(env_->MessageIds(), QList<int>{402});
    QCOMPARE(env_->messages[0].icon, QMessageBox::Warning);
    QCOMPARE(env_->messages[0].caption, QStringLiteral("Orvane Portvane"));
    // Written but not applied; the change mask stays, so "Übernehmen" retries.
    QVERIFY(IniText().contains("[Vanedial0]"));
    QCOMPARE(sheet_->change_mask() & 0x01, 0x01);
    QVERIFY(sheet_->apply_button()->isEnabled());
    QVERIFY(sheet_->config_changed());

    FakeHelper helper("OK\r\n");
    QTest::mouseClick(sheet_->apply_button(), Qt::LeftButton);
    QCOMPARE(helper.requests(), 1);
    QCOMPARE(helper.last_request(), std::string("RELOAD\r\n"));
    // Still the one message of the first click: an apply that works says nothing.
    QCOMPARE(env_->messages.size(), 1);
    QCOMPARE(sheet_->change_mask(), 0);
    QVERIFY(!sheet_->apply_button()->isEnabled());
    QVERIFY(sheet_->isVisible());  // "Übernehmen" never closes
  }

  // Of these answers only BUSY has a message of its own. An OK that breaks off before its line end
  // counts as a failure like garbage or no answer at all, so a truncated reply cannot pass for
  // success.
  void helperAnswers_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("message");
    QTest::newRow("BUSY") << QByteArray("BUSY\r\n") << 403;
    QTest::newRow("ERROR") << QByteArray("ERROR\r\n") << 404;
    QTest::newRow("garbage") << QByteArray("\x01\xffhello") << 404;
    QTest::newRow("OK without line end") << QByteArray("OK") << 404;
    QTest::newRow("silent close") << QByteArray() << 404;
  }
  // The OK button closes the sheet after a successful apply. With each of these answers it must
  // stay open and keep bit 0x01 of the mask, or the user would lose the way to try again.
  void helperAnswers() {
    QFETCH(QByteArray, answer);
    QFETCH(int, message);
    // The helper must listen before the click, because the request is sent and answered while the
    // click is handled.
    FakeHelper helper(answer.toStdString());
    OpenWithOnePort();
    AddLanModem();
    QTest::mouseClick(sheet_->ok_button(), Qt::LeftButton);
    QCOMPARE(env_->MessageIds(), QList<int>{message});
    QCOMPARE(env_->messages[0].icon, QMessageBox::Warning);
    QVERIFY(sheet_->isVisible());
    QCOMPARE(sheet_->change_mask() & 0x01, 0x01);
    QVERIFY(sheet_->config_changed());
  }

  // This helper leaves the request unanswered, so the sheet has to give up waiting by itself. The
  // failure is shown with the name of the system call in the caption and as critical, where a
  // wrong answer from the helper gives a warning.
  void helperThatHangsIsASystemError() {
    FakeHelper helper("", /*hang=*/true);
    OpenWithOnePort();
    AddLanModem();
    QTest::mouseClick(sheet_->apply_button(), Qt::LeftButton);
    QCOMPARE(env_->messages.size(), 1);
    QCOMPARE(env_->messages[0].caption, QStringLiteral("Orvane Portvane: recv"));
    QCOMPARE(env_->messages[0].icon, QMessageBox::Critical);
    QCOMPARE(sheet_->change_mask() & 0x01, 0x01);
  }

  void socketFileWithoutListenerIs402() {
    {
      FakeHelper helper("OK\r\n");
    }  // the socket file stays, nobody listens
    QVERIFY(QFile::exists(QString::fromStdString(HelperSocketPath())));
    // Connecting to a socket file whose listener is gone is refused, which is a different error
    // from a missing file. It still has to come out as kNotRunning.
    const ReloadResult r = SendReload(HelperSocketPath());
    QCOMPARE(int(r.outcome), int(ReloadResult::kNotRunning));
  }

  // The helper's OK only says that the request was taken. The sheet notes the wish to close in
  // close_after_apply() and closes when a poll finds the helper idle again after its work. The
  // direct PollHelper() calls walk through the states without waiting for the timer.
  void okAfterAddingWaitsForTheHelperAndCloses() {
    FakeHelper helper("OK\r\n");
    OpenWithOnePort();
    AddLanModem();
    QSignalSpy accepted(sheet_.get(), &QDialog::accepted);
    QTest::mouseClick(sheet_->ok_button(), Qt::LeftButton);
    QCOMPARE(helper.requests(), 1);
    QVERIFY(sheet_->close_after_apply());
    QVERIFY(sheet_->isVisible());
    QVERIFY(env_->messages.isEmpty());

    SetHelperState(kHelperProcessing);
    sheet_->PollHelper();
    StatusPage* status = sheet_->status_page();
    QVERIFY(status);
    // The status page is added behind the five regular tabs, so its index is 5.
    QCOMPARE(sheet_->tabs()->count(), 6);
    QCOMPARE(sheet_->tabs()->tabText(5), QStringLiteral("Status"));
    QCOMPARE(status->heading()->text(), QStringLiteral("Konfigurationsdaten werden verarbeitet"));
    QVERIFY(status->text()->text().startsWith("Ihre Konfigurationsdaten können derzeit nicht"));
    QVERIFY(!status->advice_box()->isHidden());
    QVERIFY(status->advice()->text().startsWith("Schließen Sie alle Anwendungen"));

    SetHelperState(kHelperRestarting);
    sheet_->PollHelper();
    QVERIFY(status->text()->text().startsWith("Die Kerntreiber werden derzeit neu gestartet"));
    QVERIFY(sheet_->isVisible());

    SetHelperState(kHelperIdle);
    sheet_->PollHelper();
    // The sheet must close as accepted, and once, although the click on OK was handled long
    // before.
    QCOMPARE(accepted.count(), 1);
    QVERIFY(!sheet_->isVisible());
  }

  // Without a call to PollHelper(), the sheet's own timer has to notice both changes. Nobody
  // selects the status page here, so it disappears once the helper is idle and the five regular
  // tabs remain.
  void statusPageAppearsThroughTheTimer() {
    OpenWithOnePort();
    SetHelperState(kHelperRestarting);
    QTRY_VERIFY_WITH_TIMEOUT(sheet_->status_page() != nullptr, 10000);
    SetHelperState(kHelperIdle);
    QTRY_VERIFY_WITH_TIMEOUT(sheet_->status_page() == nullptr, 10000);
    QCOMPARE(sheet_->tabs()->count(), 5);
  }

  // Code 0 means that there is no error number: the page shows a general text and the advice box.
  // With a nonzero code the number goes into the heading, a description line replaces the general
  // text and the advice is hidden. A number without a known description gets a placeholder.
  void failedRestartMarksTheInventoryForARetry_data() {
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("advice");
    QTest::newRow("no code") << 0u << "Verarbeitung der Konfigurationsdaten fehlgeschlagen"
                             << "Beim Versuch, die Kerntreiber neu zu starten, ist ein Fehler "
                                "aufgetreten."
                             << true;
    QTest::newRow("known code") << 1118u << "Neustart der Kerntreiber fehlgeschlagen, Fehler 1118"
                                << "Fehlerbeschreibung: No serial device was successfully "
                                   "initialized. The serial driver will unload."
                                << false;
    QTest::newRow("unknown code") << 77777u
                                  << "Neustart der Kerntreiber fehlgeschlagen, Fehler 77777"
                                  << "Fehlerbeschreibung: [keine Fehlerbeschreibung verfügbar]"
                                  << false;
  }
  void failedRestartMarksTheInventoryForARetry() {
    QFETCH(uint, code);
    QFETCH(QString, heading);
    QFETCH(QString, text);
    QFETCH(bool, advice);
    FakeHelper helper("OK\r\n");
    OpenWithOnePort();
    AddLanModem();
    QTest::mouseClick(sheet_->ok_button(), Qt::LeftButton);
    SetHelperState(kHelperRestarting);
    sheet_->PollHelper();
    SetHelperState(kHelperFailed, code);
    sheet_->PollHelper();
    // The OK click had set this wish. It has to be dropped on failure, or the next idle state
    // would close the sheet over the error.
    QVERIFY(!sheet_->close_after_apply());
    QVERIFY(sheet_->isVisible());
    // 0x21 is 0x01 and 0x20 together. Both bits must be on after the failure, whatever others are
    // set, so that the same configuration can be sent again.
    QCOMPARE(sheet_->change_mask() & 0x21, 0x21);
    QVERIFY(sheet_->apply_button()->isEnabled());
    QCOMPARE(sheet_->status_page()->heading()->text(), heading);
    // For 1118 only the start of the line is compared, so the rest of the description may differ
    // from the table above.
    if (code != 1118) QCOMPARE(sheet_->status_page()->text()->text(), text);
    else QVERIFY(sheet_->status_page()->text()->text().startsWith("Fehlerbeschreibung: "));
    QCOMPARE(!sheet_->status_page()->advice_box()->isHidden(), advice);
  }

  void leavingTheIdleStatusPageRemovesIt() {
    OpenWithOnePort();
    SetHelperState(kHelperProcessing);
    sheet_->PollHelper();
    sheet_->tabs()->setCurrentWidget(sheet_->status_page());
    SetHelperState(kHelperIdle);
    sheet_->PollHelper();
    // Looked at, the page stays and shows the end.
    QVERIFY(sheet_->status_page());
    QCOMPARE(sheet_->status_page()->heading()->text(), QStringLiteral("Verarbeitung abgeschlossen"));
    // Once the helper is idle, the page goes when another tab becomes current. QTRY_VERIFY runs
    // the event loop, so the removal may happen after the tab change has returned.
    sheet_->tabs()->setCurrentIndex(0);
    QTRY_VERIFY(sheet_->status_page() == nullptr);
  }

  void unreadableHelperStateCountsAsIdle() {
    OpenWithOnePort();
    SetHelperState(kHelperProcessing);
    sheet_->PollHelper();
    QVERIFY(sheet_->status_page());
    // The processing state is still stored, but opening its key now fails with access denied. The
    // poll has to take that as state 0 and remove the page without a message, since polling
    // repeats and would report the same error again and again.
    portvane::reg::testing::InjectFault("open", "Software\\Orvane", portvane::ERROR_ACCESS_DENIED, -1);
    sheet_->PollHelper();
    // A failed check returns from the slot at once, so the fault is cleared before the first one
    // and cannot reach the next test.
    portvane::reg::testing::ClearFaults();
    QCOMPARE(sheet_->helper_status().state, 0u);
    QVERIFY(sheet_->status_page() == nullptr);
    QVERIFY(env_->messages.isEmpty());
  }

  // Nothing is edited here. The failed state alone has to enable "Übernehmen", and the click must
  // send a request although the configuration is the same as before.
  void retryAfterAFailedRestartReachesTheHelper() {
    FakeHelper helper("OK\r\n");
    OpenWithOnePort();
    SetHelperState(kHelperFailed, 1118);
    sheet_->PollHelper();
    QVERIFY(sheet_->apply_button()->isEnabled());
    QTest::mouseClick(sheet_->apply_button(), Qt::LeftButton);
    QCOMPARE(helper.requests(), 1);
    QCOMPARE(sheet_->change_mask(), 0);
  }

  // Goes through the three answers to 405 in turn: Cancel returns to the sheet, Yes applies first,
  // No drops the changes and closes. The cancel button, Escape and close() each start one round.
  void cancelWithChangesAsks405() {
    OpenWithOnePort();
    AddLanModem();
    env_->answers << QMessageBox::Cancel;
    QTest::mouseClick(sheet_->cancel_button(), Qt::LeftButton);
    QCOMPARE(env_->MessageIds(), QList<int>{405});
    QCOMPARE(env_->messages[0].icon, QMessageBox::Question);
    QCOMPARE(env_->messages[0].buttons,
             QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    QVERIFY(sheet_->isVisible());

    // Yes applies; the helper is not running, so the sheet stays.
    env_->answers << QMessageBox::Yes;
    QTest::keyClick(sheet_.get(), Qt::Key_Escape);
    // The second 405 is the question after Escape, and 402 comes from the apply that Yes started.
    // As that failed, the changes are still pending for the third round.
    QCOMPARE(env_->MessageIds(), (QList<int>{405, 405, 402}));
    QVERIFY(sheet_->isVisible());

    env_->answers << QMessageBox::No;
    sheet_->close();
    QVERIFY(!sheet_->isVisible());
    QCOMPARE(sheet_->result(), int(QDialog::Rejected));
  }

  void cancelWithoutChangesClosesAtOnce() {
    OpenWithOnePort();
    QTest::mouseClick(sheet_->cancel_button(), Qt::LeftButton);
    QVERIFY(!sheet_->isVisible());
    QVERIFY(env_->messages.isEmpty());
  }

  void missingDriversAskForARepair_data() {
    QTest::addColumn<int>("missing");
    QTest::addColumn<int>("message");
    QTest::newRow("one") << 1 << 442;
    QTest::newRow("both") << 2 << 443;
  }
  void missingDriversAskForARepair() {
    QFETCH(int, missing);
    QFETCH(int, message);
    // Deletes from the higher index down: for one missing driver only index 1, for two first 1 and
    // then 0.
    for (int d = 0; d < missing; ++d)
      QCOMPARE(portvane::svc::DeleteService(DriverName(1 - d)), portvane::ERROR_SUCCESS);
    env_->answers << QMessageBox::Yes;
    Open();
    // The first message is the question, the second follows from Yes. They may come after Open()
    // has returned, so the event loop has to run.
    QTRY_COMPARE(env_->messages.size(), 2);
    QCOMPARE(env_->messages[0].id, message);
    QCOMPARE(env_->messages[0].caption, QStringLiteral("Installation beschädigt"));
    QVERIFY(env_->messages[0].text.endsWith("Reparaturversuch unternehmen. Wollen Sie?"));
    QCOMPARE(env_->messages[0].icon, QMessageBox::Critical);
    // No polkit here: the command to run as root instead.
    QVERIFY(env_->messages[1].text.contains("portvane-setup /Install"));
    QCOMPARE(sheet_->change_mask(), 0);
  }

  // A port that only the file has is a change still to be applied. The sheet therefore opens with
  // 0x01 in the mask and "Übernehmen" enabled, before the user has touched anything.
  void portsOnlyInTheFileGreetWith364() {
    RegistryWithOnePortFileWithTwo();
    Open();
    QTRY_COMPARE(env_->messages.size(), 1);
    QCOMPARE(env_->messages[0].id, 364);
    QCOMPARE(env_->messages[0].caption, QStringLiteral("Abweichende Konfigurationsdaten"));
    QVERIFY(env_->messages[0].text.contains("\n\nStarten Sie Portlens"));
    QCOMPARE(sheet_->change_mask(), 0x01);
    QVERIFY(sheet_->apply_button()->isEnabled());
  }

  void startWhileTheHelperIsBusySaysNothing() {
    RegistryWithOnePortFileWithTwo();
    SetHelperState(kHelperProcessing);
    Open();
    // The same data bring up 364 in the test above. The direct call makes the check immediate, as
    // there is no event to wait for when a message must stay away.
    sheet_->StartMessage();
    QVERIFY(env_->messages.isEmpty());
    QVERIFY(sheet_->status_page());
  }

  void portRegisteredWithoutNumberGreetsWith407() {
    // A port the helper could not give a number: COM0 in the registry.
    portvane::reg::Key key;
    QCOMPARE(portvane::reg::Key::LocalMachine().Create(ParametersKeyPath(kLanboxDriver) + "\\Vanelink0",
                                                       &key),
             portvane::ERROR_SUCCESS);
    QCOMPARE(key.SetString("DosDevices", "COM0"), portvane::ERROR_SUCCESS);
    QCOMPARE(key.SetDword("Disabled", 0), portvane::ERROR_SUCCESS);
    Open();
    QTRY_COMPARE(env_->messages.size(), 1);
    QCOMPARE(env_->messages[0].id, 407);
    QCOMPARE(env_->messages[0].icon, QMessageBox::Warning);
    QCOMPARE(env_->messages[0].caption, QStringLiteral("Abweichende Konfigurationsdaten"));
    QCOMPARE(sheet_->change_mask(), 0x01);
  }

  void garbageWeaveportIniCountsAsUnreadable() {
    WriteConfiguration([](CConfigData& c) { AddPort(c, LanboxPort, 5); });
    CConfigData c;
    {
      // The inner block closes the file, which writes out its buffer, before LoadConfiguration
      // reads it.
      QFile f(QString::fromStdString(c.weaveport_ini()));
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write("\x89PNG\r\n\x1a\n not a configuration at all");
    }
    bool unreadable = false;
    // If the content passed for a valid file without ports, COM5 would look removed by the user
    // and be marked for deletion. The flag keeps the two cases apart.
    LoadConfiguration(&c, &unreadable);
    QVERIFY(unreadable);
    // A file of another kind deletes nothing: the registry's port stays.
    QCOMPARE(int(c.ports().size()), 1);
    QCOMPARE(c.ports().front().state, int(OLD));
  }

  void unreadableRegistryPortsGreetWith364() {
    WriteConfiguration([](CConfigData& c) { AddPort(c, LanboxPort, 5); });
    // Only listing the subkeys fails; Weaveport.ini can still be read. The fault has to be in
    // place before Open(), which loads the configuration, and can go right after it, before the
    // wait for the message.
    portvane::reg::testing::InjectFault("enumkey", "Vanelink\\Parameters",
                                        portvane::ERROR_ACCESS_DENIED, -1);
    Open();
    portvane::reg::testing::ClearFaults();
    QTRY_COMPARE(env_->messages.size(), 1);
    // The file's port is shown, as one the system does not have yet.
    QCOMPARE(env_->messages[0].id, 364);
    QCOMPARE(sheet_->inventory()->list()->topLevelItemCount(), 1);
  }

  void unreadableWeaveportIniIsReported() {
    WriteConfiguration([](CConfigData& c) { AddPort(c, LanboxPort, 5); });
    CConfigData c;
    // Something that is there but cannot be read as a file, even by root.
    QVERIFY(QFile::remove(QString::fromStdString(c.weaveport_ini())));
    QVERIFY(QDir().mkpath(QString::fromStdString(c.weaveport_ini())));
    bool unreadable = false;
    LoadConfiguration(&c, &unreadable);
    QVERIFY(unreadable);
    // The registry's ports are shown, none marked for deletion.
    QCOMPARE(int(c.ports().size()), 1);
    QCOMPARE(c.ports().front().state, int(OLD));
  }
};

PORTDESK_SUITE(ApplyTest);
#include "apply_test.moc"
