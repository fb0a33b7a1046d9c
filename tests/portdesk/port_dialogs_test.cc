// The four port dialogs driven through their widgets: fields, limits,
// enabling rules, "OK" and "Abbrechen", the key forms, the hidden texts, and
// the credential test and system-name reading against lanbox-sim on
// loopback.
#include <QApplication>
#include <QKeyEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QAbstractItemView>
#include <QTest>

#include <chrono>
#include <memory>
#include <thread>

#include "apps/portdesk/device_search.h"
#include "apps/portdesk/lanbox_dialog.h"
#include "apps/portdesk/modem_dialogs.h"
#include "apps/portdesk/port_dialog.h"
#include "config/config_data.h"
#include "sim/lanbox/lanbox_sim.h"
#include "tests/portdesk/portdesk_fixture.h"
#include "tests/portdesk/test_registry.h"

using namespace portvane;
using namespace portvane::config;
using namespace portvane::portdesk;
using namespace portvane::portdesk::test;

namespace {

// The entry is copied because cfg is a local that ends with this function. The test then owns a
// lone PortEntry with no configuration behind it, and com is set on the copy alone.
std::unique_ptr<PortEntry> NewEntry(PortType type, int com = 5) {
  CConfigData cfg;
  PortEntry* e = cfg.CreatePortEntry(type);
  auto copy = std::make_unique<PortEntry>(*e);
  copy->com = com;
  return copy;
}

// Goes through key events, so input limits and edit signals act as they do for a user; setText()
// would bypass a validator. The Backspace takes the field through the empty state, which the
// hidden-text test relies on.
void Retype(QLineEdit* field, const QString& text) {
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, text);
}

// Types text that keyClicks cannot (it knows only ASCII).
void TypeText(QWidget* w, const QString& text) {
  // The key code is 0, so the widget has only the event's text to go by. sendEvent() delivers at
  // once and takes no ownership, which is why the events may live on the stack.
  for (QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &release);
  }
}

// Takes exactly psk_length bytes instead of stopping at a zero byte, so a key that starts with 00
// compares whole and bytes behind the key do not count.
QByteArray KeyOf(const PortEntry& e) {
  return QByteArray(reinterpret_cast<const char*>(e.psk.data()),
                    static_cast<qsizetype>(e.psk_length));
}

// A device on 127.0.0.1 with free ports.
struct Device {
  // A constructor cannot fail a test, so a failed start only warns and leaves ok false. Each test
  // checks dev.ok before it uses a port.
  explicit Device(sim::SimOptions o) : sim(std::move(o)) {
    std::string error;
    ok = sim.Start(&error);
    if (!ok) qWarning("lanbox-sim: %s", error.c_str());
  }
  // Runs on an early return from a failed check too, so the simulator is stopped before the next
  // test.
  ~Device() { sim.Stop(); }
  sim::LanboxSim sim;
  bool ok = false;
};

}  // namespace

// Most tests follow one pattern: NewEntry() makes a PortEntry, a dialog edits it through its
// widgets, and accept() writes the result back, where it is checked. Message boxes and beeps go to
// env_, which records them instead of opening windows.
class PortDialogsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env_;

 private slots:
  // QTest calls init() before each test function and cleanup() after it, so beeps and messages
  // count from zero every time. The dialogs are locals of the test and are gone before cleanup()
  // takes the hooks away.
  void init() { env_ = std::make_unique<TestEnv>(); }
  void cleanup() { env_.reset(); }

  // --- Lanbox dialog

  void newLanboxPortShowsDataAndCommandPort() {
    auto e = NewEntry(LanboxPort);
    // Cleared so that the check for an empty address field does not depend on what a fresh entry
    // holds.
    e->target_address.clear();
    LanboxDialog d(e.get(), nullptr);
    QCOMPARE(d.windowTitle(), QStringLiteral("COM5: Mit Lanbox verbinden"));
    QCOMPARE(d.address()->currentText(), QString());
    QCOMPARE(d.port()->currentText(), QStringLiteral("8000"));
    QCOMPARE(d.command_port()->text(), QStringLiteral("9094"));
    QVERIFY(d.command_port()->isReadOnly());
    // The command port is the data port plus 1094: 8000 gives 9094, 8200 gives 9294 and 8315 gives
    // 9409. It follows a choice from the list as well as typing.
    d.port()->setCurrentIndex(d.port()->findText(QStringLiteral("8200")));
    QCOMPARE(d.command_port()->text(), QStringLiteral("9294"));
    Retype(d.port()->lineEdit(), QStringLiteral("8315"));
    QCOMPARE(d.command_port()->text(), QStringLiteral("9409"));
    // Only numbers up to 65535 are taken.
    Retype(d.port()->lineEdit(), QStringLiteral("9x9999"));
    // The x is refused, then the nines build 9, 99, 999 and 9999. The fifth nine would make 99999,
    // which is above 65535, so it is refused as well.
    QCOMPARE(d.port()->currentText(), QStringLiteral("9999"));
    d.show();
    SaveScreenshot(&d, "lanbox-dialog-new");
    // Clicks the real button, found by its object name, so its connection to accept() is covered
    // too. The other tests call accept() directly.
    QTest::mouseClick(d.findChild<QPushButton*>("ok"), Qt::LeftButton);
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(e->data_port, 9999u);
  }

  void targetLaterStoresZeroAddressAndDisablesTheTarget() {
    auto e = NewEntry(LanboxPort);
    e->target_address = "192.168.1.40";
    LanboxDialog d(e.get(), nullptr);
    QVERIFY(!d.target_later()->isChecked());
    QVERIFY(d.address()->isEnabled());
    d.target_later()->click();
    // The element type is spelled out because the widgets have different classes, from which a
    // braced list could not deduce a common pointer type. The object name in QVERIFY2 tells which
    // widget failed.
    for (QWidget* w : std::initializer_list<QWidget*>{
             d.address(), d.port(), d.password(), d.test_button(), d.read_button(), d.tls(),
             d.key(), d.identity(), d.hex(), d.text()})
      QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    d.show();
    SaveScreenshot(&d, "lanbox-dialog-target-later");
    d.accept();
    QCOMPARE(e->target_address, std::string("0.0.0.0"));
    // Opened again, the box is checked.
    LanboxDialog again(e.get(), nullptr);
    // This second dialog shares only the entry with the first, so the check proves that the box is
    // derived from the stored address.
    QVERIFY(again.target_later()->isChecked());
  }

  // Password and test button work without TLS; key, identity and the hex choice need it. The DCD
  // and RI lists each depend on their own box. click() toggles, so the test relies on a new entry
  // having all three boxes unchecked.
  void credentialControlsFollowTheTlsBox() {
    auto e = NewEntry(LanboxPort);
    LanboxDialog d(e.get(), nullptr);
    QVERIFY(!d.tls()->isChecked());
    QVERIFY(d.password()->isEnabled());
    QVERIFY(d.test_button()->isEnabled());
    QVERIFY(!d.key()->isEnabled());
    QVERIFY(!d.identity()->isEnabled());
    QVERIFY(!d.hex()->isEnabled());
    d.tls()->click();
    QVERIFY(d.key()->isEnabled());
    QVERIFY(d.identity()->isEnabled());
    QVERIFY(d.text()->isEnabled());
    QVERIFY(!d.dcd_source()->isEnabled());
    d.dcd()->click();
    QVERIFY(d.dcd_source()->isEnabled());
    QVERIFY(!d.ri_source()->isEnabled());
    d.ri()->click();
    QVERIFY(d.ri_source()->isEnabled());
  }

  // Hex is shown in groups of two bytes, and an odd byte is left as a short last group: "abcdefg"
  // is 61 to 67, hence three full groups and "67".
  void sevenCharacterTextKeyTurnsIntoHexGroups() {
    auto e = NewEntry(LanboxPort);
    LanboxDialog d(e.get(), nullptr);
    d.tls()->click();
    QVERIFY(!d.key_in_hex());  // an empty key shows as text
    QTest::keyClicks(d.key(), "abcdefg");
    d.hex()->click();
    QVERIFY(d.key_in_hex());
    QCOMPARE(d.key()->text(), QStringLiteral("6162 6364 6566 67"));
    d.text()->click();
    QCOMPARE(d.key()->text(), QStringLiteral("abcdefg"));
    d.hex()->click();
    // Accepted while the hex form is showing, so the check below proves that the grouped digits
    // are turned back into the seven raw bytes and not stored as typed.
    d.accept();
    QCOMPARE(KeyOf(*e), QByteArray("abcdefg"));
    QCOMPARE(e->encryption, 1u);
  }

  void hexKeyStartingWithZeroRefusesText() {
    auto e = NewEntry(LanboxPort);
    // Encryption is on from the start because the hex and text buttons are disabled without TLS,
    // and click() on a disabled button does nothing.
    e->encryption = 1;
    e->psk = {0x00, 0x41, 0x42, 0x43, 0x44};
    e->psk_length = 5;
    LanboxDialog d(e.get(), nullptr);
    QVERIFY(d.key_in_hex());
    QVERIFY(d.hex()->isChecked());
    QCOMPARE(d.key()->text(), QStringLiteral("0041 4243 44"));
    d.show();
    d.text()->click();
    // A key beginning with 00 has no text form. The click is answered with a beep, and the checks
    // further down make sure that the buttons, the mode and the digits are all as before.
    QCOMPARE(env_->beeps, 1);
    // Help text 444 pops up at the key field.
    bool shown = false;
    // The What's This popup is a private Qt class and a window of its own, so it is searched among
    // the top-level widgets by class name. QByteArray makes this a comparison of characters rather
    // than of pointers.
    for (QWidget* w : QApplication::topLevelWidgets())
      shown |= w->isVisible() && QByteArray(w->metaObject()->className()) == "QWhatsThat";
    QVERIFY(shown);
    QVERIFY(d.key_in_hex());
    QVERIFY(d.hex()->isChecked());
    QCOMPARE(d.key()->text(), QStringLiteral("0041 4243 44"));
    SaveScreenshot(&d, "lanbox-dialog-hex-key");
    // A key of printable bytes opens as text; "OK" stores it unchanged.
    auto t = NewEntry(LanboxPort);
    // Encryption stays off for this entry, so the check after OK also shows that a stored key
    // survives while TLS is unchecked.
    t->psk = {'K', 'e', 'y'};
    t->psk_length = 3;
    LanboxDialog text(t.get(), nullptr);
    QVERIFY(!text.key_in_hex());
    QCOMPARE(text.key()->text(), QStringLiteral("Key"));
    text.accept();
    QCOMPARE(KeyOf(*t), QByteArray("Key"));
  }

  // A password loaded from the entry must not become readable by ticking the box: the click beeps,
  // the box stays unchecked and the echo mode stays Password.
  void hiddenTextShowsOnlyWhatWasTypedHere() {
    auto e = NewEntry(LanboxPort);
    e->password = "Geheim1";
    LanboxDialog d(e.get(), nullptr);
    QCOMPARE(d.password()->echoMode(), QLineEdit::Password);
    d.show_password()->click();
    QCOMPARE(env_->beeps, 1);
    QVERIFY(!d.show_password()->isChecked());
    QCOMPARE(d.password()->echoMode(), QLineEdit::Password);
    // Emptied once, the field holds only what the user typed.
    Retype(d.password(), QStringLiteral("neu"));
    // Retype() emptied the field first, so nothing of "Geheim1" is left and the text may be shown.
    // The beep count staying at 1 proves that this click was not refused.
    d.show_password()->click();
    QCOMPARE(env_->beeps, 1);
    QCOMPARE(d.password()->echoMode(), QLineEdit::Normal);
    d.show_password()->click();
    QCOMPARE(d.password()->echoMode(), QLineEdit::Password);
    // A new port's empty key may be shown as soon as it is typed.
    d.tls()->click();
    QTest::keyClicks(d.key(), "abc");
    d.show_key()->click();
    QCOMPARE(d.key()->echoMode(), QLineEdit::Normal);
    d.accept();
    QCOMPARE(e->password, std::string("neu"));
  }

  void everyFieldStopsAtItsLimit() {
    auto e = NewEntry(LanboxPort);
    LanboxDialog d(e.get(), nullptr);
    d.tls()->click();
    // 300 characters exceed every limit checked below. The letter w is printable but no hex digit,
    // which matters when the same text is typed again in hex mode.
    const QString longText(300, QLatin1Char('w'));
    QTest::keyClicks(d.address()->lineEdit(), longText);
    QTest::keyClicks(d.identity(), longText);
    QTest::keyClicks(d.key(), longText);
    QTest::keyClicks(d.password(), longText);
    QTest::keyClicks(d.description(), longText);
    QCOMPARE(d.address()->currentText().size(), 79);
    QCOMPARE(d.identity()->text().size(), 128);
    QCOMPARE(d.key()->text().size(), 63);
    QCOMPARE(d.password()->text().size(), 39);
    QCOMPARE(d.description()->text().size(), 79);
    // Characters without an 8-bit form, and control characters, do not
    // enter the password.
    d.password()->clear();
    // The euro sign has no Latin-1 code and \x01 is a control character, so only "a" and "ü" get
    // in.
    TypeText(d.password(), QStringLiteral("a€\x01ü"));
    QCOMPARE(d.password()->text(), QStringLiteral("aü"));
    // In hex the field takes the 64 bytes of the longest key.
    d.hex()->click();
    // 63 bytes are 126 digits in 32 groups, the last one holding a single byte, with 31 blanks
    // between them: 157 characters.
    QCOMPARE(d.key()->text().size(), 63 * 2 + 31);
    // None of these letters is a hex digit, so the key must still have 63 bytes after OK.
    QTest::keyClicks(d.key(), longText);
    d.accept();
    QCOMPARE(e->target_address.size(), size_t{79});
    QCOMPARE(e->psk_identity.size(), size_t{128});
    QCOMPARE(e->psk_length, size_t{63});
    // The password is stored with one byte per character: "ü" is 0xFC, where UTF-8 would take two
    // bytes.
    QCOMPARE(e->password, std::string("a\xfc"));
  }

  // In msr_fake the low byte stands for DCD and the next one for RI. In each, 0x10 means checked
  // and the low digit is the list index: 0x12 is DCD with index 2, 0x13 is RI with index 3.
  void okStoresTheSerialOptionsAndTheStatusSimulation() {
    auto e = NewEntry(LanboxPort);
    e->msr_fake = 0x1312;  // DCD follows CTS, RI always on
    e->baud_table = 0x0E;  // "50 - 230400", round, custom
    LanboxDialog d(e.get(), nullptr);
    QVERIFY(d.dcd()->isChecked());
    QCOMPARE(d.dcd_source()->currentIndex(), 2);
    QVERIFY(d.ri()->isChecked());
    QCOMPARE(d.ri_source()->currentIndex(), 3);
    QCOMPARE(d.baud()->currentIndex(), 1);
    QVERIFY(d.round_baud()->isChecked());
    QVERIFY(d.custom_baud()->isChecked());
    QCOMPARE(d.dcd_source()->itemText(1), QStringLiteral("folgt DSR"));
    // An unchecked RI contributes nothing, whatever its list shows.
    d.ri()->click();
    d.dcd_source()->setCurrentIndex(1);
    d.baud()->setCurrentIndex(2);
    d.custom_baud()->click();
    d.fifo()->click();
    d.accept();
    // DCD is still checked and now has index 1, giving 0x11. RI is unchecked, so its byte is 0
    // although its list still shows index 3.
    QCOMPARE(e->msr_fake, 0x11u);
    // The new list choice and the cleared custom box turn 0x0E (1110) into 0x07 (0111): bit 3
    // goes, bit 0 comes, and the rounding box stays checked.
    QCOMPARE(e->baud_table, 0x07u);
    QVERIFY(e->fifo);
  }

  // The dialog may not write to the entry before OK. A full copy is taken first, and one change
  // each is made to target, encryption and description.
  void cancelLeavesTheEntryAlone() {
    auto e = NewEntry(LanboxPort);
    e->target_address = "10.0.0.9";
    const PortEntry before = *e;
    LanboxDialog d(e.get(), nullptr);
    d.target_later()->click();
    d.tls()->click();
    QTest::keyClicks(d.description(), "changed");
    d.reject();
    QCOMPARE(e->target_address, before.target_address);
    QCOMPARE(e->encryption, before.encryption);
    QCOMPARE(e->description, before.description);
  }

  void credentialTestThroughTheDialog() {
    sim::SimOptions o = sim::LocalOptions();
    o.password = "Geheim1";
    o.psk_identity = "portdesk";
    o.psk_key = "0123456789abcdef";
    Device dev(o);
    QVERIFY(dev.ok);
    auto e = NewEntry(LanboxPort);
    LanboxDialog d(e.get(), nullptr);
    d.show();
    d.address()->setEditText(QStringLiteral("127.0.0.1"));
    // The simulator picks its ports at start, so the number is asked from it rather than fixed
    // here.
    d.port()->setEditText(QString::number(dev.sim.DataPort(0)));
    d.tls()->click();
    QTest::keyClicks(d.identity(), "portdesk");
    QTest::keyClicks(d.key(), "0123456789abcdef");
    QTest::keyClicks(d.password(), "Geheim1");
    d.test_button()->click();
    // The dialog goes on while the test runs.
    QVERIFY(d.busy());
    QVERIFY(!d.test_button()->isEnabled());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    // QTRY_VERIFY runs the event loop while it waits, so the dialog can receive its result. A
    // plain sleep here would hold the result back.
    QTRY_VERIFY_WITH_TIMEOUT(!d.busy(), 20000);
    // The override cursor is a stack shared by the application, so the dialog has to take back
    // exactly what it pushed, or the wait cursor would stay.
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY(d.test_button()->isEnabled());
    QCOMPARE(env_->MessageIds(), QList<int>{372});
    QCOMPARE(env_->messages[0].icon, QMessageBox::Information);
    QCOMPARE(env_->messages[0].caption, QStringLiteral("Orvane Portvane"));
    QVERIFY(d.last_outcome().used_tls);
    // The same key in hex is the same key.
    d.hex()->click();
    // CredentialFields() hands out the raw key bytes whichever form the field shows, so the test
    // of the credentials does not depend on the display.
    QCOMPARE(d.CredentialFields().key, QByteArray("0123456789abcdef"));
    // A wrong password.
    Retype(d.password(), QStringLiteral("falsch"));
    d.test_button()->click();
    QTRY_VERIFY_WITH_TIMEOUT(!d.busy(), 20000);
    // env_ keeps earlier boxes, so 372 from the first run is still in the list. The extra
    // parentheses stop the macro from splitting its arguments at the comma inside the braces.
    QCOMPARE(env_->MessageIds(), (QList<int>{372, 450}));
    QCOMPARE(env_->messages[1].icon, QMessageBox::Warning);
  }

  void errorBoxesCarryTheStep() {
    sim::SimOptions o = sim::LocalOptions();
    Device dev(o);
    QVERIFY(dev.ok);
    // A muted device makes the credential test run into its timeout. The box then names the failed
    // step, select(), in its caption and begins its text with the error name.
    dev.sim.SetMute(0, true);
    auto e = NewEntry(LanboxPort);
    LanboxDialog d(e.get(), nullptr);
    d.address()->setEditText(QStringLiteral("127.0.0.1"));
    d.port()->setEditText(QString::number(dev.sim.DataPort(0)));
    d.test_button()->click();
    QTRY_VERIFY_WITH_TIMEOUT(!d.busy(), 20000);
    QCOMPARE(env_->messages.size(), 1);
    QCOMPARE(env_->messages[0].caption, QStringLiteral("Orvane Portvane: select()"));
    QCOMPARE(env_->messages[0].icon, QMessageBox::Critical);
    QVERIFY(env_->messages[0].text.startsWith(QStringLiteral("WSAETIMEDOUT ")));
    // An address that is none: caption 657.
    d.address()->setEditText(QStringLiteral("1.2.3.4.5"));
    d.test_button()->click();
    QTRY_VERIFY_WITH_TIMEOUT(!d.busy(), 20000);
    QCOMPARE(env_->messages.size(), 2);
    QCOMPARE(env_->messages[1].id, 656);
    QCOMPARE(env_->messages[1].caption, QStringLiteral("Adressauflösung fehlgeschlagen"));
    QCOMPARE(env_->messages[1].text,
             QStringLiteral("'1.2.3.4.5' ist weder eine IP-Adresse noch ein gültiger Hostname."));
  }

  void systemNameReplacesTheDescription() {
    sim::SimOptions o = sim::LocalOptions();
    o.name_port = 0;
    o.system_name = "Werkhalle 3";
    o.password = "Geheim1";
    Device dev(o);
    QVERIFY(dev.ok);
    // NamePort() returns a reference to a setting shared by the dialogs. Here it is pointed at the
    // simulator, whose actual port is known only after the start because the options gave 0.
    LanboxDialog::NamePort() = dev.sim.NamePort();
    auto e = NewEntry(LanboxPort);
    e->description = "alt";
    LanboxDialog d(e.get(), nullptr);
    d.show();
    d.address()->setEditText(QStringLiteral("localhost"));
    // Without the password the device asks for it.
    d.read_button()->click();
    QTRY_VERIFY_WITH_TIMEOUT(!d.busy(), 20000);
    // A request for the password is no error box: it gives one beep, leaves the description alone
    // and moves the focus to the password field, so the user can type at once.
    QCOMPARE(env_->beeps, 1);
    QCOMPARE(d.description()->text(), QStringLiteral("alt"));
    QCOMPARE(d.last_name_result().status, apps::SystemNameResult::Status::kPasswordRequest);
    // QCOMPARE wants the same type on both sides, hence the cast to QWidget*.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.password()));
    QTest::keyClicks(d.password(), "Geheim1");
    d.read_button()->click();
    QTRY_VERIFY_WITH_TIMEOUT(!d.busy(), 20000);
    QCOMPARE(d.description()->text(), QStringLiteral("Werkhalle 3"));
    QVERIFY(env_->messages.isEmpty());
    // Nothing listens on an address of its own: a beep.
    d.address()->setEditText(QStringLiteral("127.0.19.9"));
    d.read_button()->click();
    QTRY_VERIFY_WITH_TIMEOUT(!d.busy(), 20000);
    // The count goes from 1 to 2: one beep for the missing password, none for the successful
    // reading and one for the address without a listener.
    QCOMPARE(env_->beeps, 2);
    // Puts the shared port setting back, because TestEnv does not touch it and later tests would
    // go on using this device's port.
    LanboxDialog::NamePort() = 8003;
  }

  // The first two bytes, low byte first, select the rule, and bytes 4 and 5 hold the kind. Kind
  // 0x108 needs a flag of exactly 1, at offset 48 for 0x0101 and at offset 32 for 0x0001. A reply
  // whose first two bytes match no known layout is accepted.
  void searchRepliesAreJudged() {
    struct Case {
      const char* name;
      std::vector<std::pair<size_t, uint8_t>> bytes;  // offset, value
      size_t length;
      bool accepted;
    } cases[] = {
        {"0x0101 kind 8 port count 1", {{0, 1}, {1, 1}, {4, 8}, {6, 1}}, 60, true},
        {"0x0101 kind 8 byte 6 is 2", {{0, 1}, {1, 1}, {4, 8}, {6, 2}}, 60, false},
        {"0x0101 kind 0x108 flag set", {{0, 1}, {1, 1}, {4, 8}, {5, 1}, {48, 1}}, 60, true},
        {"0x0101 kind 0x108 flag 0", {{0, 1}, {1, 1}, {4, 8}, {5, 1}}, 60, false},
        {"0x0001 kind 0x108 flag set", {{0, 1}, {4, 8}, {5, 1}, {32, 1}}, 40, true},
        {"0x0001 kind 0x108 flag 2", {{0, 1}, {4, 8}, {5, 1}, {32, 2}}, 40, false},
        // The flag lies beyond the reply: counted as 0.
        {"0x0001 kind 0x108 cut short", {{0, 1}, {4, 8}, {5, 1}, {32, 1}}, 20, false},
        {"0x0301 kind 8", {{0, 1}, {1, 3}, {4, 8}}, 88, true},
        {"anything else", {{0, 0x55}}, 1, true},
    };
    // The buffer always has 88 bytes and only the length passed varies. In the cut-short case byte
    // 32 really is 1 in memory, but the length of 20 must keep it from being counted.
    for (const Case& c : cases) {
      std::vector<uint8_t> reply(88, 0);
      for (auto [off, v] : c.bytes) reply[off] = v;
      QVERIFY2(AcceptSearchReply(reply.data(), c.length) == c.accepted, c.name);
    }
    // A reply longer than what is read is judged by its first 88 bytes.
    std::vector<uint8_t> big(5000, 0xEE);
    // 0xEEEE is none of the layouts tested above, so the reply falls under "anything else".
    QVERIFY(AcceptSearchReply(big.data(), big.size()));
  }

  // --- Modem dialog

  void modemReplyMapAndEnabling() {
    auto e = NewEntry(LanModem, 7);
    ModemDialog d(e.get(), nullptr);
    QCOMPARE(d.windowTitle(), QStringLiteral("COM7: Modem-Eigenschaften"));
    QVERIFY(!d.ati0_text()->isEnabled());
    QVERIFY(!d.atin_list()->isEnabled());
    QCOMPARE(d.atin_list()->count(), 9);
    // Index -1 means that nothing is chosen in the list, which is the state that the click on ATIn
    // further down starts from.
    QCOMPARE(d.atin_list()->currentIndex(), -1);
    d.ati0()->click();
    QVERIFY(d.ati0_text()->isEnabled());
    QTest::keyClicks(d.ati0_text(), "Portvane LAN-Modem");
    // Checking ATIn without a choice picks "I3".
    d.atin()->click();
    QCOMPARE(d.atin_list()->currentText(), QStringLiteral("I3"));
    QVERIFY(d.atin_text()->isEnabled());
    // Listening is on in a new entry, so this click switches it off and with it both port fields.
    d.listen()->click();
    QVERIFY(!d.port()->isEnabled());
    QVERIFY(!d.tls_port()->isEnabled());
    d.show();
    SaveScreenshot(&d, "modem-dialog-ati");
    d.accept();
    // Bit n stands for ATIn: ATI0 sets bit 0 and the choice "I3" sets bit 3, so 1 + 8 = 9.
    QCOMPARE(e->custom_reply_map, 0x09u);
    QCOMPARE(e->custom_ati0, std::string("Portvane LAN-Modem"));
    QVERIFY(!e->listen_enabled);
    // Opened again: bits 1 and 3 set, the highest wins the list.
    e->custom_reply_map = 0x0A;
    ModemDialog again(e.get(), nullptr);
    QVERIFY(!again.ati0()->isChecked());
    QVERIFY(again.atin()->isChecked());
    QCOMPARE(again.atin_list()->currentText(), QStringLiteral("I3"));
  }

  void tlsListenPortFollowsWhileTheUserEdits() {
    auto e = NewEntry(LanModem, 7);
    e->listen_port = 8000;
    e->tls_listen_port = 8043;
    ModemDialog d(e.get(), nullptr);
    d.port()->selectAll();
    QTest::keyClicks(d.port(), "8200");
    QCOMPARE(d.port()->value(), 8200);
    // The TLS port is kept 43 above the plain one, so 8200 gives 8243. The coupling runs one way:
    // editing the TLS port below leaves the plain port at 8200.
    QCOMPARE(d.tls_port()->value(), 8243);
    // The TLS port may be set apart afterwards.
    d.tls_port()->selectAll();
    QTest::keyClicks(d.tls_port(), "9999");
    QCOMPARE(d.port()->value(), 8200);
    d.accept();
    QCOMPARE(e->listen_port, uint16_t{8200});
    QCOMPARE(e->tls_listen_port, uint16_t{9999});

    auto p = NewEntry(SoftLinkPassive, 8);
    PassiveLinkDialog passive(p.get(), nullptr);
    QCOMPARE(passive.windowTitle(), QStringLiteral("COM8: Soft-Link, passiver Endpunkt"));
    passive.port()->selectAll();
    QTest::keyClicks(passive.port(), "65530");
    // The sum is cut to 16 bits: 65530 + 43 = 65573 becomes 37, and one step up gives 38.
    QCOMPARE(passive.tls_port()->value(), (65530 + 43) & 0xFFFF);
    passive.port()->stepBy(1);
    QCOMPARE(passive.tls_port()->value(), (65531 + 43) & 0xFFFF);
    QTest::keyClicks(passive.description(), QString(200, QLatin1Char('d')));
    passive.accept();
    QCOMPARE(p->listen_port, uint16_t{65531});
    QCOMPARE(p->description.size(), size_t{79});
  }

  // --- Active soft link

  void activeSoftLinkBuildsPhone0() {
    auto e = NewEntry(SoftLinkActive, 9);
    e->phone[0] = "";
    ActiveLinkDialog d(e.get(), nullptr);
    QCOMPARE(d.windowTitle(), QStringLiteral("COM9: Soft-Link, aktiver Endpunkt"));
    QCOMPARE(d.port()->value(), 8000);
    QCOMPARE(d.address()->itemText(0), QStringLiteral("localhost"));
    QCOMPARE(d.address()->itemText(1), QStringLiteral("127.0.0.1"));
    d.address()->setEditText(QStringLiteral("localhost"));
    d.accept();
    QCOMPARE(e->phone[0], std::string("/localhost:8000"));
    QVERIFY(!e->softlink_tls);
    QCOMPARE(int(e->profile0[13]), 0);

    // Opened on the entry just written, so it also checks that the slash and the port are taken
    // off again for display.
    ActiveLinkDialog tls(e.get(), nullptr);
    QCOMPARE(tls.address()->currentText(), QStringLiteral("localhost"));
    // The blank in front and the tab behind must be trimmed, or the text would not count as a
    // numeric address.
    tls.address()->setEditText(QStringLiteral(" 10.0.0.5\t"));
    tls.tls()->click();
    QCOMPARE(tls.port()->value(), 8043);
    tls.show();
    SaveScreenshot(&tls, "active-link-dialog-tls");
    tls.accept();
    QCOMPARE(e->phone[0], std::string("10.0.0.5:8043"));
    QVERIFY(e->softlink_tls);
    // The TLS choice is kept in softlink_tls and also in byte 13 of both profiles, and OK has to
    // set all three.
    QCOMPARE(int(e->profile0[13]), 1);
    QCOMPARE(int(e->profile1[13]), 1);
  }

  void activeSoftLinkTlsToggleAndUpDown() {
    auto e = NewEntry(SoftLinkActive, 9);
    e->phone[0] = "/buildhost:8100";
    ActiveLinkDialog d(e.get(), nullptr);
    QCOMPARE(d.address()->currentText(), QStringLiteral("buildhost"));
    QCOMPARE(d.port()->value(), 8100);
    // Ticking TLS adds 43 to the current port, whatever it is, and unticking takes 43 off again:
    // 8100, 8143, 8100.
    d.tls()->click();
    QCOMPARE(d.port()->value(), 8143);
    d.tls()->click();
    QCOMPARE(d.port()->value(), 8100);
    // Wrapping around 16 bits.
    d.port()->setValue(10);
    d.tls()->click();
    QCOMPARE(d.port()->value(), 53);
    // A step of the up-down control takes the port as the plain one.
    d.port()->stepBy(1);
    // The step gives 53 + 1 = 54 and clears the box. Unlike a click on the box, this does not take
    // 43 off.
    QVERIFY(!d.tls()->isChecked());
    QCOMPARE(d.port()->value(), 54);
  }

  void activeSoftLinkAddressThatIsNone() {
    auto e = NewEntry(SoftLinkActive, 9);
    e->phone[0] = "/keep:8000";
    ActiveLinkDialog d(e.get(), nullptr);
    d.show();
    d.address()->setEditText(QStringLiteral("1.2.3.4.5"));
    // Cancel keeps the dialog and the entry.
    env_->answers << QMessageBox::Cancel;
    // The hook takes the queued Cancel as its answer, so accept() returns without closing the
    // dialog.
    d.accept();
    QVERIFY(d.isVisible());
    QCOMPARE(env_->MessageIds(), QList<int>{656});
    QCOMPARE(env_->messages[0].caption, QStringLiteral("Adressauflösung fehlgeschlagen"));
    QCOMPARE(env_->messages[0].icon, QMessageBox::Warning);
    QCOMPARE(env_->messages[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(e->phone[0], std::string("/keep:8000"));
    // OK goes on with 0.0.0.0.
    env_->answers << QMessageBox::Ok;
    d.accept();
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(e->phone[0], std::string("0.0.0.0:8000"));
    // A host name is never resolved here, and stops at 60 characters.
    ActiveLinkDialog longer(e.get(), nullptr);
    QTest::keyClicks(longer.address()->lineEdit(), QString(100, QLatin1Char('h')));
    // No answer is queued any more, so a message box would get Cancel and leave the entry
    // unchanged. The checks below therefore also show that none came up.
    longer.accept();
    QCOMPARE(e->phone[0].size(), size_t{60});
    QCOMPARE(e->phone[0].substr(0, 2), std::string("/0"));
  }

  // Only widgets whose object name starts with "field" are judged. The missing ones are collected
  // first, so a failure names them all at once.
  void everyControlOfEveryDialogHasContextHelp() {
    for (PortType t : {LanboxPort, LanModem, SoftLinkPassive, SoftLinkActive}) {
      auto e = NewEntry(t, 12);
      auto d = MakePortDialog(e.get(), nullptr);
      QStringList without;
      for (QWidget* w : d->findChildren<QWidget*>())
        if (w->objectName().startsWith(QLatin1String("field")) && w->whatsThis().isEmpty())
          without << w->objectName();
      QVERIFY2(without.isEmpty(), qPrintable(without.join(", ")));
    }
  }

  void networkResultsArriveInOrderAndOnlyToLiveReceivers() {
    apps::NetworkTasks tasks;
    QList<int> order;
    QObject receiver;
    auto gone = std::make_unique<QObject>();
    // The waits are 30, 20 and 10 ms, so results delivered as soon as each piece of work is done
    // could arrive as 2, 1, 0.
    for (int i = 0; i < 3; ++i)
      tasks.Start([i] { std::this_thread::sleep_for(std::chrono::milliseconds(30 - 10 * i)); },
                  &receiver, [&order, i] { order << i; });
    // The receiver is destroyed before this test runs the event loop, so its callback must be
    // dropped and 99 must never appear.
    tasks.Start([] {}, gone.get(), [&order] { order << 99; });
    gone.reset();
    tasks.WaitIdle();
    QVERIFY(!tasks.Busy());
    QTRY_COMPARE(order.size(), 3);
    // One more round of events gives a wrongly kept 99 the chance to arrive before the order is
    // compared.
    QCoreApplication::processEvents();
    QCOMPARE(order, (QList<int>{0, 1, 2}));
  }

  void factoryAndTitles() {
    for (PortType t : {LanboxPort, LanModem, SoftLinkPassive, SoftLinkActive}) {
      auto e = NewEntry(t, 12);
      auto d = MakePortDialog(e.get(), nullptr);
      QVERIFY(d->windowTitle().startsWith(QStringLiteral("COM12: ")));
    }
  }
};

// The .moc include below is needed because a class with Q_OBJECT is defined in a .cc file, where
// its generated code has to be compiled along with it.
PORTDESK_SUITE(PortDialogsTest);
#include "port_dialogs_test.moc"
