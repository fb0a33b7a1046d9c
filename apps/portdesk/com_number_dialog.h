// The COM number dialog: a new number for one port, with what the number's
// usage says about it, and the search for the next unused number.
#pragma once

#include <QDialog>

#include "config/config_data.h"

class QLabel;
class QPushButton;
class QSpinBox;

namespace portvane::portdesk {

class ComNumberDialog : public QDialog {
  Q_OBJECT

 public:
  ComNumberDialog(config::CConfigData* cfg, config::PortEntry* entry, QWidget* parent);

  QSpinBox* number_field() const { return number_; }
  QLabel* status_text() const { return status_; }
  QPushButton* ok_button() const { return ok_; }
  QPushButton* next_button() const { return next_; }

  void accept() override;
  void NextUnused();

 private:
  void NumberChanged(int n);
  int greatest() const { return cfg_->arbiter().database_size(); }

  config::CConfigData* cfg_;
  config::PortEntry* entry_;
  QSpinBox* number_;
  QLabel* status_;
  QPushButton* ok_;
  QPushButton* next_;
};

}  // namespace portvane::portdesk
