// The virtual COM ports of this computer and their assignments, in the
// machine's registry:
//
// - the Lanbox driver's ports: subkeys of
//   SYSTEM\CurrentControlSet\Services\Vanelink\Parameters whose
//   `DosDevices` is "COM1" to "COM4096"; fixed when their `TargetAddress`
//   is a text other than exactly "0.0.0.0";
// - plug-and-play ports: SYSTEM\CurrentControlSet\Enum\Root\Ports\*\Device
//   Parameters with `PortName` COMn and a text `RemoteDevice`; fixed when
//   that is not exactly "0.0.0.0";
// - the assignment (extended data) of COMn: SOFTWARE\Orvane\Lanbox\COMn
//   with `IpAddress`, `SerialPort`, `DataPort`, `Encryption`,
//   `PskIdentity`, `Valid`, `Scramble`, `Password`, `PresharedKey`,
//   written in that order. The password (with its terminating zero) and the
//   key are scrambled: each 32-bit little-endian word of an 80-byte
//   (password) or 64-byte (key) field is XORed with the 32-bit `Scramble`.
//
// `Valid`: 0 unlimited, 1 once (the driver makes it -1 at the open), -1
// expired, any other value the day number of the one day it is valid on.
// "today" is written as today's day number, never as 2.
#pragma once

#include <QList>

#include <cstdint>

#include "apps/steerling/remote_port.h"

namespace portvane {
class Clock;
namespace reg {
class Key;
}
}  // namespace portvane

namespace portvane::steerling {

inline constexpr int kMaxComNumber = 4096;
inline constexpr char kPlugAndPlayPortsPath[] = "SYSTEM\\CurrentControlSet\\Enum\\Root\\Ports";

// "COM12" (any case) -> 12; 0 unless the number is 1 to 4096 and nothing
// follows it.
int ComNumberOf(const QString& dos_name);

// Every virtual COM port with its assignment, ascending by COM number; a
// number found twice is listed once (the driver's entry first).
QList<ComPort> ScanComPorts(const reg::Key& machine, const Clock& clock);

// Reads the assignment of port->com into port (validity kValidityNone when
// there is none). Values of a wrong type count as missing, as the driver
// reads them; a text `IpAddress` is required, and its absence with other
// values present is noted in port->damaged.
void ReadAssignment(const reg::Key& machine, const Clock& clock, ComPort* port);

// Writes port's assignment, or deletes it for kValidityNone. The scrambling
// key is the clock's tick count at this moment. True only when every value
// was stored.
bool WriteAssignment(const reg::Key& machine, const Clock& clock, const ComPort& port);

// The scrambled bytes as they are stored: the password with its zero in an
// 80-byte field, the key in a 64-byte field, first length bytes kept.
QByteArray ScramblePassword(const QByteArray& password, uint32_t key);
QByteArray ScrambleKey(const QByteArray& preshared_key, uint32_t key);

}  // namespace portvane::steerling
