/*
 * Lets the user pick another COM number for one port and writes it into that port's entry.
 * NumberChanged follows the field and sets the status text and the OK button from the usage map;
 * NextUnused only moves the field and so takes the same path. The entry and the map change in
 * accept() alone, so cancelling leaves both as they were. Both are held by plain pointers and must
 * outlive the dialog.
 */
#include "apps/portdesk/com_number_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "apps/common/strings.h"
#include "apps/portdesk/desktop.h"
#include "apps/portdesk/owner_lookup.h"
#include "apps/portdesk/sheet_page.h"
#include "apps/portdesk/ui.h"

namespace portvane::portdesk {

using apps::Tr;
using namespace config;

ComNumberDialog::ComNumberDialog(CConfigData* cfg, PortEntry* entry, QWidget* parent)
    : QDialog(parent), cfg_(cfg), entry_(entry) {
  setObjectName(QStringLiteral("comNumberDialog"));
  setWindowTitle(Format(Tr(107), {QString::number(entry->com)}));
  number_ = new QSpinBox(this);
  number_->setObjectName(QStringLiteral("number"));
  // Wider than any database, so that a typed number above the greatest
  // reaches NumberChanged and is replaced there.
  number_->setRange(0, 99999);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("status"));
  status_->setMinimumWidth(120);
  next_ = new QPushButton(Tr(1169), this);
  next_->setObjectName(QStringLiteral("next"));
  // Keeps Enter on OK: an auto-default button becomes the default one while it has the focus.
  next_->setAutoDefault(false);
  SetHelp(number_, 1166);
  SetHelp(status_, 1167);
  SetHelp(next_, 1169);

  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(Tr(apps::kButtonOk), QDialogButtonBox::AcceptRole);
  ok_->setObjectName(QStringLiteral("ok"));
  ok_->setDefault(true);
  buttons->addButton(Tr(apps::kButtonCancel), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(number_, &QSpinBox::valueChanged, this, &ComNumberDialog::NumberChanged);
  connect(next_, &QPushButton::clicked, this, &ComNumberDialog::NextUnused);

  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("COM"), this));
  row->addWidget(number_);
  row->addWidget(status_, 1);
  auto* lay = new QVBoxLayout(this);
  lay->addLayout(row);
  lay->addWidget(next_, 0, Qt::AlignLeft);
  lay->addWidget(buttons);
  // setValue signals only a real change, and a new spin box already stands at 0. The direct call
  // makes sure that a port with number 0 gets its status and OK state too.
  number_->setValue(entry->com);
  NumberChanged(entry->com);
}

void ComNumberDialog::NumberChanged(int n) {
  if (n > greatest()) {
    // If the greatest number is 256, typing 300 puts 256 into the field. The nested call sets the
    // status, and the return keeps 300 from being looked up.
    number_->setValue(greatest());  // comes back here with the greatest
    return;
  }
  const ComUsageMap& u = cfg_->usage_map();
  bool ok = n >= 1;
  // Foreign use is tested first because it alone of the three uses blocks OK; a reserved number or
  // one of our own stays selectable and is dealt with in accept().
  if (u.Test(n, kComUsedForeign)) {
    status_->setText(Tr(649));
    ok = false;
  } else if (u.Test(n, kComReserved)) {
    status_->setText(Tr(650));
  } else if (u.Test(n, kComUsedByUs) && n != entry_->com) {
    status_->setText(Tr(648));
  } else {
    status_->clear();
  }
  ok_->setEnabled(ok);
}

void ComNumberDialog::NextUnused() {
  int n = number_->value() + 1;
  if (n > greatest()) n = 1;
  // The search wraps to 1 only at its start. When it reaches the greatest number and that is in
  // use too, it beeps and leaves the field there.
  while (cfg_->usage_map().Test(n, kComAnyUse)) {
    if (n >= greatest()) {
      Beep();
      break;
    }
    ++n;
  }
  number_->setValue(n);
}

void ComNumberDialog::accept() {
  const int n = number_->value();
  if (n < 1 || n > greatest()) return;
  ComUsageMap& u = cfg_->usage_map();
  if (u.Test(n, kComReserved)) {
    const QString num = QString::number(n);
    // A reservation with a known owner cannot be taken over here: either answer returns with the
    // dialog open and the entry unchanged, and Yes also starts Portlens.
    if (auto owner = FindComOwner(n, cfg_->sysfs_tty_dir())) {
      if (ShowMessage(this, 440, Format(Tr(440), {num, *owner}), QMessageBox::Critical,
                      QMessageBox::Yes | QMessageBox::No, QMessageBox::No, 324) == QMessageBox::Yes)
        StartPortlens(this, true);
      return;
    }
    if (ShowMessage(this, 406, Format(Tr(406), {num}), QMessageBox::Warning,
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No,
                    324) != QMessageBox::Yes)
      return;
    u.Clear(n, kComReserved);
    entry_->ignore_reservation = 1;
  } else if (u.Test(n, kComUsedByUs) && n != entry_->com) {
    // A double use for now; the analysis settles it.
    entry_->disabled = 1;
  }
  entry_->com = n;
  QDialog::accept();
}

}  // namespace portvane::portdesk
