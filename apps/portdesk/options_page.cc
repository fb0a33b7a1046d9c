/*
 * Translates one flag word into check boxes and lists and back. FromFlags() decodes the word into
 * list indexes and ToFlags() encodes them again, with Show() and Read() moving the result to and
 * from the widgets. A user's change is written to the options at once, after which SelectProfile()
 * checks whether the word now equals one of the two profiles. Leave() can hold the user on the
 * page once.
 */
#include "apps/portdesk/options_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "apps/common/strings.h"
#include "apps/portdesk/ui.h"

namespace portvane::portdesk {

using apps::Tr;

LanboxFlagControls LanboxFlagControls::FromFlags(uint32_t f) {
  LanboxFlagControls c;
  c.open_unreachable = f & 0x2000;
  // Both low bits give index 0, bit 0x0002 alone gives 1, and the rest give 2. The full mask has
  // to be tested first, because it contains the bit of the second test.
  c.status_poll = (f & 0x0003) == 0x0003 ? 0 : (f & 0x0002) ? 1 : 2;
  // The same order matters here: 0x040C includes 0x000C, so the wider pattern is tested first.
  c.writes = (f & 0x040C) == 0x040C ? 0 : (f & 0x000C) == 0x000C ? 1 : 2;
  c.link_end = (f & 0x0200) ? 2 : (f & 0x0020) ? 1 : 0;
  c.purge_txclear = f & 0x1000;
  c.new_data = (f & 0x0040) ? 0 : (f & 0x0080) ? 1 : 2;
  return c;
}

// The indexes must be 0 to 2, as they address the tables directly. The robust word 0x2E40 decodes
// to an open_unreachable of true and the indexes 2, 2, 2 and 0, which encode to 0x2000 | 0x0400 |
// 0x0200 | 0x0040 = 0x2640; the kept bit 0x0800 completes it.
uint32_t LanboxFlagControls::ToFlags(uint32_t kept) const {
  static constexpr uint32_t poll[] = {0x0003, 0x0002, 0};
  static constexpr uint32_t writes_bits[] = {0x040C, 0x000C, 0x0400};
  static constexpr uint32_t end[] = {0, 0x0020, 0x0200};
  static constexpr uint32_t data[] = {0x0040, 0x0080, 0};
  uint32_t f = kept & kFlagsWithoutControl;
  if (open_unreachable) f |= 0x2000;
  f |= poll[status_poll] | writes_bits[writes] | end[link_end] | data[new_data];
  if (purge_txclear) f |= 0x1000;
  return f;
}

OptionsPage::OptionsPage(config::DriverOptions* options, QWidget* parent)
    : SheetPage(kMaskBit, parent), options_(options) {
  setObjectName(QStringLiteral("page104"));
  auto make_check = [this](int id) {
    auto* c = new QCheckBox(Tr(id), this);
    c->setObjectName(QStringLiteral("check%1").arg(id));
    SetHelp(c, id);
    connect(c, &QCheckBox::clicked, this, [this] {
      if (filling_) return;
      // The old word goes in as kept, so bit 0x0800 survives an edit and a user who undoes it gets
      // the robust profile recognized again.
      options_->lanbox_flags = Read().ToFlags(options_->lanbox_flags);
      SelectProfile();
      MarkChanged();
    });
    return c;
  };
  auto make_combo = [this](int id, std::initializer_list<int> items) {
    auto* c = new QComboBox(this);
    c->setObjectName(QStringLiteral("combo%1").arg(id));
    for (int s : items) c->addItem(Tr(s));
    SetHelp(c, id);
    connect(c, &QComboBox::activated, this, [this] {
      if (filling_) return;
      options_->lanbox_flags = Read().ToFlags(options_->lanbox_flags);
      SelectProfile();
      MarkChanged();
    });
    return c;
  };
  QCheckBox* unreachable = make_check(1164);
  auto* form = new QFormLayout;
  form->addRow(Tr(1104), make_combo(1104, {276, 277, 278}));
  form->addRow(Tr(1105), make_combo(1105, {280, 281, 282}));
  form->addRow(Tr(1106), make_combo(1106, {284, 285, 286}));
  QCheckBox* purge = make_check(1163);

  auto* group = new QGroupBox(Tr(apps::kGroupLinkFailures), this);
  auto* gform = new QFormLayout(group);
  gform->addRow(Tr(1110), make_combo(1110, {288, 289, 290}));

  auto* profile = new QComboBox(this);
  profile->setObjectName(QStringLiteral("combo1111"));
  profile->addItems({Tr(292), Tr(294)});
  SetHelp(profile, 1111);
  connect(profile, &QComboBox::activated, this, [this](int index) {
    // A profile replaces the whole word, including the bit that has no control.
    options_->lanbox_flags = index == 0 ? kElegantFlags : kRobustFlags;
    Show(options_->lanbox_flags);
    MarkChanged();
  });
  auto* pform = new QFormLayout;
  pform->addRow(Tr(1111), profile);

  auto* lay = new QVBoxLayout(this);
  lay->addWidget(unreachable);
  lay->addLayout(form);
  lay->addWidget(purge);
  lay->addWidget(group);
  lay->addLayout(pform);
  lay->addStretch(1);
  Activate();
}

QCheckBox* OptionsPage::check(int id) const {
  return findChild<QCheckBox*>(QStringLiteral("check%1").arg(id));
}
QComboBox* OptionsPage::combo(int id) const {
  return findChild<QComboBox*>(QStringLiteral("combo%1").arg(id));
}

LanboxFlagControls OptionsPage::Read() const {
  LanboxFlagControls c;
  c.open_unreachable = check(1164)->isChecked();
  c.status_poll = combo(1104)->currentIndex();
  c.writes = combo(1105)->currentIndex();
  c.link_end = combo(1106)->currentIndex();
  c.purge_txclear = check(1163)->isChecked();
  c.new_data = combo(1110)->currentIndex();
  return c;
}

// filling_ makes the click and list handlers return early while the controls are only partly set.
// The profile list is matched last, against options_ rather than against the argument.
void OptionsPage::Show(uint32_t flags) {
  filling_ = true;
  const LanboxFlagControls c = LanboxFlagControls::FromFlags(flags);
  check(1164)->setChecked(c.open_unreachable);
  combo(1104)->setCurrentIndex(c.status_poll);
  combo(1105)->setCurrentIndex(c.writes);
  combo(1106)->setCurrentIndex(c.link_end);
  check(1163)->setChecked(c.purge_txclear);
  combo(1110)->setCurrentIndex(c.new_data);
  filling_ = false;
  SelectProfile();
}

// Index -1 leaves the profile list blank when the word matches neither profile exactly.
void OptionsPage::SelectProfile() {
  const uint32_t f = options_->lanbox_flags;
  combo(1111)->setCurrentIndex(f == kElegantFlags ? 0 : f == kRobustFlags ? 1 : -1);
}

// Remembers the word as it was on entry, so polls that were already off cause no warning in
// Leave().
void OptionsPage::Activate() {
  remembered_ = options_->lanbox_flags;
  Show(remembered_);
}

// Refuses once when the polls were turned off since Activate(). Adding the bit to remembered_ lets
// the next attempt through.
bool OptionsPage::Leave() {
  Store();
  if ((options_->lanbox_flags & kStatusPollsOff) && !(remembered_ & kStatusPollsOff)) {
    remembered_ |= kStatusPollsOff;
    ShowMessage(this, 646, QMessageBox::Warning);
    return false;
  }
  return true;
}

void OptionsPage::Store() { options_->lanbox_flags = Read().ToFlags(options_->lanbox_flags); }

}  // namespace portvane::portdesk
