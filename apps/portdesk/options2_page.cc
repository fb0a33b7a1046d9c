/*
 * Shows driver settings as four check boxes and writes them back on request. Values travel from
 * DriverOptions through DriverExtras into the boxes in Show(), and back the same way in Store(). A
 * click only marks the page as changed; the options stay as they were until Store() runs. The
 * boxes are looked up by object name, so they must be created before Show() is called.
 */
#include "apps/portdesk/options2_page.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "apps/common/strings.h"
#include "apps/portdesk/desktop.h"

namespace portvane::portdesk {

using apps::Tr;

namespace {
constexpr uint32_t kModemIgnoreBaud = 0x0002;    // clear: sending paced by the baud rate
constexpr uint32_t kModemKeepReceived = 0x0001;  // clear: received data discarded while closed
constexpr uint32_t kReducedLogging = 1;
constexpr uint32_t kFullLogging = 3;
}  // namespace

// Lists the members in their declaration order, which the brace initialization depends on. To() is
// the counterpart and must cover the same five fields.
DriverExtras DriverExtras::From(const config::DriverOptions& o) {
  return {o.modem_flags, o.lanbox_logging, o.modem_logging, o.lanbox_delay_load,
          o.modem_delay_load};
}

void DriverExtras::To(config::DriverOptions* o) const {
  o->modem_flags = modem_flags;
  o->lanbox_logging = lanbox_logging;
  o->modem_logging = modem_logging;
  o->lanbox_delay_load = lanbox_delay_load;
  o->modem_delay_load = modem_delay_load;
}

Options2Page::Options2Page(config::DriverOptions* options, QWidget* parent)
    : SheetPage(kMaskBit, parent), options_(options) {
  setObjectName(QStringLiteral("page105"));
  auto* lay = new QVBoxLayout(this);
  for (int id : {1121, 1122, 1076, 1181}) {
    auto* c = new QCheckBox(Tr(id), this);
    c->setObjectName(QStringLiteral("check%1").arg(id));
    SetHelp(c, id);
    // clicked comes from the user alone, so the setChecked() calls in Show() do not mark the page
    // as changed.
    connect(c, &QCheckBox::clicked, this, [this] { MarkChanged(); });
    lay->addWidget(c);
  }
  auto* debug_row = new QHBoxLayout;
  auto* debug = new QLineEdit(this);
  debug->setObjectName(QStringLiteral("field1120"));
  debug->setEnabled(false);
  debug->setMaximumWidth(90);
  SetHelp(debug, 1120);
  debug_row->addWidget(new QLabel(Tr(apps::kDebugMask), this));
  debug_row->addWidget(debug);
  debug_row->addStretch(1);
  lay->addLayout(debug_row);

  auto* buttons = new QHBoxLayout;
  auto* events = new QPushButton(Tr(1084), this);
  events->setObjectName(QStringLiteral("button1084"));
  events->setAutoDefault(false);
  SetHelp(events, 1084);
  connect(events, &QPushButton::clicked, this, [this] { OpenEventViewer(this); });
  auto* standard = new QPushButton(Tr(1123), this);
  standard->setObjectName(QStringLiteral("button1123"));
  standard->setAutoDefault(false);
  SetHelp(standard, 1123);
  // The defaults of DriverExtras are flags 0, logging 3 and delay 0, which checks 1121 and 1122
  // and clears 1076 and 1181. Only the boxes change here; Store() takes them over.
  connect(standard, &QPushButton::clicked, this, [this] {
    Show(DriverExtras{});
    MarkChanged();
  });
  buttons->addWidget(events);
  buttons->addWidget(standard);
  buttons->addStretch(1);
  lay->addLayout(buttons);
  lay->addStretch(1);
  Activate();
}

QCheckBox* Options2Page::check(int id) const {
  return findChild<QCheckBox*>(QStringLiteral("check%1").arg(id));
}

// Boxes 1121 and 1122 show the inverse of their flag bits. The other two are checked only when
// both drivers agree, so logging values 1 and 3 show a clear box, and Store() then gives both
// drivers 3.
void Options2Page::Show(const DriverExtras& e) {
  check(1121)->setChecked(!(e.modem_flags & kModemIgnoreBaud));
  check(1122)->setChecked(!(e.modem_flags & kModemKeepReceived));
  check(1076)->setChecked(e.lanbox_logging == kReducedLogging &&
                          e.modem_logging == kReducedLogging);
  check(1181)->setChecked(e.lanbox_delay_load != 0 && e.modem_delay_load != 0);
}

void Options2Page::Activate() { Show(DriverExtras::From(*options_)); }

void Options2Page::Store() {
  // Starts from the current options, so that flag bits without a box survive; only the two shown
  // bits are cleared and set anew.
  DriverExtras e = DriverExtras::From(*options_);
  e.modem_flags &= ~(kModemIgnoreBaud | kModemKeepReceived);
  if (!check(1121)->isChecked()) e.modem_flags |= kModemIgnoreBaud;
  if (!check(1122)->isChecked()) e.modem_flags |= kModemKeepReceived;
  e.lanbox_logging = e.modem_logging = check(1076)->isChecked() ? kReducedLogging : kFullLogging;
  e.lanbox_delay_load = e.modem_delay_load = check(1181)->isChecked() ? 1 : 0;
  e.To(options_);
}

}  // namespace portvane::portdesk
