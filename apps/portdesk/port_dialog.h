// The port dialog of each type (Lanbox, modem, passive and active soft
// link). Each writes its entry only on "OK" and leaves it untouched on
// "Abbrechen".
#pragma once

#include <QDialog>

#include <functional>
#include <memory>

#include "config/port_entry.h"

namespace portvane::portdesk {

// The dialog of the entry's type.
std::unique_ptr<QDialog> MakePortDialog(config::PortEntry* entry, QWidget* parent);

// A dialog's title: the title text title_id with "%s" replaced by the
// port's name ("COM" and its number).
QString PortDialogTitle(int title_id, const config::PortEntry& entry);

// Runs the dialog of the entry's type; true on "OK". Tests replace it.
using PortDialogRunner = std::function<bool(QWidget* parent, config::PortEntry* entry)>;
PortDialogRunner& RunPortDialog();

}  // namespace portvane::portdesk
