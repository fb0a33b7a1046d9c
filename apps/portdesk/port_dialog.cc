#include "apps/portdesk/port_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QVBoxLayout>

#include "apps/common/strings.h"
#include "apps/portdesk/inventory_model.h"
#include "apps/portdesk/sheet_page.h"

namespace portvane::portdesk {

using apps::Tr;
using config::PortEntry;

namespace {

QSpinBox* PortBox(QWidget* parent, int value, const char* name) {
  auto* b = new QSpinBox(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setRange(0, 65535);
  b->setValue(value);
  return b;
}

int TitleOf(config::PortType t) {
  switch (t) {
    case config::LanboxPort: return 108;
    case config::LanModem: return 109;
    case config::SoftLinkPassive: return 110;
    case config::SoftLinkActive: return 111;
  }
  return 108;
}

}  // namespace

PortDialog::PortDialog(PortEntry* entry, QWidget* parent) : QDialog(parent), entry_(entry) {
  setObjectName(QStringLiteral("portDialog"));
  setWindowTitle(Tr(TitleOf(entry->type)).replace(QStringLiteral("%s"),
                                                  QStringLiteral("COM%1").arg(entry->com)));
  auto* form = new QFormLayout;
  switch (entry->type) {
    case config::LanboxPort:
      address_ = new QLineEdit(QString::fromStdString(entry->target_address), this);
      address_->setObjectName(QStringLiteral("address"));
      address_->setMaxLength(static_cast<int>(config::kMaxAddressChars));
      port_ = PortBox(this, static_cast<int>(entry->data_port), "port");
      form->addRow(Tr(1040), address_);
      form->addRow(Tr(1041), port_);
      SetHelp(address_, 1040);
      SetHelp(port_, 1041);
      break;
    case config::LanModem:
      listen_ = new QCheckBox(Tr(1056), this);
      listen_->setObjectName(QStringLiteral("listen"));
      listen_->setChecked(entry->listen_enabled);
      SetHelp(listen_, 1056);
      form->addRow(listen_);
      [[fallthrough]];
    case config::SoftLinkPassive:
      port_ = PortBox(this, entry->listen_port, "port");
      tls_port_ = PortBox(this, entry->tls_listen_port, "tlsPort");
      form->addRow(Tr(1057), port_);
      form->addRow(Tr(1058), tls_port_);
      SetHelp(port_, 1057);
      SetHelp(tls_port_, 1058);
      if (listen_) {
        auto enable = [this](bool on) {
          port_->setEnabled(on);
          tls_port_->setEnabled(on);
        };
        enable(listen_->isChecked());
        connect(listen_, &QCheckBox::toggled, this, enable);
      } else {
        // The TLS port follows the listen port at +43.
        connect(port_, &QSpinBox::valueChanged, this,
                [this](int v) { tls_port_->setValue((v + 43) & 0xFFFF); });
      }
      break;
    case config::SoftLinkActive: {
      QString host, port;
      SplitPhone(entry->phone[0], &host, &port);
      address_ = new QLineEdit(host, this);
      address_->setObjectName(QStringLiteral("address"));
      port_ = PortBox(this, port.isEmpty() ? 8000 : port.toInt(), "port");
      tls_ = new QCheckBox(Tr(1201), this);
      tls_->setObjectName(QStringLiteral("tls"));
      tls_->setChecked(entry->softlink_tls);
      form->addRow(Tr(1064), address_);
      form->addRow(Tr(1065), port_);
      form->addRow(tls_);
      SetHelp(address_, 1064);
      SetHelp(port_, 1065);
      SetHelp(tls_, 1201);
      break;
    }
  }
  description_ = new QLineEdit(QString::fromStdString(entry->description), this);
  description_->setObjectName(QStringLiteral("description"));
  description_->setMaxLength(static_cast<int>(config::kMaxDescriptionChars));
  form->addRow(Tr(1053), description_);
  SetHelp(description_, 1053);

  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(Tr(apps::kButtonOk), QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton(Tr(apps::kButtonCancel), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* lay = new QVBoxLayout(this);
  lay->addLayout(form);
  lay->addWidget(buttons);
}

void PortDialog::accept() {
  PortEntry& e = *entry_;
  switch (e.type) {
    case config::LanboxPort:
      e.target_address = address_->text().trimmed().toStdString();
      e.data_port = static_cast<uint32_t>(port_->value());
      break;
    case config::LanModem:
      e.listen_enabled = listen_->isChecked();
      [[fallthrough]];
    case config::SoftLinkPassive:
      e.listen_port = static_cast<uint16_t>(port_->value());
      e.tls_listen_port = static_cast<uint16_t>(tls_port_->value());
      break;
    case config::SoftLinkActive: {
      QString host = address_->text();
      host.remove(QRegularExpression(QStringLiteral("[\\s\\x00-\\x1f]")));
      // A name with a letter is a host name, marked by a leading "/".
      const bool is_name = host.contains(QRegularExpression(QStringLiteral("[A-Za-z]")));
      const QString phone =
          (is_name ? QStringLiteral("/") : QString()) + host + ":" + QString::number(port_->value());
      e.phone[0] = phone.left(static_cast<int>(config::kMaxPhoneChars)).toStdString();
      e.softlink_tls = tls_->isChecked();
      // Stored modem data carry the setting in register S13.
      e.profile0[13] = e.profile1[13] = e.softlink_tls ? 1 : 0;
      break;
    }
  }
  e.description = description_->text().toStdString();
  QDialog::accept();
}

PortDialogRunner& RunPortDialog() {
  static PortDialogRunner runner = [](QWidget* parent, PortEntry* entry) {
    PortDialog d(entry, parent);
    return d.exec() == QDialog::Accepted;
  };
  return runner;
}

}  // namespace portvane::portdesk
