/*
 * Fills a form from one port entry, keeps its controls consistent while the user edits, and turns
 * them back into the entry's packed fields in accept(). The key exists here just as the text of
 * its line edit, so key_hex_ decides how that text is read and has to change together with the
 * text and its length limit. Addresses from the device search reach the address list through
 * AddFound(). The credential test and the name reading share busy_: BeginWork() raises it before a
 * task starts, and the result callback lowers it with EndWork() before it reports to the user.
 */
#include "apps/portdesk/lanbox_dialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>
#include <QWhatsThis>

#include "apps/common/psk_key_text.h"
#include "apps/common/strings.h"
#include "apps/portdesk/device_search.h"
#include "apps/portdesk/port_dialog.h"
#include "apps/portdesk/sheet_page.h"
#include "apps/portdesk/ui.h"
#include "lanbox/protocol.h"

namespace portvane::portdesk {

using apps::Tr;
using config::PortEntry;

namespace {

// Stored as the target address while the target is still to be chosen; an entry holding exactly
// this text opens with the "later" box checked.
constexpr char kTargetLater[] = "0.0.0.0";
// The key field: text of at most 63 8-bit characters, or hex of at most 64
// bytes (128 digits and a blank after every second byte).
constexpr int kKeyTextChars = static_cast<int>(config::kPskField) - 1;
// With a field of 64 bytes this gives 128 + 32 - 1 = 159 characters; the 1 is the blank that would
// trail after the last pair.
constexpr int kKeyHexChars = static_cast<int>(config::kPskField) * 2 + static_cast<int>(config::kPskField) / 2 - 1;
// Reading hex back into text takes at most this many bytes.
constexpr size_t kHexToTextBytes = 79;
// How long the address list of a new port may stay open by itself, counted from the construction
// of the dialog.
constexpr int kDropDownMs = 500;
// MsrFake: the simulation bits and their source in bits 0-1 (DCD) and 8-9
// (RI).
constexpr uint32_t kSimulateDcd = 0x0010;
// Equals kSimulateDcd << 8. accept() builds the RI half by that shift, so the two constants have
// to move together.
constexpr uint32_t kSimulateRi = 0x1000;
// Bits 0-1 of baud_table hold the baud set, stored as the list index plus one; bits 2 and 3 are
// the two flags below.
constexpr uint32_t kBaudSetMask = 0x03;
constexpr uint32_t kBaudRound = 0x04;
constexpr uint32_t kBaudCustom = 0x08;

// Gives a control the object name and the help of one id, and returns it with its own type so that
// the call can wrap the constructor. Id 1040 yields the name "field1040".
template <typename W>
W* Named(W* w, int id) {
  w->setObjectName(QStringLiteral("field%1").arg(id));
  SetHelp(w, id);
  return w;
}

// Only characters that have an 8-bit form.
QValidator* EightBitValidator(QObject* parent) {
  // U+0000 is outside the range too. The star lets an empty text pass, so the field can be
  // cleared.
  return new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("[\\x{0001}-\\x{00ff}]*")), parent);
}

// Decimal numbers from 0 to 65535, nothing else (not even on the way).
class PortValidator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int&) const override {
    // Intermediate lets the user empty the field before typing another number.
    if (input.isEmpty()) return Intermediate;
    // isDigit() also accepts digits of other scripts, which lie above '9' in Unicode; the second
    // test turns them away.
    for (QChar c : input)
      if (!c.isDigit() || c.unicode() > '9') return Invalid;
    // The length test comes first and limits toInt() to five digits: "65535" passes, "65536" and
    // "000080" are refused.
    return input.size() <= 5 && input.toInt() <= 65535 ? Acceptable : Invalid;
  }
};

QComboBox* SourceList(QWidget* parent) {
  auto* c = new QComboBox(parent);
  // The indices 0 to 3 of these four entries are the values of the two-bit source fields in
  // msr_fake, so their order and number belong to the stored format.
  for (int id = 272; id <= 275; ++id) c->addItem(Tr(id));
  return c;
}

QMessageBox::Icon IconOf(apps::BoxIcon icon) {
  switch (icon) {
    case apps::BoxIcon::kInformation: return QMessageBox::Information;
    case apps::BoxIcon::kWarning: return QMessageBox::Warning;
    case apps::BoxIcon::kError: return QMessageBox::Critical;
  }
  return QMessageBox::Information;
}

}  // namespace

void ShowCredentialOutcome(QWidget* parent, const apps::CredentialOutcome& o) {
  MessageRequest r;
  // message_id is passed on just for outcomes of kind kMessage; for the others the request carries
  // 0, while caption and text still come from the outcome.
  r.id = o.kind == apps::CredentialOutcome::Kind::kMessage ? o.message_id : 0;
  r.caption = apps::OutcomeCaption(o);
  r.text = apps::OutcomeText(o);
  r.icon = IconOf(o.icon);
  Hooks().message(parent, r);
}

uint16_t& LanboxDialog::NamePort() {
  // StartRead() reads this at every start, so a value written through the reference applies from
  // the next reading on, even in an open dialog.
  static uint16_t port = lanbox::kSystemNamePort;
  return port;
}

uint16_t& LanboxDialog::SearchPort() {
  // Read while a dialog is being constructed: a value set later affects dialogs opened afterwards,
  // not one that is already open.
  static uint16_t port = lanbox::kSearchPort;
  return port;
}

// The order matters: create the controls, lay them out, fill them from the entry, then connect the
// handlers. Filling first keeps the handlers from running on half-filled fields, but
// UpdateCommandPort() and UpdateEnabling() must then be called once by hand. The entry is kept as
// a plain pointer and has to stay valid until accept() has written to it.
LanboxDialog::LanboxDialog(PortEntry* entry, QWidget* parent)
    : QDialog(parent), entry_(entry), tasks_(std::make_unique<apps::NetworkTasks>()) {
  setObjectName(QStringLiteral("lanboxDialog"));
  setWindowTitle(PortDialogTitle(108, *entry));

  // Target.
  target_later_ = Named(new QCheckBox(Tr(1039), this), 1039);
  address_ = Named(new QComboBox(this), 1040);
  address_->setEditable(true);
  // Keeps Enter from adding the typed text to the list, which is filled by the device search.
  address_->setInsertPolicy(QComboBox::NoInsert);
  address_->lineEdit()->setMaxLength(static_cast<int>(config::kMaxAddressChars));
  address_->setMinimumContentsLength(24);
  port_ = Named(new QComboBox(this), 1041);
  port_->setEditable(true);
  port_->setInsertPolicy(QComboBox::NoInsert);
  for (int i = 0; i < lanbox::kMaxSerialPorts; ++i)
    port_->addItem(QString::number(lanbox::DataPortFor(i)));
  port_->lineEdit()->setValidator(new PortValidator(port_));
  port_->lineEdit()->setMaxLength(5);
  command_port_ = Named(new QLineEdit(this), 1200);
  command_port_->setReadOnly(true);
  command_port_->setMaximumWidth(70);

  // Credentials.
  tls_ = Named(new QCheckBox(Tr(1189), this), 1189);
  identity_ = Named(new QLineEdit(this), 1195);
  identity_->setMaxLength(static_cast<int>(config::kMaxPskIdentityChars));
  key_ = Named(new QLineEdit(this), 1194);
  key_->setEchoMode(QLineEdit::Password);
  key_->setValidator(EightBitValidator(key_));
  hex_ = Named(new QRadioButton(Tr(1198), this), 1198);
  text_ = Named(new QRadioButton(Tr(1199), this), 1199);
  auto* modes = new QButtonGroup(this);
  modes->addButton(hex_);
  modes->addButton(text_);
  // Shares caption 1196 with the password's box, but has an id of its own so that object names and
  // help stay distinct.
  show_key_ = Named(new QCheckBox(Tr(1196), this), 1197);
  password_ = Named(new QLineEdit(this), 1043);
  password_->setEchoMode(QLineEdit::Password);
  password_->setMaxLength(static_cast<int>(config::kMaxPasswordChars));
  password_->setValidator(EightBitValidator(password_));
  show_password_ = Named(new QCheckBox(Tr(1196), this), 1196);
  test_ = Named(new QPushButton(Tr(1044), this), 1044);

  // Serial options.
  baud_ = Named(new QComboBox(this), 1161);
  baud_->addItems({Tr(apps::kBaudSet1), Tr(apps::kBaudSet2), Tr(apps::kBaudUnknown)});
  fifo_ = Named(new QCheckBox(Tr(1048), this), 1048);
  round_ = Named(new QCheckBox(Tr(1162), this), 1162);
  custom_ = Named(new QCheckBox(Tr(1172), this), 1172);
  dcd_ = Named(new QCheckBox(Tr(1049), this), 1049);
  dcd_list_ = Named(SourceList(this), 1050);
  ri_ = Named(new QCheckBox(Tr(1051), this), 1051);
  ri_list_ = Named(SourceList(this), 1052);

  description_ = Named(new QLineEdit(this), 1053);
  description_->setMaxLength(static_cast<int>(config::kMaxDescriptionChars));
  read_ = Named(new QPushButton(Tr(1054), this), 1054);

  // Layout.
  auto* target = new QGroupBox(Tr(apps::kGroupTarget), this);
  auto* tg = new QGridLayout(target);
  tg->addWidget(target_later_, 0, 0, 1, 4);
  auto* address_label = new QLabel(Tr(1040), this);
  address_label->setBuddy(address_);
  tg->addWidget(address_label, 1, 0);
  tg->addWidget(address_, 1, 1, 1, 3);
  auto* port_label = new QLabel(Tr(1041), this);
  port_label->setBuddy(port_);
  tg->addWidget(port_label, 2, 0);
  auto* port_row = new QHBoxLayout;
  port_row->addWidget(port_);
  port_row->addWidget(new QLabel(Tr(1200), this));
  port_row->addWidget(command_port_);
  port_row->addStretch();
  tg->addLayout(port_row, 2, 1, 1, 3);

  auto* cred = new QGroupBox(Tr(apps::kGroupCredentials), this);
  auto* cg = new QGridLayout(cred);
  cg->addWidget(tls_, 0, 0, 1, 3);
  auto* id_label = new QLabel(Tr(1195), this);
  id_label->setBuddy(identity_);
  cg->addWidget(id_label, 1, 0);
  cg->addWidget(identity_, 1, 1, 1, 2);
  auto* key_label = new QLabel(Tr(1194), this);
  key_label->setBuddy(key_);
  cg->addWidget(key_label, 2, 0);
  cg->addWidget(key_, 2, 1, 1, 2);
  auto* mode_row = new QHBoxLayout;
  mode_row->addWidget(hex_);
  mode_row->addWidget(text_);
  mode_row->addStretch();
  mode_row->addWidget(show_key_);
  cg->addLayout(mode_row, 3, 1, 1, 2);
  auto* pw_label = new QLabel(Tr(1043), this);
  pw_label->setBuddy(password_);
  cg->addWidget(pw_label, 4, 0);
  cg->addWidget(password_, 4, 1, 1, 2);
  cg->addWidget(show_password_, 5, 1);
  cg->addWidget(test_, 5, 2);

  auto* serial = new QGroupBox(Tr(apps::kGroupSerial), this);
  auto* sg = new QGridLayout(serial);
  auto* baud_label = new QLabel(Tr(1161), this);
  baud_label->setBuddy(baud_);
  sg->addWidget(baud_label, 0, 0);
  sg->addWidget(baud_, 0, 1);
  sg->addWidget(round_, 1, 0, 1, 2);
  sg->addWidget(custom_, 2, 0, 1, 2);
  sg->addWidget(fifo_, 3, 0, 1, 2);
  auto* sim = new QGroupBox(Tr(apps::kGroupStatusSim), this);
  auto* mg = new QGridLayout(sim);
  mg->addWidget(dcd_, 0, 0);
  mg->addWidget(dcd_list_, 0, 1);
  mg->addWidget(ri_, 1, 0);
  mg->addWidget(ri_list_, 1, 1);
  mg->setRowStretch(2, 1);
  auto* options_row = new QHBoxLayout;
  options_row->addWidget(serial);
  options_row->addWidget(sim);

  auto* desc_row = new QHBoxLayout;
  auto* desc_label = new QLabel(Tr(1053), this);
  desc_label->setBuddy(description_);
  desc_row->addWidget(desc_label);
  desc_row->addWidget(description_, 1);
  desc_row->addWidget(read_);

  auto* buttons = new QDialogButtonBox(this);
  auto* ok = buttons->addButton(Tr(apps::kButtonOk), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setDefault(true);
  buttons->addButton(Tr(apps::kButtonCancel), QDialogButtonBox::RejectRole)
      ->setObjectName(QStringLiteral("cancel"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* lay = new QVBoxLayout(this);
  lay->addWidget(target);
  lay->addWidget(cred);
  lay->addLayout(options_row);
  lay->addLayout(desc_row);
  lay->addWidget(buttons);

  // Fill the fields from the entry.
  const QString addr = QString::fromStdString(entry->target_address);
  address_->setEditText(addr);
  target_later_->setChecked(addr == QLatin1String(kTargetLater));
  port_->setEditText(QString::number(entry->data_port & 0xFFFF));
  tls_->setChecked(entry->encryption & 0x01);
  identity_->setText(QString::fromStdString(entry->psk_identity));
  // The length is capped at kPskField, so a larger stored psk_length does not make this read
  // beyond the field.
  const QByteArray key(reinterpret_cast<const char*>(entry->psk.data()),
                       static_cast<qsizetype>(std::min(entry->psk_length, config::kPskField)));
  key_hex_ = !apps::KeyShowsAsText(key);
  // The limit must be set before the text, because setText() cuts to the current limit: 32 key
  // bytes take 79 characters in hex and would lose their tail under the text limit of 63.
  key_->setMaxLength(key_hex_ ? kKeyHexChars : kKeyTextChars);
  key_->setText(key_hex_ ? apps::KeyToHex(key) : apps::FromEightBit(key));
  (key_hex_ ? hex_ : text_)->setChecked(true);
  password_->setText(apps::FromEightBit(QByteArray::fromStdString(entry->password)));
  // A field that starts empty holds nothing from the configuration, so the show box works from the
  // beginning.
  password_typed_ = password_->text().isEmpty();
  key_typed_ = key_->text().isEmpty();
  const uint32_t set = entry->baud_table & kBaudSetMask;
  // Sets 1, 2 and 3 select entries 0, 1 and 2. A stored 0 selects the last entry as well, which
  // accept() writes as 3.
  baud_->setCurrentIndex(set == 0 ? 2 : static_cast<int>(set) - 1);
  round_->setChecked(entry->baud_table & kBaudRound);
  custom_->setChecked(entry->baud_table & kBaudCustom);
  fifo_->setChecked(entry->fifo);
  dcd_->setChecked(entry->msr_fake & kSimulateDcd);
  dcd_list_->setCurrentIndex(static_cast<int>(entry->msr_fake & 0x03));
  ri_->setChecked(entry->msr_fake & kSimulateRi);
  // An msr_fake of 0x1201, for instance, checks RI with source 2; its low byte selects source 1
  // for DCD but leaves the DCD box unchecked.
  ri_list_->setCurrentIndex(static_cast<int>((entry->msr_fake >> 8) & 0x03));
  description_->setText(QString::fromStdString(entry->description));
  UpdateCommandPort();

  // Behaviour.
  connect(target_later_, &QCheckBox::toggled, this, &LanboxDialog::UpdateEnabling);
  connect(tls_, &QCheckBox::toggled, this, &LanboxDialog::UpdateEnabling);
  connect(dcd_, &QCheckBox::toggled, this, &LanboxDialog::UpdateEnabling);
  connect(ri_, &QCheckBox::toggled, this, &LanboxDialog::UpdateEnabling);
  connect(port_, &QComboBox::editTextChanged, this, &LanboxDialog::UpdateCommandPort);
  connect(port_, &QComboBox::currentIndexChanged, this, &LanboxDialog::UpdateCommandPort);
  // clicked() is emitted for user actions and not for setChecked(), so ShowKeyAsText() can move
  // the mark back to hex without triggering ShowKeyAsHex().
  connect(hex_, &QRadioButton::clicked, this, &LanboxDialog::ShowKeyAsHex);
  connect(text_, &QRadioButton::clicked, this, &LanboxDialog::ShowKeyAsText);
  // The flag is set when the field becomes empty and is not reset afterwards: a user who deletes a
  // stored password and types a new one can then check the show box.
  connect(password_, &QLineEdit::textChanged, this, [this](const QString& t) {
    if (t.isEmpty()) password_typed_ = true;
  });
  connect(key_, &QLineEdit::textChanged, this, [this](const QString& t) {
    if (t.isEmpty()) key_typed_ = true;
  });
  connect(show_password_, &QCheckBox::toggled, this,
          [this](bool on) { ToggleHidden(password_, show_password_, password_typed_, on); });
  connect(show_key_, &QCheckBox::toggled, this,
          [this](bool on) { ToggleHidden(key_, show_key_, key_typed_, on); });
  connect(test_, &QPushButton::clicked, this, &LanboxDialog::StartTest);
  connect(read_, &QPushButton::clicked, this, &LanboxDialog::StartRead);
  UpdateEnabling();

  // The device search runs while the dialog is open.
  if (SearchPort() != 0) {
    // With a search port of 0 this is skipped and search_ stays null, which callers of search()
    // have to expect.
    search_ = new DeviceSearch(this, SearchPort());
    connect(search_, &DeviceSearch::Found, this, &LanboxDialog::AddFound);
  }

  // A new port: show the list (the search results fill it) for a moment,
  // and put it away again, keeping what was typed meanwhile. An empty list
  // cannot drop down: it does as soon as the first answer arrives.
  if (addr.isEmpty()) {
    drop_down_ = true;
    // The dialog is not visible yet in the constructor; a delay of 0 moves the attempt into the
    // event loop.
    QTimer::singleShot(0, this, [this] {
      if (isVisible() && address_->count() > 0) address_->showPopup();
    });
    QTimer::singleShot(kDropDownMs, this, [this] {
      drop_down_ = false;
      // When the list is already closed, the text is left as it is.
      if (!address_->view()->isVisible()) return;
      const QString typed = address_->currentText();
      address_->hidePopup();
      address_->setEditText(typed);
    });
  }
}

// The wait cursor belongs to the whole application, so closing the dialog during a test or reading
// must give it back. EndWork() also touches the controls, which still exist here: the base class
// deletes the child widgets later.
LanboxDialog::~LanboxDialog() {
  while (busy_ > 0) EndWork();
}

// Derives the enabled states afresh from the boxes and busy_. The key controls need both a target
// and TLS, so checking "later" switches them off whatever the TLS box says. The busy test has to
// come last, since the first loop may just have enabled the two buttons.
void LanboxDialog::UpdateEnabling() {
  const bool target = !target_later_->isChecked();
  const bool tls = target && tls_->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(address_), static_cast<QWidget*>(port_),
                     static_cast<QWidget*>(password_), static_cast<QWidget*>(show_password_),
                     static_cast<QWidget*>(test_), static_cast<QWidget*>(read_),
                     static_cast<QWidget*>(tls_)})
    w->setEnabled(target);
  for (QWidget* w : {static_cast<QWidget*>(key_), static_cast<QWidget*>(identity_),
                     static_cast<QWidget*>(hex_), static_cast<QWidget*>(text_),
                     static_cast<QWidget*>(show_key_)})
    w->setEnabled(tls);
  dcd_list_->setEnabled(dcd_->isChecked());
  ri_list_->setEnabled(ri_->isChecked());
  // A test or reading already running keeps its buttons off.
  if (busy_ > 0) {
    test_->setEnabled(false);
    read_->setEnabled(false);
  }
}

// The command port lies kCommandPortOffset above the data port. Text that is no number, such as an
// empty field, blanks the display.
void LanboxDialog::UpdateCommandPort() {
  bool ok = false;
  const int port = port_->currentText().toInt(&ok);
  command_port_->setText(ok ? QString::number(port + lanbox::kCommandPortOffset) : QString());
}

void LanboxDialog::ShowKeyAsHex() {
  // A second conversion would take the hex digits themselves for the characters of the key.
  if (key_hex_) return;
  // The bytes are taken while the field still holds the text form; the limit is then raised before
  // the longer hex form goes in.
  const QByteArray bytes = apps::EightBit(key_->text(), static_cast<size_t>(kKeyTextChars));
  key_hex_ = true;
  key_->setMaxLength(kKeyHexChars);
  key_->setText(apps::KeyToHex(bytes));
}

void LanboxDialog::ShowKeyAsText() {
  if (!key_hex_) return;
  // The cap of 79 lies above the 63 bytes a text key can hold, so an overlong key is still
  // recognised: 64 bytes come back as 64, fail the size test below and stay in hex.
  const QByteArray bytes = apps::KeyFromHex(key_->text(), kHexToTextBytes);
  // A key longer than the text form holds would lose bytes: it stays hex
  // as well.
  if (!apps::KeyShowsAsText(bytes) || bytes.size() > kKeyTextChars) {
    QWhatsThis::showText(key_->mapToGlobal(key_->rect().bottomLeft()), Tr(444), key_);
    Beep();
    // The click has already moved the mark to the text button while key_hex_ is still true; the
    // two must agree again.
    hex_->setChecked(true);
    return;
  }
  key_hex_ = false;
  key_->setMaxLength(kKeyTextChars);
  key_->setText(apps::FromEightBit(bytes));
}

void LanboxDialog::ToggleHidden(QLineEdit* field, QCheckBox* button, bool typed_here, bool on) {
  if (on && !typed_here) {
    // Text that came from the configuration is never shown.
    Beep();
    // Unchecking would emit toggled() and enter this method again; the blocker suppresses that
    // until it goes out of scope.
    const QSignalBlocker block(button);
    button->setChecked(false);
    return;
  }
  field->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
}

void LanboxDialog::AddFound(const QString& address) {
  // Repeated reports of one address leave a single row.
  if (address_->findText(address, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0) return;
  // Adding an item must not replace what the user typed.
  const QString typed = address_->currentText();
  address_->addItem(address);
  address_->setEditText(typed);
  // Applies just during the first moment of a new port; once the timer has cleared drop_down_,
  // further results join the list without opening it.
  if (drop_down_ && isVisible() && !address_->view()->isVisible()) address_->showPopup();
}

// Decodes key and password with the same limits as accept(), so a test uses what "OK" would store.
// An empty port field gives port 0.
apps::CredentialInput LanboxDialog::CredentialFields() const {
  apps::CredentialInput in;
  in.address = address_->currentText();
  in.data_port = static_cast<uint16_t>(port_->currentText().toInt() & 0xFFFF);
  in.tls = tls_->isChecked();
  in.identity = identity_->text();
  in.key = key_hex_ ? apps::KeyFromHex(key_->text(), config::kPskField)
                    : apps::KeyFromText(key_->text(), static_cast<size_t>(kKeyTextChars));
  in.password = apps::EightBit(password_->text(), config::kMaxPasswordChars);
  return in;
}

void LanboxDialog::BeginWork() {
  // Override cursors stack, so one is set on the step from 0 to 1 and EndWork() removes it on the
  // step back to 0.
  if (busy_++ == 0) QApplication::setOverrideCursor(Qt::WaitCursor);
  test_->setEnabled(false);
  read_->setEnabled(false);
}

void LanboxDialog::EndWork() {
  // An unmatched call is ignored; otherwise the count would go negative and miss the step to 0.
  if (busy_ == 0) return;
  if (--busy_ == 0) {
    QApplication::restoreOverrideCursor();
    // The buttons are not simply switched on again, because "later" may have been checked while
    // the task ran.
    UpdateEnabling();
  }
}

void LanboxDialog::StartTest() {
  if (busy_ > 0) return;
  BeginWork();
  tasks_->StartCredentialTest(CredentialFields(), this,
                              [this](const apps::CredentialOutcome& o) {
                                last_outcome_ = o;
                                // Ends the work before the box opens, so the wait cursor is gone
                                // while the message is up.
                                EndWork();
                                ShowCredentialOutcome(this, o);
                              });
}

void LanboxDialog::StartRead() {
  if (busy_ > 0) return;
  apps::SystemNameInput in;
  in.address = address_->currentText();
  in.password = apps::EightBit(password_->text(), config::kMaxPasswordChars);
  in.port = NamePort();
  BeginWork();
  // The input is captured by value: the address field can be edited during the reading, and the
  // message for an unresolved name must show the address that was asked for.
  tasks_->StartSystemNameRead(in, this, [this, in](const apps::SystemNameResult& r) {
    last_name_ = r;
    EndWork();
    switch (r.status) {
      case apps::SystemNameResult::Status::kName:
        // Changes the field alone; the name reaches the entry when the dialog is accepted.
        description_->setText(r.name.left(static_cast<int>(config::kMaxDescriptionChars)));
        return;
      case apps::SystemNameResult::Status::kUnresolved:
        ShowMessage(this, 656, apps::FormatText(Tr(656), {in.address}), QMessageBox::Warning,
                    QMessageBox::Ok, QMessageBox::NoButton, 657);
        return;
      case apps::SystemNameResult::Status::kConnectFailed:
      case apps::SystemNameResult::Status::kUnexpectedReply:
        Beep();
        return;
      case apps::SystemNameResult::Status::kPasswordRequest:
        Beep();
        password_->setFocus();
        // With the old password selected, the next keystroke replaces it.
        password_->selectAll();
        return;
    }
  });
}

// Converts the controls into the entry's stored form, cutting the texts to the entry's limits
// independently of the widgets' own limits. The base class is called last, so the entry is
// complete when the dialog reports acceptance.
void LanboxDialog::accept() {
  PortEntry& e = *entry_;
  e.target_address = target_later_->isChecked()
                         ? std::string(kTargetLater)
                         : address_->currentText()
                               .left(static_cast<int>(config::kMaxAddressChars))
                               .toStdString();
  e.data_port = static_cast<uint32_t>(port_->currentText().toInt() & 0xFFFF);
  e.encryption = tls_->isChecked() ? 1 : 0;
  e.psk_identity =
      identity_->text().left(static_cast<int>(config::kMaxPskIdentityChars)).toStdString();
  const QByteArray key = key_hex_ ? apps::KeyFromHex(key_->text(), config::kPskField)
                                  : apps::KeyFromText(key_->text(), static_cast<size_t>(kKeyTextChars));
  // Cleared first, so that a shorter new key leaves no bytes of a longer old one behind it.
  e.psk.fill(0);
  std::copy(key.begin(), key.end(), e.psk.begin());
  e.psk_length = static_cast<size_t>(key.size());
  e.password = apps::EightBit(password_->text(), config::kMaxPasswordChars).toStdString();
  // Bits above the low four are kept. With 0xF0 stored, the second baud set and rounding checked,
  // the result is 0xF0 | 2 | 4 = 0xF6.
  e.baud_table = (e.baud_table & ~(kBaudSetMask | kBaudRound | kBaudCustom)) |
                 static_cast<uint32_t>(baud_->currentIndex() + 1) |
                 (round_->isChecked() ? kBaudRound : 0) | (custom_->isChecked() ? kBaudCustom : 0);
  e.fifo = fifo_->isChecked();
  // Rebuilt from nothing: an unchecked signal contributes nothing.
  uint32_t msr = 0;
  // DCD with source 1 gives 0x0011 and RI with source 2 gives 0x12 << 8 = 0x1200, together 0x1211;
  // the constructor reads the same bits back.
  if (dcd_->isChecked()) msr |= kSimulateDcd + static_cast<uint32_t>(dcd_list_->currentIndex());
  if (ri_->isChecked()) msr |= (kSimulateDcd + static_cast<uint32_t>(ri_list_->currentIndex())) << 8;
  e.msr_fake = msr;
  e.description =
      description_->text().left(static_cast<int>(config::kMaxDescriptionChars)).toStdString();
  QDialog::accept();
}

}  // namespace portvane::portdesk
