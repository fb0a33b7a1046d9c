// The Status page: what the helper service is doing with the last applied
// configuration, and what the user can do about it.
#pragma once

#include "apps/portdesk/helper_link.h"
#include "apps/portdesk/sheet_page.h"

class QGroupBox;
class QLabel;

namespace portvane::portdesk {

class StatusPage : public SheetPage {
  Q_OBJECT

 public:
  static constexpr int kMaskBit = 0x20;
  explicit StatusPage(QWidget* parent);

  void ShowStatus(const HelperStatus& s);

  QLabel* heading() const { return heading_; }
  QLabel* text() const { return text_; }
  QGroupBox* advice_box() const { return advice_box_; }
  QLabel* advice() const { return advice_; }

 private:
  QLabel* icon_;
  QLabel* heading_;
  QLabel* text_;
  QGroupBox* advice_box_;
  QLabel* advice_;
};

}  // namespace portvane::portdesk
