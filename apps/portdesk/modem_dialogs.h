// The dialogs of the modem driver's ports: the LAN modem (listening and
// the custom ATI answers), the passive soft-link end (its listen ports) and
// the active soft-link end (its target in Phone0 and TLS). Each writes its
// entry only on "OK".
#pragma once

#include <QDialog>
#include <QSpinBox>

#include "config/port_entry.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace portvane::portdesk {

// A port-number field over 0 to 65535 that reports steps of its up-down
// control apart from typed changes.
class PortSpinBox : public QSpinBox {
  Q_OBJECT

 public:
  PortSpinBox(int value, QWidget* parent);
  void stepBy(int steps) override;
  QLineEdit* editor() const { return lineEdit(); }

 signals:
  void Stepped();
};

// The listen port and the TLS listen port, which follows it at + 43 while
// the user edits the listen port.
class ListenPorts : public QObject {
  Q_OBJECT

 public:
  ListenPorts(QWidget* parent, uint16_t port, uint16_t tls_port);
  PortSpinBox* port;
  PortSpinBox* tls_port;
};

class ModemDialog : public QDialog {
  Q_OBJECT

 public:
  ModemDialog(config::PortEntry* entry, QWidget* parent);
  void accept() override;

  QCheckBox* listen() const { return listen_; }
  PortSpinBox* port() const { return ports_->port; }
  PortSpinBox* tls_port() const { return ports_->tls_port; }
  QCheckBox* ati0() const { return ati0_; }
  QLineEdit* ati0_text() const { return ati0_text_; }
  QCheckBox* atin() const { return atin_; }
  QComboBox* atin_list() const { return atin_list_; }
  QLineEdit* atin_text() const { return atin_text_; }
  QLineEdit* description() const { return description_; }

 private:
  void UpdateEnabling();

  config::PortEntry* entry_;
  QCheckBox* listen_;
  ListenPorts* ports_;
  QCheckBox* ati0_;
  QLineEdit* ati0_text_;
  QCheckBox* atin_;
  QComboBox* atin_list_;
  QLineEdit* atin_text_;
  QLineEdit* description_;
};

class PassiveLinkDialog : public QDialog {
  Q_OBJECT

 public:
  PassiveLinkDialog(config::PortEntry* entry, QWidget* parent);
  void accept() override;

  PortSpinBox* port() const { return ports_->port; }
  PortSpinBox* tls_port() const { return ports_->tls_port; }
  QLineEdit* description() const { return description_; }

 private:
  config::PortEntry* entry_;
  ListenPorts* ports_;
  QLineEdit* description_;
};

class ActiveLinkDialog : public QDialog {
  Q_OBJECT

 public:
  ActiveLinkDialog(config::PortEntry* entry, QWidget* parent);
  void accept() override;

  QComboBox* address() const { return address_; }
  PortSpinBox* port() const { return port_; }
  QCheckBox* tls() const { return tls_; }
  QLineEdit* description() const { return description_; }

 private:
  config::PortEntry* entry_;
  QComboBox* address_;
  PortSpinBox* port_;
  QCheckBox* tls_;
  QLineEdit* description_;
};

// The Phone0 of an active soft link, at most 60 characters: the host text
// without blanks and control characters; with a letter it is a host name
// ("/" + text), else a dotted address written in dotted decimal form; then
// ":" and the port. A text that is no dotted address answers false, unless
// unresolved_as_zero, which writes 0.0.0.0 instead.
bool BuildPhone0(const QString& host, int port, bool unresolved_as_zero, QString* phone);

}  // namespace portvane::portdesk
