// The inventory page: rows from a fixture configuration, the per-type
// texts, icons, sorting, the buttons that need a selection, keys, add,
// edit, delete, import and export.
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QSpinBox>
#include <QTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include "apps/portdesk/com_number_dialog.h"
#include "apps/portdesk/inventory_model.h"
#include "apps/portdesk/inventory_page.h"
#include "apps/portdesk/port_dialog.h"
#include "apps/portdesk/sheet.h"
#include "config/com_arbiter.h"
#include "platform/registry.h"
#include "tests/portdesk/portdesk_fixture.h"
#include "tests/portdesk/test_registry.h"

using namespace portvane;
using namespace portvane::config;
using namespace portvane::portdesk;
using namespace portvane::portdesk::test;

// Runs the sheet's inventory page the way a user would, with simulated clicks and keys on list
// rows and numbered buttons. A test usually stores a configuration, opens a sheet on it, acts, and
// then compares the row texts, the sheet's change state and the recorded messages. The test
// environment, the configuration and the sheet are shared through members that are rebuilt for
// every test. Port and file dialogs are replaced through hooks, which have to be set before the
// click that would open them. The metatype declaration lets the data table of the row texts carry
// port types.
Q_DECLARE_METATYPE(portvane::config::PortType)

class InventoryTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env_;
  // Filled together with sheet_ by Open(). It is declared before sheet_, so that implicit
  // destruction also takes the sheet down first.
  std::unique_ptr<CConfigData> cfg_;
  std::unique_ptr<Sheet> sheet_;

  // The sheet on the configuration the registry and Weaveport.ini hold.
  Sheet* Open() { return OpenSheet(&cfg_, &sheet_); }
  // Needs Open() to have run in the same test, as sheet_ is null until then.
  QTreeWidget* List() { return sheet_->inventory()->list(); }
  // Names from top to bottom as displayed, so comparing the list checks the sort order as well as
  // the content.
  QStringList Names() {
    QStringList names;
    for (int i = 0; i < List()->topLevelItemCount(); ++i) names << List()->topLevelItem(i)->text(kColName);
    return names;
  }
  // The three ports give a different order for each sorted column: 3, 7, 12 by number, 7, 3, 12 by
  // type and 3, 12, 7 by description. A sort on the wrong column therefore shows up.
  static void ThreePorts(CConfigData& c) {
    AddPort(c, LanboxPort, 7)->description = "beta";
    AddPort(c, LanModem, 3)->description = "Alpha";
    AddPort(c, SoftLinkPassive, 12)->description = "alpha";
  }

 private slots:
  void init() { env_ = std::make_unique<TestEnv>(); }
  // The order matters: the sheet works on the configuration, and both were set up inside the
  // environment, so the environment goes last.
  void cleanup() {
    sheet_.reset();
    cfg_.reset();
    env_.reset();
  }

  // A data port of 0 means "leave what AddPort set", so the 8000 and 8043 expected in such rows
  // are numbers the test never writes itself.
  void rowTexts_data() {
    QTest::addColumn<PortType>("type");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("data_port");
    QTest::addColumn<int>("encryption");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QStringList>("columns");  // address, port, TLS port
    // Encryption decides the column of a Lanbox port's number: 8100 unencrypted stands under the
    // port, 8200 encrypted under the TLS port, and the other column stays empty.
    QTest::newRow("lanbox") << LanboxPort << "10.1.2.3" << 8100 << 0 << true << "" << false
                            << QStringList{"10.1.2.3", "8100", ""};
    QTest::newRow("lanbox encrypted") << LanboxPort << "box.local" << 8200 << 1 << true << ""
                                      << false << QStringList{"box.local", "", "8200"};
    QTest::newRow("lanbox target later") << LanboxPort << "0.0.0.0" << 8000 << 1 << true << ""
                                         << false << QStringList{"...", "..", ""};
    // A listening modem shows both its plain and its TLS number; with listening off, both columns
    // are empty.
    QTest::newRow("modem listening") << LanModem << "" << 0 << 0 << true << "" << false
                                     << QStringList{"", "8000", "8043"};
    QTest::newRow("modem not listening") << LanModem << "" << 0 << 0 << false << "" << false
                                         << QStringList{"", "", ""};
    // Listening is off here too, but unlike the modem a passive soft-link still shows both
    // numbers.
    QTest::newRow("passive") << SoftLinkPassive << "" << 0 << 0 << false << "" << false
                             << QStringList{"", "8000", "8043"};
    // An active link takes its address from the phone text: "/peer.lan:8123" loses the slash and
    // splits at the colon into host and port.
    QTest::newRow("active host and port") << SoftLinkActive << "" << 0 << 0 << true
                                          << "/peer.lan:8123" << false
                                          << QStringList{"peer.lan", "8123", ""};
    // With no port in the text a default is shown, and the TLS switch picks the column: 8043 under
    // TLS here, 8000 under the plain port in the next row.
    QTest::newRow("active tls without port") << SoftLinkActive << "" << 0 << 0 << true
                                             << "10.0.0.5" << true
                                             << QStringList{"10.0.0.5", "", "8043"};
    QTest::newRow("active without port") << SoftLinkActive << "" << 0 << 0 << true << "/peer"
                                         << false << QStringList{"peer", "8000", ""};
  }
  void rowTexts() {
    QFETCH(PortType, type);
    QFETCH(QString, address);
    QFETCH(int, data_port);
    QFETCH(int, encryption);
    QFETCH(bool, listening);
    QFETCH(QString, phone);
    QFETCH(bool, tls);
    QFETCH(QStringList, columns);
    // The entry is stored first and loaded again by Open(), so the row texts also depend on each
    // field surviving the round trip.
    WriteConfiguration([&](CConfigData& c) {
      PortEntry* e = AddPort(c, type, 9);
      e->target_address = address.toStdString();
      if (data_port) e->data_port = static_cast<uint32_t>(data_port);
      e->encryption = static_cast<uint32_t>(encryption);
      e->listen_enabled = listening;
      // The first phone entry holds the peer of an active soft-link; the other types leave it
      // empty in this table.
      e->phone[0] = phone.toStdString();
      e->softlink_tls = tls;
      e->description = "the port";
    });
    Open();
    // Stops the test here when no row was loaded, since topLevelItem(0) would then be null.
    QCOMPARE(List()->topLevelItemCount(), 1);
    QTreeWidgetItem* row = List()->topLevelItem(0);
    // The type column shows an icon only; its wording is in the tool tip.
    QCOMPARE(row->text(kColType), QString());
    QCOMPARE(row->text(kColName), QStringLiteral("COM9"));
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    QCOMPARE((QStringList{row->text(kColAddress), row->text(kColPort), row->text(kColTlsPort)}),
             columns);
    QCOMPARE(row->text(kColDescription), QStringLiteral("the port"));
    // Indexed by the port type's numeric value, so the words must stay in the order of the
    // enumeration.
    const char* type_words[] = {"Lanbox", "LAN-Modem", "Soft-Link, passiv", "Soft-Link, aktiv"};
    QCOMPARE(row->toolTip(kColType), QString::fromUtf8(type_words[type]));
    QVERIFY(!row->icon(kColType).isNull());
  }

  void columnsAndInitialOrder() {
    WriteConfiguration(ThreePorts);
    Open();
    QCOMPARE(List()->headerItem()->text(kColType), QStringLiteral("Typ"));
    QCOMPARE(List()->headerItem()->text(kColTlsPort), QStringLiteral("TLS-Port"));
    // Sorted by number, not by text: as text, "COM12" would come before "COM3".
    QCOMPARE(Names(), (QStringList{"COM3", "COM7", "COM12"}));
    // Loading and filling the list must not count as a change by the user.
    QCOMPARE(sheet_->change_mask(), 0);
  }

  void sortingByColumn() {
    WriteConfiguration(ThreePorts);
    Open();
    // The click below goes to the header's viewport, and the section position is in the same
    // coordinates; 5 pixels further lies inside the name section.
    QHeaderView* header = List()->header();
    // A second click on the same column reverses the order.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(kColName) + 5, 5));
    QCOMPARE(Names(), (QStringList{"COM12", "COM7", "COM3"}));
    // Type number: Lanbox 0, modem 1, passive 2.
    List()->sortByColumn(kColType, Qt::AscendingOrder);
    QCOMPARE(Names(), (QStringList{"COM7", "COM3", "COM12"}));
    // Texts in code order: upper case before lower case.
    List()->sortByColumn(kColDescription, Qt::AscendingOrder);
    // "Alpha" (COM3) comes before "alpha" (COM12) because of its capital, and "beta" (COM7) is
    // last.
    QCOMPARE(Names(), (QStringList{"COM3", "COM12", "COM7"}));
  }

  void iconStates() {
    WriteConfiguration([](CConfigData& c) {
      AddPort(c, LanboxPort, 4);
      AddPort(c, LanModem, 5);
    });
    Open();
    QTreeWidgetItem* lanbox = List()->topLevelItem(0);
    // The services exist but are stopped, and both drivers have ports.
    QCOMPARE(lanbox->data(0, Qt::UserRole + 1).toInt(), int(IconState::kGreyed));
    // Writes straight into the entry behind the row, which the page cannot notice; the icon
    // changes only through the UpdateIcons() call that follows.
    InventoryPage::EntryOf(lanbox)->disabled = 1;
    sheet_->inventory()->UpdateIcons();
    QCOMPARE(lanbox->data(0, Qt::UserRole + 1).toInt(), int(IconState::kDisabled));
    // With false as second argument the disabled flag alone decides: set gives disabled, cleared
    // gives normal, not the greyed state seen at first.
    QCOMPARE(IconStateOf(*InventoryPage::EntryOf(lanbox), false), IconState::kDisabled);
    InventoryPage::EntryOf(lanbox)->disabled = 0;
    QCOMPARE(IconStateOf(*InventoryPage::EntryOf(lanbox), false), IconState::kNormal);
  }

  void buttonsFollowSelection() {
    WriteConfiguration(ThreePorts);
    Open();
    InventoryPage* page = sheet_->inventory();
    // Delete, edit and renumber act on a selected row, so they stay off while nothing is selected.
    // Adding, import and export need no row.
    for (int id : {1029, 1030, 1031}) QVERIFY(!page->button(id)->isEnabled());
    for (int id : {1025, 1026, 1027, 1028, 1032, 1033, 1170}) QVERIFY(page->button(id)->isEnabled());
    List()->topLevelItem(1)->setSelected(true);
    for (int id : {1029, 1030, 1031}) QVERIFY(page->button(id)->isEnabled());
  }

  void deleteLastRowSelectsNewLast() {
    WriteConfiguration(ThreePorts);
    Open();
    // Row 2 is the last of three. After its removal that index no longer exists, so the selection
    // has to move up to row 1, COM7.
    List()->setCurrentItem(List()->topLevelItem(2));
    QTest::mouseClick(sheet_->inventory()->button(1029), Qt::LeftButton);
    QCOMPARE(Names(), (QStringList{"COM3", "COM7"}));
    QCOMPARE(List()->selectedItems().size(), 1);
    QCOMPARE(List()->selectedItems().first()->text(kColName), QStringLiteral("COM7"));
    QVERIFY(sheet_->config_changed());
    // Masked, so that the check holds whatever other change bits are set.
    QCOMPARE(sheet_->change_mask() & 0x01, 0x01);
    QVERIFY(sheet_->apply_button()->isEnabled());
    // The stored port waits in state DEL for the next apply.
    int deleted = 0;
    // The row has left the list, but its entry stays among the ports; each match adds 1 to the
    // count.
    for (const PortEntry& e : cfg_->ports()) deleted += e.state == DEL;
    QCOMPARE(deleted, 1);
  }

  void deleteKeyOnTheOnlyRow() {
    WriteConfiguration([](CConfigData& c) { AddPort(c, LanboxPort, 5); });
    Open();
    List()->setCurrentItem(List()->topLevelItem(0));
    List()->setFocus();
    QTest::keyClick(List(), Qt::Key_Delete);
    QCOMPARE(List()->topLevelItemCount(), 0);
    // With the list empty there is no neighbour to select, so the three buttons must go off again.
    for (int id : {1029, 1030, 1031}) QVERIFY(!sheet_->inventory()->button(id)->isEnabled());
  }

  void spaceAndDoubleClickEdit() {
    WriteConfiguration(ThreePorts);
    Open();
    int edits = 0;
    // Stands in for the port dialog: it counts its calls, changes the entry in place and returns
    // true as for OK.
    RunPortDialog() = [&](QWidget*, PortEntry* e) {
      ++edits;
      e->description = "edited";
      return true;
    };
    List()->setCurrentItem(List()->topLevelItem(0));
    QTest::keyClick(List(), Qt::Key_Space);
    QCOMPARE(edits, 1);
    QCOMPARE(List()->topLevelItem(0)->text(kColDescription), QStringLiteral("edited"));
    QVERIFY(sheet_->config_changed());
    // visualItemRect gives viewport coordinates, which is why the mouse events go to the viewport
    // and not to the list itself.
    const QRect r = List()->visualItemRect(List()->topLevelItem(1));
    QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, r.center());
    QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, r.center());
    // One more than after the space key: the single click opened nothing and the double click
    // opened the dialog once.
    QCOMPARE(edits, 2);
  }

  void editOntoAReservedNumberAsks406() {
    WriteConfiguration([](CConfigData& c) { AddPort(c, LanboxPort, 5); });
    // COM12 claimed in the database by a device that is gone.
    reg::Key key;
    QCOMPARE(reg::Key::LocalMachine().Create(kComArbiterKey, &key), ERROR_SUCCESS);
    std::vector<uint8_t> bits;
    // The stored bits are read, changed and written back, so that numbers already claimed there
    // stay claimed.
    QCOMPARE(key.QueryBinary(kComDbValue, &bits), ERROR_SUCCESS);
    // COM n is bit n - 1: for 12 that is bit 11, so byte 1 and bit 3, mask 0x08.
    bits[1] |= 0x08;  // COM12
    QCOMPARE(key.SetBinary(kComDbValue, bits), ERROR_SUCCESS);
    Open();
    // Makes sure that the claim was read on loading; without it the question below would have no
    // cause.
    QVERIFY(cfg_->usage_map().Test(12, kComReserved));
    RunPortDialog() = [](QWidget*, PortEntry* e) {
      e->com = 12;
      return true;
    };
    // Queued before the click, because the question is asked and answered while the click is still
    // being handled.
    env_->answers << QMessageBox::Yes;
    List()->setCurrentItem(List()->topLevelItem(0));
    QTest::mouseClick(sheet_->inventory()->button(1030), Qt::LeftButton);
    QCOMPARE(env_->MessageIds(), QList<int>{406});
    // The preset button is No, so taking over a reserved number needs a deliberate Yes.
    QCOMPARE(env_->messages[0].default_button, QMessageBox::No);
    PortEntry* e = InventoryPage::EntryOf(List()->topLevelItem(0));
    // The Yes is remembered in the entry along with its new number.
    QCOMPARE(e->ignore_reservation, 1);
    QCOMPARE(List()->topLevelItem(0)->text(kColName), QStringLiteral("COM12"));
    QVERIFY(sheet_->config_changed());
  }

  void renumberThroughTheDialog() {
    WriteConfiguration(ThreePorts);
    Open();
    List()->setCurrentItem(List()->topLevelItem(0));  // COM3
    // The dialog is modal: answer it once it is up.
    QTimer::singleShot(0, this, [] {
      auto* d = qobject_cast<ComNumberDialog*>(QApplication::activeModalWidget());
      QVERIFY(d);
      d->number_field()->selectAll();
      QTest::keyClicks(d->number_field(), "20");
      QTest::mouseClick(d->ok_button(), Qt::LeftButton);
    });
    // The click does not return until the dialog is closed. The timer must therefore be set up
    // beforehand, as it fires inside the dialog's own event loop.
    QTest::mouseClick(sheet_->inventory()->button(1031), Qt::LeftButton);
    // The row moves to its new place at once: COM3 becomes COM20 and goes from first to last.
    QCOMPARE(Names(), (QStringList{"COM7", "COM12", "COM20"}));
    QVERIFY(sheet_->config_changed());
    QCOMPARE(sheet_->change_mask() & 0x01, 0x01);
  }

  void contextMenuDeletes() {
    WriteConfiguration(ThreePorts);
    Open();
    QStringList items;
    QTimer::singleShot(0, this, [&items] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      QVERIFY(menu);
      for (QAction* a : menu->actions()) items << a->text();
      // The first action is the delete one and the menu belongs to row 1, so COM7 is the port that
      // goes.
      menu->actions().first()->trigger();
      // Triggering an action from code does not close the menu, so it is closed here to let the
      // signal below return.
      menu->close();
    });
    const QRect r = List()->visualItemRect(List()->topLevelItem(1));
    emit List()->customContextMenuRequested(r.center());
    QCOMPARE(items, (QStringList{"&Löschen", "&Nummerierung", "&Einstellungen"}));
    QCOMPARE(Names(), (QStringList{"COM3", "COM12"}));
  }

  void addPortAcceptedAndCancelled() {
    WriteConfiguration([](CConfigData& c) { AddPort(c, LanboxPort, 1); });
    Open();
    RunPortDialog() = [](QWidget*, PortEntry*) { return false; };
    QTest::mouseClick(sheet_->inventory()->button(1026), Qt::LeftButton);
    QCOMPARE(List()->topLevelItemCount(), 1);
    // A cancelled dialog must leave no half-made entry in the configuration either, not just no
    // row.
    QCOMPARE(int(cfg_->ports().size()), 1);
    QVERIFY(!sheet_->config_changed());

    RunPortDialog() = [](QWidget*, PortEntry* e) {
      e->target_address = "192.168.7.2";
      return true;
    };
    QTest::mouseClick(sheet_->inventory()->button(1025), Qt::LeftButton);
    // The stub sets no number, so COM2 was chosen by the page: COM1 is taken.
    QCOMPARE(Names(), (QStringList{"COM1", "COM2"}));
    QCOMPARE(List()->selectedItems().first()->text(kColAddress), QStringLiteral("192.168.7.2"));
    QVERIFY(sheet_->config_changed());
    QVERIFY(sheet_->apply_button()->isEnabled());
  }

  void addWithoutFreeNumberShows640() {
    // Every number of the 256 of the database is claimed.
    reg::Key key;
    QCOMPARE(reg::Key::LocalMachine().Create(kComArbiterKey, &key), portvane::ERROR_SUCCESS);
    // 32 bytes of 8 bits cover the 256 numbers, and 0xFF marks all of them as claimed.
    QCOMPARE(key.SetBinary(kComDbValue, std::vector<uint8_t>(32, 0xFF)), portvane::ERROR_SUCCESS);
    Open();
    QTest::mouseClick(sheet_->inventory()->button(1025), Qt::LeftButton);
    QCOMPARE(env_->MessageIds(), QList<int>{640});
    QVERIFY(env_->messages[0].text.contains("maximal 256 COM-Anschlüsse"));
    QCOMPARE(env_->messages[0].icon, QMessageBox::Critical);
    QCOMPARE(List()->topLevelItemCount(), 0);
  }

  void exportThenImport() {
    WriteConfiguration(ThreePorts);
    Open();
    const QString file = env_->root() + "/saved.ini";
    ConfigFileDialogs().save = [&](QWidget*) { return file; };
    QTest::mouseClick(sheet_->inventory()->button(1033), Qt::LeftButton);
    QVERIFY(QFile::exists(file));
    QCOMPARE(sheet_->change_mask(), 0);  // an export changes nothing

    List()->setCurrentItem(List()->topLevelItem(0));
    QTest::keyClick(List(), Qt::Key_Delete);
    QCOMPARE(List()->topLevelItemCount(), 2);
    ConfigFileDialogs().open = [&](QWidget*) { return file; };
    QTest::mouseClick(sheet_->inventory()->button(1032), Qt::LeftButton);
    // COM3 was deleted after the export, so its return shows that the rows come from the file.
    QCOMPARE(Names(), (QStringList{"COM3", "COM7", "COM12"}));
    QVERIFY(env_->messages.isEmpty());

    ConfigFileDialogs().open = [&](QWidget*) { return env_->root() + "/missing.ini"; };
    QTest::mouseClick(sheet_->inventory()->button(1032), Qt::LeftButton);
    QCOMPARE(env_->messages.size(), 1);
    QVERIFY(env_->messages[0].text.contains("missing.ini"));
    // A failed import reports the file name and leaves the rows of the earlier import in place.
    QCOMPARE(List()->topLevelItemCount(), 3);
  }

  void unusedFileDialogsLeaveEverything() {
    WriteConfiguration(ThreePorts);
    Open();
    // An empty name stands for a dialog closed without a choice: nothing is read and no change is
    // flagged.
    ConfigFileDialogs().open = [](QWidget*) { return QString(); };
    QTest::mouseClick(sheet_->inventory()->button(1032), Qt::LeftButton);
    QCOMPARE(sheet_->change_mask(), 0);
    QCOMPARE(List()->topLevelItemCount(), 3);
  }
};

PORTDESK_SUITE(InventoryTest);
#include "inventory_test.moc"
