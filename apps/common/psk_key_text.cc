/*
 * Converts key bytes to and from the two forms a field can show, hex digits or Latin-1 characters,
 * and supplies the 8-bit conversion that other text fields use too.
 */
#include "apps/common/psk_key_text.h"

namespace portvane::apps {

// The mask rejects 00 to 1F and 80 to 9F: 41 & 60 is 40 and passes, 85 & 60 is 0 and fails. An
// empty key counts as text.
bool KeyShowsAsText(const QByteArray& key) {
  for (char c : key)
    if ((static_cast<uint8_t>(c) & 0x60) == 0) return false;
  return true;
}

QString KeyToHex(const QByteArray& key) {
  static const char kDigits[] = "0123456789abcdef";
  QString out;
  for (int i = 0; i < key.size(); ++i) {
    if (i > 0 && i % 2 == 0) out += QLatin1Char(' ');
    const auto b = static_cast<uint8_t>(key[i]);
    out += QLatin1Char(kDigits[b >> 4]);
    out += QLatin1Char(kDigits[b & 0x0F]);
  }
  return out;
}

namespace {

int HexValue(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

}  // namespace

// Characters that are not hex digits are skipped, even between the two digits of a byte, and a
// digit left over is dropped: "1 2 3" gives the single byte 12.
QByteArray KeyFromHex(const QString& text, size_t max_bytes) {
  QByteArray out;
  int high = -1;
  for (QChar c : text) {
    const int v = HexValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
      continue;
    }
    if (static_cast<size_t>(out.size()) >= max_bytes) break;
    out += static_cast<char>(high << 4 | v);
    high = -1;
  }
  return out;
}

QByteArray EightBit(const QString& text, size_t max_bytes) {
  QByteArray out = text.toLatin1();
  if (static_cast<size_t>(out.size()) > max_bytes) out.truncate(static_cast<qsizetype>(max_bytes));
  return out;
}

QString FromEightBit(const QByteArray& bytes) { return QString::fromLatin1(bytes); }

QByteArray KeyFromText(const QString& text, size_t max_bytes) { return EightBit(text, max_bytes); }

QByteArray KeyFromField(const QString& text, bool hex, size_t max_bytes) {
  return hex ? KeyFromHex(text, max_bytes) : KeyFromText(text, max_bytes);
}

}  // namespace portvane::apps
