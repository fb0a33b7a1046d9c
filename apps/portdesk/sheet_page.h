// A page of the property sheet. The sheet calls Activate when the page is
// shown, Leave when the user moves away or the sheet applies (false keeps
// the page: a check has warned), and Store to write the controls into the
// configuration. A page reports every user change with Changed.
#pragma once

#include <QWidget>

namespace portvane::portdesk {

class SheetPage : public QWidget {
  Q_OBJECT

 public:
  SheetPage(int mask_bit, QWidget* parent) : QWidget(parent), mask_bit_(mask_bit) {}
  int mask_bit() const { return mask_bit_; }

  virtual void Activate() {}
  virtual bool Leave() {
    Store();
    return true;
  }
  virtual void Store() {}

 signals:
  // A user change; config marks a change of the configuration too.
  void Changed(int mask_bit, bool config);

 protected:
  void MarkChanged() { emit Changed(mask_bit_, true); }

 private:
  int mask_bit_;
};

// Sets the context help ("What's This?", F1) of a control from the table.
void SetHelp(QWidget* control, int id);

}  // namespace portvane::portdesk
