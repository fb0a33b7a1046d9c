/*
 * Edits five time limits directly in the DriverOptions that options_ points to, which must outlive
 * the page. Typing in a field or choosing a profile writes the values there at once and reports
 * the change, and the profile box follows what the fields hold. Activate loads the fields and
 * takes their values as the baseline; Leave raises certain zeros, stores, and warns about values
 * out of range that differ from that baseline.
 */
#include "apps/portdesk/timing_page.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "apps/common/strings.h"
#include "apps/portdesk/ui.h"

namespace portvane::portdesk {

using apps::Tr;
using F = TimingSettings::Field;

namespace {

struct FieldDef {
  int id;       // control and label text
  int unit;     // unit text
  uint32_t lo;  // recommended range
  uint32_t hi;
};
// In the order of TimingSettings::Field.
constexpr FieldDef kFields[] = {
    {1088, apps::kUnitMs, 2000, 5000}, {1089, apps::kUnitS, 1, 60},
    {1090, apps::kUnitMs, 100, 2000},  {1091, apps::kUnitS, 5, 30},
    {1092, apps::kUnitS, 1, 10},
};

// Profile n stands at index n - 1, with its values in the order of the fields. All of them lie
// inside the recommended ranges, so choosing a profile never leads to a warning in Leave.
constexpr TimingSettings kProfiles[] = {
    {{2000, 2, 1000, 8, 3}},   // 1 "elegant"
    {{3000, 2, 1000, 12, 5}},  // 2 "mittel"
    {{5000, 2, 1000, 20, 8}},  // 3 "robust"
};

}  // namespace

TimingSettings TimingSettings::From(const config::DriverOptions& o) {
  TimingSettings s;
  s.v = {o.connect_timeout, o.extended_timeout, o.poll_rate, o.command_timeout, o.drain_timeout};
  return s;
}

void TimingSettings::To(config::DriverOptions* o) const {
  o->connect_timeout = v[kConnect];
  o->extended_timeout = v[kExtended];
  o->poll_rate = v[kPoll];
  o->command_timeout = v[kCommand];
  o->drain_timeout = v[kDrain];
}

// Only a full match counts: 3000, 2, 1000, 12, 5 gives 2, but with 13 as the command timeout the
// result is 0.
int MatchingTimingProfile(const TimingSettings& s) {
  for (int i = 0; i < 3; ++i)
    if (kProfiles[i] == s) return i + 1;
  return 0;
}

// The profile must be 1 to 3; it is not checked, and 0 would index before the array.
TimingSettings TimingProfile(int profile) { return kProfiles[profile - 1]; }

TimingPage::TimingPage(config::DriverOptions* options, QWidget* parent)
    : SheetPage(kMaskBit, parent), options_(options) {
  setObjectName(QStringLiteral("page103"));
  auto* grid = new QGridLayout;
  // Nine digits at most keep each value below 2^32, so toUInt cannot overflow. An empty field is
  // allowed and reads as 0.
  auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,9}")), this);
  for (int f = 0; f < TimingSettings::kFieldCount; ++f) {
    auto* label = new QLabel(Tr(kFields[f].id), this);
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QStringLiteral("field%1").arg(kFields[f].id));
    edit->setValidator(digits);
    edit->setMaximumWidth(90);
    label->setBuddy(edit);
    SetHelp(edit, kFields[f].id);
    grid->addWidget(label, f, 0);
    grid->addWidget(edit, f, 1);
    grid->addWidget(new QLabel(Tr(kFields[f].unit), this), f, 2);
    // textEdited comes from the user's typing, not from setText, so filling the fields does not
    // mark the page as changed.
    connect(edit, &QLineEdit::textEdited, this, [this] {
      if (filling_) return;
      const TimingSettings s = Read();
      s.To(options_);
      SelectProfile(s);
      MarkChanged();
    });
    fields_[f] = edit;
  }
  auto* debug_label = new QLabel(Tr(apps::kDebugMask), this);
  auto* debug = new QLineEdit(this);
  debug->setObjectName(QStringLiteral("field1095"));
  debug->setEnabled(false);
  debug->setMaximumWidth(90);
  SetHelp(debug, 1095);
  grid->addWidget(debug_label, TimingSettings::kFieldCount, 0);
  grid->addWidget(debug, TimingSettings::kFieldCount, 1);

  auto* profile_label = new QLabel(Tr(1093), this);
  profile_ = new QComboBox(this);
  profile_->setObjectName(QStringLiteral("combo1093"));
  profile_->addItems({Tr(292), Tr(293), Tr(294)});
  profile_label->setBuddy(profile_);
  SetHelp(profile_, 1093);
  // activated is sent only for a choice by the user, so SelectProfile can move the box without
  // overwriting the fields.
  connect(profile_, &QComboBox::activated, this, [this](int index) {
    const TimingSettings s = TimingProfile(index + 1);
    s.To(options_);
    Fill(s);
    MarkChanged();
  });
  grid->addWidget(profile_label, TimingSettings::kFieldCount + 1, 0);
  grid->addWidget(profile_, TimingSettings::kFieldCount + 1, 1, 1, 2);
  grid->setColumnStretch(3, 1);

  auto* lay = new QVBoxLayout(this);
  lay->addLayout(grid);
  lay->addStretch(1);
  // Must come last, since it fills the fields and the profile box created above.
  Activate();
}

TimingSettings TimingPage::Read() const {
  TimingSettings s;
  for (int f = 0; f < TimingSettings::kFieldCount; ++f) s.v[f] = fields_[f]->text().toUInt();
  return s;
}

void TimingPage::Fill(const TimingSettings& s) {
  filling_ = true;
  for (int f = 0; f < TimingSettings::kFieldCount; ++f) fields_[f]->setText(QString::number(s.v[f]));
  filling_ = false;
  SelectProfile(s);
}

void TimingPage::SelectProfile(const TimingSettings& s) {
  // No match gives 0 - 1 = -1, which leaves the box without a selection.
  profile_->setCurrentIndex(MatchingTimingProfile(s) - 1);
}

void TimingPage::Activate() {
  remembered_ = TimingSettings::From(*options_);
  Fill(remembered_);
}

bool TimingPage::Leave() {
  TimingSettings s = Read();
  // Only these three are raised from 0 to 1. A connect timeout or poll rate of 0 stays and falls
  // below its lower limit in the check that follows.
  for (F f : {F::kExtended, F::kCommand, F::kDrain})
    if (s.v[f] == 0) s.v[f] = 1;
  s.To(options_);
  Fill(s);
  // In this order; each value is warned about once: the remembered value
  // makes the next attempt pass.
  const F order[] = {F::kConnect, F::kExtended, F::kDrain, F::kCommand, F::kPoll};
  for (F f : order) {
    const FieldDef& d = kFields[f];
    const uint32_t v = s.v[f];
    // The lower limit of these two is 1, which the step above already ensures, so only the upper
    // one is tested.
    const bool outside = (f == F::kExtended || f == F::kDrain) ? v > d.hi : v < d.lo || v > d.hi;
    if (!outside || v == remembered_.v[f]) continue;
    // With a poll rate of 50, below 100, the first attempt warns and stays on the page and the
    // second passes; changing it to 60 warns again. Each call warns about one field at most, and
    // by then the values are already in the options.
    remembered_.v[f] = v;
    fields_[f]->setFocus();
    fields_[f]->selectAll();
    QString label = Tr(d.id);
    label.remove('&').remove(':');
    ShowMessage(this, 647,
                Format(Tr(647), {label.trimmed(), QString::number(d.lo), QString::number(d.hi)}),
                QMessageBox::Warning);
    return false;
  }
  return true;
}

// Writes the fields as they stand, without the zero correction and range check of Leave.
void TimingPage::Store() { Read().To(options_); }

}  // namespace portvane::portdesk
