// What the inventory list shows of a port: the column texts per type, the
// icon state and the sort order.
#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

#include "config/port_entry.h"

namespace portvane::portdesk {

enum Column { kColType, kColName, kColAddress, kColPort, kColTlsPort, kColDescription, kColCount };

// The six column texts (the type column's is empty: it shows the icon).
QStringList RowTexts(const config::PortEntry& e);

enum class IconState {
  kNormal,
  kGreyed,    // the port's driver has ports but its service is stopped
  kDisabled,  // the port's COM number conflicts; wins over kGreyed
};
IconState IconStateOf(const config::PortEntry& e, bool driver_stopped);
QIcon TypeIcon(config::PortType type, IconState state);

// The host and port parts of an active soft link's Phone0: a leading "/"
// dropped, cut at the first ":"; an empty port part when there is no ":".
void SplitPhone(const std::string& phone, QString* host, QString* port);

}  // namespace portvane::portdesk
