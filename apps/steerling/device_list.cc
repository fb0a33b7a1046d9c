/*
 * Reads and writes lists of remote ports as tab-separated lines below a signature line, for files
 * and for the clipboard. FormatLine and ParseLine handle a single entry and serve both forms,
 * while the functions around them deal with encoding, signature and size limits. Secrets are
 * stored as hex of a running sum whose seed comes from the entry's host, so a line's host must be
 * known before its secrets can be decoded. The parsers build their result in locals and assign the
 * caller's output only on success.
 */
#include "apps/steerling/device_list.h"

#include <QFile>
#include <QSaveFile>
#include <QStringList>

namespace portvane::steerling {

bool ParseDottedIpv4(const QString& text, uint32_t* address) {
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  uint32_t a = 0;
  for (const QString& part : parts) {
    if (part.isEmpty() || part.size() > 3) return false;
    for (QChar c : part)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    const uint32_t v = part.toUInt();
    if (v > 255) return false;
    a = (a << 8) | v;
  }
  *address = a;
  return true;
}

QString DottedIpv4(uint32_t a) {
  return QStringLiteral("%1.%2.%3.%4").arg(a >> 24).arg((a >> 16) & 0xFF).arg((a >> 8) & 0xFF).arg(a & 0xFF);
}

uint8_t ScrambleSeed(const QString& host) {
  uint32_t a = 0;
  if (ParseDottedIpv4(host, &a)) return static_cast<uint8_t>(a >> 24);
  unsigned sum = 0;
  for (QChar c : host) sum += c.unicode() & 0xFF;
  return static_cast<uint8_t>(sum & 0xFF);
}

// Each output byte is the previous output byte plus the next secret byte, modulo 256, starting
// from the seed. With seed 0xC0, bytes 0x41 0x42 become 0x01 (from 0x101) and 0x43, written
// "0143".
QString ScrambleSecret(const QByteArray& secret, uint8_t seed) {
  QString out;
  out.reserve(secret.size() * 2);
  uint8_t r = seed;
  for (char b : secret) {
    r = static_cast<uint8_t>(r + static_cast<uint8_t>(b));
    out += QStringLiteral("%1").arg(r, 2, 16, QLatin1Char('0'));
  }
  return out;
}

namespace {

int HexDigit(QChar c) {
  const ushort u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// Replaces the field and line separators one for one, so free text cannot add a field or split an
// entry.
QString Clean(QString s) {
  for (QChar& c : s)
    if (c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n')) c = QLatin1Char(' ');
  return s;
}

}  // namespace

// Undoes the running sum by subtracting the preceding scrambled byte, not the decoded one: "0143"
// with seed 0xC0 gives 0x01 - 0xC0 = 0x41, then 0x43 - 0x01 = 0x42. Empty text is valid and yields
// an empty secret.
bool UnscrambleSecret(const QString& hex, uint8_t seed, QByteArray* secret) {
  if (hex.size() % 2 != 0) return false;
  QByteArray out;
  uint8_t prev = seed;
  for (int i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    const uint8_t v = static_cast<uint8_t>(hi * 16 + lo);
    out.append(static_cast<char>(static_cast<uint8_t>(v - prev)));
    prev = v;
  }
  *secret = out;
  return true;
}

QString FormatLine(const RemotePort& p) {
  const uint8_t seed = ScrambleSeed(p.host);
  return QStringList{Clean(p.host), QString::number(p.data_port), ScrambleSecret(p.password, seed),
                     Clean(p.description), p.encryption ? QStringLiteral("1") : QStringLiteral("0"),
                     Clean(p.psk_identity), ScrambleSecret(p.preshared_key, seed)}
      .join(QLatin1Char('\t'));
}

bool ParseLine(QString line, RemotePort* p) {
  while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r'))) line.chop(1);
  if (!line.contains(QLatin1Char('\t'))) return false;
  const QStringList f = line.split(QLatin1Char('\t'));
  // Host, port and password are required; absent later fields keep RemotePort's defaults.
  if (f.size() < 3) return false;
  RemotePort r;
  r.host = f[0].left(kMaxHostChars);
  const QString& port = f[1];
  if (port.isEmpty()) return false;
  const QChar c0 = port[0];
  // Only the leading digits count, so "5001x" reads as 5001.
  if (c0.isDigit() && c0.unicode() < 128) {
    int n = 0;
    while (n < port.size() && port[n].unicode() >= '0' && port[n].unicode() <= '9') ++n;
    bool ok = false;
    const uint v = port.left(n).toUInt(&ok);
    if (!ok || v > 0xFFFF) return false;
    r.data_port = static_cast<uint16_t>(v);
  } else if (c0.unicode() >= 'A' && c0.unicode() < 128 && c0.isLetter()) {
    // A letter stands for a port through its character code: 'A' (65) gives 65 * 100 + 1500 =
    // 8000.
    const uint v = c0.unicode() * 100u + 1500u;
    if (v > 0xFFFF) return false;
    r.data_port = static_cast<uint16_t>(v);
  } else {
    return false;
  }
  const uint8_t seed = ScrambleSeed(r.host);
  // A secret over its limit rejects the line, whereas an overlong host or identity is cut.
  if (!UnscrambleSecret(f[2], seed, &r.password) || r.password.size() > kMaxPasswordChars) return false;
  if (r.password.contains('\0')) return false;
  if (f.size() > 3) r.description = f[3];
  // Text that is not a number converts to 0, which leaves encryption off.
  if (f.size() > 4) r.encryption = f[4].trimmed().toLongLong() != 0;
  if (f.size() > 5) r.psk_identity = f[5].left(kMaxPskIdentityChars);
  if (f.size() > 6 && (!UnscrambleSecret(f[6], seed, &r.preshared_key) ||
                       r.preshared_key.size() > kMaxPresharedKeyBytes))
    return false;
  *p = r;
  return true;
}

namespace {

enum class Encoding { k8Bit, kUtf16 };

// Splits text into lines at LF, each cut to kMaxLineChars.
QStringList Lines(const QString& text) {
  QStringList lines = text.split(QLatin1Char('\n'));
  for (QString& l : lines) {
    if (l.endsWith(QLatin1Char('\r'))) l.chop(1);
    if (l.size() > kMaxLineChars) l.truncate(kMaxLineChars);
  }
  return lines;
}

}  // namespace

ReadResult ParseDeviceList(const QByteArray& bytes, QList<RemotePort>* entries, ReadReport* report) {
  if (bytes.size() > kMaxFileBytes) return ReadResult::kTooLarge;
  QString text;
  // The explicit length is needed because the bytes contain zeros, at which a plain C string would
  // end.
  const QByteArray utf16Magic("S\0P\0D\0L\0" "2\0", 10);
  if (bytes.startsWith(QByteArray("\xFF\xFE", 2) + utf16Magic) || bytes.startsWith(utf16Magic)) {
    const int skip = bytes.startsWith("\xFF\xFE") ? 2 : 0;
    // Integer division drops an odd trailing byte.
    const qsizetype units = (bytes.size() - skip) / 2;
    text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + skip), units);
  } else if (bytes.startsWith("SPDL1") || bytes.startsWith("SPDL2")) {
    text = QString::fromLatin1(bytes);
  } else {
    return ReadResult::kBadFormat;
  }
  QStringList lines = Lines(text);
  QList<RemotePort> out;
  ReadReport rep;
  for (int i = 1; i < lines.size(); ++i) {
    RemotePort p;
    if (ParseLine(lines[i], &p))
      out << p;
    else if (lines[i].contains(QLatin1Char('\t')))
      ++rep.skipped_lines;
  }
  *entries = out;
  if (report) *report = rep;
  return ReadResult::kOk;
}

ReadResult ReadDeviceList(const QString& path, QList<RemotePort>* entries, ReadReport* report) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return ReadResult::kCannotOpen;
  // Refuses by size before loading anything; the extra byte requested below lets ParseDeviceList
  // notice a file that has grown past the limit.
  if (f.size() > kMaxFileBytes) return ReadResult::kTooLarge;
  // Never more than the limit, also when the file grows while it is read.
  const QByteArray bytes = f.read(kMaxFileBytes + 1);
  if (f.error() != QFileDevice::NoError) return ReadResult::kCannotOpen;
  return ParseDeviceList(bytes, entries, report);
}

QByteArray FormatDeviceList(const QList<RemotePort>& entries) {
  QString text = QStringLiteral("SPDL2\r\n");
  for (const RemotePort& p : entries) text += FormatLine(p) + QStringLiteral("\r\n");
  // Emits the low byte first whatever the host's byte order and adds no byte order mark;
  // ParseDeviceList recognises this form by its signature alone.
  QByteArray out;
  out.resize(text.size() * 2);
  for (int i = 0; i < text.size(); ++i) {
    const ushort u = text[i].unicode();
    out[2 * i] = static_cast<char>(u & 0xFF);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

bool WriteDeviceList(const QString& path, const QList<RemotePort>& entries, QString* error) {
  // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed write
  // leaves the previous list intact.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) {
    if (error) *error = f.errorString();
    return false;
  }
  const QByteArray bytes = FormatDeviceList(entries);
  if (f.write(bytes) != bytes.size() || !f.commit()) {
    if (error) *error = f.errorString();
    return false;
  }
  return true;
}

QString ClipboardText(const QList<RemotePort>& entries) {
  QString text = QStringLiteral("SPDL1\r\n");
  for (const RemotePort& p : entries) text += FormatLine(p) + QStringLiteral("\r\n");
  return text;
}

bool ParseClipboardText(const QString& text, QList<RemotePort>* entries) {
  if (text.size() > kMaxClipboardChars || !text.startsWith(QLatin1String("SPDL1\r\n"))) return false;
  // The clipboard's 8-bit text: characters outside Latin-1 become '?'.
  const QString eight = QString::fromLatin1(text.toLatin1());
  QStringList lines = Lines(eight);
  QList<RemotePort> out;
  for (int i = 1; i < lines.size(); ++i) {
    QString l = lines[i];
    // Leading spaces are skipped here, unlike in files, so indented pasted lines still parse.
    int n = 0;
    while (n < l.size() && l[n] == QLatin1Char(' ')) ++n;
    RemotePort p;
    if (ParseLine(l.mid(n), &p)) out << p;
  }
  *entries = out;
  return true;
}

}  // namespace portvane::steerling
