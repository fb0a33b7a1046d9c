// The registry side: which COM ports the scan lists and how, the extended
// data written exactly as the driver reads them, validity, removal, and a
// failing write.
#include <QMimeData>
#include <QStatusBar>
#include <QTest>

#include "apps/common/strings.h"
#include "apps/steerling/extended_data.h"
#include "lanbox/port_config.h"
#include "platform/ntstatus.h"
#include "tests/steerling/steerling_fixture.h"

namespace portvane::steerling::test {
namespace {

// Sets the address part alone; every other field keeps the RemotePort default, so a test that
// needs secrets fills them in itself. The entry gets the id that Assign and Find take when
// doc().Append stores it.
RemotePort Target(const QString& host, uint16_t port) {
  RemotePort p;
  p.host = host;
  p.data_port = port;
  return p;
}

// Takes ints so that expected bytes can be written as plain hex literals without a cast at each
// one; only the low 8 bits of each are kept.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Walks all items from top to bottom, parents before their children, and puts two blanks before
// the text for each ancestor: the root gets none, a group two, a port four. Comparing the whole
// list thus checks texts, order and nesting at once.
QStringList TreeTexts(QTreeWidget* tree) {
  QStringList out;
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    QString indent;
    for (QTreeWidgetItem* p = (*it)->parent(); p; p = p->parent()) indent += "  ";
    out << indent + (*it)->text(0);
  }
  return out;
}

// The driver's own reading of COM5's configuration (port key Vanelink0).
NTSTATUS DriverReads(const Clock& clock, lanbox::PortConfig* cfg, lanbox::ReadPurpose purpose) {
  // src holds only the addresses of machine and clock, so both have to live until
  // ReadConfiguration returns. The baud rates are read too, but no test looks at them.
  const reg::Key machine = reg::Key::LocalMachine();
  lanbox::ConfigSource src;
  src.machine = &machine;
  src.port_key = "Vanelink0";
  src.dos_name = "COM5";
  src.clock = &clock;
  lanbox::BaudRates rates;
  return lanbox::ReadConfiguration(src, purpose, cfg, &rates);
}

}  // namespace

// QtTest runs each private slot as a test of its own and feeds X from the rows of X_data. Each
// test makes its own TestEnv first, then puts ports into the registry and opens the window or
// scans; values written before that are found by the first scan, later changes from outside need
// RegistryScan.
class AssignmentTest : public QObject {
  Q_OBJECT
 private slots:
  void ScanListsFreeAndFixedPorts() {
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    AddDriverPort(1, 6, "10.0.0.5");
    AddDriverPort(2, 12, nullptr);  // no address: free
    // Neither 4097 nor 0 turns up in the expected tree: a port number outside the accepted range
    // drops the port instead of failing the scan.
    AddDriverPort(3, 4097, "0.0.0.0");
    AddDriverPort(4, 0, "0.0.0.0");
    reg::Key k;
    QCOMPARE(env.machine().Create("SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters\\Vanelink5", &k),
             ERROR_SUCCESS);
    // A driver key whose DOS name is not a COM port must be passed over.
    QCOMPARE(k.SetString("DosDevices", "LPT1"), ERROR_SUCCESS);
    struct Pnp {
      const char* key;
      const char* name;
      // Null leaves RemoteDevice unwritten. That keeps COM11 out of the tree, whereas the driver's
      // COM12 without an address counts as free.
      const char* remote;
    } pnp[] = {{"0000", "COM9", "0.0.0.0"}, {"0001", "com10", "10.0.0.9"}, {"0002", "COM11", nullptr},
               {"0003", "COM5", "10.1.1.1"}};
    for (const Pnp& p : pnp) {
      QCOMPARE(env.machine().Create(std::string(kPlugAndPlayPortsPath) + "\\" + p.key + "\\Device Parameters", &k),
               ERROR_SUCCESS);
      QCOMPARE(k.SetString("PortName", p.name), ERROR_SUCCESS);
      if (p.remote) QCOMPARE(k.SetString("RemoteDevice", p.remote), ERROR_SUCCESS);
    }
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    QCOMPARE(TreeTexts(w->tree()), (QStringList{"Virtuelle COM-Ports", "  frei verfügbar", "    COM5", "    COM9",
                                                "    COM12", "  mit fester Zieladresse", "    COM6", "    COM10"}));
    QCOMPARE(w->ComItem(6)->toolTip(0), apps::Tr(apps::kSteerTipFixed));
    QCOMPARE(w->ComItem(5)->toolTip(0), apps::Tr(apps::kSteerTipNone));
    SaveScreenshot(w.get(), "window-registry-ports");
  }

  // Every value, its type, its order, and the scrambled bytes worked out by
  // hand for the key 0x11223344; then the driver's own reader gets back the
  // same target and secrets.
  void AssignmentWritesTheValuesTheDriverReads() {
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    // The scramble key is the clock's tick count, so starting at 0x11223344 increments fixes the
    // key and makes the scrambled bytes predictable. The int64_t keeps the product from being
    // worked out in 32 bits.
    SimulatedClock clock(int64_t{0x11223344} * kTickIncrement);
    auto w = OpenWindow(clock);
    RemotePort p = Target("10.0.0.7", 8200);
    p.password = "abcde";
    // The key is the bytes 0 to 15. It starts with a zero byte on purpose of the check below: code
    // that treated it as text would lose all of it.
    for (int i = 0; i < 16; ++i) p.preshared_key.append(static_cast<char>(i));
    p.encryption = true;
    p.psk_identity = "ident";
    const quint64 id = w->doc().Append({p}).first();
    QVERIFY(w->doc().Assign(id, 5));
    reg::Key k = ExtendedKey(5);
    std::vector<std::string> names;
    std::string name;
    // Values are taken by index until the first error ends the list. In the expected order
    // Scramble stands before the two secrets that are scrambled with it.
    for (uint32_t i = 0; k.EnumValue(i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
    QCOMPARE(names, (std::vector<std::string>{"IpAddress", "SerialPort", "DataPort", "Encryption", "PskIdentity",
                                              "Valid", "Scramble", "Password", "PresharedKey"}));
    std::string s;
    uint32_t v = 0;
    QCOMPARE(k.QueryString("IpAddress", &s), ERROR_SUCCESS);
    QCOMPARE(s, std::string("10.0.0.7"));
    QCOMPARE(k.QueryString("SerialPort", &s), ERROR_SUCCESS);
    // The letter stands for the data port in steps of 100 from 8000: A is 8000, B is 8100, so 8200
    // gives C. It is stored next to the DataPort number.
    QCOMPARE(s, std::string("C"));
    QCOMPARE(k.QueryDword("DataPort", &v), ERROR_SUCCESS);
    QCOMPARE(v, 8200u);
    QCOMPARE(k.QueryDword("Encryption", &v), ERROR_SUCCESS);
    QCOMPARE(v, 1u);
    QCOMPARE(k.QueryString("PskIdentity", &s), ERROR_SUCCESS);
    QCOMPARE(s, std::string("ident"));
    QCOMPARE(k.QueryDword("Valid", &v), ERROR_SUCCESS);
    QCOMPARE(v, 0u);  // a port without assignment becomes unlimited
    QCOMPARE(k.QueryDword("Scramble", &v), ERROR_SUCCESS);
    QCOMPARE(v, 0x11223344u);
    std::vector<uint8_t> bin;
    QCOMPARE(k.QueryBinary("Password", &bin), ERROR_SUCCESS);
    // "abcd" ^ 44 33 22 11, "e\0" ^ 44 33: five characters and the zero.
    QCOMPARE(bin, Bytes({0x25, 0x51, 0x41, 0x75, 0x21, 0x33}));
    QCOMPARE(k.QueryBinary("PresharedKey", &bin), ERROR_SUCCESS);
    // Byte i is i XOR byte i mod 4 of the key, lowest key byte first: 5 ^ 0x33 = 0x36. Unlike the
    // password, the key gets no closing zero, so 16 bytes go in and 16 come out.
    QCOMPARE(bin, Bytes({0x44, 0x32, 0x20, 0x12, 0x40, 0x36, 0x24, 0x16, 0x4c, 0x3a, 0x28, 0x1a, 0x48, 0x3e,
                         0x2c, 0x1e}));
    // The driver's reader.
    lanbox::PortConfig cfg;
    QCOMPARE(DriverReads(clock, &cfg, lanbox::ReadPurpose::kOpen), STATUS_SUCCESS);
    QCOMPARE(cfg.target_address, std::string("10.0.0.7"));
    QCOMPARE(cfg.data_port, 8200u);
    // None of the nine values listed above holds a command port, so the reader has to get this
    // number without a value of its own.
    QCOMPARE(cfg.command_port, 9294u);
    QCOMPARE(cfg.encryption, 1u);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(cfg.password.bytes.data()), int(cfg.password.length)),
             QByteArray("abcde"));
    // The length must be passed along: the key begins with a zero byte, and a QByteArray made from
    // the pointer alone would be empty. For the password the length is five, without the stored
    // zero.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(cfg.preshared_key.bytes.data()), int(cfg.preshared_key.length)),
             p.preshared_key);
    QCOMPARE(cfg.PskIdentityUtf8(), std::string("ident"));
    // And Steerling reads back what it wrote.
    const ComPort* c = w->doc().FindCom(5);
    QCOMPARE(c->validity, int(kValidityUnlimited));
    QCOMPARE(c->password, QByteArray("abcde"));
    QCOMPARE(c->preshared_key, p.preshared_key);
    QCOMPARE(w->doc().entries().first().assigned_com, 5);
    // The document already knows the assignment, as the line above shows; the scan brings the list
    // widget up to date before its column is read.
    w->RegistryScan();
    QCOMPARE(w->list()->topLevelItem(0)->text(kColAssigned), QStringLiteral("COM5"));
  }

  // The stored number is either a code (0 unlimited, 1 once, 2 today) or the number of a day.
  // Today's number reads as today, yesterday's and 0xFFFFFFFF as expired.
  void ValidityAsRead_data() {
    QTest::addColumn<int>("type");  // of Valid; 0 = missing
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("validity");
    // Has to be the day on which a default SimulatedClock stands, since ValidityAsRead makes its
    // clock without arguments. Otherwise the row "today's number" would read as expired.
    const uint32_t today = DayNumber(2026, 1, 1);
    // Copies the four bytes of v in the machine's own order, the form in which SetValue gets them.
    // The copy is needed because v is gone when the lambda returns.
    auto dword = [](uint32_t v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    QTest::newRow("missing") << 0 << QByteArray() << int(kValidityUnlimited);
    QTest::newRow("0") << int(reg::REG_DWORD) << dword(0) << int(kValidityUnlimited);
    QTest::newRow("1") << int(reg::REG_DWORD) << dword(1) << int(kValidityOnce);
    QTest::newRow("2") << int(reg::REG_DWORD) << dword(2) << int(kValidityToday);
    QTest::newRow("today's number") << int(reg::REG_DWORD) << dword(today) << int(kValidityToday);
    QTest::newRow("yesterday's number") << int(reg::REG_DWORD) << dword(today - 1) << int(kValidityExpired);
    QTest::newRow("-1") << int(reg::REG_DWORD) << dword(0xFFFFFFFFu) << int(kValidityExpired);
    // As the driver reads it: any type of at most 8 bytes, its first 4.
    QTest::newRow("binary 1") << int(reg::REG_BINARY) << QByteArray("\x01", 1) << int(kValidityOnce);
    // With 12 bytes the value is over the limit of 8 and is treated like a missing one: unlimited.
    QTest::newRow("too long") << int(reg::REG_BINARY) << QByteArray(12, '\x01') << int(kValidityUnlimited);
  }
  void ValidityAsRead() {
    QFETCH(int, type);
    QFETCH(QByteArray, data);
    QFETCH(int, validity);
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    reg::Key k = ExtendedKey(5);
    // Without an address the port would have no assignment at all, and its validity would be
    // kValidityNone whatever Valid says.
    QCOMPARE(k.SetString("IpAddress", "10.0.0.7"), ERROR_SUCCESS);
    // Type 0 writes nothing, which is the row "missing".
    if (type) QCOMPARE(k.SetValue("Valid", uint32_t(type), data.constData(), size_t(data.size())), ERROR_SUCCESS);
    SimulatedClock clock;
    const QList<ComPort> ports = ScanComPorts(env.machine(), clock);
    QCOMPARE(ports.size(), 1);
    QCOMPARE(ports[0].validity, validity);
  }

  // A damaged assignment is shown as none, with a note; nothing is written.
  void WrongTypesAreNotTaken() {
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    reg::Key k = ExtendedKey(5);
    // IpAddress as a number is the damage that costs the whole assignment, because without a
    // usable address there is no target.
    QCOMPARE(k.SetDword("IpAddress", 7), ERROR_SUCCESS);
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    const ComPort* c = w->doc().FindCom(5);
    QCOMPARE(c->validity, int(kValidityNone));
    QCOMPARE(c->damaged, QStringLiteral("IpAddress"));
    QVERIFY(w->statusBar()->currentMessage().contains("COM5"));
    uint32_t v = 0;
    QCOMPARE(k.QueryDword("IpAddress", &v), ERROR_SUCCESS);
    // Still the number 7: opening the window and scanning must not repair or delete what they
    // cannot read.
    QCOMPARE(v, 7u);
    // A text where a number belongs, a too long password: not taken.
    QCOMPARE(k.SetString("IpAddress", "h"), ERROR_SUCCESS);
    QCOMPARE(k.SetBinary("Password", std::vector<uint8_t>(81, 'x')), ERROR_SUCCESS);
    QCOMPARE(k.SetString("DataPort", "a long text"), ERROR_SUCCESS);
    w->RegistryScan();
    c = w->doc().FindCom(5);
    QCOMPARE(c->validity, int(kValidityUnlimited));
    // A bad DataPort or Password costs only that value. The address still makes an assignment,
    // unlimited because Valid is missing, and with no SerialPort letter either the port falls back
    // to 8000.
    QCOMPARE(c->data_port, uint16_t(8000));
    QVERIFY(c->password.isEmpty());
  }

  // Written on one simulated day as that day's number: "today" on that
  // day, expired on the next, for Steerling and for the driver alike.
  void TodayExpiresOnTheNextDay() {
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    SimulatedClock clock(1000 * kTickIncrement, DayNumber(2026, 12, 18));
    auto w = OpenWindow(clock);
    const quint64 id = w->doc().Append({Target("127.0.0.1", 8000)}).first();
    QVERIFY(w->doc().Assign(id, 5, kValidityToday));
    uint32_t v = 0;
    QCOMPARE(ExtendedKey(5).QueryDword("Valid", &v), ERROR_SUCCESS);
    // The day's number is stored, not the code 2. The code would also read as today, but it names
    // no day and so could not expire.
    QCOMPARE(v, DayNumber(2026, 12, 18));
    QCOMPARE(w->doc().FindCom(5)->validity, int(kValidityToday));
    lanbox::PortConfig cfg;
    QCOMPARE(DriverReads(clock, &cfg, lanbox::ReadPurpose::kOpen), STATUS_SUCCESS);
    // Only the clock moves on; the registry value stays as it is. The scan is needed because the
    // document keeps the validity worked out by the previous one.
    clock.SetLocalDay(DayNumber(2026, 12, 19));
    w->RegistryScan();
    QCOMPARE(w->doc().FindCom(5)->validity, int(kValidityExpired));
    QCOMPARE(w->ComItem(5)->toolTip(0), apps::Tr(apps::kSteerTipExpired));
    QCOMPARE(DriverReads(clock, &cfg, lanbox::ReadPurpose::kOpen), STATUS_DEVICE_CONFIGURATION_ERROR);
  }

  // A drop keeps "today"; an expired port becomes unlimited; the connect
  // dialog's choice wins.
  void DropKeepsValidity() {
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    const QList<quint64> ids = w->doc().Append({Target("10.0.0.1", 8000), Target("10.0.0.2", 8100)});
    // COM5 has no assignment yet, so there is no validity to keep and the drop gives an unlimited
    // one.
    w->DropEntryOnCom(ids[0], 5);
    QCOMPARE(w->doc().FindCom(5)->validity, int(kValidityUnlimited));
    QVERIFY(w->doc().SetValidity(5, kValidityToday));
    w->DropComOnEntry(5, ids[1]);
    QCOMPARE(w->doc().FindCom(5)->validity, int(kValidityToday));
    QCOMPARE(w->doc().FindCom(5)->host, QStringLiteral("10.0.0.2"));
    QCOMPARE(w->doc().Find(ids[1])->assigned_com, 5);
    // A COM port has one target. Dropping it on the second entry takes it away from the first,
    // whose assigned_com goes back to 0, meaning none.
    QCOMPARE(w->doc().Find(ids[0])->assigned_com, 0);
    QVERIFY(w->doc().SetValidity(5, kValidityExpired));
    w->DropEntryOnCom(ids[0], 5);
    QCOMPARE(w->doc().FindCom(5)->validity, int(kValidityUnlimited));
    // The connect dialog: COM5 preselected, "einmal gültig" chosen.
    w->Select({ids[0]});
    // The queued function stands in for the user at the next dialog. If another dialog comes up,
    // or COM5 is not preselected, it answers Rejected; the port then stays unlimited and the check
    // for kValidityOnce fails.
    env.dialogs << [](QDialog* d) {
      auto* c = qobject_cast<ConnectDialog*>(d);
      if (!c || c->com() != 5) return int(QDialog::Rejected);
      c->mode()->setCurrentIndex(1);
      return int(QDialog::Accepted);
    };
    w->ConnectToCom();
    QCOMPARE(w->doc().FindCom(5)->validity, int(kValidityOnce));
    QCOMPARE(env.beeps, 0);
  }

  // Plays both drags without a mouse: the MIME data come from the source pane's model, and the
  // enter, move and drop events are sent straight to the target's viewport.
  void RealDragAndDrop() {
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    const quint64 id = w->doc().Append({Target("10.0.0.9", 8300)}).first();
    w->RegistryScan();
    // What a drag of the list entry carries, dropped over COM5 and over
    // the root item (which takes nothing).
    QTreeWidget* list = w->list();
    QMimeData* mime = list->model()->mimeData({list->model()->index(0, 0)});
    QVERIFY(mime);
    QTreeWidget* tree = w->tree();
    // The drop is sent even if the move was refused, so the call on the root item also shows that
    // a stray drop changes nothing. visualItemRect gives viewport coordinates, which is why the
    // events go to the viewport and not to the tree. The result is whether the move was accepted.
    auto drop = [&](QTreeWidgetItem* item) {
      const QPoint at = tree->visualItemRect(item).center();
      // As a drag arrives: enter (which makes the pane the drag's target),
      // move, drop.
      QDragEnterEvent enter(at, Qt::LinkAction, mime, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(tree->viewport(), &enter);
      QDragMoveEvent move(at, Qt::LinkAction, mime, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(tree->viewport(), &move);
      QDropEvent drop(at, Qt::LinkAction, mime, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(tree->viewport(), &drop);
      return move.isAccepted();
    };
    QVERIFY(!drop(tree->topLevelItem(0)));
    QCOMPARE(w->doc().FindCom(5)->validity, int(kValidityNone));
    QVERIFY(drop(w->ComItem(5)));
    QCOMPARE(w->doc().FindCom(5)->host, QStringLiteral("10.0.0.9"));
    QCOMPARE(w->doc().Find(id)->assigned_com, 5);
    // mimeData() hands over a new object and the events only point to it, so it is deleted here,
    // after the last event that uses it.
    delete mime;
    // The other way: COM5 dragged onto a second entry of the list.
    const quint64 other = w->doc().Append({Target("10.0.0.10", 8000)}).first();
    w->RegistryScan();
    QTreeWidgetItem* com = w->ComItem(5);
    // COM5 is the only port, so it is row 0 below its group. The group is found through
    // com->parent(), which saves naming its place in the tree.
    QMimeData* from_tree = tree->model()->mimeData({tree->model()->index(0, 0, tree->indexFromItem(com->parent()))});
    QVERIFY(from_tree);
    const QPoint at = list->visualItemRect(list->topLevelItem(1)).center();
    QDragEnterEvent enter(at, Qt::LinkAction, from_tree, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &enter);
    QDragMoveEvent move(at, Qt::LinkAction, from_tree, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &move);
    QVERIFY(move.isAccepted());
    QDropEvent dropped(at, Qt::LinkAction, from_tree, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &dropped);
    QCOMPARE(w->doc().FindCom(5)->host, QStringLiteral("10.0.0.10"));
    QCOMPARE(w->doc().Find(other)->assigned_com, 5);
    delete from_tree;
  }

  // The context menu of a COM port marks its validity; the commands write it.
  void ValidityCommandsAndTheirMarks() {
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    const quint64 id = w->doc().Append({Target("10.0.0.1", 8000)}).first();
    w->DropEntryOnCom(id, 5);
    w->SelectCom(5);
    // Pairs a menu command with the validity it must write. The port starts as unlimited after the
    // drop, and in this order each command changes the value: today, once, expired, unlimited. A
    // command that did nothing would be noticed.
    struct Case {
      int command;
      int validity;
    } cases[] = {{32774, kValidityToday}, {32773, kValidityOnce}, {32771, kValidityExpired}, {32772, kValidityUnlimited}};
    for (const Case& c : cases) {
      w->action(c.command)->trigger();
      QCOMPARE(w->doc().FindCom(5)->validity, c.validity);
      w->SelectCom(5);
      // Exactly one of the four may be marked, the one just triggered; the marks are read after
      // COM5 has been selected again.
      for (const Case& other : cases) QCOMPARE(w->action(other.command)->isChecked(), other.command == c.command);
    }
    // Nothing but a COM port item takes the commands.
    w->tree()->clearSelection();
    w->tree()->topLevelItem(0)->setSelected(true);
    QVERIFY(!w->action(32774)->isEnabled());
    QVERIFY(!w->action(32776)->isEnabled());
  }

  void RemovalAsksOnlyForFreePorts() {
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    AddDriverPort(1, 6, "10.0.0.5");
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    const quint64 id = w->doc().Append({Target("10.0.0.1", 8000)}).first();
    QVERIFY(w->doc().Assign(id, 5));
    QVERIFY(w->doc().Assign(id, 6));
    w->RegistryScan();
    w->SelectCom(5);
    // No answer is queued at this point, and the question then counts as cancelled: it is asked
    // once and the assignment stays.
    w->RemoveAssignment();  // answered Cancel
    QCOMPARE(env.MessageIds(), QList<int>{apps::kSteerRemoveFree});
    QCOMPARE(w->doc().FindCom(5)->validity, int(kValidityUnlimited));
    env.answers << QMessageBox::Ok;
    w->RemoveAssignment();
    QCOMPARE(w->doc().FindCom(5)->validity, int(kValidityNone));
    reg::Key gone;
    // The whole key has to be gone, not just its values.
    QVERIFY(env.machine().Open("SOFTWARE\\Orvane\\Lanbox\\COM5", &gone) != ERROR_SUCCESS);
    // Forgets the question asked for COM5, so that the empty list below speaks for COM6 alone.
    // COM6 has a fixed address of its own and is cleared without asking.
    env.messages.clear();
    w->SelectCom(6);
    w->RemoveAssignment();
    QVERIFY(env.messages.isEmpty());
    QCOMPARE(w->doc().FindCom(6)->validity, int(kValidityNone));
  }

  // A value that cannot be stored: the warning beep, and the key holds the
  // earlier assignment whole.
  void FailedWriteLeavesTheOldAssignment() {
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    SimulatedClock clock(77 * kTickIncrement);
    auto w = OpenWindow(clock);
    const QList<quint64> ids = w->doc().Append({Target("10.0.0.1", 8000), Target("10.0.0.2", 8100)});
    w->DropEntryOnCom(ids[0], 5);
    reg::testing::InjectFault("setvalue", "COM5\\Password", ERROR_ACCESS_DENIED, 1);
    w->DropEntryOnCom(ids[1], 5);
    reg::testing::ClearFaults();
    QCOMPARE(env.beeps, 1);
    const ComPort* c = w->doc().FindCom(5);
    QCOMPARE(c->host, QStringLiteral("10.0.0.1"));
    QCOMPARE(c->data_port, uint16_t(8000));
    QCOMPARE(c->validity, int(kValidityUnlimited));
    std::string letter;
    QCOMPARE(ExtendedKey(5).QueryString("SerialPort", &letter), ERROR_SUCCESS);
    // A belongs to 8000; the failed drop of the second entry, with port 8100, would have left B.
    QCOMPARE(letter, std::string("A"));
  }

  // New credentials in the network port dialog reach every COM port that
  // points at the entry, written again with its own validity.
  void EditedCredentialsFollowTheAssignment() {
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    AddDriverPort(1, 6, "0.0.0.0");
    SimulatedClock clock(5 * kTickIncrement);
    auto w = OpenWindow(clock);
    const quint64 id = w->doc().Append({Target("10.0.0.1", 8000)}).first();
    // One entry is given to two ports with different validities, so that a rewrite using one
    // validity for both is noticed.
    QVERIFY(w->doc().Assign(id, 5, kValidityOnce));
    QVERIFY(w->doc().Assign(id, 6, kValidityToday));
    w->RegistryScan();
    w->Select({id});
    env.dialogs << [](QDialog* d) {
      auto* n = qobject_cast<NetworkPortDialog*>(d);
      if (!n) return int(QDialog::Rejected);
      n->password()->setText("newpw");
      return int(QDialog::Accepted);
    };
    w->action(32789)->trigger();
    // The queue is empty only if the command really opened a dialog and the function above
    // answered it.
    QVERIFY(env.dialogs.isEmpty());
    for (int com : {5, 6}) {
      const ComPort* c = w->doc().FindCom(com);
      QCOMPARE(c->password, QByteArray("newpw"));
      QCOMPARE(c->validity, com == 5 ? int(kValidityOnce) : int(kValidityToday));
    }
  }

  void ShowTargetFindsOrAdds() {
    TestEnv env;
    AddDriverPort(0, 5, "0.0.0.0");
    reg::Key k = ExtendedKey(5);
    QCOMPARE(k.SetString("IpAddress", "LanBox-3"), ERROR_SUCCESS);
    // Only the letter is stored, no DataPort; B has to be turned into 8100 for the new entry.
    QCOMPARE(k.SetString("SerialPort", "B"), ERROR_SUCCESS);
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    w->SelectCom(5);
    w->ShowTarget();
    QCOMPARE(w->doc().entries().size(), 1);
    const RemotePort& added = w->doc().entries().first();
    QCOMPARE(added.host, QStringLiteral("LanBox-3"));
    QCOMPARE(added.data_port, uint16_t(8100));
    QCOMPARE(added.description, apps::Tr(apps::kSteerNotInList));
    QCOMPARE(added.assigned_com, 5);
    QCOMPARE(w->SelectedIds(), QList<quint64>{added.id});
    // Found again (any case) instead of added twice.
    w->doc().Find(added.id)->host = "lanbox-3";
    // Clears the selection in the list, so that the check below proves that ShowTarget selected
    // the entry again. COM5 stays the selected port.
    w->Select({});
    w->ShowTarget();
    QCOMPARE(w->doc().entries().size(), 1);
    QCOMPARE(w->SelectedIds(), QList<quint64>{added.id});
  }
};

STEERLING_SUITE(AssignmentTest);

}  // namespace portvane::steerling::test

#include "assignment_test.moc"
