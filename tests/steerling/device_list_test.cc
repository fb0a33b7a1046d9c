// The device list file, its scrambling and the clipboard text: known answers
// computed by hand, files of every accepted kind, and hostile content.
#include <QFile>
#include <QTest>

#include "apps/steerling/device_list.h"
#include "tests/steerling/steerling_fixture.h"

namespace portvane::steerling::test {
namespace {

// Low byte first and without a byte order mark, so 'S' becomes 53 00 and 'ü' (U+00FC) becomes fc
// 00.
QByteArray Utf16(const QString& s) {
  QByteArray out;
  for (QChar c : s) {
    out.append(static_cast<char>(c.unicode() & 0xFF));
    out.append(static_cast<char>(c.unicode() >> 8));
  }
  return out;
}

// The parameters stand in the order of the fields in a line of the file: host, port, password,
// description, encryption, identity, key.
RemotePort Entry(const QString& host, uint16_t port, const QByteArray& pw, const QString& desc, bool tls,
                 const QString& id, const QByteArray& key) {
  RemotePort p;
  p.host = host;
  p.data_port = port;
  p.password = pw;
  p.description = desc;
  p.encryption = tls;
  p.psk_identity = id;
  p.preshared_key = key;
  return p;
}

// Compares what a line carries; id and assigned_com are not in the file. A failed QCOMPARE leaves
// only this function, so the calling test goes on, but it is still counted as failed.
void ExpectSame(const RemotePort& a, const RemotePort& b) {
  QCOMPARE(a.host, b.host);
  QCOMPARE(a.data_port, b.data_port);
  QCOMPARE(a.password, b.password);
  QCOMPARE(a.description, b.description);
  QCOMPARE(a.encryption, b.encryption);
  QCOMPARE(a.psk_identity, b.psk_identity);
  QCOMPARE(a.preshared_key, b.preshared_key);
}

}  // namespace

// Most tests hand bytes or texts straight to the parser; only the golden file and the huge file go
// through the disk and need a TestEnv.
class DeviceListTest : public QObject {
  Q_OBJECT
 private slots:
  void ScramblingKnownAnswers_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("seed");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QString>("hex");
    // 10 + 'a' (97) = 107 = 0x6b, + 'b' (98) = 205 = 0xcd, + 'c' (99) = 304 = 0x30.
    QTest::newRow("dotted host") << "10.0.0.7" << 10 << QByteArray("abc") << "6bcd30";
    // 'a' + 'b' + 'c' = 294 = 38 (mod 256); 38 + 'A' (65) = 103 = 0x67.
    QTest::newRow("host name") << "abc" << 38 << QByteArray("A") << "67";
    // 10 + 0xff = 265 = 0x09, + 0x01 = 0x0a.
    QTest::newRow("key bytes wrap") << "10.0.0.7" << 10 << QByteArray("\xff\x01", 2) << "090a";
    QTest::newRow("empty") << "192.168.1.1" << 192 << QByteArray() << "";
    // Not four numbers up to 255: the byte sum ('1'=49 ... '.'=46).
    QTest::newRow("not an address") << "300.1.1.1" << ((51 + 48 + 48 + 46 + 49 + 46 + 49 + 46 + 49) % 256)
                                    << QByteArray("\x00", 1)
                                    << QString("%1").arg((51 + 48 + 48 + 46 + 49 + 46 + 49 + 46 + 49) % 256, 2, 16, QChar('0'));
  }
  void ScramblingKnownAnswers() {
    QFETCH(QString, host);
    QFETCH(int, seed);
    QFETCH(QByteArray, secret);
    QFETCH(QString, hex);
    QCOMPARE(int(ScrambleSeed(host)), seed);
    QCOMPARE(ScrambleSecret(secret, ScrambleSeed(host)), hex);
    QByteArray back;
    // Going back takes the previous scrambled byte away from each one: 0x30 - 0xcd = 0x63 (mod
    // 256), which is 'c'. This needs the same seed, so a secret can be read only together with the
    // host it was written for.
    QVERIFY(UnscrambleSecret(hex, ScrambleSeed(host), &back));
    QCOMPARE(back, secret);
  }

  // A file made here byte by byte is exactly what the program writes, and
  // reads back to the same entries with the same secrets.
  void GoldenFileRoundTrip() {
    TestEnv env;
    const QList<RemotePort> entries = {
        Entry("10.0.0.7", 8100, "abc", "Lab", true, "id1", QByteArray("\xff\x01", 2)),
        Entry("abc", 8000, "A", QString::fromUtf8("Büro"), false, "", ""),
    };
    // The first entry fills each field; the second leaves identity and key empty and shows that
    // their TABs are written all the same. The hex parts are the known answers from the table
    // above.
    const QByteArray golden = Utf16(QStringLiteral("SPDL2\r\n"
                                                   "10.0.0.7\t8100\t6bcd30\tLab\t1\tid1\t090a\r\n"
                                                   "abc\t8000\t67\tBüro\t0\t\t\r\n"));
    QCOMPARE(FormatDeviceList(entries), golden);
    // Checks the helper Utf16 too, with bytes written out by hand. The literal is split before the
    // 2 because "\02" would be read as one octal escape, and the length 14 is given because the
    // text is full of zeros.
    QVERIFY(golden.startsWith(QByteArray("S\0P\0D\0L\0" "2\0\r\0\n\0", 14)));
    const QString path = env.dir() + "/golden.sdl";
    QString error;
    QVERIFY(WriteDeviceList(path, entries, &error));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), golden);
    QList<RemotePort> back;
    QCOMPARE(ReadDeviceList(path, &back, nullptr), ReadResult::kOk);
    QCOMPARE(back.size(), 2);
    for (int i = 0; i < 2; ++i) ExpectSame(back[i], entries[i]);
  }

  // SPDL1 is accepted in 8-bit files only, SPDL2 in 8-bit and UTF-16, with or without a mark. -1
  // stands for a refused file.
  void AcceptedKinds_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("entries");
    const QString body = QStringLiteral("SPDL2\r\n10.0.0.7\t8000\t\tx\r\n");
    QTest::newRow("UTF-16 without mark") << Utf16(body) << 1;
    QTest::newRow("UTF-16 with mark") << QByteArray("\xff\xfe", 2) + Utf16(body) << 1;
    QTest::newRow("8-bit SPDL2") << body.toLatin1() << 1;
    QTest::newRow("8-bit SPDL1") << QByteArray("SPDL1\r\n10.0.0.7\tB\t\tRack 2\r\n") << 1;
    // Text after the header word is allowed, and a lone LF ends a line as well as CR LF.
    QTest::newRow("8-bit LF only") << QByteArray("SPDL1 old\n10.0.0.7\tB\t\tRack 2\n") << 1;
    QTest::newRow("UTF-16 SPDL1 refused") << Utf16("SPDL1\r\n10.0.0.7\t8000\t\tx\r\n") << -1;
    QTest::newRow("no header") << QByteArray("10.0.0.7\t8000\t\tx\r\n") << -1;
    QTest::newRow("empty file") << QByteArray() << -1;
  }
  void AcceptedKinds() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, entries);
    // Starts with one dummy entry: a refused file must leave it alone, while an accepted one must
    // replace it and not add to it, which the size 1 and the host show.
    QList<RemotePort> out = {RemotePort()};
    const ReadResult r = ParseDeviceList(bytes, &out, nullptr);
    if (entries < 0) {
      QCOMPARE(r, ReadResult::kBadFormat);
      QCOMPARE(out.size(), 1);  // untouched
      return;
    }
    QCOMPARE(r, ReadResult::kOk);
    QCOMPARE(out.size(), entries);
    QCOMPARE(out[0].host, QStringLiteral("10.0.0.7"));
  }

  // Host, port and password must be there, though the password may be empty; the fields after them
  // may be missing. In refused rows the last three columns are only fillers.
  void LineRules_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("description");
    QTest::newRow("letter B is 8100") << "10.0.0.7\tB\t\tRack 2" << true << 8100 << QByteArray() << "Rack 2";
    QTest::newRow("letter A is 8000") << "h\tA\t" << true << 8000 << QByteArray() << "";
    // The digits at the start count and the rest is dropped, but a field that starts with neither
    // a digit nor a letter, such as "-1", is refused.
    QTest::newRow("digits then junk") << "h\t8200x\t" << true << 8200 << QByteArray() << "";
    QTest::newRow("two fields") << "10.0.0.7\t8000" << false << 0 << QByteArray() << "";
    QTest::newRow("no tab") << "10.0.0.7 8000" << false << 0 << QByteArray() << "";
    QTest::newRow("empty port") << "h\t\t\tx" << false << 0 << QByteArray() << "";
    QTest::newRow("port other char") << "h\t-1\t\tx" << false << 0 << QByteArray() << "";
    // 70000 does not fit into uint16_t; cut to 16 bits it would quietly become port 4464.
    QTest::newRow("port above 16 bits") << "h\t70000\t\tx" << false << 0 << QByteArray() << "";
    QTest::newRow("password hex") << "10.0.0.7\t8000\t6bcd30\tx" << true << 8000 << QByteArray("abc") << "x";
    QTest::newRow("password not hex") << "10.0.0.7\t8000\t6bzz30\tx" << false << 0 << QByteArray() << "";
    QTest::newRow("password odd digits") << "10.0.0.7\t8000\t6bc\tx" << false << 0 << QByteArray() << "";
    QTest::newRow("password too long") << "10.0.0.7\t8000\t" + QString("0a").repeated(40) + "\tx" << false << 0
                                       << QByteArray() << "";
    QTest::newRow("key not hex") << "10.0.0.7\t8000\t\tx\t1\tid\tgg" << false << 0 << QByteArray() << "";
    QTest::newRow("key too long") << "10.0.0.7\t8000\t\tx\t1\tid\t" + QString("0a").repeated(65) << false << 0
                                  << QByteArray() << "";
  }
  void LineRules() {
    QFETCH(QString, line);
    QFETCH(bool, accepted);
    RemotePort p;
    // The parser gets the line with its ending, as it stands in a file. The exact comparison of
    // the description shows that CR and LF do not end up in the last field.
    QCOMPARE(ParseLine(line + "\r\n", &p), accepted);
    if (!accepted) return;
    QFETCH(int, port);
    QFETCH(QByteArray, password);
    QFETCH(QString, description);
    QCOMPARE(int(p.data_port), port);
    QCOMPARE(p.password, password);
    QCOMPARE(p.description, description);
  }

  // Bad lines are skipped and counted; an over-long line is read up to its
  // 2000th character only.
  void HostileLines() {
    QByteArray file = "SPDL1\r\n";
    file += QByteArray(3000, 'h') + "\t8000\t\tlost\r\n";        // cut before its first TAB
    file += "10.0.0.1\t8000\t\t" + QByteArray(2500, 'd') + "\r\n";  // description cut
    file += "10.0.0.2\t8000\r\n";                                  // missing fields
    file += "10.0.0.3\t8000\tnothex\tx\r\n";                       // damaged secret
    file += "10.0.0.4\t8100\t\tok\r\n";
    QList<RemotePort> out;
    ReadReport report;
    QCOMPARE(ParseDeviceList(file, &out, &report), ReadResult::kOk);
    QCOMPARE(out.size(), 2);
    // The limit counts the whole line, so the 15 characters before the description leave 1985 of
    // its 2500.
    QCOMPARE(out[0].description.size(), 2000 - QString("10.0.0.1\t8000\t\t").size());
    QCOMPARE(out[1].host, QStringLiteral("10.0.0.4"));
    QCOMPARE(report.skipped_lines, 2);
  }

  // A 50 MB file is refused before it is read.
  void HugeFileRefused() {
    TestEnv env;
    const QString path = env.dir() + "/huge.sdl";
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("SPDL1\r\n");
    // Only the length is set and no content is written, which keeps the test quick. The file
    // starts with a valid header, so its size is the one reason to refuse it.
    QVERIFY(f.resize(50LL * 1024 * 1024));
    f.close();
    QList<RemotePort> out = {RemotePort()};
    QCOMPARE(ReadDeviceList(path, &out, nullptr), ReadResult::kTooLarge);
    QCOMPARE(out.size(), 1);
  }

  // Texts with TAB or line breaks cannot split a line into other fields.
  void TabsInTextsStayInTheirField() {
    const RemotePort p = Entry("h\tx", 8000, "", "two\tparts\r\nline", false, "i\nd", "");
    RemotePort back;
    QVERIFY(ParseLine(FormatLine(p), &back));
    QCOMPARE(back.host, QStringLiteral("h x"));
    // Each TAB, CR or LF becomes one blank, so CR LF leaves two.
    QCOMPARE(back.description, QStringLiteral("two parts  line"));
    QCOMPARE(back.psk_identity, QStringLiteral("i d"));
  }

  // Stricter than the file: the header must be SPDL1 followed by CR LF, whereas a file may also
  // use SPDL2 or a lone LF. Blanks before a host are skipped, and garbage lines do not spoil the
  // good ones. The last row is over the limit by the 7 characters of its header.
  void ClipboardParsing_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("entries");  // -1: refused
    QTest::newRow("own copy") << steerling::ClipboardText({Entry("10.0.0.7", 8100, "abc", "x", true, "id", "k")}) << 1;
    QTest::newRow("leading blanks") << "SPDL1\r\n   10.0.0.7\t8000\t\tx\r\n" << 1;
    QTest::newRow("LF after header") << "SPDL1\n10.0.0.7\t8000\t\tx\r\n" << -1;
    QTest::newRow("SPDL2 header") << "SPDL2\r\n10.0.0.7\t8000\t\tx\r\n" << -1;
    QTest::newRow("plain words") << "hello world" << -1;
    QTest::newRow("garbage lines") << "SPDL1\r\n\x01\x02\r\n\t\t\t\r\nh\t8000\t\t\r\n" << 1;
    QTest::newRow("too long") << "SPDL1\r\n" + QString(kMaxClipboardChars, 'x') << -1;
  }
  void ClipboardParsing() {
    QFETCH(QString, text);
    QFETCH(int, entries);
    // Two dummies, because no row expects two entries; a refused text must leave both in place.
    QList<RemotePort> out = {RemotePort(), RemotePort()};
    const bool ok = ParseClipboardText(text, &out);
    QCOMPARE(ok, entries >= 0);
    QCOMPARE(int(out.size()), entries >= 0 ? entries : 2);
  }

  void ClipboardRoundTripKeepsSecrets() {
    // The key starts with a zero byte and the host is a name, so the seed is its character sum 744
    // mod 256 = 232 (0xe8). The key bytes 00 10 fe then travel as e8f8f6.
    const RemotePort p = Entry("lanbox-7", 8300, "pw", "d", true, "ident", QByteArray("\x00\x10\xfe", 3));
    const QString text = steerling::ClipboardText({p});
    QVERIFY(text.startsWith("SPDL1\r\n"));
    QVERIFY(text.endsWith("\r\n"));
    QList<RemotePort> out;
    QVERIFY(ParseClipboardText(text, &out));
    QCOMPARE(out.size(), 1);
    ExpectSame(out[0], p);
  }
};

STEERLING_SUITE(DeviceListTest);

}  // namespace portvane::steerling::test

#include "device_list_test.moc"
