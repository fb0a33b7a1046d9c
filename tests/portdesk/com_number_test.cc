// The COM number dialog: the status text of each usage, the limit of the
// database, the search for the next unused number and the rules of "OK".
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <memory>

#include <unistd.h>

#include "apps/portdesk/com_number_dialog.h"
#include "config/com_arbiter.h"
#include "platform/registry.h"
#include "tests/portdesk/portdesk_fixture.h"
#include "tests/portdesk/test_registry.h"

using namespace portvane;
using namespace portvane::config;
using namespace portvane::portdesk;
using namespace portvane::portdesk::test;

// Each test lays out the same used numbers with Setup() and works on port_ through a
// ComNumberDialog. The dialog holds pointers into cfg_; being a local of the test, it is gone
// before cleanup() frees the configuration.
class ComNumberTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env_;
  std::unique_ptr<CConfigData> cfg_;
  // Points into cfg_->ports(), so it is valid only after Setup() and as long as that configuration
  // lives.
  PortEntry* port_ = nullptr;  // COM4

  // COM4 (the port edited) and COM6 of this configuration; COM8 a device
  // of another driver; COM10 reserved in the database.
  void Setup() {
    WriteConfiguration([](CConfigData& c) {
      AddPort(c, LanboxPort, 4);
      AddPort(c, LanModem, 6);
    });
    const QString dev = qEnvironmentVariable("PORTVANE_DEVDIR");
    // The name in the device directory is what makes COM8 taken, so a link to /dev/null is enough.
    QVERIFY(symlink("/dev/null", (dev + "/COM8").toLocal8Bit().constData()) == 0);
    Claim(10);
    cfg_ = std::make_unique<CConfigData>();
    // An own sysfs directory keeps the serial ports of the machine running the test out of the
    // result. It must be set before the load, which works out how the numbers are used.
    cfg_->set_sysfs_tty_dir((env_->root() + "/sys").toStdString());
    cfg_->LoadFromRegistry();
    for (PortEntry& e : cfg_->ports())
      if (e.com == 4) port_ = &e;
    QVERIFY(port_);
  }
  // Sets the bit of one number in the database, where the lowest bit of the first byte is COM1.
  // For 10, 9 / 8 gives byte 1 and 9 % 8 gives bit 1, so bits[1] gets 0x02. n must lie in 1 to
  // 256.
  static void Claim(int n) {
    reg::Key key;
    QCOMPARE(reg::Key::LocalMachine().Create(kComArbiterKey, &key), portvane::ERROR_SUCCESS);
    std::vector<uint8_t> bits;
    (void)key.QueryBinary(kComDbValue, &bits);
    // 32 bytes hold 256 numbers. Bits claimed earlier stay, and added bytes are zero, so a first
    // claim needs no existing value.
    bits.resize(32);
    bits[(n - 1) / 8] |= static_cast<uint8_t>(1u << ((n - 1) % 8));
    QCOMPARE(key.SetBinary(kComDbValue, bits), portvane::ERROR_SUCCESS);
  }
  static void Type(ComNumberDialog& d, const QString& text) {
    // With the old number selected, the keys replace it instead of being inserted into it.
    d.number_field()->selectAll();
    QTest::keyClicks(d.number_field(), text);
  }

 private slots:
  void init() { env_ = std::make_unique<TestEnv>(); }
  void cleanup() {
    cfg_.reset();
    env_.reset();
  }

  // The text and the OK button are separate matters: a number of our own other port or a reserved
  // one is named as such but can be chosen, a foreign device's cannot, and zero blocks OK without
  // any text.
  void statusText_data() {
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("ok");
    QTest::newRow("own number") << "4" << "" << true;
    QTest::newRow("another port") << "6" << "vergeben" << true;
    QTest::newRow("foreign device") << "8" << "extern vergeben" << false;
    QTest::newRow("reserved") << "10" << "reserviert" << true;
    QTest::newRow("free") << "11" << "" << true;
    QTest::newRow("zero") << "0" << "" << false;
  }
  void statusText() {
    QFETCH(QString, number);
    QFETCH(QString, status);
    QFETCH(bool, ok);
    Setup();
    ComNumberDialog d(cfg_.get(), port_, nullptr);
    QCOMPARE(d.windowTitle(), QStringLiteral("COM4:"));
    Type(d, number);
    QCOMPARE(d.status_text()->text(), status);
    QCOMPARE(d.ok_button()->isEnabled(), ok);
  }

  void numberAboveTheDatabaseTakesItsSize() {
    Setup();
    ComNumberDialog d(cfg_.get(), port_, nullptr);
    Type(d, "300");
    QCOMPARE(d.number_field()->value(), cfg_->arbiter().database_size());
    QCOMPARE(d.number_field()->value(), 256);
  }

  void nextUnusedSkipsEveryUse() {
    Setup();
    ComNumberDialog d(cfg_.get(), port_, nullptr);
    // The search begins above the number in the field, so 5 is not offered although it is free.
    Type(d, "5");
    QTest::mouseClick(d.next_button(), Qt::LeftButton);
    QCOMPARE(d.number_field()->value(), 7);  // 6 ours
    QTest::mouseClick(d.next_button(), Qt::LeftButton);
    QCOMPARE(d.number_field()->value(), 9);  // 8 foreign
    QTest::mouseClick(d.next_button(), Qt::LeftButton);
    QCOMPARE(d.number_field()->value(), 11);  // 10 reserved
    QCOMPARE(env_->beeps, 0);
  }

  void nextUnusedBeepsWhenNothingAboveIsFree() {
    Setup();
    for (int n = 200; n <= 256; ++n) Claim(n);
    // Setup() has already worked out the usage, so the new claims count only after this call. They
    // fill the database from 200 to its end.
    cfg_->AnalyseComNumbers();
    ComNumberDialog d(cfg_.get(), port_, nullptr);
    Type(d, "199");
    QTest::mouseClick(d.next_button(), Qt::LeftButton);
    QCOMPARE(env_->beeps, 1);
    // The field ends on the last number of the database, not back on 199.
    QCOMPARE(d.number_field()->value(), 256);
  }

  void okTakesTheNumber() {
    Setup();
    ComNumberDialog d(cfg_.get(), port_, nullptr);
    Type(d, "11");
    QTest::mouseClick(d.ok_button(), Qt::LeftButton);
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(port_->com, 11);
    QCOMPARE(port_->disabled, 0);
  }

  void okOnAnotherPortsNumberDisablesForNow() {
    Setup();
    ComNumberDialog d(cfg_.get(), port_, nullptr);
    Type(d, "6");
    QTest::mouseClick(d.ok_button(), Qt::LeftButton);
    QCOMPARE(port_->com, 6);
    // COM6 stays with the other port of this configuration; the edited one takes the number too
    // but is switched off, so the two are not active on it together.
    QCOMPARE(port_->disabled, 1);
  }

  void reservedWithoutOwnerAsks406() {
    Setup();
    {
      ComNumberDialog d(cfg_.get(), port_, nullptr);
      Type(d, "10");
      QTest::mouseClick(d.ok_button(), Qt::LeftButton);  // answered No
      QCOMPARE(env_->MessageIds(), QList<int>{406});
      QCOMPARE(env_->messages[0].caption, QStringLiteral("Konflikt mit reservierter Portnummer"));
      QCOMPARE(env_->messages[0].default_button, QMessageBox::No);
      QVERIFY(env_->messages[0].text.startsWith("Ein Port namens COM10 ist"));
      // A dialog that is still open also has this result, so the unchanged COM4 below is what
      // shows that nothing was taken.
      QCOMPARE(d.result(), int(QDialog::Rejected));
      QCOMPARE(port_->com, 4);
    }
    env_->answers << QMessageBox::Yes;
    ComNumberDialog d(cfg_.get(), port_, nullptr);
    Type(d, "10");
    QTest::mouseClick(d.ok_button(), Qt::LeftButton);
    QCOMPARE(port_->com, 10);
    QCOMPARE(port_->ignore_reservation, 1);
    // Yes also clears the reserved mark in the configuration's map, so the number no longer counts
    // as reserved there.
    QVERIFY(!cfg_->usage_map().Test(10, kComReserved));
  }

  void reservedWithOwnerShows440AndStays() {
    Setup();
    // A device of the Ports class, not present, that owns COM10.
    reg::Key inst, params;
    // This entry is made after Setup() has loaded the configuration, so the owner is looked up
    // later, on the dialog's side.
    QCOMPARE(reg::Key::LocalMachine().Create("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0403\\A1",
                                             &inst),
             portvane::ERROR_SUCCESS);
    QCOMPARE(inst.SetString("FriendlyName", "USB Serial Port (COM10)"), portvane::ERROR_SUCCESS);
    QCOMPARE(inst.Create("Device Parameters", &params), portvane::ERROR_SUCCESS);
    QCOMPARE(params.SetString("PortName", "COM10"), portvane::ERROR_SUCCESS);
    env_->answers << QMessageBox::Yes;
    ComNumberDialog d(cfg_.get(), port_, nullptr);
    Type(d, "10");
    QTest::mouseClick(d.ok_button(), Qt::LeftButton);
    QCOMPARE(env_->messages.size(), 1);
    QCOMPARE(env_->messages[0].id, 440);
    QVERIFY(env_->messages[0].text.contains("COM10"));
    QVERIFY(env_->messages[0].text.contains("    USB Serial Port (COM10)\n"));
    QCOMPARE(env_->messages[0].icon, QMessageBox::Critical);
    // Yes starts Portlens.
    QCOMPARE(env_->started.size(), 1);
    QVERIFY(env_->started[0].contains("portlens"));
    // Unlike with 406, Yes does not take the number: the port keeps COM4 while the reservation has
    // an owner.
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QCOMPARE(port_->com, 4);
  }
};

PORTDESK_SUITE(ComNumberTest);
#include "com_number_test.moc"
