// The Optionen page: the Lanbox driver's Flags as six controls, with the
// profiles "elegant" and "robust" and a once-only warning when status polls
// are turned off.
#pragma once

#include <cstdint>

#include "apps/portdesk/sheet_page.h"
#include "config/config_data.h"

class QCheckBox;
class QComboBox;

namespace portvane::portdesk {

// The controls of the page as values: list indexes and check states.
struct LanboxFlagControls {
  bool open_unreachable = false;  // 1164
  int status_poll = 2;            // 1104: 0 off, 1 regular, 2 on demand
  int writes = 2;                 // 1105: 0 fastest, 1 paced by baud, 2 follow output
  int link_end = 0;               // 1106: 0 nothing, 1 restore, 2 handshake "stop"
  bool purge_txclear = false;     // 1163
  int new_data = 2;               // 1110: 0 collect, 1 refuse, 2 discard

  static LanboxFlagControls FromFlags(uint32_t flags);
  // Built from zero; bit 0x0800, which no control shows, comes from kept.
  uint32_t ToFlags(uint32_t kept) const;
};

inline constexpr uint32_t kElegantFlags = 0x000E;
inline constexpr uint32_t kRobustFlags = 0x2E40;
inline constexpr uint32_t kStatusPollsOff = 0x0001;
// The bit of "robust" that the page has no control for.
inline constexpr uint32_t kFlagsWithoutControl = 0x0800;

class OptionsPage : public SheetPage {
  Q_OBJECT

 public:
  static constexpr int kMaskBit = 0x04;
  OptionsPage(config::DriverOptions* options, QWidget* parent);

  QCheckBox* check(int id) const;
  QComboBox* combo(int id) const;

  void Activate() override;
  bool Leave() override;
  void Store() override;

 private:
  void Show(uint32_t flags);
  void SelectProfile();
  LanboxFlagControls Read() const;

  config::DriverOptions* options_;
  uint32_t remembered_ = 0;
  bool filling_ = false;
};

}  // namespace portvane::portdesk
