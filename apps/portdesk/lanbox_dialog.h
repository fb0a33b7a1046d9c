// The Lanbox port dialog: target, credentials, baud and FIFO options, the
// DCD/RI status simulation and the description of one Lanbox port. It finds
// Lanboxes on the local networks while it is open, reads a device's system
// name and tests the credentials against the device; both run off the GUI
// thread, so the dialog stays responsive, with a wait cursor until they
// report. The entry is written only on "OK".
#pragma once

#include <QDialog>

#include <memory>

#include "apps/common/credential_test.h"
#include "apps/common/network_task.h"
#include "apps/common/system_name.h"
#include "config/port_entry.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace portvane::portdesk {

class DeviceSearch;

class LanboxDialog : public QDialog {
  Q_OBJECT

 public:
  LanboxDialog(config::PortEntry* entry, QWidget* parent);
  ~LanboxDialog() override;
  void accept() override;

  // The controls, for the tests (also found by object name "field<id>").
  QCheckBox* target_later() const { return target_later_; }
  QComboBox* address() const { return address_; }
  QComboBox* port() const { return port_; }
  QLineEdit* command_port() const { return command_port_; }
  QCheckBox* tls() const { return tls_; }
  QLineEdit* identity() const { return identity_; }
  QLineEdit* key() const { return key_; }
  QRadioButton* hex() const { return hex_; }
  QRadioButton* text() const { return text_; }
  QLineEdit* password() const { return password_; }
  QCheckBox* show_password() const { return show_password_; }
  QCheckBox* show_key() const { return show_key_; }
  QComboBox* baud() const { return baud_; }
  QCheckBox* fifo() const { return fifo_; }
  QCheckBox* round_baud() const { return round_; }
  QCheckBox* custom_baud() const { return custom_; }
  QCheckBox* dcd() const { return dcd_; }
  QComboBox* dcd_source() const { return dcd_list_; }
  QCheckBox* ri() const { return ri_; }
  QComboBox* ri_source() const { return ri_list_; }
  QLineEdit* description() const { return description_; }
  QPushButton* read_button() const { return read_; }
  QPushButton* test_button() const { return test_; }
  DeviceSearch* search() const { return search_; }

  // True while the key is shown in hex.
  bool key_in_hex() const { return key_hex_; }
  // True while a test or reading runs.
  bool busy() const { return busy_ > 0; }
  // What the last test and reading reported (for the tests).
  const apps::CredentialOutcome& last_outcome() const { return last_outcome_; }
  const apps::SystemNameResult& last_name_result() const { return last_name_; }

  // The credential test's input as the fields hold it now.
  apps::CredentialInput CredentialFields() const;

  // The port of the system-name reading and of the device search; tests
  // move them (a search port of 0 sends no search at all, so that no test
  // broadcasts outside a network namespace of its own).
  static uint16_t& NamePort();
  static uint16_t& SearchPort();

 private:
  void UpdateEnabling();
  void UpdateCommandPort();
  void ShowKeyAsHex();
  void ShowKeyAsText();
  void ToggleHidden(QLineEdit* field, QCheckBox* button, bool typed_here, bool on);
  void AddFound(const QString& address);
  void StartTest();
  void StartRead();
  void BeginWork();
  void EndWork();

  config::PortEntry* entry_;
  QCheckBox* target_later_;
  QComboBox* address_;
  QComboBox* port_;
  QLineEdit* command_port_;
  QCheckBox* tls_;
  QLineEdit* identity_;
  QLineEdit* key_;
  QRadioButton* hex_;
  QRadioButton* text_;
  QCheckBox* show_key_;
  QLineEdit* password_;
  QCheckBox* show_password_;
  QComboBox* baud_;
  QCheckBox* fifo_;
  QCheckBox* round_;
  QCheckBox* custom_;
  QCheckBox* dcd_;
  QComboBox* dcd_list_;
  QCheckBox* ri_;
  QComboBox* ri_list_;
  QLineEdit* description_;
  QPushButton* read_;
  QPushButton* test_;

  // Whether the key is shown in hex, and whether the password and the key
  // field have been empty since the dialog opened (their text was typed
  // here, so it may be shown).
  bool key_hex_ = false;
  bool password_typed_ = false;
  bool key_typed_ = false;
  // The list of a new port drops down during the first moment.
  bool drop_down_ = false;
  int busy_ = 0;
  DeviceSearch* search_ = nullptr;
  apps::CredentialOutcome last_outcome_;
  apps::SystemNameResult last_name_;
  // Last member: destroyed first, so no result arrives at a half-destroyed
  // dialog.
  std::unique_ptr<apps::NetworkTasks> tasks_;
};

// Shows the box of a credential test's outcome.
void ShowCredentialOutcome(QWidget* parent, const apps::CredentialOutcome& outcome);

}  // namespace portvane::portdesk
