/*
 * Shows the network port, connect and highlight dialogs and turns what the user entered back into
 * plain values. The network port dialog fills each field with the value its entries share, or with
 * "~" where they differ, and keeps those initial values. ApplyTo later compares the fields with
 * them and writes only what changed, so entries that differ in an untouched field keep their own
 * values. Nothing is stored while a dialog is open; the caller fetches the result through ApplyTo,
 * com(), validity() or value(). The key field has two notations, and key_as_text_ says which one
 * its text is in at present.
 */
#include "apps/steerling/dialogs.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolTip>
#include <QVBoxLayout>

#include "apps/common/psk_key_text.h"
#include "apps/common/strings.h"
#include "apps/steerling/device_list.h"
#include "apps/steerling/ui.h"

namespace portvane::steerling {

using namespace portvane::apps;

void SetHelp(QWidget* w, int key) { w->setWhatsThis(HelpText(key)); }

namespace {

// The apps:: prefix is needed: the bare name would find this one-parameter function itself and the
// two-argument call would not compile.
QByteArray KeyFromHex(const QString& text) { return apps::KeyFromHex(text, kMaxPresharedKeyBytes); }
QByteArray KeyFromText(const QString& text) { return apps::KeyFromText(text, kMaxPresharedKeyBytes); }

}  // namespace

namespace {

// The value all entries share, or "~".
template <typename F>
QString Common(const QList<const RemotePort*>& list, F get) {
  // The list must not be empty, because first() is read unconditionally; the constructor checks
  // this before calling. Ports 8000, 8000 and 8100 give "~", three times 8000 gives "8000".
  const QString first = get(*list.first());
  for (const RemotePort* p : list)
    if (get(*p) != first) return kDiffers;
  return first;
}

// The buddy makes the label's mnemonic key move the focus to w. It is set by hand because the key
// and password rows hold a layout, for which QFormLayout sets no buddy.
QLabel* Buddy(const QString& text, QWidget* w) {
  auto* l = new QLabel(text);
  l->setBuddy(w);
  return l;
}

// Both buttons go straight to QDialog's accept and reject, so OK closes the dialog without
// checking any field. Unusable input has to be dealt with where the values are read.
QDialogButtonBox* OkCancel(QDialog* d) {
  auto* b = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  b->button(QDialogButtonBox::Ok)->setText(Tr(kButtonOk));
  b->button(QDialogButtonBox::Cancel)->setText(Tr(kButtonCancel));
  QObject::connect(b, &QDialogButtonBox::accepted, d, &QDialog::accept);
  QObject::connect(b, &QDialogButtonBox::rejected, d, &QDialog::reject);
  return b;
}

// The button only holds a checked state; ShowHidden decides whether the field may follow it.
QToolButton* EyeButton() {
  auto* b = new QToolButton;
  b->setCheckable(true);
  b->setText(QStringLiteral("\u25c9"));
  b->setToolTip(Tr(1196));
  SetHelp(b, kSteerShowHidden);
  return b;
}


}  // namespace

// Returned by reference so that the window can assign the function once for all dialogs. It stays
// empty until then, which is why the click handler tests it before calling.
std::function<void(QWidget*, const Target&)>& NetworkPortDialog::CredentialTest() {
  static std::function<void(QWidget*, const Target&)> f;
  return f;
}

// With an empty list the initial values stay as declared: empty texts, encryption off, key in hex
// digits. The order matters: initial values first, then the widgets, then the connections, so that
// filling the fields triggers no handler.
NetworkPortDialog::NetworkPortDialog(const QList<const RemotePort*>& entries, QWidget* parent)
    : QDialog(parent), count_(static_cast<int>(entries.size())) {
  setWindowTitle(Tr(134));
  host_ = new QLineEdit;
  host_->setMaxLength(kMaxHostChars);
  port_ = new QComboBox;
  port_->setEditable(true);
  port_->addItems({"8000", "8100", "8200", "8300"});
  tls_ = new QCheckBox(Tr(1189));
  // The third state stands for "the entries differ", which cannot happen with a single entry.
  tls_->setTristate(count_ > 1);
  identity_ = new QLineEdit;
  identity_->setMaxLength(kMaxPskIdentityChars);
  // No length limit is set here, since the same key takes more characters in hex digits than as
  // text. The limit in bytes is applied when the text is converted.
  key_ = new QLineEdit;
  hex_ = new QRadioButton(Tr(1198));
  text_ = new QRadioButton(Tr(1199));
  password_ = new QLineEdit;
  password_->setMaxLength(kMaxPasswordChars);
  description_ = new QLineEdit;
  test_ = new QPushButton(Tr(1044));
  show_password_ = EyeButton();
  show_key_ = EyeButton();
  for (QLineEdit* e : {key_, password_}) e->setEchoMode(QLineEdit::Password);

  if (!entries.isEmpty()) {
    host0_ = Common(entries, [](const RemotePort& p) { return p.host; });
    port0_ = Common(entries, [](const RemotePort& p) { return QString::number(p.data_port); });
    identity0_ = Common(entries, [](const RemotePort& p) { return p.psk_identity; });
    description0_ = Common(entries, [](const RemotePort& p) { return p.description; });
    password0_ = Common(entries, [](const RemotePort& p) { return QString::fromLatin1(p.password); });
    // Keys are compared as hex digits, so the outcome does not depend on the notation in which a
    // key would be shown.
    const bool same_key = Common(entries, [](const RemotePort& p) { return QString::fromLatin1(p.preshared_key.toHex()); }) != kDiffers;
    const QByteArray k = entries.first()->preshared_key;
    // Differing keys start in text notation with "~" in the field. A shared key is shown as text
    // only if KeyShowsAsText accepts all of it, else as hex digits.
    key_as_text0_ = same_key ? KeyShowsAsText(k) : true;
    key0_ = !same_key ? kDiffers : key_as_text0_ ? QString::fromLatin1(k) : KeyToHex(k);
    const bool same_tls = Common(entries, [](const RemotePort& p) { return QString::number(p.encryption); }) != kDiffers;
    tls0_ = !same_tls ? Qt::PartiallyChecked : entries.first()->encryption ? Qt::Checked : Qt::Unchecked;
  }
  host_->setText(host0_);
  port_->setEditText(port0_);
  identity_->setText(identity0_);
  description_->setText(description0_);
  password_->setText(password0_);
  key_->setText(key0_);
  key_as_text_ = key_as_text0_;
  (key_as_text_ ? text_ : hex_)->setChecked(true);
  tls_->setCheckState(tls0_);
  // "~" stays readable; what the user types there is hidden again.
  for (QLineEdit* e : {key_, password_}) {
    if (e->text() != kDiffers) continue;
    e->setEchoMode(QLineEdit::Normal);
    // textEdited comes only from the user's typing, not from setText, so the first keystroke hides
    // the field, and the single-shot connection is then gone.
    connect(e, &QLineEdit::textEdited, e, [e] { e->setEchoMode(QLineEdit::Password); }, Qt::SingleShotConnection);
  }
  // Both flags latch: they start true for a field with nothing stored and turn true once the field
  // has been emptied. No handler sets them back to false, so text typed after clearing the field
  // may be shown.
  password_was_empty_ = password0_.isEmpty();
  key_was_empty_ = key0_.isEmpty();
  connect(password_, &QLineEdit::textChanged, this, [this](const QString& t) {
    if (t.isEmpty()) password_was_empty_ = true;
  });
  connect(key_, &QLineEdit::textChanged, this, [this](const QString& t) {
    if (t.isEmpty()) key_was_empty_ = true;
  });
  connect(tls_, &QCheckBox::stateChanged, this, &NetworkPortDialog::UpdateEnabling);
  // clicked is used because setChecked does not emit it. Restoring hex_ in ToText therefore starts
  // no conversion.
  connect(hex_, &QRadioButton::clicked, this, &NetworkPortDialog::ToHex);
  connect(text_, &QRadioButton::clicked, this, &NetworkPortDialog::ToText);
  connect(show_password_, &QToolButton::toggled, this,
          [this] { ShowHidden(show_password_, password_, password_was_empty_); });
  connect(show_key_, &QToolButton::toggled, this, [this] { ShowHidden(show_key_, key_, key_was_empty_); });
  connect(test_, &QPushButton::clicked, this, [this] {
    if (CredentialTest()) CredentialTest()(this, CurrentTarget());
  });
  // With several entries the fields may hold "~" and then describe no single target to test.
  test_->setEnabled(count_ <= 1);

  auto* form = new QFormLayout;
  form->addRow(Buddy(Tr(kSteerHost), host_), host_);
  form->addRow(Buddy(Tr(kSteerPort), port_), port_);
  form->addRow(tls_);
  form->addRow(Buddy(Tr(kSteerIdentity), identity_), identity_);
  auto* key_row = new QHBoxLayout;
  key_row->addWidget(key_, 1);
  key_row->addWidget(show_key_);
  key_row->addWidget(hex_);
  key_row->addWidget(text_);
  form->addRow(Buddy(Tr(kSteerKey), key_), key_row);
  auto* pw_row = new QHBoxLayout;
  pw_row->addWidget(password_, 1);
  pw_row->addWidget(show_password_);
  form->addRow(Buddy(Tr(kSteerPassword), password_), pw_row);
  form->addRow(Buddy(Tr(kSteerDescription), description_), description_);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(test_);
  bottom->addStretch();
  bottom->addWidget(OkCancel(this));
  // The widgets were created without a parent. Adding the nested layouts to this one, which
  // belongs to the dialog, makes the dialog their parent and owner.
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addLayout(bottom);
  SetHelp(host_, kSteerHost);
  SetHelp(port_, kSteerPort);
  SetHelp(tls_, kSteerTls);
  SetHelp(identity_, kSteerIdentity);
  SetHelp(key_, kSteerKey);
  SetHelp(hex_, kSteerHex);
  SetHelp(text_, kSteerText);
  SetHelp(password_, kSteerPassword);
  SetHelp(description_, kSteerDescription);
  SetHelp(test_, kSteerTest);
  // Needed once by hand, because the check state was set before stateChanged was connected.
  UpdateEnabling();
  resize(480, sizeHint().height());
}

// A partially checked box counts as on, since some of the entries do use encryption and their key
// may need editing. Disabled fields keep their text, and ApplyTo and CurrentTarget still read it.
void NetworkPortDialog::UpdateEnabling() {
  const bool on = tls_->checkState() != Qt::Unchecked;
  for (QWidget* w : std::initializer_list<QWidget*>{identity_, key_, hex_, text_, show_key_}) w->setEnabled(on);
}

// Runs on every toggle of an eye button. Showing is refused while was_empty is false; hiding
// always works.
void NetworkPortDialog::ShowHidden(QToolButton* button, QLineEdit* field, bool was_empty) {
  if (button->isChecked() && !was_empty) {
    // A secret that was stored before this dialog opened stays hidden.
    QSignalBlocker block(button);
    // Without the blocker this would emit toggled and run the method again with the button up,
    // which would set Password mode and mask a readable "~".
    button->setChecked(false);
    Beep();
    return;
  }
  field->setEchoMode(button->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

// Clicking a radio button that is already checked emits clicked again, hence the early return.
// Without it the digits "41" would be taken for two characters and become 34 31. For "~" only the
// notation changes, as there is no key to convert.
void NetworkPortDialog::ToHex() {
  if (!key_as_text_) return;
  if (key_->text() != kDiffers) key_->setText(KeyToHex(KeyFromText(key_->text())));
  key_as_text_ = false;
}

// The way back can fail, because not every key can be shown as text. The field and key_as_text_
// then stay as they were.
void NetworkPortDialog::ToText() {
  if (key_as_text_) return;
  if (key_->text() == kDiffers) {
    key_as_text_ = true;
    return;
  }
  const QByteArray k = KeyFromHex(key_->text());
  if (!KeyShowsAsText(k)) {
    QToolTip::showText(key_->mapToGlobal(QPoint(0, key_->height())), Tr(444), key_);
    Beep();
    QSignalBlocker block(hex_);
    // The click has already moved the mark to text_, so it is put back to agree with key_as_text_,
    // which still says hex.
    hex_->setChecked(true);
    return;
  }
  key_->setText(QString::fromLatin1(k));
  key_as_text_ = true;
}

// Goes by key_as_text_ and not by the radio buttons: they change before the text is converted, the
// flag only afterwards.
QByteArray NetworkPortDialog::CurrentKey() const {
  return key_as_text_ ? KeyFromText(key_->text()) : KeyFromHex(key_->text());
}

// Meant for a single entry, as "~" gets no special treatment here. A port text that is not a
// number gives 0, and a partially checked box counts as no encryption.
Target NetworkPortDialog::CurrentTarget() const {
  Target t;
  t.host = host_->text().trimmed();
  t.data_port = static_cast<uint16_t>(port_->currentText().toUInt());
  t.encryption = tls_->checkState() == Qt::Checked;
  t.psk_identity = identity_->text();
  t.preshared_key = CurrentKey();
  t.password = apps::EightBit(password_->text(), kMaxPasswordChars);
  return t;
}

// Element i of the result belongs to entries[i]. A field counts as changed when it differs from
// its initial text and is not "~".
QList<NetworkPortDialog::Changes> NetworkPortDialog::ApplyTo(const QList<RemotePort*>& entries) const {
  QList<Changes> out;
  auto changed = [](const QString& now, const QString& before) { return now != before && now != kDiffers; };
  // Texts that go into the file lose TAB and line breaks.
  auto clean = [](QString s) {
    // Only host, identity and description need this; the file stores password and key as hex
    // digits, which cannot break a line apart.
    s.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return s;
  };
  const QString host = clean(host_->text().trimmed());
  const QString port = port_->currentText().trimmed();
  bool port_ok = false;
  const uint port_value = port.toUInt(&port_ok);
  // The notation counts too, because the same characters can mean another key: "41" is the two
  // bytes 34 31 as text but the one byte 41 as hex digits.
  const bool key_changed = key_->text() != kDiffers && (key_->text() != key0_ || key_as_text_ != key_as_text0_);
  for (RemotePort* p : entries) {
    Changes c;
    const RemotePort before = *p;
    if (changed(host, host0_)) p->host = host;
    // An empty, non-numeric or too large port, such as 70000, leaves the entry's port as it is.
    if (changed(port, port0_) && port_ok && port_value <= 0xFFFF) p->data_port = static_cast<uint16_t>(port_value);
    // A partially checked box means "leave each entry's setting alone".
    if (tls_->checkState() != tls0_ && tls_->checkState() != Qt::PartiallyChecked)
      p->encryption = tls_->checkState() == Qt::Checked;
    if (changed(identity_->text(), identity0_)) p->psk_identity = clean(identity_->text());
    if (key_changed) p->preshared_key = CurrentKey();
    if (changed(password_->text(), password0_)) p->password = apps::EightBit(password_->text(), kMaxPasswordChars);
    if (changed(description_->text(), description0_)) p->description = clean(description_->text());
    // The result compares values before and after, not edits. Switching the key to hex digits
    // rewrites the same bytes and so reports no change of credentials.
    c.host = p->host != before.host;
    c.port = p->data_port != before.data_port;
    c.credentials = !p->SameCredentials(before);
    out << c;
  }
  return out;
}

ConnectDialog::ConnectDialog(const QList<int>& coms, int current, QWidget* parent) : QDialog(parent) {
  setWindowTitle(Tr(137));
  coms_ = new QListWidget;
  QList<int> sorted = coms;
  std::sort(sorted.begin(), sorted.end());
  for (int c : sorted) {
    auto* item = new QListWidgetItem(FormatPrintf(Tr(kSteerComName), {QString::number(c)}), coms_);
    // The number travels with the item, so com() need not parse the translated label and sorting
    // cannot mix up rows and ports.
    item->setData(Qt::UserRole, c);
    if (c == current) coms_->setCurrentItem(item);
  }
  // If current is not among the ports, the first row is selected, so com() returns 0 only when
  // there is no selected row, as with an empty list.
  if (!coms_->currentItem() && coms_->count() > 0) coms_->setCurrentRow(0);
  mode_ = new QComboBox;
  // Each row carries its validity constant, so validity() does not depend on the order of the
  // rows.
  mode_->addItem(Tr(kSteerModeUnlimited), kValidityUnlimited);
  mode_->addItem(Tr(kSteerModeOnce), kValidityOnce);
  mode_->addItem(Tr(kSteerModeToday), kValidityToday);
  mode_->setCurrentIndex(0);
  connect(coms_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  auto* form = new QFormLayout;
  form->addRow(Buddy(Tr(kSteerConnectCom), coms_), coms_);
  form->addRow(Buddy(Tr(kSteerConnectMode), mode_), mode_);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addWidget(OkCancel(this));
  SetHelp(coms_, kSteerConnectCom);
  SetHelp(mode_, kSteerConnectMode);
}

int ConnectDialog::com() const {
  return coms_->currentItem() ? coms_->currentItem()->data(Qt::UserRole).toInt() : 0;
}

int ConnectDialog::validity() const { return mode_->currentData().toInt(); }

HighlightDialog::HighlightDialog(const Highlight& h, QWidget* parent) : QDialog(parent) {
  setWindowTitle(Tr(133));
  on_ = new QCheckBox(Tr(kSteerHilite));
  low_ = new QLineEdit(h.low);
  high_ = new QLineEdit(h.high);
  on_->setChecked(h.on);
  auto update = [this] {
    low_->setEnabled(on_->isChecked());
    high_->setEnabled(on_->isChecked());
  };
  connect(on_, &QCheckBox::toggled, this, update);
  // Called once by hand, because toggled was not yet connected when the box was set.
  update();
  auto* form = new QFormLayout;
  form->addRow(on_);
  form->addRow(Buddy(Tr(kSteerFrom), low_), low_);
  form->addRow(Buddy(Tr(kSteerTo), high_), high_);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addWidget(OkCancel(this));
  SetHelp(on_, kSteerHilite);
  SetHelp(low_, kSteerFrom);
  SetHelp(high_, kSteerTo);
}

// The bounds are returned even when the highlight is off, so the range is still there when it is
// switched on again. They are trimmed but not checked to be addresses.
Highlight HighlightDialog::value() const {
  return Highlight{on_->isChecked(), low_->text().trimmed(), high_->text().trimmed()};
}

}  // namespace portvane::steerling
