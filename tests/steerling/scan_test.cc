// The network scan against lanbox-sim answering inside a network namespace
// made by the test: the probes, the replies, new entries and silent ones.
#include <QTest>

#include "sim/lanbox/lanbox_sim.h"
#include "tests/steerling/steerling_fixture.h"
#include "tests/support/netns_pair.h"

namespace portvane::steerling::test {
namespace {

// Builds a reply of exactly size zero bytes and fills it in by layout. Bytes 0 and 1 hold the
// layout, low byte first. The block with the MAC starts at 10 for 0x0001, at 26 for 0x0101 and at
// 260 for anything else. The port count sits at block + 20 and block + 21, so a 0x0001 reply needs
// 10 + 22 = 32 bytes. Parts beyond size are left out, which lets a row describe a truncated reply.
QByteArray Reply(uint16_t layout, uint32_t address, int ports, int size, std::initializer_list<std::pair<int, int>> set = {}) {
  QByteArray r(size, '\0');
  r[0] = static_cast<char>(layout & 0xFF);
  r[1] = static_cast<char>(layout >> 8);
  const int block = layout == 0x0001 ? 10 : layout == 0x0101 ? 26 : 260;
  const uint8_t mac[6] = {0x00, 0x80, 0xa3, 0x01, 0x02, 0xff};
  for (int i = 0; i < 6 && block + i < size; ++i) r[block + i] = static_cast<char>(mac[i]);
  for (int i = 0; i < 4 && block + 9 - i < size; ++i) r[block + 6 + i] = static_cast<char>((address >> (8 * i)) & 0xFF);
  if (block + 21 < size) {
    r[block + 20] = static_cast<char>(ports & 0xFF);
    r[block + 21] = static_cast<char>(ports >> 8);
  }
  // The overrides go in last, so they can replace any byte written above. Their offsets are not
  // checked against size, so a row must keep them below it.
  for (auto [off, v] : set) r[off] = static_cast<char>(v);
  return r;
}

}  // namespace

// Works from the inside out: first the parser on hand-made bytes, then the document fed with
// parsed replies, then the whole window scanning real interfaces in a network namespace.
class ScanTest : public QObject {
  Q_OBJECT
 private slots:
  // Rejected rows give 0 ports only to fill the column, since Replies() returns before comparing
  // it.
  void Replies_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("ports");
    const uint32_t a = 0x0A000005;
    // The smallest size that passes: the last byte of the port count is at 10 + 21 = 31. The row
    // "block beyond end" takes one byte less and must fail.
    QTest::newRow("0001, two ports") << Reply(0x0001, a, 2, 32) << true << 2;
    // Bytes 4 and 5 hold the kind, low byte first, so 08 01 is 0x0108. This kind needs a flag,
    // which layout 0x0001 keeps at offset 32, just behind the block.
    QTest::newRow("0001 kind 0108 flag 1") << Reply(0x0001, a, 1, 40, {{4, 0x08}, {5, 0x01}, {32, 1}}) << true << 1;
    QTest::newRow("0001 kind 0108 flag 0") << Reply(0x0001, a, 1, 40, {{4, 0x08}, {5, 0x01}}) << false << 0;
    // With 32 bytes the last offset is 31, so the flag at 32 does not exist. The reply must be
    // refused, not read past its end.
    QTest::newRow("0001 kind 0108 flag beyond end") << Reply(0x0001, a, 1, 32, {{4, 0x08}, {5, 0x01}}) << false << 0;
    QTest::newRow("0101 kind 0008 word6 0") << Reply(0x0101, a, 4, 48, {{4, 0x08}}) << true << 4;
    // Differs from the row above only in byte 6, so that word alone decides between accepted and
    // rejected for kind 0x0008.
    QTest::newRow("0101 kind 0008 word6 1") << Reply(0x0101, a, 4, 48, {{4, 0x08}, {6, 1}}) << false << 0;
    QTest::newRow("0101 kind 0108 flag 1") << Reply(0x0101, a, 1, 60, {{4, 0x08}, {5, 1}, {48, 1}}) << true << 1;
    // Here byte 92 decides. Offset 44 starts the name, which DescriptionOfNewEntries() expects as
    // the description.
    QTest::newRow("0301 valid") << Reply(0x0301, a, 1, 290, {{92, 1}, {44, 'R'}, {45, '2'}}) << true << 1;
    QTest::newRow("0301 not valid") << Reply(0x0301, a, 1, 290, {{44, 'R'}}) << false << 0;
    QTest::newRow("block beyond end") << Reply(0x0001, a, 2, 31) << false << 0;
    QTest::newRow("address 0") << Reply(0x0001, 0, 2, 32) << false << 0;
    // Reply() puts the block at 260 for this layout, beyond the 64 bytes, so only the two layout
    // bytes are set.
    QTest::newRow("unknown layout") << Reply(0x0201, a, 2, 64) << false << 0;
    // Too short even for the two bytes of the layout.
    QTest::newRow("one byte") << QByteArray(1, '\x01') << false << 0;
  }
  void Replies() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, accepted);
    QFETCH(int, ports);
    ScanReply r;
    QCOMPARE(ParseScanReply(reply, &r), accepted);
    if (!accepted) return;
    QCOMPARE(r.address, 0x0A000005u);
    QCOMPARE(r.port_count, ports);
  }

  void DescriptionOfNewEntries() {
    ScanReply r;
    QVERIFY(ParseScanReply(Reply(0x0001, 0x0A000005, 2, 32), &r));
    QCOMPARE(r.Description(), QStringLiteral("EN 00-80-a3-01-02-ff"));
    // The reply still carries the MAC address, but the name at offset 44 takes its place in the
    // description.
    QVERIFY(ParseScanReply(Reply(0x0301, 0x0A000005, 1, 290, {{92, 1}, {44, 'R'}, {45, '2'}}), &r));
    QCOMPARE(r.Description(), QStringLiteral("R2"));
  }

  // A reply naming two serial ports gives two new entries, 8000 and 8100,
  // both described by the MAC address; a repeat of it adds nothing.
  void ReplyCreatesAnEntryPerSerialPort() {
    TestEnv env;
    SimulatedClock clock;
    SteerlingDoc doc(env.machine(), clock);
    ScanReply r;
    QVERIFY(ParseScanReply(Reply(0x0001, 0x0A000005, 2, 32), &r));
    QCOMPARE(doc.ApplyScanReply(r).size(), 2);
    QCOMPARE(doc.entries().size(), 2);
    for (int i = 0; i < 2; ++i) {
      QCOMPARE(doc.entries()[i].host, QStringLiteral("10.0.0.5"));
      QCOMPARE(doc.entries()[i].data_port, uint16_t(8000 + 100 * i));
      QCOMPARE(doc.entries()[i].description, QStringLiteral("EN 00-80-a3-01-02-ff"));
      QCOMPARE(doc.entries()[i].scan_status, int(kScanNew));
    }
    QVERIFY(doc.modified());
    doc.BeginScan();
    // The repeat is matched with the two entries already there, so the list of new ones is empty
    // and the status moves from kScanNew to kScanNormal.
    QVERIFY(doc.ApplyScanReply(r).isEmpty());
    QCOMPARE(doc.entries()[1].scan_status, int(kScanNormal));
  }

  void DirectedBroadcasts() {
    // The qualified name is needed: inside the class, the plain name finds this test slot and
    // hides the function. A single network yields no directed broadcast.
    QVERIFY(steerling::DirectedBroadcasts({{0x0A4D0001, 0xFFFFFF00}}).isEmpty());
    QCOMPARE(steerling::DirectedBroadcasts({{0x0A4D0001, 0xFFFFFF00}, {0xC0A80105, 0xFFFF0000}}),
             (QList<uint32_t>{0x0A4D00FF, 0xC0A8FFFF}));
  }

  // One local address: the probe goes once; the device's two ports become
  // two new entries, a known one answers, an unknown one stays silent.
  void ScanFindsTheSimulatedLanbox() {
    testing::NetnsPair ns;
    if (!ns.ok()) QSKIP("network namespaces are not available");
    TestEnv env;
    sim::SimOptions o;
    o.bind_address = "10.77.0.2";
    o.search_bind = "0.0.0.0";
    o.port_count = 2;
    sim::LanboxSim sim(o);
    bool started = false;
    std::string error;
    // A socket belongs to the namespace it was created in, so the simulator has to start on the
    // far side, before this thread enters the near one.
    ns.In(true, [&] { started = sim.Start(&error); });
    QVERIFY2(started, error.c_str());
    testing::NetnsPair::Entered inside(ns.path(false));
    QVERIFY(inside.ok());
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    RemotePort known, gone;
    known.host = "10.77.0.2";
    known.address = 0x0A4D0002;
    known.data_port = 8100;
    gone.host = "10.77.0.9";
    gone.address = 0x0A4D0009;
    w->doc().Append({known, gone});
    // Cleared so that the check after the scan proves that the scan itself marked the document as
    // modified.
    w->doc().set_modified(false);
    w->RegistryScan();
    w->action(32775)->trigger();
    // Read before the event loop runs again: starting a scan sets known entries to silent, and
    // only a reply lifts them out of that.
    QCOMPARE(w->doc().entries()[0].scan_status, int(kScanSilent));
    QTRY_COMPARE_WITH_TIMEOUT(w->doc().entries().size(), 3, 10000);
    QCOMPARE(w->scanner()->probes_sent(), 1);
    const QList<RemotePort>& e = w->doc().entries();
    QCOMPARE(e[0].scan_status, int(kScanNormal));
    QCOMPARE(e[1].scan_status, int(kScanSilent));
    QCOMPARE(e[2].host, QStringLiteral("10.77.0.2"));
    QCOMPARE(e[2].data_port, uint16_t(8000));
    QCOMPARE(e[2].scan_status, int(kScanNew));
    QCOMPARE(e[2].description, QStringLiteral("EN 02-00-4c-42-00-01"));
    QVERIFY(w->doc().modified());
    SaveScreenshot(w.get(), "window-after-scan");
    // A second scan adds nothing and marks all that answer.
    w->action(32775)->trigger();
    // The number of entries does not change this time, so the status of the third entry, new until
    // now, is what shows that the reply came.
    QTRY_COMPARE_WITH_TIMEOUT(w->doc().entries()[2].scan_status, int(kScanNormal), 10000);
    QCOMPARE(w->doc().entries().size(), 3);
    w->doc().set_modified(false);
    w.reset();
    sim.Stop();
  }

  // Three local addresses: the probe goes to the limited broadcast and,
  // 100 ms later, to the three directed broadcasts.
  void ThreeNetworksGetFourProbes() {
    testing::NetnsPair ns({"10.78.0.1/24", "10.79.0.1/16"});
    if (!ns.ok()) QSKIP("network namespaces are not available");
    TestEnv env;
    testing::NetnsPair::Entered inside(ns.path(false));
    QVERIFY(inside.ok());
    // The expected number of probes rests on this: one limited broadcast plus one directed
    // broadcast for each of three networks makes four.
    QCOMPARE(LocalNetworks().size(), 3);
    SimulatedClock clock;
    auto w = OpenWindow(clock);
    w->action(32775)->trigger();
    QCOMPARE(w->scanner()->probes_sent(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(w->scanner()->probes_sent(), 4, 5000);
  }
};

// The class name becomes the suite name that main() compares with the first command-line argument.
STEERLING_SUITE(ScanTest);

}  // namespace portvane::steerling::test

#include "scan_test.moc"
