// The Timing page: the Lanbox driver's time limits, with standard profiles
// and a once-only warning for values outside the recommended ranges.
#pragma once

#include <array>
#include <cstdint>

#include "apps/portdesk/sheet_page.h"
#include "config/config_data.h"

class QComboBox;
class QLineEdit;

namespace portvane::portdesk {

// The five values of the page, in the order of its fields.
struct TimingSettings {
  enum Field { kConnect, kExtended, kPoll, kCommand, kDrain, kFieldCount };
  std::array<uint32_t, kFieldCount> v{};

  static TimingSettings From(const config::DriverOptions& o);
  void To(config::DriverOptions* o) const;
  bool operator==(const TimingSettings&) const = default;
};

// The profile (1 "elegant", 2 "mittel", 3 "robust") whose values all equal
// s, or 0.
int MatchingTimingProfile(const TimingSettings& s);
TimingSettings TimingProfile(int profile);

class TimingPage : public SheetPage {
  Q_OBJECT

 public:
  static constexpr int kMaskBit = 0x02;
  TimingPage(config::DriverOptions* options, QWidget* parent);

  QLineEdit* field(TimingSettings::Field f) const { return fields_[f]; }
  QComboBox* profile() const { return profile_; }

  void Activate() override;
  bool Leave() override;
  void Store() override;

 private:
  TimingSettings Read() const;
  void Fill(const TimingSettings& s);
  void SelectProfile(const TimingSettings& s);

  config::DriverOptions* options_;
  std::array<QLineEdit*, TimingSettings::kFieldCount> fields_{};
  QComboBox* profile_;
  TimingSettings remembered_;
  bool filling_ = false;
};

}  // namespace portvane::portdesk
