// The two forms in which the port dialogs show a pre-shared key, and the
// 8-bit form of the password and key texts.
//
// 8-bit characters are ISO 8859-1: a character outside it becomes '?'.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

namespace portvane::apps {

// True when every byte has bit 0x20 or bit 0x40 set, so that the key can be
// shown as text (an empty key can).
bool KeyShowsAsText(const QByteArray& key);
// Each byte as two lower-case hex digits, a blank after every second byte:
// five bytes "0102 0304 05".
QString KeyToHex(const QByteArray& key);
// The hex digits of text in pairs, every other character ignored, at most
// max_bytes bytes; a single digit left over at the end is dropped.
QByteArray KeyFromHex(const QString& text, size_t max_bytes);
// The text's 8-bit characters, at most max_bytes.
QByteArray KeyFromText(const QString& text, size_t max_bytes);
// The key a field holds in its display mode (hex: KeyFromHex, text:
// KeyFromText).
QByteArray KeyFromField(const QString& text, bool hex, size_t max_bytes);

// A text in 8-bit characters, at most max_bytes.
QByteArray EightBit(const QString& text, size_t max_bytes);
// 8-bit characters back into text.
QString FromEightBit(const QByteArray& bytes);

}  // namespace portvane::apps
