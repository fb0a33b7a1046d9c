// The two kinds of record Steerling shows: a network serial port of the
// device list (right pane) and a virtual COM port with its assignment (left
// pane). They share the target and credential fields, nothing else.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace portvane::steerling {

inline constexpr int kMaxHostChars = 80;
inline constexpr int kMaxPasswordChars = 39;
inline constexpr int kMaxPresharedKeyBytes = 64;
inline constexpr int kMaxPskIdentityChars = 128;
inline constexpr uint16_t kDefaultDataPort = 8000;

// Where a device list entry stands after the last network scan.
enum ScanStatus : int {
  kScanNormal = 0,   // answered (or never scanned)
  kScanNew = 2,      // created by the last scan
  kScanSilent = 7,   // no reply in the last scan
};

// What an assignment points at: target and credentials.
struct Target {
  QString host;           // host name or dotted IPv4
  uint32_t address = 0;   // resolved IPv4, first octet most significant; 0 = not resolved
  uint16_t data_port = kDefaultDataPort;
  QByteArray password;    // 8-bit characters, no terminating zero
  bool encryption = false;
  QString psk_identity;
  QByteArray preshared_key;  // 0 to 64 bytes

  bool SameCredentials(const Target& o) const {
    return password == o.password && encryption == o.encryption &&
           psk_identity == o.psk_identity && preshared_key == o.preshared_key;
  }
};

// One entry of the device list.
struct RemotePort : Target {
  quint64 id = 0;        // unique in the process, for the view and the lookups
  QString description;
  int assigned_com = 0;  // 0 = none
  int scan_status = kScanNormal;
  int undo_generation = 0;
};

// Validity of an assignment, with the numbers the registry and the menu use.
enum Validity : int {
  kValidityNone = -2,  // no extended data
  kValidityExpired = -1,
  kValidityUnlimited = 0,
  kValidityOnce = 1,
  kValidityToday = 2,
};

// One virtual COM port found by the registry scan.
struct ComPort : Target {
  int com = 0;         // 1 to 4096
  bool fixed = false;  // the protected configuration names a target of its own
  int validity = kValidityNone;
  QString damaged;     // why extended data present were not taken (shown to the user)
};

// "10.0.0.7" -> 0x0A000007. False unless the text is exactly four decimal
// numbers 0 to 255 separated by dots.
bool ParseDottedIpv4(const QString& text, uint32_t* address);
QString DottedIpv4(uint32_t address);

}  // namespace portvane::steerling
