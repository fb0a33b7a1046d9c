// The port dialog of each type, in a first small form: the fields the
// inventory shows (address and port, listen ports, the soft link's target)
// and the description. The dialog writes the entry only on "OK".
#pragma once

#include <QDialog>

#include <functional>

#include "config/port_entry.h"

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace portvane::portdesk {

class PortDialog : public QDialog {
  Q_OBJECT

 public:
  PortDialog(config::PortEntry* entry, QWidget* parent);
  void accept() override;

 private:
  config::PortEntry* entry_;
  QLineEdit* address_ = nullptr;
  QSpinBox* port_ = nullptr;
  QSpinBox* tls_port_ = nullptr;
  QCheckBox* listen_ = nullptr;
  QCheckBox* tls_ = nullptr;
  QLineEdit* description_ = nullptr;
};

// Runs the dialog of the entry's type; true on "OK". Tests replace it.
using PortDialogRunner = std::function<bool(QWidget* parent, config::PortEntry* entry)>;
PortDialogRunner& RunPortDialog();

}  // namespace portvane::portdesk
