/*
 * Finds out which device claims a COM number. The registry's device instances are searched first,
 * and the first match wins; only without one is the machine's own ttyS device examined.
 */
#include "apps/portdesk/owner_lookup.h"

#include <QFile>

#include "platform/registry.h"

namespace portvane::portdesk {

namespace {

constexpr const char* kEnumKey = "SYSTEM\\CurrentControlSet\\Enum";

// Yields nullopt if the instance has no readable PortName or a different one. The comparison
// ignores case, so "com3" matches "COM3".
std::optional<QString> OwnerOfInstance(const reg::Key& inst, const std::string& port_name) {
  reg::Key params;
  if (inst.Open("Device Parameters", &params) != ERROR_SUCCESS) return std::nullopt;
  std::string name;
  if (params.QueryString("PortName", &name) != ERROR_SUCCESS) return std::nullopt;
  if (QString::fromStdString(name).compare(QString::fromStdString(port_name),
                                           Qt::CaseInsensitive) != 0)
    return std::nullopt;
  // Tried in this order; a missing or empty value passes on to the next.
  for (const char* v : {"FriendlyName", "DeviceDesc", "Service"}) {
    std::string text;
    if (inst.QueryString(v, &text) == ERROR_SUCCESS && !text.empty())
      return QString::fromStdString(text);
  }
  return QStringLiteral("unknown PnP port %1").arg(QString::fromStdString(port_name));
}

}  // namespace

std::optional<QString> FindComOwner(int com, const std::string& sysfs_tty_dir) {
  const std::string port_name = "COM" + std::to_string(com);
  reg::Key root;
  if (reg::Key::LocalMachine().Open(kEnumKey, &root) == ERROR_SUCCESS) {
    std::string a, b, c;
    // Walks three key levels: enumerator, device and instance. A key that cannot be opened is
    // skipped, so it does not end the search, while a failing EnumKey ends its level.
    for (uint32_t i = 0; root.EnumKey(i, &a) == ERROR_SUCCESS; ++i) {
      reg::Key enumerator;
      if (root.Open(a, &enumerator) != ERROR_SUCCESS) continue;
      for (uint32_t j = 0; enumerator.EnumKey(j, &b) == ERROR_SUCCESS; ++j) {
        reg::Key device;
        if (enumerator.Open(b, &device) != ERROR_SUCCESS) continue;
        for (uint32_t k = 0; device.EnumKey(k, &c) == ERROR_SUCCESS; ++k) {
          reg::Key inst;
          if (device.Open(c, &inst) != ERROR_SUCCESS) continue;
          if (auto owner = OwnerOfInstance(inst, port_name)) return owner;
        }
      }
    }
  }
  // A UART of the machine: ttyS<n-1> is COM<n>; type 0 means no UART.
  if (com >= 1) {
    // COM1 maps to ttyS0, so its type is read from <sysfs_tty_dir>/ttyS0/type.
    const QString tty = QStringLiteral("ttyS%1").arg(com - 1);
    QFile type(QString::fromStdString(sysfs_tty_dir) + "/" + tty + "/type");
    if (type.open(QIODevice::ReadOnly)) {
      const QByteArray t = type.readAll().trimmed();
      if (!t.isEmpty() && t != "0") return QStringLiteral("/dev/") + tty;
    }
  }
  return std::nullopt;
}

}  // namespace portvane::portdesk
