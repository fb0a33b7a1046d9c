/*
 * Builds the edit dialogs for three kinds of port and carries values between a PortEntry and their
 * widgets. Each constructor fills the widgets from the entry, and accept() copies them back before
 * the dialog closes, so the entry must outlive the dialog. The two listening dialogs share
 * ListenPorts, which lets the TLS port follow the user's edits of the listen port. The active end
 * instead joins its address and port into one phone string through BuildPhone0 and may ask the
 * user before it saves.
 */
#include "apps/portdesk/modem_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "apps/common/host_address.h"
#include "apps/common/strings.h"
#include "apps/portdesk/inventory_model.h"
#include "apps/portdesk/port_dialog.h"
#include "apps/portdesk/sheet_page.h"
#include "apps/portdesk/ui.h"

namespace portvane::portdesk {

using apps::Tr;
using config::PortEntry;

namespace {

// The TLS listen port follows the listen port at this distance, and the
// active end's port moves by it when TLS is switched.
constexpr int kTlsPortDistance = 43;
constexpr int kCustomAtiEntries = 9;  // "I1" to "I9"
constexpr int kDefaultAtiEntry = 2;   // "I3"

// Names the widget "field<id>", attaches the help of the same id and returns the same pointer, so
// that the call can wrap a new expression even in a member initializer.
template <typename W>
W* Named(W* w, int id) {
  w->setObjectName(QStringLiteral("field%1").arg(id));
  SetHelp(w, id);
  return w;
}

// The limit is set after the text, and QLineEdit then cuts a stored text that is too long.
QLineEdit* DescriptionField(QWidget* parent, const PortEntry& e) {
  auto* d = Named(new QLineEdit(QString::fromStdString(e.description), parent), 1053);
  d->setMaxLength(static_cast<int>(config::kMaxDescriptionChars));
  return d;
}

// The connections name QDialog's slots, but accept() is virtual, so "ok" runs the dialog's own
// override, which saves the entry first.
QDialogButtonBox* OkCancel(QDialog* d) {
  auto* buttons = new QDialogButtonBox(d);
  auto* ok = buttons->addButton(Tr(apps::kButtonOk), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setDefault(true);
  buttons->addButton(Tr(apps::kButtonCancel), QDialogButtonBox::RejectRole)
      ->setObjectName(QStringLiteral("cancel"));
  QObject::connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
  return buttons;
}

// Counts QString's UTF-16 units before the conversion to UTF-8, so the result can hold more than
// max bytes when the text is not plain ASCII.
std::string Cut(const QString& text, size_t max) {
  return text.left(static_cast<int>(max)).toStdString();
}

}  // namespace

// The range must come first: a new QSpinBox spans 0 to 99 and would clamp a value such as 8000 to
// 99.
PortSpinBox::PortSpinBox(int value, QWidget* parent) : QSpinBox(parent) {
  setRange(0, 65535);
  setValue(value);
}

// Emitted after the base call, so receivers already read the new value(). setValue() does not come
// through here, which keeps changes made by code apart from the user's steps.
void PortSpinBox::stepBy(int steps) {
  QSpinBox::stepBy(steps);
  emit Stepped();
}

// Both fields are children of the given widget, as is this object, so the dialog deletes them all.
// The sum wraps at 16 bits: 8000 gives 8043, and 65500 gives 65543 & 0xFFFF = 7.
ListenPorts::ListenPorts(QWidget* parent, uint16_t p, uint16_t tls)
    : QObject(parent),
      port(Named(new PortSpinBox(p, parent), 1057)),
      tls_port(Named(new PortSpinBox(tls, parent), 1058)) {
  // Only the user's edits of the listen port move the TLS port: typing (the
  // field holds a number) or its up-down control while it has the focus.
  auto follow = [this](int v) { tls_port->setValue((v + kTlsPortDistance) & 0xFFFF); };
  // textEdited reports typing but not setValue(), so loading an entry leaves its stored TLS port
  // alone. An emptied field has no number; the TLS port then waits for the next digit.
  connect(port->editor(), &QLineEdit::textEdited, this, [this, follow](const QString&) {
    bool ok = false;
    const int v = port->cleanText().toInt(&ok);
    if (ok) follow(v);
  });
  connect(port, &PortSpinBox::Stepped, this, [this, follow] { follow(port->value()); });
}

// --- LAN modem

ModemDialog::ModemDialog(PortEntry* entry, QWidget* parent) : QDialog(parent), entry_(entry) {
  setObjectName(QStringLiteral("modemDialog"));
  setWindowTitle(PortDialogTitle(109, *entry));
  listen_ = Named(new QCheckBox(Tr(1056), this), 1056);
  listen_->setChecked(entry->listen_enabled);
  // Must exist before the layout code below, because port() and tls_port() read through ports_.
  ports_ = new ListenPorts(this, entry->listen_port, entry->tls_listen_port);
  ati0_ = Named(new QCheckBox(Tr(1186), this), 1186);
  ati0_text_ = Named(new QLineEdit(QString::fromStdString(entry->custom_ati0), this), 1185);
  ati0_text_->setMaxLength(static_cast<int>(config::kMaxCustomAtiChars));
  atin_ = Named(new QCheckBox(Tr(1187), this), 1187);
  atin_list_ = Named(new QComboBox(this), 1184);
  // List index i stands for "I<i+1>" and for bit i+1 of the reply map, as bit 0 belongs to ATI0.
  for (int i = 1; i <= kCustomAtiEntries; ++i) atin_list_->addItem(QStringLiteral("I%1").arg(i));
  atin_text_ = Named(new QLineEdit(QString::fromStdString(entry->custom_atin), this), 1054);
  atin_text_->setMaxLength(static_cast<int>(config::kMaxCustomAtiChars));
  description_ = DescriptionField(this, *entry);

  // Bit 0 switches the ATI0 answer, and bits 1 to 9 (mask 0x3FE) stand for "I1" to "I9".
  const uint32_t map = entry->custom_reply_map;
  ati0_->setChecked(map & 0x01);
  atin_->setChecked(map & 0x3FE);
  // With map 0x0A the bits of index 0 and index 2 are set, so the list shows index 2, "I3". With
  // none of the nine bits set, -1 leaves the list without a selection.
  int selected = -1;
  for (int i = 0; i < kCustomAtiEntries; ++i)
    if (map & (2u << i)) selected = i;  // the highest set bit wins
  atin_list_->setCurrentIndex(selected);

  auto* listen_box = new QGroupBox(this);
  auto* lg = new QGridLayout(listen_box);
  lg->addWidget(listen_, 0, 0, 1, 2);
  auto* port_label = new QLabel(Tr(1057), this);
  port_label->setBuddy(port());
  lg->addWidget(port_label, 1, 0);
  lg->addWidget(port(), 1, 1);
  auto* tls_label = new QLabel(Tr(1058), this);
  tls_label->setBuddy(tls_port());
  lg->addWidget(tls_label, 2, 0);
  lg->addWidget(tls_port(), 2, 1);
  auto* ati_box = new QGroupBox(Tr(apps::kGroupCustomAti), this);
  auto* ag = new QGridLayout(ati_box);
  ag->addWidget(ati0_, 0, 0, 1, 2);
  ag->addWidget(ati0_text_, 0, 2);
  ag->addWidget(atin_, 1, 0);
  ag->addWidget(atin_list_, 1, 1);
  ag->addWidget(atin_text_, 1, 2);
  ag->setColumnStretch(2, 1);
  auto* form = new QFormLayout;
  form->addRow(Tr(1053), description_);
  auto* lay = new QVBoxLayout(this);
  lay->addWidget(listen_box);
  lay->addWidget(ati_box);
  lay->addLayout(form);
  lay->addWidget(OkCancel(this));

  connect(listen_, &QCheckBox::toggled, this, &ModemDialog::UpdateEnabling);
  connect(ati0_, &QCheckBox::toggled, this, &ModemDialog::UpdateEnabling);
  // Switching the box on without a selection picks "I3", so that accept() has an index to turn
  // into a map bit.
  connect(atin_, &QCheckBox::toggled, this, [this](bool on) {
    if (on && atin_list_->currentIndex() < 0) atin_list_->setCurrentIndex(kDefaultAtiEntry);
    UpdateEnabling();
  });
  // The boxes were set before the connections were made, so the first enabling has to be done by
  // hand.
  UpdateEnabling();
}

// Disabling only greys a field out. Its value stays, and accept() stores it even while its box is
// clear.
void ModemDialog::UpdateEnabling() {
  port()->setEnabled(listen_->isChecked());
  tls_port()->setEnabled(listen_->isChecked());
  ati0_text_->setEnabled(ati0_->isChecked());
  atin_list_->setEnabled(atin_->isChecked());
  atin_text_->setEnabled(atin_->isChecked());
}

void ModemDialog::accept() {
  PortEntry& e = *entry_;
  e.listen_enabled = listen_->isChecked();
  e.listen_port = static_cast<uint16_t>(port()->value());
  e.tls_listen_port = static_cast<uint16_t>(tls_port()->value());
  e.description = Cut(description_->text(), config::kMaxDescriptionChars);
  e.custom_ati0 = Cut(ati0_text_->text(), config::kMaxCustomAtiChars);
  e.custom_atin = Cut(atin_text_->text(), config::kMaxCustomAtiChars);
  // The map is built from zero and holds at most one of the bits 1 to 9. ATI0 together with "I3"
  // gives 1 | (2 << 2) = 9.
  uint32_t map = ati0_->isChecked() ? 1u : 0u;
  if (atin_->isChecked() && atin_list_->currentIndex() >= 0)
    map |= 2u << atin_list_->currentIndex();
  e.custom_reply_map = map;
  // Comes last, so that the entry is complete when exec() returns to the caller.
  QDialog::accept();
}

// --- Passive soft link

PassiveLinkDialog::PassiveLinkDialog(PortEntry* entry, QWidget* parent)
    : QDialog(parent), entry_(entry) {
  setObjectName(QStringLiteral("passiveLinkDialog"));
  setWindowTitle(PortDialogTitle(110, *entry));
  ports_ = new ListenPorts(this, entry->listen_port, entry->tls_listen_port);
  description_ = DescriptionField(this, *entry);
  auto* form = new QFormLayout;
  form->addRow(Tr(1057), port());
  form->addRow(Tr(1058), tls_port());
  form->addRow(Tr(1053), description_);
  auto* lay = new QVBoxLayout(this);
  lay->addLayout(form);
  lay->addWidget(OkCancel(this));
}

// The casts lose nothing, since PortSpinBox keeps its value within 0 to 65535.
void PassiveLinkDialog::accept() {
  entry_->listen_port = static_cast<uint16_t>(port()->value());
  entry_->tls_listen_port = static_cast<uint16_t>(tls_port()->value());
  entry_->description = Cut(description_->text(), config::kMaxDescriptionChars);
  QDialog::accept();
}

// --- Active soft link

bool BuildPhone0(const QString& host_text, int port, bool unresolved_as_zero, QString* phone) {
  QString host;
  for (QChar c : host_text)
    if (c.unicode() > 0x20 && c.unicode() != 0x7F && !c.isSpace()) host += c;
  QString out;
  if (apps::HasLetter(host)) {
    out = QStringLiteral("/") + host;
  } else {
    uint32_t a = 0;
    if (!apps::ParseDottedAddress(host, &a)) {
      if (!unresolved_as_zero) return false;
      a = 0;
    }
    out = apps::DottedAddress(a);
  }
  // The mask keeps the port within 16 bits whatever the caller passes.
  out += QStringLiteral(":%1").arg(port & 0xFFFF);
  *phone = out.left(static_cast<int>(config::kMaxPhoneChars));
  return true;
}

ActiveLinkDialog::ActiveLinkDialog(PortEntry* entry, QWidget* parent)
    : QDialog(parent), entry_(entry) {
  setObjectName(QStringLiteral("activeLinkDialog"));
  setWindowTitle(PortDialogTitle(111, *entry));
  QString host, port_text;
  SplitPhone(entry->phone[0], &host, &port_text);
  bool numeric = false;
  const int port = port_text.toInt(&numeric);
  address_ = Named(new QComboBox(this), 1064);
  address_->setEditable(true);
  // Without this, pressing Enter in the editable box would add the typed text to the list.
  address_->setInsertPolicy(QComboBox::NoInsert);
  address_->addItems({QStringLiteral("localhost"), QStringLiteral("127.0.0.1")});
  address_->lineEdit()->setMaxLength(static_cast<int>(config::kMaxPhoneChars));
  address_->setEditText(host);
  // A missing or non-numeric port falls back to 8000. A number that is too large is cut to 16
  // bits, so 70000 shows as 4464.
  port_ = Named(new PortSpinBox(port_text.isEmpty() || !numeric ? 8000 : port & 0xFFFF, this),
                1065);
  tls_ = Named(new QCheckBox(Tr(1201), this), 1201);
  // Set before the toggled connection below exists; otherwise loading a TLS entry would shift its
  // stored port by 43.
  tls_->setChecked(entry->softlink_tls);
  description_ = DescriptionField(this, *entry);
  auto* form = new QFormLayout;
  form->addRow(Tr(1064), address_);
  form->addRow(Tr(1065), port_);
  form->addRow(tls_);
  form->addRow(Tr(1053), description_);
  auto* lay = new QVBoxLayout(this);
  lay->addLayout(form);
  lay->addWidget(OkCancel(this));

  // The TLS port of a passive end lies 43 above its plain one.
  connect(tls_, &QCheckBox::toggled, this, [this](bool on) {
    // Switching on turns 8000 into 8043, and switching off turns it back. The mask wraps at the
    // ends: 20 - 43 = -23 becomes 65513.
    port_->setValue((port_->value() + (on ? kTlsPortDistance : -kTlsPortDistance)) & 0xFFFF);
  });
  // A port chosen with the up-down control is taken as the plain one.
  connect(port_, &PortSpinBox::Stepped, this, [this] {
    // With signals open, clearing the box would run the toggled handler and take 43 off the port
    // just chosen.
    const QSignalBlocker block(tls_);
    tls_->setChecked(false);
  });
}

// The first attempt refuses a text that is neither a name nor a dotted address. The user can then
// cancel, which keeps the dialog open and the entry untouched, or confirm, and the second attempt
// stores 0.0.0.0. The entry is written only after this is settled.
void ActiveLinkDialog::accept() {
  QString phone;
  if (!BuildPhone0(address_->currentText(), port_->value(), false, &phone)) {
    QString shown = address_->currentText();
    const auto answer = ShowMessage(this, 656, apps::FormatText(Tr(656), {shown}),
                                    QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel,
                                    QMessageBox::NoButton, 657);
    if (answer != QMessageBox::Ok) return;
    BuildPhone0(address_->currentText(), port_->value(), true, &phone);
  }
  PortEntry& e = *entry_;
  e.phone[0] = phone.toStdString();
  e.softlink_tls = tls_->isChecked();
  // Stored modem data carry the setting in register S13 of both profiles.
  e.profile0[13] = e.profile1[13] = e.softlink_tls ? 1 : 0;
  e.description = Cut(description_->text(), config::kMaxDescriptionChars);
  QDialog::accept();
}

}  // namespace portvane::portdesk
