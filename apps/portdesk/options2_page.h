// The Optionen (2) page: the modem driver's Flags, the logging and the
// delayed start of both drivers, and the event viewer.
#pragma once

#include <cstdint>

#include "apps/portdesk/sheet_page.h"
#include "config/config_data.h"

class QCheckBox;

namespace portvane::portdesk {

struct DriverExtras {
  uint32_t modem_flags = 0;
  uint32_t lanbox_logging = 3, modem_logging = 3;
  uint32_t lanbox_delay_load = 0, modem_delay_load = 0;

  static DriverExtras From(const config::DriverOptions& o);
  void To(config::DriverOptions* o) const;
};

class Options2Page : public SheetPage {
  Q_OBJECT

 public:
  static constexpr int kMaskBit = 0x08;
  Options2Page(config::DriverOptions* options, QWidget* parent);

  QCheckBox* check(int id) const;

  void Activate() override;
  void Store() override;

 private:
  void Show(const DriverExtras& e);

  config::DriverOptions* options_;
};

}  // namespace portvane::portdesk
