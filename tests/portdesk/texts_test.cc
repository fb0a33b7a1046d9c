// The string table and its English translation, the context help of every
// control, and screenshots of every page in both languages.
#include <QAbstractButton>
#include <QPushButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTranslator>
#include <QTreeWidget>

#include <memory>

#include "apps/common/strings.h"
#include "apps/portdesk/com_number_dialog.h"
#include "apps/portdesk/inventory_page.h"
#include "apps/portdesk/port_dialog.h"
#include "apps/portdesk/sheet.h"
#include "apps/portdesk/status_page.h"
#include "config/helper_state.h"
#include "tests/portdesk/portdesk_fixture.h"
#include "tests/portdesk/test_registry.h"

using namespace portvane;
using namespace portvane::config;
using namespace portvane::portdesk;
using namespace portvane::portdesk::test;

// Checks the texts through the apps:: lookup functions and then through the real dialogs. init()
// builds a TestEnv for each test; the screenshot and context help tests write a configuration,
// load it into a CConfigData and open a Sheet on it. An installed language acts on later lookups
// until RemoveLanguage(), so tests that install one remove it at their end.
class TextsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env_;

  // Lists the placeholders in order of appearance: "%s on %1" gives "%s", "%1". Comparing two such
  // lists finds a missing placeholder as well as a swapped one.
  static QStringList Placeholders(const QString& s) {
    static const QRegularExpression re(QStringLiteral("%(ld|d|s|\\d)"));
    QStringList out;
    for (auto it = re.globalMatch(s); it.hasNext();) out << it.next().captured(0);
    return out;
  }
  // ShootSheet() picks ports by position in the list, so the order here matters: its item 3 is the
  // fourth port added.
  static void AddFixturePorts(CConfigData& c) {
    AddPort(c, LanboxPort, 5)->target_address = "192.168.1.40";
    AddPort(c, LanboxPort, 6)->target_address = "0.0.0.0";
    AddPort(c, LanModem, 7)->description = "Modem in the lab";
    AddPort(c, SoftLinkPassive, 8);
    AddPort(c, SoftLinkActive, 9)->phone[0] = "/buildhost:8100";
  }

  void ShootSheet(const QString& lang) {
    WriteConfiguration(AddFixturePorts);
    CConfigData cfg;
    bool unreadable = false;
    Sheet sheet(&cfg, LoadConfiguration(&cfg, &unreadable));
    sheet.show();
    // The fourth port is disabled: its number is used twice.
    InventoryPage::EntryOf(sheet.inventory()->list()->topLevelItem(3))->disabled = 1;
    // The flag was set directly in the entry, behind the page's back, so the icons have to be
    // refreshed by hand.
    sheet.inventory()->UpdateIcons();
    sheet.inventory()->list()->setCurrentItem(sheet.inventory()->list()->topLevelItem(0));
    const char* names[] = {"inventory", "timing", "options", "options2", "info"};
    for (int i = 0; i < 5; ++i) {
      sheet.tabs()->setCurrentIndex(i);
      // QTabWidget ignores an index it does not have. Without this check a missing page would go
      // unnoticed and the previous page would be saved under the wrong name.
      QCOMPARE(sheet.tabs()->currentIndex(), i);
      SaveScreenshot(&sheet, lang + "-" + names[i]);
    }
    // kHelperFailed comes twice, with and without an info code, to picture both forms of the
    // message.
    const struct {
      uint32_t state, info;
      const char* name;
    } states[] = {{kHelperProcessing, 0, "status-waiting"},
                  {kHelperRestarting, 0, "status-restarting"},
                  {kHelperFailed, 0, "status-failed"},
                  {kHelperFailed, 1118, "status-failed-code"}};
    for (const auto& s : states) {
      SetHelperState(s.state, s.info);
      // Polling by hand brings the new state to the sheet at once, with no wait for a timer.
      sheet.PollHelper();
      // The page must exist before it can be made the current tab.
      QVERIFY(sheet.status_page());
      sheet.tabs()->setCurrentWidget(sheet.status_page());
      SaveScreenshot(&sheet, lang + "-" + s.name);
    }
    SetHelperState(kHelperIdle);
    sheet.PollHelper();
    SaveScreenshot(&sheet, lang + "-status-done");

    PortEntry* first = InventoryPage::EntryOf(sheet.inventory()->list()->topLevelItem(0));
    ComNumberDialog numbers(&cfg, first, nullptr);
    // With the old number selected, the typed 7 replaces it and is not added to its digits.
    numbers.number_field()->selectAll();
    QTest::keyClicks(numbers.number_field(), "7");
    numbers.show();
    SaveScreenshot(&numbers, lang + "-com-number");
    // One dialog per list entry, so each port type of the fixture is pictured. The dialog is
    // released at the end of its round.
    for (int i = 0; i < sheet.inventory()->list()->topLevelItemCount(); ++i) {
      auto d = MakePortDialog(InventoryPage::EntryOf(sheet.inventory()->list()->topLevelItem(i)),
                              nullptr);
      d->show();
      SaveScreenshot(d.get(), lang + "-port-dialog-" + QString::number(i));
    }
  }

 private slots:
  void init() { env_ = std::make_unique<TestEnv>(); }
  void cleanup() { env_.reset(); }

  void germanTextsStandAsWritten() {
    // No language is installed here, so Tr() gives the German text itself. The comparison is
    // exact: quotation marks, the & of a mnemonic and the blank at the end of text 640 all count.
    QCOMPARE(apps::Tr(258), QStringLiteral("Orvane Portvane"));
    QCOMPARE(apps::Tr(402), QStringLiteral(
        "Konfigurationsdaten gespeichert. Der Hintergrunddienst, der die Daten weiterverabeitet, "
        "wird derzeit anscheinend aber nicht ausgeführt."));
    QCOMPARE(apps::Tr(1089), QStringLiteral("erweiterte Wartezeit bei \"&belegt\":"));
    QCOMPARE(apps::Tr(640).right(2), QStringLiteral(". "));
    // An unknown id gives an empty text.
    QVERIFY(apps::Tr(99999).isEmpty());
  }

  void everyTextHasItsEnglishTranslation() {
    QVERIFY(apps::InstallLanguage("en"));
    QCOMPARE(apps::CurrentLanguage(), QStringLiteral("en"));
    QCOMPARE(apps::Tr(101), QStringLiteral("Inventory"));
    QCOMPARE(apps::Tr(405), QStringLiteral("Save the changed configuration data?"));
    // Asked directly, the translation answers nothing for a text it lacks.
    QTranslator english;
    QVERIFY(english.load(QStringLiteral(":/i18n/portvane_en.qm")));
    // Tr() alone would not reveal a gap if it fell back to German, so every id is also looked up
    // in the translator directly.
    for (int id : apps::TextIds()) {
      const QString de = apps::German(id);
      // The German text is the lookup key, passed as UTF-8. Changing a German text without its
      // entry in the translation therefore fails here.
      const QString en = english.translate(apps::kTextContext, de.toUtf8().constData());
      QVERIFY2(!en.isEmpty(), qPrintable(QString::number(id)));
      QCOMPARE(apps::Tr(id), en);
      // The same placeholders in the same order, or formatting breaks.
      QVERIFY2(Placeholders(en) == Placeholders(de), qPrintable(QString::number(id)));
    }
    for (int id : apps::HelpIds()) {
      const QString de = apps::GermanHelpText(id);
      QVERIFY2(!english.translate(apps::kTextContext, de.toUtf8().constData()).isEmpty(),
               qPrintable(QString::number(id)));
    }
    // Back to the German texts, which also shows that removal takes effect.
    apps::RemoveLanguage();
    QCOMPARE(apps::Tr(101), QStringLiteral("Inventar"));
  }

  // The rows fix the precedence LC_ALL, LC_MESSAGES, LANG, and that anything not German in them
  // ends as "en". In "LC_ALL first", C wins over de_DE and gives "en".
  void languageFromTheEnvironment_data() {
    QTest::addColumn<QByteArray>("lc_all");
    QTest::addColumn<QByteArray>("lc_messages");
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<QString>("expected");
    QTest::newRow("German LANG") << QByteArray() << QByteArray() << QByteArray("de_DE.UTF-8") << "de";
    QTest::newRow("English LANG") << QByteArray() << QByteArray() << QByteArray("en_US.UTF-8") << "en";
    QTest::newRow("LC_MESSAGES first") << QByteArray() << QByteArray("de_AT") << QByteArray("C") << "de";
    QTest::newRow("LC_ALL first") << QByteArray("C") << QByteArray("de_DE") << QByteArray() << "en";
    QTest::newRow("nothing set") << QByteArray() << QByteArray() << QByteArray() << "en";
  }
  void languageFromTheEnvironment() {
    QFETCH(QByteArray, lc_all);
    QFETCH(QByteArray, lc_messages);
    QFETCH(QByteArray, lang);
    QFETCH(QString, expected);
    // The caller's values are kept because the environment belongs to the whole process.
    const QByteArray keep[] = {qgetenv("LC_ALL"), qgetenv("LC_MESSAGES"), qgetenv("LANG")};
    const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    const QByteArray values[] = {lc_all, lc_messages, lang};
    // An empty column means the variable is unset, not set to an empty string.
    for (int i = 0; i < 3; ++i)
      values[i].isEmpty() ? qunsetenv(vars[i]) : qputenv(vars[i], values[i]);
    const QString got = apps::LanguageFromEnvironment();
    // Restored before the comparison: a failing QCOMPARE returns at once and would leave the
    // changed variables to later tests.
    for (int i = 0; i < 3; ++i) keep[i].isEmpty() ? qunsetenv(vars[i]) : qputenv(vars[i], keep[i]);
    QCOMPARE(got, expected);
  }

  void everyControlHasContextHelp() {
    WriteConfiguration(AddFixturePorts);
    CConfigData cfg;
    bool unreadable = false;
    Sheet sheet(&cfg, LoadConfiguration(&cfg, &unreadable));
    sheet.show();
    // Names are collected rather than checked one by one, so a single run reports every control
    // that lacks help.
    QStringList without;
    for (QWidget* w : sheet.findChildren<QWidget*>()) {
      const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                           qobject_cast<QComboBox*>(w) || qobject_cast<QSpinBox*>(w) ||
                           qobject_cast<QTreeWidget*>(w) ||
                           w->objectName().startsWith(QLatin1String("field"));
      // Tab buttons and the line edit inside a combo box belong to another control.
      if (!control || w->objectName().isEmpty() || qobject_cast<QTabBar*>(w->parentWidget()))
        continue;
      if (w->whatsThis().isEmpty()) without << w->objectName();
    }
    QVERIFY2(without.isEmpty(), qPrintable(without.join(", ")));
  }

  void f1WithoutHelpBeeps() {
    CConfigData cfg;
    Sheet sheet(&cfg, 0);
    sheet.show();
    sheet.tabs()->setFocus();
    QTest::keyClick(&sheet, Qt::Key_F1);
    // The focused tab bar has no help text, so F1 beeps once.
    QCOMPARE(env_->beeps, 1);
    sheet.ok_button()->setFocus();
    QTest::keyClick(&sheet, Qt::Key_F1);
    // The count stays at 1, so F1 on the OK button did not beep.
    QCOMPARE(env_->beeps, 1);
  }

  void helpButtonOpensTheHelpPage() {
    CConfigData cfg;
    Sheet sheet(&cfg, 0);
    QTest::mouseClick(sheet.help_button(), Qt::LeftButton);
    // The page ships beside the program; the test program has none.
    QCOMPARE(env_->opened.size() + env_->beeps, 1);
  }

  void screenshotsGerman() {
    // German is installed explicitly so that the pictures do not depend on the language set
    // before.
    QVERIFY(apps::InstallLanguage("de"));
    ShootSheet("de");
    apps::RemoveLanguage();
  }

  void screenshotsEnglish() {
    QVERIFY(apps::InstallLanguage("en"));
    ShootSheet("en");
    apps::RemoveLanguage();
  }
};

PORTDESK_SUITE(TextsTest);
#include "texts_test.moc"
