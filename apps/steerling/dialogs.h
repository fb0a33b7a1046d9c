// The dialogs of the device list: the network port dialog (one or several
// entries), the connect dialog and the highlight dialog.
#pragma once

#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QList>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include <functional>

#include "apps/steerling/remote_port.h"

namespace portvane::steerling {

// The text a field shows while the selected entries differ in it.
inline const QString kDiffers = QStringLiteral("~");

// "Lanbox-Port im Netzwerk" for the entries given.
class NetworkPortDialog : public QDialog {
  Q_OBJECT
 public:
  struct Changes {
    bool host = false;
    bool port = false;
    bool credentials = false;
  };

  NetworkPortDialog(const QList<const RemotePort*>& entries, QWidget* parent = nullptr);

  // Stores every changed field into entry i; what changed in each.
  QList<Changes> ApplyTo(const QList<RemotePort*>& entries) const;

  // The dialog's fields as one target (for the credential test).
  Target CurrentTarget() const;

  // Runs the credential test for the dialog's fields (set by the window).
  static std::function<void(QWidget* dialog, const Target&)>& CredentialTest();

  QLineEdit* host() const { return host_; }
  QComboBox* port() const { return port_; }
  QCheckBox* tls() const { return tls_; }
  QLineEdit* identity() const { return identity_; }
  QLineEdit* key() const { return key_; }
  QRadioButton* hex() const { return hex_; }
  QRadioButton* text() const { return text_; }
  QLineEdit* password() const { return password_; }
  QLineEdit* description() const { return description_; }
  QPushButton* test() const { return test_; }
  QToolButton* show_password() const { return show_password_; }
  QToolButton* show_key() const { return show_key_; }

 private:
  void UpdateEnabling();
  void ToHex();
  void ToText();
  QByteArray CurrentKey() const;
  void ShowHidden(QToolButton* button, QLineEdit* field, bool was_empty);

  int count_;
  QLineEdit* host_;
  QComboBox* port_;
  QCheckBox* tls_;
  QLineEdit* identity_;
  QLineEdit* key_;
  QRadioButton* hex_;
  QRadioButton* text_;
  QLineEdit* password_;
  QLineEdit* description_;
  QPushButton* test_;
  QToolButton* show_password_;
  QToolButton* show_key_;
  bool key_as_text_ = false;
  bool password_was_empty_ = false;
  bool key_was_empty_ = false;
  // Initial texts, to tell what the user changed.
  QString host0_, port0_, identity0_, key0_, password0_, description0_;
  Qt::CheckState tls0_ = Qt::Unchecked;
  bool key_as_text0_ = false;
};

// "Mit virtuellem COM-Port verbinden": a COM port and a validity.
class ConnectDialog : public QDialog {
  Q_OBJECT
 public:
  ConnectDialog(const QList<int>& coms, int current, QWidget* parent = nullptr);
  int com() const;
  int validity() const;  // 0, 1 or 2
  QListWidget* coms() const { return coms_; }
  QComboBox* mode() const { return mode_; }

 private:
  QListWidget* coms_;
  QComboBox* mode_;
};

// "Adressbereich hervorheben".
struct Highlight {
  bool on = false;
  QString low = QStringLiteral("0.0.0.0");
  QString high = QStringLiteral("255.255.255.255");
};

class HighlightDialog : public QDialog {
  Q_OBJECT
 public:
  HighlightDialog(const Highlight& h, QWidget* parent = nullptr);
  Highlight value() const;
  QCheckBox* on() const { return on_; }
  QLineEdit* low() const { return low_; }
  QLineEdit* high() const { return high_; }

 private:
  QCheckBox* on_;
  QLineEdit* low_;
  QLineEdit* high_;
};

// Context help of a widget: tooltip-free "What's This?" text from the table.
void SetHelp(QWidget* w, int key);

}  // namespace portvane::steerling
