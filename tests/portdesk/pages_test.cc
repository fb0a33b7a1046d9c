// The Timing, Optionen, Optionen (2) and Info pages: profiles and their
// matching, the once-only warnings, the leaving checks, what the controls
// store, and the versions of the tool and both drivers.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <memory>

#include "apps/portdesk/info_page.h"
#include "apps/portdesk/options2_page.h"
#include "apps/portdesk/options_page.h"
#include "apps/portdesk/sheet.h"
#include "apps/portdesk/timing_page.h"
#include "platform/eventlog.h"
#include "platform/ntstatus.h"
#include "tests/portdesk/portdesk_fixture.h"
#include "tests/portdesk/test_registry.h"

using namespace portvane::config;
using namespace portvane::portdesk;
using namespace portvane::portdesk::test;
using F = TimingSettings::Field;

// Checks the sheet's settings pages by typing into fields, choosing list items and switching tabs,
// then comparing the controls, the stored options, the change mask and the recorded messages. Most
// tests open a whole sheet, because its tab switch and apply button trigger the leaving checks;
// two build a single page directly on the options to look at flag values. A page's Store() carries
// its controls into the options and Activate() goes the other way, so a test that edits options
// directly must activate the page again. Environment, configuration and sheet are rebuilt per test
// and released in reverse order.
class PagesTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env_;
  std::unique_ptr<CConfigData> cfg_;
  std::unique_ptr<Sheet> sheet_;

  Sheet* Open() { return OpenSheet(&cfg_, &sheet_); }
  // Selecting everything first makes the typed text replace the old value. The keys arrive one at
  // a time, so the page also sees the steps in between, such as 3, 30 and 300 on the way to 3000.
  void Type(QLineEdit* field, const QString& text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
  }
  // Picks a list item as the user does, so that the page sees a choice.
  static void Choose(QComboBox* combo, int index) {
    // setCurrentIndex does not emit activated, which Qt keeps for choices by the user; that is why
    // the signal is sent by hand afterwards.
    combo->setFocus();
    combo->setCurrentIndex(index);
    emit combo->activated(index);
  }
  // Only asks for the page: a leaving check can hold the sheet where it is, so tests compare
  // currentIndex() afterwards. Timing is 1, the two option pages are 2 and 3, Info is 4.
  void Go(int page) { sheet_->tabs()->setCurrentIndex(page); }

 private slots:
  void init() { env_ = std::make_unique<TestEnv>(); }
  // The sheet works on the configuration, so it has to go before it; the environment outlives
  // both.
  void cleanup() {
    sheet_.reset();
    cfg_.reset();
    env_.reset();
  }

  void timingShowsTheMatchingProfile() {
    Open();
    Go(1);
    TimingPage* t = sheet_->timing();
    // The defaults are "elegant".
    QCOMPARE(t->profile()->currentText(), QStringLiteral("elegant"));
    Type(t->field(F::kConnect), "3000");
    Type(t->field(F::kCommand), "12");
    // 3000 and 12 already belong to "mittel", but the drain value still differs. A profile is
    // shown only when every value fits, so none is selected until the 5 is typed.
    QCOMPARE(t->profile()->currentIndex(), -1);
    Type(t->field(F::kDrain), "5");
    QCOMPARE(t->profile()->currentText(), QStringLiteral("mittel"));
    QCOMPARE(cfg_->options.command_timeout, 12u);
    Type(t->field(F::kPoll), "500");
    // The poll value takes part in the match too: the other three still fit "mittel".
    QCOMPARE(t->profile()->currentIndex(), -1);
    QCOMPARE(sheet_->change_mask(), TimingPage::kMaskBit);
    QVERIFY(sheet_->config_changed());
  }

  void timingProfileFillsTheFields() {
    Open();
    Go(1);
    TimingPage* t = sheet_->timing();
    // The third profile sets 5000, 20 and 8, and the options follow at once, without leaving the
    // page.
    Choose(t->profile(), 2);
    QCOMPARE(t->field(F::kConnect)->text(), QStringLiteral("5000"));
    QCOMPARE(t->field(F::kCommand)->text(), QStringLiteral("20"));
    QCOMPARE(t->field(F::kDrain)->text(), QStringLiteral("8"));
    QCOMPARE(cfg_->options.connect_timeout, 5000u);
    QCOMPARE(sheet_->change_mask(), TimingPage::kMaskBit);
  }

  void outOfRangeIsWarnedAboutOnce() {
    Open();
    Go(1);
    TimingPage* t = sheet_->timing();
    // Below the recommended 2000 to 5000, yet still a value that may be stored.
    Type(t->field(F::kConnect), "1500");
    Go(0);
    QCOMPARE(sheet_->tabs()->currentIndex(), 1);  // kept
    QCOMPARE(env_->MessageIds(), QList<int>{647});
    QVERIFY(env_->messages[0].text.startsWith(
        "Ein geänderter Wert (Verbindungsaufbau max.) liegt außerhalb des empfohlenen Bereiches "
        "(2000 - 5000)."));
    QCOMPARE(env_->messages[0].icon, QMessageBox::Warning);
    // The rejected text is left selected, so that typing replaces it.
    QCOMPARE(t->field(F::kConnect)->selectedText(), QStringLiteral("1500"));
    // The same value passes on the second try: the range is a recommendation, and the warning
    // holds the user back once.
    Go(0);
    QCOMPARE(sheet_->tabs()->currentIndex(), 0);
    QCOMPARE(env_->messages.size(), 1);
    QCOMPARE(cfg_->options.connect_timeout, 1500u);
    // Applied as it stands (the helper is not running: 402).
    QTest::mouseClick(sheet_->apply_button(), Qt::LeftButton);
    CConfigData written;
    // Reads the file into a fresh configuration, so the value compared comes from what the apply
    // wrote and not from memory.
    QVERIFY(written.ImportFromFile());
    QCOMPARE(written.options.connect_timeout, 1500u);
  }

  void zeroWatchdogIsStoredAsOneAndWarned() {
    Open();
    Go(1);
    TimingPage* t = sheet_->timing();
    Type(t->field(F::kCommand), "0");
    Type(t->field(F::kDrain), "0");
    QTest::mouseClick(sheet_->apply_button(), Qt::LeftButton);
    // Zero is raised to 1 in the field as well as in the options. As 1 is still under the
    // recommended 5, the warning appears in addition to the correction.
    QCOMPARE(t->field(F::kCommand)->text(), QStringLiteral("1"));
    QCOMPARE(t->field(F::kDrain)->text(), QStringLiteral("1"));
    // Both fields were out of range, but only one message is shown.
    QCOMPARE(env_->MessageIds(), QList<int>{647});
    QVERIFY(env_->messages[0].text.contains("(Watchdog-Timer)"));
    QVERIFY(env_->messages[0].text.contains("(5 - 30)"));
    QCOMPARE(cfg_->options.command_timeout, 1u);
    QCOMPARE(cfg_->options.drain_timeout, 1u);
  }

  void extendedWaitWarnsOnlyAboveItsRange() {
    Open();
    Go(1);
    TimingPage* t = sheet_->timing();
    // One above the upper limit of 60, the smallest whole number that must warn.
    Type(t->field(F::kExtended), "61");
    Go(0);
    QCOMPARE(env_->MessageIds(), QList<int>{647});
    QVERIFY(env_->messages[0].text.contains("(erweiterte Wartezeit bei \"belegt\")"));
    QVERIFY(env_->messages[0].text.contains("(1 - 60)"));
  }

  void optionProfilesShowTheirControls_data() {
    QTest::addColumn<int>("profile");
    QTest::addColumn<bool>("unreachable");
    QTest::addColumn<int>("poll");
    QTest::addColumn<int>("writes");
    QTest::addColumn<int>("end");
    QTest::addColumn<int>("data");
    QTest::addColumn<uint>("flags");
    // The two low flag bits belong to the poll list: entry 1 goes with the value 2, as in 0x000E,
    // and entry 2 with 0, as in 0x2E40. Entry 0, which turns polling off, sets both bits.
    QTest::newRow("elegant") << 0 << false << 1 << 1 << 0 << 2 << 0x000Eu;
    QTest::newRow("robust") << 1 << true << 2 << 2 << 2 << 0 << 0x2E40u;
  }
  void optionProfilesShowTheirControls() {
    QFETCH(int, profile);
    QFETCH(bool, unreachable);
    QFETCH(int, poll);
    QFETCH(int, writes);
    QFETCH(int, end);
    QFETCH(int, data);
    QFETCH(uint, flags);
    cfg_ = std::make_unique<CConfigData>();
    // Starting from flags that fit neither profile makes sure that the later match comes from the
    // choice.
    cfg_->options.lanbox_flags = 0x0123;  // no profile
    OptionsPage page(&cfg_->options, nullptr);
    QCOMPARE(page.combo(1111)->currentIndex(), -1);
    Choose(page.combo(1111), profile);
    QCOMPARE(page.check(1164)->isChecked(), unreachable);
    QCOMPARE(page.combo(1104)->currentIndex(), poll);
    QCOMPARE(page.combo(1105)->currentIndex(), writes);
    QCOMPARE(page.combo(1106)->currentIndex(), end);
    QCOMPARE(page.combo(1110)->currentIndex(), data);
    QCOMPARE(cfg_->options.lanbox_flags, flags);
    // Storing the controls keeps the profile, the bit without a control too.
    page.Store();
    QCOMPARE(cfg_->options.lanbox_flags, flags);
    // Reads the controls back from the stored flags, so the profile must be recognised from the
    // value alone.
    page.Activate();
    QCOMPARE(page.combo(1111)->currentIndex(), profile);
  }

  void robustShowsItsTexts() {
    Open();
    Go(2);
    OptionsPage* o = sheet_->options();
    Choose(o->combo(1111), 1);
    QVERIFY(o->check(1164)->isChecked());
    QCOMPARE(o->combo(1105)->currentText(), QStringLiteral("serielle Zeichenausgabe verfolgen"));
    QCOMPARE(o->combo(1106)->currentText(), QStringLiteral("Handshake-Signale auf \"Stopp\""));
    QCOMPARE(o->combo(1110)->currentText(), QStringLiteral("ansammeln"));
    // A control change that leaves the flags as they are keeps "robust".
    o->check(1163)->click();
    // One click flips a flag and no profile fits any more; the second click restores the flags,
    // and "robust" is found again.
    QCOMPARE(o->combo(1111)->currentIndex(), -1);
    o->check(1163)->click();
    QCOMPARE(o->combo(1111)->currentText(), QStringLiteral("robust"));
  }

  void disablingStatusPollsWarnsOnce() {
    Open();
    Go(2);
    OptionsPage* o = sheet_->options();
    Choose(o->combo(1104), 0);
    QCOMPARE(o->combo(1104)->currentText(), QStringLiteral("deaktiviert (NICHT empfohlen)"));
    // Polling counts as off only with both low bits set, hence the comparison with the whole mask.
    QCOMPARE(cfg_->options.lanbox_flags & 0x3u, 0x3u);
    // The first attempt to leave is refused with the warning, the second goes through with the
    // setting unchanged.
    Go(3);
    QCOMPARE(sheet_->tabs()->currentIndex(), 2);
    QCOMPARE(env_->MessageIds(), QList<int>{646});
    Go(3);
    QCOMPARE(sheet_->tabs()->currentIndex(), 3);
    QCOMPARE(env_->messages.size(), 1);
    // Coming back and leaving again: already warned.
    Go(2);
    Go(0);
    QCOMPARE(sheet_->tabs()->currentIndex(), 0);
    QCOMPARE(env_->messages.size(), 1);
  }

  void reducedLoggingForBothDrivers() {
    Open();
    Go(3);
    Options2Page* p = sheet_->options2();
    QVERIFY(!p->check(1076)->isChecked());
    p->check(1076)->click();
    QCOMPARE(sheet_->change_mask(), Options2Page::kMaskBit);
    // The options are compared after leaving the page, when the state of the box has been stored
    // for both drivers.
    Go(4);
    QCOMPARE(cfg_->options.lanbox_logging, 1u);
    QCOMPARE(cfg_->options.modem_logging, 1u);
    // Only both at 1 show the box checked.
    cfg_->options.modem_logging = 3;
    p->Activate();
    QVERIFY(!p->check(1076)->isChecked());
  }

  void options2ControlsAndStandard() {
    cfg_ = std::make_unique<CConfigData>();
    // The boxes 1121 and 1122 are inverted: a set bit leaves its box unchecked. 0x0100 belongs to
    // neither box and serves to show that storing keeps it.
    cfg_->options.modem_flags = 0x0003 | 0x0100;
    cfg_->options.lanbox_delay_load = 1;
    cfg_->options.modem_delay_load = 1;
    Options2Page page(&cfg_->options, nullptr);
    QVERIFY(!page.check(1121)->isChecked());
    QVERIFY(!page.check(1122)->isChecked());
    QVERIFY(page.check(1181)->isChecked());
    page.check(1122)->setChecked(true);
    page.Store();
    // Checking 1122 clears bit 0, so 0x0103 becomes 0x0102.
    QCOMPARE(cfg_->options.modem_flags, 0x0102u);  // other bits kept
    QTest::mouseClick(page.findChild<QPushButton*>("button1123"), Qt::LeftButton);
    page.Store();
    // The standard button clears both low bits but keeps 0x0100. It also resets the delayed
    // loading and puts the modem logging to 3, all visible in the options after Store().
    QCOMPARE(cfg_->options.modem_flags, 0x0100u);
    QCOMPARE(cfg_->options.lanbox_delay_load, 0u);
    QCOMPARE(cfg_->options.modem_logging, 3u);
  }

  void infoShowsTheVersions() {
    Open();
    Go(4);
    InfoPage* info = sheet_->info();
    for (int row = 0; row < 3; ++row) {
      // The field's text carries markup, such as the colour compared further down, so the bare
      // version is read from a property.
      QCOMPARE(info->version_field(row)->property("plainText").toString(), QStringLiteral("0.1.0"));
      QVERIFY(info->detail_field(row)->text().startsWith("Linux / "));
      QCOMPARE(info->version_field(row)->toolTip(), QStringLiteral("Datei-Eigenschaften anzeigen..."));
    }
    // Row 0 is the tool itself; rows 1 and 2 are the Lanbox and modem drivers.
    QVERIFY(info->file(1).endsWith("lanbox/vanelink"));
    QVERIFY(info->file(2).endsWith("modem/vanedial"));
    info->ShowProperties(1);
    QCOMPARE(env_->messages.size(), 1);
    QVERIFY(env_->messages[0].text.contains("vanelink"));
    // Showing the properties recolours the entry like a followed link.
    QVERIFY(info->version_field(1)->text().contains("#800080"));  // visited
  }

  void versionLines_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("detail");
    QTest::newRow("release") << "vanelink 0.1.0 (x86_64, release)" << true << "Linux / x86_64";
    // The trailing newline of a program's output is accepted. A debug build is marked behind the
    // architecture, a release build is not.
    QTest::newRow("debug") << "vanedial 2.3 (aarch64, debug)\n" << true
                           << "Linux / aarch64  [debug]";
    QTest::newRow("other form") << "vanelink version 1" << false << "";
  }
  void versionLines() {
    QFETCH(QString, line);
    QFETCH(bool, ok);
    QFETCH(QString, detail);
    ProgramVersion v;
    QCOMPARE(ParseVersionLine(line, &v), ok);
    // The detail is compared only for a line that parsed; for a refused one nothing is expected of
    // it.
    if (ok) QCOMPARE(v.detail, detail);
  }

  void eventViewerShowsTheLog() {
    // One entry of the Lanbox driver, as it logs a register image it
    // cannot use.
    portvane::eventlog::EventLog(portvane::eventlog::Source::kVanelink)
        .Write(std::string("COM5"), 0xa00400d1, 601, portvane::STATUS_SUCCESS);
    // Opened after the entry is written, so the log already holds it when the viewer is filled.
    Open();
    Go(3);
    QTest::mouseClick(sheet_->options2()->findChild<QPushButton*>("button1084"), Qt::LeftButton);
    // The click returns while the viewer is still open, so it can be looked up as a child of the
    // sheet by its object name.
    auto* viewer = sheet_->findChild<QDialog*>("eventViewer");
    QVERIFY(viewer);
    QVERIFY(env_->messages.isEmpty());
    QVERIFY(viewer->isVisible());
    const QString text = viewer->findChild<QPlainTextEdit*>("eventText")->toPlainText();
    // Both the source name and the port passed to Write() must appear; on failure the whole text
    // is printed.
    QVERIFY2(text.contains("Vanelink") && text.contains("COM5"), qPrintable(text));
    SaveScreenshot(viewer, "event-viewer");
    viewer->close();
  }
};

PORTDESK_SUITE(PagesTest);
#include "pages_test.moc"
