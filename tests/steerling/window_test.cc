// The window: undo by generation, sorting, highlighting, the network port
// dialog for one and several entries, adding, files and the save question,
// recent files and settings, the clipboard, background lookups, and the
// English texts. Every dialog it opens is saved as a screenshot.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QHeaderView>
#include <QMimeData>
#include <QSettings>
#include <QTest>

#include "apps/common/strings.h"
#include "tests/steerling/steerling_fixture.h"

namespace portvane::steerling::test {
namespace {

// Checks inside a dialog's answer: a failure rejects the dialog and counts,
// and the test compares the count with 0 at its end.
int dialog_failures = 0;
// QCOMPARE and QVERIFY leave with a plain return, which does not compile in a lambda that returns
// int. This macro returns a dialog result instead, so it belongs directly in the answer lambda,
// not in a nested function.
#define DIALOG_CHECK(cond)                                   \
  do {                                                       \
    if (!(cond)) {                                           \
      qWarning("dialog check failed: %s", #cond);            \
      ++dialog_failures;                                     \
      return int(QDialog::Rejected);                         \
    }                                                        \
  } while (0)

// The parse result is ignored on purpose, because tests also pass names such as "a" that are not
// dotted addresses. A dotted host gets its numeric address right here, without a lookup.
RemotePort Entry(const QString& host, uint16_t port, const QString& desc = QString()) {
  RemotePort p;
  p.host = host;
  p.data_port = port;
  p.description = desc;
  ParseDottedIpv4(host, &p.address);
  return p;
}

// Reads the document's order, while Column() reads the order of the rows shown, so a test can tell
// whether both were changed.
QStringList Hosts(MainWindow& w) {
  QStringList out;
  for (const RemotePort& p : w.doc().entries()) out << p.host;
  return out;
}

QStringList Column(QTreeWidget* list, int column) {
  QStringList out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(column);
  return out;
}

// Rows are positions in the document at the time of the call. Ask again after each deletion, paste
// or sort, since the same row may then be another entry.
QList<quint64> Ids(MainWindow& w, const QList<int>& rows) {
  QList<quint64> ids;
  for (int r : rows) ids << w.doc().entries()[r].id;
  return ids;
}

}  // namespace

// Each test builds its own TestEnv, clock and window. What they share is the failure counter for
// checks inside dialogs, which cleanup() reads and resets.
class WindowTest : public QObject {
  Q_OBJECT
 private slots:
  // QTest calls this after each test function and each data row. The counter is reset before the
  // comparison because a failing QCOMPARE returns at once, and the old count would then fail the
  // next test too.
  void cleanup() {
    const int failures = dialog_failures;
    dialog_failures = 0;
    QCOMPARE(failures, 0);
  }

  void UndoAfterTwoDeletions() {
    TestEnv env;
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    w->doc().Append({Entry("a", 8000), Entry("b", 8000), Entry("c", 8000), Entry("d", 8000)});
    w->doc().set_modified(false);
    w->RegistryScan();
    // Two separate deletions, first a and then b with c, make two generations to undo.
    w->Select(Ids(*w, {0}));
    w->action(57632)->trigger();
    w->Select(Ids(*w, {0, 1}));  // b and c
    w->action(57632)->trigger();
    QCOMPARE(Hosts(*w), QStringList{"d"});
    QCOMPARE(w->doc().deletion_counter(), 2);
    QVERIFY(w->doc().modified());
    // Undo takes back the latest generation as a whole. The entries return at the end of the list,
    // not at their old places, and become the selection: d, then d b c, then d b c a.
    w->action(57643)->trigger();
    QCOMPARE(Hosts(*w), (QStringList{"d", "b", "c"}));
    QCOMPARE(w->SelectedIds().size(), 2);
    QCOMPARE(w->doc().deletion_counter(), 1);
    w->action(57643)->trigger();
    QCOMPARE(Hosts(*w), (QStringList{"d", "b", "c", "a"}));
    QCOMPARE(w->SelectedIds(), QList<quint64>{w->doc().entries()[3].id});
    QVERIFY(!w->action(57643)->isEnabled());
    // Triggering a disabled QAction does nothing in Qt, so the list must stay at four.
    w->action(57643)->trigger();  // nothing left: nothing happens
    QCOMPARE(Hosts(*w).size(), 4);
  }

  // The column first is the order after one click on the header, second the order after another
  // click on it. Letter case does not matter, as SortRules() compares in lower case.
  void SortRules_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("second");
    // Entries in list order: host, port, description, scan status, COM, password.
    QTest::newRow("picture: status highest first") << int(kColPicture) << QStringList{"b", "c", "a"}
                                                    << QStringList{"a", "c", "b"};
    QTest::newRow("host: Z to A, any case") << int(kColHost) << QStringList{"c", "b", "a"} << QStringList{"a", "b", "c"};
    // The ports are c 8000, a 8100 and b 8300.
    QTest::newRow("port ascending") << int(kColPort) << QStringList{"c", "a", "b"} << QStringList{"b", "a", "c"};
    // The numbers are a 9 and c 3; b has none and comes after both.
    QTest::newRow("COM highest first") << int(kColAssigned) << QStringList{"a", "c", "b"} << QStringList{"b", "c", "a"};
    // Clicks on this column must leave the order of insertion alone, both times.
    QTest::newRow("TLS does not sort") << int(kColTls) << QStringList{"a", "B", "c"} << QStringList{"a", "B", "c"};
    // The password lengths are c 5, a 2 and B 0.
    QTest::newRow("SysPw longest first") << int(kColSysPw) << QStringList{"c", "a", "B"} << QStringList{"B", "a", "c"};
    QTest::newRow("description Z to A") << int(kColDescription) << QStringList{"B", "a", "c"}
                                        << QStringList{"c", "a", "B"};
  }
  void SortRules() {
    QFETCH(int, column);
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);
    TestEnv env;
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    RemotePort a = Entry("a", 8100, "m"), b = Entry("B", 8300, "z"), c = Entry("c", 8000, "a");
    a.scan_status = kScanNormal;
    b.scan_status = kScanSilent;
    c.scan_status = kScanNew;
    a.password = "12";
    c.password = "12345";
    w->doc().Append({a, b, c});
    w->RegistryScan();
    // Assigned COM numbers as the view shows them.
    QList<RemotePort>& list = const_cast<QList<RemotePort>&>(w->doc().entries());
    // Set after RegistryScan() so that the scan cannot replace them. The cast goes around the
    // document's read-only access, and the registry of this test holds no ports that could supply
    // the numbers.
    list[0].assigned_com = 9;
    list[2].assigned_com = 3;
    // Emits the header's signal directly, which runs the sort handler without depending on mouse
    // positions or column widths.
    w->list()->header()->sectionClicked(column);
    auto lower = [](QStringList l) {
      for (QString& s : l) s = s.toLower();
      return l;
    };
    // Sorting reorders the document's own entries, not just the rows shown, so both orders are
    // checked.
    QCOMPARE(lower(Hosts(*w)), lower(first));
    QCOMPARE(lower(Column(w->list(), kColHost)), lower(first));
    w->list()->header()->sectionClicked(column);
    QCOMPARE(lower(Hosts(*w)), lower(second));
  }

  void HighlightRange() {
    TestEnv env;
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    w->doc().Append({Entry("192.168.1.20", 8000), Entry("192.168.2.1", 8000), Entry("192.168.1.255", 8000)});
    w->RegistryScan();
    env.dialogs << [](QDialog* d) -> int {
      auto* h = qobject_cast<HighlightDialog*>(d);
      if (!h) return int(QDialog::Rejected);
      if (h->low()->isEnabled()) return int(QDialog::Rejected);  // off: the fields are disabled
      h->on()->setChecked(true);
      if (!h->low()->isEnabled()) return int(QDialog::Rejected);
      h->low()->setText("192.168.1.0");
      h->high()->setText("192.168.1.255");
      SaveScreenshot(d, "HighlightDialog-filled");
      return int(QDialog::Accepted);
    };
    w->action(32925)->trigger();
    // An empty queue proves that the command really opened a dialog; otherwise the checks inside
    // the lambda would never have run.
    QVERIFY(env.dialogs.isEmpty());
    const QColor yellow(255, 255, 192);
    QCOMPARE(w->list()->topLevelItem(0)->background(kColHost).color(), yellow);
    QVERIFY(w->list()->topLevelItem(1)->background(kColHost).style() == Qt::NoBrush);
    QCOMPARE(w->list()->topLevelItem(2)->background(kColHost).color(), yellow);
    // TestEnv cleared the settings at the start, so these values can only come from accepting the
    // dialog.
    QSettings s;
    QCOMPARE(s.value("Settings/DoHilite").toInt(), 1);
    QCOMPARE(s.value("Settings/FavAddressLo").toString(), QStringLiteral("192.168.1.0"));
    QCOMPARE(s.value("Settings/FavAddressHi").toString(), QStringLiteral("192.168.1.255"));
    SaveScreenshot(w.get(), "window-highlighted");
  }

  // Several entries: differing fields show "~" and keep each entry's own
  // value; changed fields go into every entry; the test button is off.
  void SeveralEntriesInTheDialog() {
    TestEnv env;
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    RemotePort a = Entry("10.0.0.1", 8000, "same"), b = Entry("10.0.0.2", 8000, "same");
    // Only the first entry has encryption on, which is why the box must show the partial state.
    a.encryption = true;
    a.password = "pa";
    b.password = "pb";
    w->doc().Append({a, b});
    w->doc().set_modified(false);
    w->RegistryScan();
    w->SelectAll();
    env.dialogs << [](QDialog* d) -> int {
      auto* n = qobject_cast<NetworkPortDialog*>(d);
      if (!n) return int(QDialog::Rejected);
      DIALOG_CHECK((n->host()->text()) == (kDiffers));
      DIALOG_CHECK((n->port()->currentText()) == (QStringLiteral("8000")));
      DIALOG_CHECK((n->description()->text()) == (QStringLiteral("same")));
      DIALOG_CHECK((n->password()->text()) == (kDiffers));
      DIALOG_CHECK((n->tls()->checkState()) == (Qt::PartiallyChecked));
      DIALOG_CHECK(!n->test()->isEnabled());
      // Only port and description are changed. Host, passwords and TLS stay as the dialog
      // presented them, and the checks after it rely on that.
      n->port()->setEditText("8200");
      n->description()->setText("rack");
      SaveScreenshot(d, "NetworkPortDialog-several");
      return int(QDialog::Accepted);
    };
    w->action(32789)->trigger();
    QVERIFY(env.dialogs.isEmpty());
    const QList<RemotePort>& e = w->doc().entries();
    QCOMPARE(e[0].host, QStringLiteral("10.0.0.1"));
    QCOMPARE(e[1].host, QStringLiteral("10.0.0.2"));
    QCOMPARE(e[0].data_port, uint16_t(8200));
    QCOMPARE(e[1].data_port, uint16_t(8200));
    QCOMPARE(e[0].description, QStringLiteral("rack"));
    // If the dialog wrote back what it shows, both passwords would now be the "~" placeholder. An
    // untouched field must leave each entry's value as it was.
    QCOMPARE(e[0].password, QByteArray("pa"));
    QCOMPARE(e[1].password, QByteArray("pb"));
    QVERIFY(e[0].encryption);
    QVERIFY(!e[1].encryption);
    QVERIFY(w->doc().modified());
  }

  void KeyShownAsTextOrHex() {
    TestEnv env;
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    RemotePort text = Entry("10.0.0.1", 8000), hex = Entry("10.0.0.2", 8000);
    text.encryption = hex.encryption = true;
    // Printable bytes throughout, so the dialog opens this key in text mode.
    text.preshared_key = "secret!";
    // The length is given because the first byte is zero and would otherwise end the string at
    // once.
    hex.preshared_key = QByteArray("\x00\x01\x02\x03\x04", 5);
    w->doc().Append({text, hex});
    w->RegistryScan();
    w->Select(Ids(*w, {0}));
    env.dialogs << [&env](QDialog* d) -> int {
      auto* n = qobject_cast<NetworkPortDialog*>(d);
      if (!n) return int(QDialog::Rejected);
      DIALOG_CHECK(n->text()->isChecked());
      DIALOG_CHECK((n->key()->text()) == (QStringLiteral("secret!")));
      DIALOG_CHECK((n->key()->echoMode()) == (QLineEdit::Password));
      // A stored key stays hidden: the show button only beeps.
      n->show_key()->setChecked(true);
      DIALOG_CHECK((n->key()->echoMode()) == (QLineEdit::Password));
      DIALOG_CHECK((env.beeps) == (1));
      n->hex()->click();
      // The same bytes in hex, grouped in pairs: "se" is 73 65, "cr" is 63 72, "et" is 65 74 and
      // "!" is 21.
      DIALOG_CHECK((n->key()->text()) == (QStringLiteral("7365 6372 6574 21")));
      // Typed in this dialog: may be shown.
      n->key()->clear();
      // The field is still in hex mode, so these four digits are the two bytes 0x61 and 0x62. That
      // is why the stored key is "ab" afterwards and not the text "6162".
      n->key()->setText("6162");
      n->show_key()->setChecked(true);
      DIALOG_CHECK((n->key()->echoMode()) == (QLineEdit::Normal));
      SaveScreenshot(d, "NetworkPortDialog-one");
      return int(QDialog::Accepted);
    };
    w->action(32789)->trigger();
    QCOMPARE(w->doc().entries()[0].preshared_key, QByteArray("ab"));
    w->Select(Ids(*w, {1}));
    env.dialogs << [&env](QDialog* d) -> int {
      auto* n = qobject_cast<NetworkPortDialog*>(d);
      if (!n) return int(QDialog::Rejected);
      DIALOG_CHECK(n->hex()->isChecked());
      DIALOG_CHECK((n->key()->text()) == (QStringLiteral("0001 0203 04")));
      n->text()->click();  // refused: a byte without bit 5 or 6
      DIALOG_CHECK(n->hex()->isChecked());
      // The counter runs on across both dialogs: one beep from the show button earlier, one from
      // the refused switch to text.
      DIALOG_CHECK((env.beeps) == (2));
      n->tls()->setChecked(false);
      DIALOG_CHECK(!n->key()->isEnabled());
      DIALOG_CHECK(!n->identity()->isEnabled());
      return int(QDialog::Rejected);
    };
    w->action(32789)->trigger();
    // The dialog was rejected, so unticking TLS in it must not reach the entry.
    QVERIFY(w->doc().entries()[1].encryption);
  }

  void AddPresetsTheFirstHost() {
    TestEnv env;
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    w->doc().Append({Entry("10.1.2.3", 8000)});
    w->doc().set_modified(false);
    w->RegistryScan();
    // No answer is queued, so the fixture rejects the dialog.
    w->action(32788)->trigger();  // rejected: nothing added
    QCOMPARE(w->doc().entries().size(), 1);
    QVERIFY(!w->doc().modified());
    env.dialogs << [](QDialog* d) -> int {
      auto* n = qobject_cast<NetworkPortDialog*>(d);
      // A wrong preset rejects the dialog, and the test then fails on the number of entries below.
      if (!n || n->host()->text() != "10.1.2.3" || n->port()->currentText() != "8000") return int(QDialog::Rejected);
      // The second choice in the port list is 8100, as the new entry shows.
      n->port()->setCurrentIndex(1);
      return int(QDialog::Accepted);
    };
    w->action(32788)->trigger();
    QCOMPARE(w->doc().entries().size(), 2);
    QCOMPARE(w->doc().entries()[1].host, QStringLiteral("10.1.2.3"));
    QCOMPARE(w->doc().entries()[1].data_port, uint16_t(8100));
    QVERIFY(w->doc().modified());
  }

  void FilesRecentAndSaveQuestion() {
    TestEnv env;
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    QCOMPARE(w->windowTitle(), QStringLiteral("Unbenannt - Steerling"));
    w->doc().Append({Entry("10.0.0.7", 8100, "x")});
    // Save as: the file dialog answers a name without extension.
    env.next_file = env.dir() + "/list";
    // The document has no path yet, so saving asks for a file. The missing extension is added,
    // which makes it list.sdl.
    w->FileSave();
    QVERIFY(QFile::exists(env.dir() + "/list.sdl"));
    QCOMPARE(w->windowTitle(), QStringLiteral("list.sdl - Steerling"));
    QVERIFY(!w->doc().modified());
    // Four recent files at most, newest first.
    for (int i = 0; i < 5; ++i) {
      env.next_file = env.dir() + QStringLiteral("/l%1.sdl").arg(i);
      w->FileSaveAs();
    }
    QStringList expect;
    // Six files were saved in all: list.sdl and l0 to l4. The list keeps l4, l3, l2 and l1, and
    // the two oldest have dropped out.
    for (int i = 4; i >= 1; --i) expect << env.dir() + QStringLiteral("/l%1.sdl").arg(i);
    QCOMPARE(w->RecentFiles(), expect);
    // Changed: closing asks, Cancel keeps the window and the change.
    w->doc().Append({Entry("10.0.0.8", 8000)});
    // No answer is queued, and the fixture picks Cancel where a box offers it. The window then
    // refuses to close, and close() returns false.
    QVERIFY(!w->close());
    QCOMPARE(env.MessageIds(), QList<int>{apps::kSteerSaveQuestion});
    QVERIFY(w->isVisible());
    // No: closed without saving; the window size is kept for the user.
    env.answers << QMessageBox::No;
    w->resize(700, 400);
    QVERIFY(w->close());
    QSettings s;
    QCOMPARE(s.value("Window/SizeX").toInt(), 700);
    QCOMPARE(s.value("Window/SizeY").toInt(), 400);
    // The next start opens the most recent file, at the saved size.
    auto again = OpenWindow(clock);
    again->OpenMostRecent();
    QCOMPARE(again->doc().path(), env.dir() + "/l4.sdl");
    QCOMPARE(Hosts(*again), QStringList{"10.0.0.7"});
    QCOMPARE(again->size(), QSize(700, 400));
  }

  // A damaged or huge file: a clear message, the open document unchanged.
  void DamagedFilesLeaveTheDocument() {
    TestEnv env;
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    w->doc().Append({Entry("10.0.0.7", 8100)});
    const QString bad = env.dir() + "/bad.sdl";
    QFile f(bad);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Does not begin with the SPDL1 signature, so it is refused for its format.
    f.write("PK\x03\x04 not a device list");
    f.close();
    QVERIFY(!w->FileOpen(bad));
    QVERIFY(!w->FileOpen(env.dir() + "/missing.sdl"));
    const QString huge = env.dir() + "/huge.sdl";
    QFile h(huge);
    QVERIFY(h.open(QIODevice::WriteOnly));
    // The signature is valid here, so size is the only reason left to refuse the file. resize()
    // stretches it to 50 MiB without writing that much data.
    h.write("SPDL1\r\n");
    QVERIFY(h.resize(50LL * 1024 * 1024));
    h.close();
    QVERIFY(!w->FileOpen(huge));
    // One message per attempt, in the order of the three calls: wrong format, missing file, too
    // large.
    QCOMPARE(env.MessageIds(), (QList<int>{apps::kSteerBadFormat, apps::kSteerCannotOpen, apps::kSteerTooLarge}));
    QCOMPARE(env.messages[0].text, QStringLiteral("Die ausgewählte Datei entspricht nicht dem erwarteten Format."));
    QCOMPARE(Hosts(*w), QStringList{"10.0.0.7"});
    QVERIFY(w->doc().path().isEmpty());
    // Damaged lines are skipped and counted.
    QFile g(env.dir() + "/some.sdl");
    QVERIFY(g.open(QIODevice::WriteOnly));
    // The first line stops after the port and is skipped. The second has all four fields, with the
    // third empty, and is kept.
    g.write("SPDL1\r\nh\t8000\nh2\t8000\t\tok\r\n");
    g.close();
    env.messages.clear();
    // Skipped lines do not make opening fail: the call succeeds, the file's entries replace the
    // old ones, and one message reports the skipping.
    QVERIFY(w->FileOpen(env.dir() + "/some.sdl"));
    QCOMPARE(Hosts(*w), QStringList{"h2"});
    QCOMPARE(env.MessageIds(), QList<int>{apps::kSteerSkipped});
  }

  void ClipboardThroughTheWindow() {
    TestEnv env;
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    RemotePort p = Entry("10.0.0.7", 8100, "copied");
    p.password = "pw";
    w->doc().Append({p, Entry("10.0.0.8", 8000)});
    w->RegistryScan();
    w->Select(Ids(*w, {0}));
    w->action(57634)->trigger();
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    QVERIFY(mime->hasText());
    // The copy is offered in two forms, as plain text for other programs and in a format of its
    // own.
    QVERIFY(mime->hasFormat("application/x-steerling-devicelist"));
    QVERIFY(mime->text().startsWith("SPDL1\r\n10.0.0.7\t8100\t"));
    w->action(57637)->trigger();
    QCOMPARE(Hosts(*w), (QStringList{"10.0.0.7", "10.0.0.8", "10.0.0.7"}));
    // The password has to survive the way through the clipboard.
    QCOMPARE(w->doc().entries()[2].password, QByteArray("pw"));
    // The pasted entry is now the selection, and the cut that follows relies on it: it removes
    // this copy and leaves the two entries from before.
    QCOMPARE(w->SelectedIds(), QList<quint64>{w->doc().entries()[2].id});
    // Cut: gone for good, not into the undo list.
    w->action(57635)->trigger();
    QCOMPARE(Hosts(*w).size(), 2);
    QVERIFY(!w->doc().CanUndo());
    // Hostile clipboards change nothing.
    for (const QString& text : {QString("rm -rf /"), QString("SPDL1\n10.0.0.9\t8000\t\tx"),
                                QString("SPDL1\r\n") + QString(2 * 1024 * 1024, QChar('\t'))}) {
      // setText() replaces the whole clipboard, so the window's own format is gone and pasting has
      // only the text to go by. The three texts have no signature, a bare line feed after the
      // signature, and 2 MiB of tabs after a valid one.
      QApplication::clipboard()->setText(text);
      // Cleared in every round, so a paste that adds nothing but still marks the document as
      // changed is caught as well.
      w->doc().set_modified(false);
      w->action(57637)->trigger();
      QCOMPARE(Hosts(*w).size(), 2);
      QVERIFY(!w->doc().modified());
    }
  }

  // Host names resolve in the background; the window goes on meanwhile.
  void HostNamesResolveInTheBackground() {
    TestEnv env;
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    QClipboard* cb = QApplication::clipboard();
    cb->setText("SPDL1\r\nlocalhost\t8000\t\tname\r\n10.9.8.7\t8000\t\taddress\r\n");
    w->action(57637)->trigger();
    QCOMPARE(w->doc().entries()[1].address, 0x0A090807u);  // a dotted host at once
    // The name is looked up in the background, and its result needs a running event loop, which
    // this macro provides while it waits for 127.0.0.1.
    QTRY_COMPARE_WITH_TIMEOUT(w->doc().entries()[0].address, 0x7F000001u, 10000);
    QCOMPARE(w->PendingLookups(), 0);
  }

  void EnglishTexts() {
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    // Installed before the window is created, so that its texts are built in English from the
    // start.
    QVERIFY(apps::InstallLanguage("en"));
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    w->doc().Append({Entry("10.0.0.7", 8100, "bench")});
    w->RegistryScan();
    QCOMPARE(w->list()->headerItem()->text(kColAssigned), QStringLiteral("assigned to"));
    QCOMPARE(w->tree()->topLevelItem(0)->text(0), QStringLiteral("Virtual COM ports"));
    QCOMPARE(w->action(32775)->text(), QStringLiteral("Search &network"));
    QVERIFY(!w->list()->whatsThis().isEmpty());
    // SaveScreenshot() appends the language, so the German window further down can use the same
    // name without overwriting this picture.
    SaveScreenshot(w.get(), "window");
    w->Select(Ids(*w, {0}));
    // The fixture takes the screenshot before it asks for an answer, so a rejected dialog is still
    // pictured. The same three commands run again later for the German pictures.
    env.dialogs << [](QDialog*) -> int { return int(QDialog::Rejected); };
    w->action(32789)->trigger();
    env.dialogs << [](QDialog*) -> int { return int(QDialog::Rejected); };
    w->action(32796)->trigger();
    env.dialogs << [](QDialog*) -> int { return int(QDialog::Rejected); };
    w->action(32925)->trigger();
    // Without an installed language the texts are German again, for windows opened from here on.
    apps::RemoveLanguage();
    auto de = OpenWindow(clock);
    de->doc().Append({Entry("10.0.0.7", 8100, "bench")});
    de->RegistryScan();
    QCOMPARE(de->list()->headerItem()->text(kColAssigned), QStringLiteral("zugewiesen an"));
    SaveScreenshot(de.get(), "window");
    de->Select(Ids(*de, {0}));
    // Nothing is queued for these three dialogs, so the fixture pictures and rejects them by
    // itself.
    de->action(32789)->trigger();
    de->action(32796)->trigger();
    de->action(32925)->trigger();
    w->doc().set_modified(false);
    de->doc().set_modified(false);
  }
};

// Registers the class before main() runs, under the name WindowTest.
STEERLING_SUITE(WindowTest);

}  // namespace portvane::steerling::test

#include "window_test.moc"
