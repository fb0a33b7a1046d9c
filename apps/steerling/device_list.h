// The device list file (.sdl) and the clipboard text of device list entries.
//
// File: UTF-16LE without byte-order mark, CR LF line ends, first line
// "SPDL2", then one line per entry with seven TAB-separated fields: host;
// data port; system password, scrambled, as hex digits; description; "1" or
// "0" for encryption; PSK identity; pre-shared key, scrambled, as hex digits.
//
// Reading accepts 8-bit text whose first line begins with "SPDL1" or
// "SPDL2" and UTF-16LE text (with or without byte-order mark) whose first
// line begins with "SPDL2". Lines are read up to kMaxLineChars characters;
// what a longer line holds beyond that is dropped. Files above
// kMaxFileBytes are refused before anything is read, so a huge file never
// costs more memory than that.
//
// Scrambling of the two secrets: seed = the first octet of a dotted IPv4
// host, else the sum of the host's characters (low 8 bits each) modulo 256;
// r := seed, then for each byte b: r := (r + b) mod 256, written as two
// lowercase hex digits.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

#include "apps/steerling/remote_port.h"

namespace portvane::steerling {

inline constexpr int kMaxLineChars = 2000;
inline constexpr qint64 kMaxFileBytes = 8 * 1024 * 1024;
inline constexpr int kMaxClipboardChars = 1024 * 1024;

uint8_t ScrambleSeed(const QString& host);
QString ScrambleSecret(const QByteArray& secret, uint8_t seed);
// False for an odd number of digits or a character that is not a hex digit.
bool UnscrambleSecret(const QString& hex, uint8_t seed, QByteArray* secret);

// One entry as a line of the format, without its line end. TAB, CR and LF
// inside the texts become blanks, so that a line always reads back as the
// same number of fields.
QString FormatLine(const RemotePort& p);
// Parses one line (trailing CR and LF removed here). False for a line that
// is not an entry: no TAB, fewer than three fields, a bad data port, a
// damaged or over-long secret.
bool ParseLine(QString line, RemotePort* p);

enum class ReadResult {
  kOk,
  kCannotOpen,  // the file cannot be opened or read
  kBadFormat,   // the first line fits no accepted kind
  kTooLarge,    // above kMaxFileBytes
};

struct ReadReport {
  int skipped_lines = 0;  // lines with a TAB that were not accepted
};

// Reads a whole file into entries (ids are left 0). On any result but kOk
// entries is left unchanged.
ReadResult ReadDeviceList(const QString& path, QList<RemotePort>* entries, ReadReport* report);
// Parses file contents already in memory (the same rules).
ReadResult ParseDeviceList(const QByteArray& bytes, QList<RemotePort>* entries, ReadReport* report);

// The file's bytes for entries.
QByteArray FormatDeviceList(const QList<RemotePort>& entries);
// Writes the file atomically: either the whole new file is in place or the
// old one is untouched. False (with error) when it cannot be written.
bool WriteDeviceList(const QString& path, const QList<RemotePort>& entries, QString* error);

// Clipboard: "SPDL1" CR LF, then one line per entry, each followed by CR LF.
QString ClipboardText(const QList<RemotePort>& entries);
// Parses clipboard text; false (entries unchanged) unless it begins with
// exactly "SPDL1" CR LF and is at most kMaxClipboardChars long. Leading
// blanks of each line are skipped.
bool ParseClipboardText(const QString& text, QList<RemotePort>* entries);

}  // namespace portvane::steerling
