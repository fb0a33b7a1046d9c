/*
 * Chooses the dialog class by the entry's type and offers a replaceable function that runs it.
 */
#include "apps/portdesk/port_dialog.h"

#include "apps/common/strings.h"
#include "apps/portdesk/lanbox_dialog.h"
#include "apps/portdesk/modem_dialogs.h"

namespace portvane::portdesk {

std::unique_ptr<QDialog> MakePortDialog(config::PortEntry* entry, QWidget* parent) {
  switch (entry->type) {
    case config::LanboxPort: return std::make_unique<LanboxDialog>(entry, parent);
    case config::LanModem: return std::make_unique<ModemDialog>(entry, parent);
    case config::SoftLinkPassive: return std::make_unique<PassiveLinkDialog>(entry, parent);
    case config::SoftLinkActive: return std::make_unique<ActiveLinkDialog>(entry, parent);
  }
  // Reached for a type value outside the four cases, which gets the Lanbox dialog.
  return std::make_unique<LanboxDialog>(entry, parent);
}

QString PortDialogTitle(int title_id, const config::PortEntry& entry) {
  return apps::Tr(title_id).replace(QStringLiteral("%s"), QStringLiteral("COM%1").arg(entry.com));
}

// Returns a reference to one static function object, so an assignment through it affects later
// callers. The default deletes its dialog once exec() has returned.
PortDialogRunner& RunPortDialog() {
  static PortDialogRunner runner = [](QWidget* parent, config::PortEntry* entry) {
    return MakePortDialog(entry, parent)->exec() == QDialog::Accepted;
  };
  return runner;
}

}  // namespace portvane::portdesk
