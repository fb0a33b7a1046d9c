/*
 * Reads and writes the assignments of COM ports in the registry, one subkey "COM" plus number for
 * each port, and finds out which COM ports exist. ScanComPorts collects the numbers from two
 * registry branches and has ReadAssignment fill in each port's target. WriteAssignment is the
 * counterpart, so value names, the coding of the validity and the scrambling must stay matched
 * between the two. The scramble key is stored beside the password and the pre-shared key and is
 * needed to read either of them.
 */
#include "apps/steerling/extended_data.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "apps/steerling/device_list.h"
#include "lanbox/port_config.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace portvane::steerling {

namespace {

// Sizes in bytes of the buffers that are scrambled as a whole. Reading rejects stored values
// longer than these.
constexpr size_t kPasswordField = 80;
constexpr size_t kKeyField = 64;

// Pads the bytes with zeros to the full field, scrambles that and returns only as many bytes as
// were put in; input beyond the field is cut off. ReadAssignment uses it for unscrambling too, so
// it relies on ScrambleField undoing itself when run again with the same key.
QByteArray ScrambleIn(const QByteArray& bytes, size_t field, uint32_t key) {
  std::vector<uint8_t> buf(field, 0);
  const size_t n = std::min(field, static_cast<size_t>(bytes.size()));
  std::memcpy(buf.data(), bytes.constData(), n);
  lanbox::ScrambleField(buf.data(), field, key);
  return QByteArray(reinterpret_cast<const char*>(buf.data()), static_cast<qsizetype>(n));
}

bool QueryText(const reg::Key& k, const char* name, QString* out) {
  std::string s;
  uint32_t type = 0;
  // The type is checked before the text is fetched, so a value of another type counts as absent.
  // On failure *out keeps its content, which lets callers set a default beforehand.
  if (k.QueryValue(name, &type, nullptr, nullptr) != ERROR_SUCCESS || type != reg::REG_SZ) return false;
  if (k.QueryString(name, &s) != ERROR_SUCCESS) return false;
  *out = QString::fromStdString(s);
  return true;
}

// A 32-bit value as the driver reads it: any type whose data are at most 8
// bytes, the first 4 of them little-endian.
bool QueryNumber(const reg::Key& k, const char* name, uint32_t* out) {
  std::vector<uint8_t> data;
  uint32_t type = 0;
  if (k.QueryBinary(name, &data, &type) != ERROR_SUCCESS || data.size() > 8) return false;
  // Missing bytes count as zero: the data 01 02 give 0x0201, which is 513, and empty data give 0.
  uint8_t b[4] = {};
  std::memcpy(b, data.data(), std::min<size_t>(4, data.size()));
  *out = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return true;
}

bool QueryBytes(const reg::Key& k, const char* name, size_t max, QByteArray* out) {
  std::vector<uint8_t> data;
  uint32_t type = 0;
  // A value that is too long is refused as a whole, not shortened.
  if (k.QueryBinary(name, &data, &type) != ERROR_SUCCESS || data.size() > max) return false;
  *out = QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
  return true;
}

}  // namespace

// The terminating zero is scrambled along with the password, so "abc" is stored as four bytes.
// ReadAssignment looks for this zero to tell whether unscrambling gave a password.
QByteArray ScramblePassword(const QByteArray& password, uint32_t key) {
  return ScrambleIn(password + QByteArray(1, '\0'), kPasswordField, key);
}

// A key gets no terminator, as it may contain zero bytes itself; its length is that of the stored
// value.
QByteArray ScrambleKey(const QByteArray& preshared_key, uint32_t key) {
  return ScrambleIn(preshared_key, kKeyField, key);
}

// Returns 0 for whatever is not a usable COM name: "COM12" and "com012" give 12, while "COM",
// "COM0" and "LPT1" give 0. At most four digits are accepted, so toInt cannot overflow.
int ComNumberOf(const QString& dos_name) {
  if (!dos_name.startsWith(QLatin1String("COM"), Qt::CaseInsensitive)) return 0;
  const QString digits = dos_name.mid(3);
  if (digits.isEmpty() || digits.size() > 4) return 0;
  for (QChar c : digits)
    if (c.unicode() < '0' || c.unicode() > '9') return 0;
  const int n = digits.toInt();
  return n >= 1 && n <= kMaxComNumber ? n : 0;
}

void ReadAssignment(const reg::Key& machine, const Clock& clock, ComPort* port) {
  // Set first, so that each early return leaves the port without an assignment. port->com must
  // already be set, since it names the subkey.
  port->validity = kValidityNone;
  port->damaged.clear();
  reg::Key k;
  const std::string path = std::string(lanbox::kExtendedKeyPath) + "\\COM" + std::to_string(port->com);
  if (machine.Open(path, &k) != ERROR_SUCCESS) return;
  QString host;
  if (!QueryText(k, "IpAddress", &host)) {
    // A missing IpAddress just means no assignment; one that exists but cannot be read as text is
    // reported as damaged.
    uint32_t type = 0;
    if (k.QueryValue("IpAddress", &type, nullptr, nullptr) == ERROR_SUCCESS)
      port->damaged = QStringLiteral("IpAddress");
    return;
  }
  Target t;
  t.host = host.left(kMaxHostChars);
  ParseDottedIpv4(t.host, &t.address);
  uint32_t valid = 0;
  QueryNumber(k, "Valid", &valid);
  int validity;
  // The stored day number matches on that day only. From the next day on it falls through to the
  // last branch and reads as expired.
  if (valid == clock.LocalDay())
    validity = kValidityToday;
  else if (valid <= 2)
    validity = static_cast<int>(valid);
  else
    validity = kValidityExpired;
  QString letter;
  if (!QueryText(k, "SerialPort", &letter) || letter.isEmpty()) letter = QStringLiteral("A");
  // The letter gives a port from 8000 to 8300: "A" is 65, (64 & 3) + 80 is 80, so 8000; "D" is 68,
  // (67 & 3) + 80 is 83, so 8300. A readable DataPort then overrides it.
  t.data_port = static_cast<uint16_t>((((letter[0].unicode() - 1) & 3) + 80) * 100);
  uint32_t n = 0;
  if (QueryNumber(k, "DataPort", &n)) t.data_port = static_cast<uint16_t>(n & 0xFFFF);
  if (QueryNumber(k, "Encryption", &n)) t.encryption = (n & 1) != 0;
  QueryText(k, "PskIdentity", &t.psk_identity);
  uint32_t scramble = 0;
  // Must be read before the password and the key, which are unscrambled with it.
  QueryNumber(k, "Scramble", &scramble);
  QByteArray pw;
  if (QueryBytes(k, "Password", kPasswordField, &pw) && !pw.isEmpty()) {
    pw = ScrambleIn(pw, kPasswordField, scramble);
    // Without a zero at the end the password is left unset. After the chop, the text ends at the
    // first zero still inside it.
    if (pw.endsWith('\0')) {
      pw.chop(1);
      t.password = pw.left(pw.indexOf('\0') < 0 ? pw.size() : pw.indexOf('\0'));
    }
  }
  QByteArray key;
  if (QueryBytes(k, "PresharedKey", kKeyField, &key)) t.preshared_key = ScrambleIn(key, kKeyField, scramble);
  // Only the Target part is replaced; com and fixed stay as the scan set them.
  static_cast<Target&>(*port) = t;
  port->validity = validity;
}

bool WriteAssignment(const reg::Key& machine, const Clock& clock, const ComPort& port) {
  if (port.com <= 0) return false;
  reg::Key base;
  if (machine.Create(lanbox::kExtendedKeyPath, &base) != ERROR_SUCCESS) return false;
  const std::string name = "COM" + std::to_string(port.com);
  if (port.validity == kValidityNone) {
    reg::Key existing;
    if (base.Open(name, &existing) != ERROR_SUCCESS) return true;  // nothing to delete
    // Closed before deleting, because Windows keeps a deleted key until its last handle is closed.
    existing.Close();
    return base.DeleteTree(name) == ERROR_SUCCESS;
  }
  // What the key holds now, so that a write that fails half-way puts it
  // back: the driver never sees a mix of an old and a new assignment's
  // values for longer than the write takes.
  struct Saved {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  std::vector<Saved> saved;
  reg::Key old;
  const bool existed = base.Open(name, &old) == ERROR_SUCCESS;
  if (existed) {
    Saved v;
    for (uint32_t i = 0; old.EnumValue(i, &v.name, &v.type, &v.data) == ERROR_SUCCESS; ++i) saved.push_back(v);
    old.Close();
  }
  reg::Key k;
  if (base.Create(name, &k) != ERROR_SUCCESS) return false;
  // "Today" is stored as the current day number, so it runs out by itself. Expired becomes
  // 0xFFFFFFFF, which ReadAssignment takes for neither a small validity nor today's number.
  const uint32_t valid = port.validity == kValidityToday ? clock.LocalDay()
                         : port.validity == kValidityExpired ? 0xFFFFFFFFu
                                                             : static_cast<uint32_t>(port.validity);
  const uint32_t scramble = static_cast<uint32_t>(clock.TickCount());
  // "A" to "D" for 8000 to 8300; a data port that no letter names gets "A"
  // (the driver then takes `DataPort`), never a character beyond "Z".
  int letter = port.data_port >= 8000 ? (port.data_port - 8000) / 100 : 0;
  // Port 10500 gives 25 and so "Z"; port 10600 would give 26 and falls back to "A".
  if (letter > 25) letter = 0;
  const QByteArray pw = ScramblePassword(port.password, scramble);
  const QByteArray key = ScrambleKey(port.preshared_key, scramble);
  auto bytes = [](const QByteArray& b) { return std::vector<uint8_t>(b.begin(), b.end()); };
  // The chain stops at the first value that fails, and the code below then undoes the ones already
  // written.
  const bool ok = k.SetString("IpAddress", port.host.toStdString()) == ERROR_SUCCESS &&
                  k.SetString("SerialPort", std::string(1, static_cast<char>('A' + letter))) == ERROR_SUCCESS &&
                  k.SetDword("DataPort", port.data_port) == ERROR_SUCCESS &&
                  k.SetDword("Encryption", port.encryption ? 1 : 0) == ERROR_SUCCESS &&
                  k.SetString("PskIdentity", port.psk_identity.toStdString()) == ERROR_SUCCESS &&
                  k.SetDword("Valid", valid) == ERROR_SUCCESS &&
                  k.SetDword("Scramble", scramble) == ERROR_SUCCESS &&
                  k.SetBinary("Password", bytes(pw)) == ERROR_SUCCESS &&
                  k.SetBinary("PresharedKey", bytes(key)) == ERROR_SUCCESS;
  if (ok) return true;
  k.Close();
  // The whole subkey is deleted first, so that no new value remains among the old ones. The saved
  // values go back only if the subkey existed before, and the result is false even when restoring
  // works.
  if (base.DeleteTree(name) == ERROR_SUCCESS && existed && base.Create(name, &k) == ERROR_SUCCESS)
    for (const Saved& v : saved) (void)k.SetValue(v.name, v.type, v.data.data(), v.data.size());
  return false;
}

QList<ComPort> ScanComPorts(const reg::Key& machine, const Clock& clock) {
  // The map orders the ports by number, which AssignedComOf relies on, and shows numbers already
  // found. The first find wins, so the branch read first takes precedence over the plug-and-play
  // one.
  std::map<int, ComPort> found;
  reg::Key params;
  if (machine.Open(lanbox::kProtectedKeyPath, &params) == ERROR_SUCCESS) {
    std::string sub;
    for (uint32_t i = 0; params.EnumKey(i, &sub) == ERROR_SUCCESS; ++i) {
      if (sub.size() > 80) continue;
      reg::Key k;
      if (params.Open(sub, &k) != ERROR_SUCCESS) continue;
      QString dos, target;
      if (!QueryText(k, "DosDevices", &dos)) continue;
      const int com = ComNumberOf(dos);
      if (com == 0 || found.count(com)) continue;
      ComPort p;
      p.com = com;
      // Here a missing TargetAddress only means that the port is not fixed, whereas a
      // plug-and-play port without RemoteDevice is left out altogether.
      p.fixed = QueryText(k, "TargetAddress", &target) && target != QLatin1String("0.0.0.0");
      found[com] = p;
    }
  }
  reg::Key pnp;
  if (machine.Open(kPlugAndPlayPortsPath, &pnp) == ERROR_SUCCESS) {
    std::string sub;
    for (uint32_t i = 0; pnp.EnumKey(i, &sub) == ERROR_SUCCESS; ++i) {
      reg::Key k;
      if (pnp.Open(sub + "\\Device Parameters", &k) != ERROR_SUCCESS) continue;
      QString name, remote;
      if (!QueryText(k, "PortName", &name) || !QueryText(k, "RemoteDevice", &remote)) continue;
      const int com = ComNumberOf(name);
      if (com == 0 || found.count(com)) continue;
      ComPort p;
      p.com = com;
      p.fixed = remote != QLatin1String("0.0.0.0");
      found[com] = p;
    }
  }
  QList<ComPort> out;
  for (auto& [com, p] : found) {
    // Assignments are read after both branches have been merged, so once for each COM number.
    ReadAssignment(machine, clock, &p);
    out << p;
  }
  return out;
}

}  // namespace portvane::steerling
