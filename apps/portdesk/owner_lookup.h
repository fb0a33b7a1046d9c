// Who owns a COM name besides this configuration: the device entries of the
// Ports class under Enum (present or not) and the machine's serial devices
// with a real UART.
#pragma once

#include <QString>

#include <optional>
#include <string>

namespace portvane::portdesk {

// The owner's name of "COM<com>": its friendly name, else its device
// description, else its service name, else "unknown PnP port COM<n>";
// nullopt when no device claims the name.
std::optional<QString> FindComOwner(int com, const std::string& sysfs_tty_dir);

}  // namespace portvane::portdesk
