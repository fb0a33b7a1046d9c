/*
 * Loads the configuration and runs the tabbed main window that edits, saves and applies it. Pages
 * report changes through MarkChanged(), which collects their bits in mask_; Apply() then lets the
 * marked pages store, and PerformApply() writes the file and asks the helper to reload. A timer
 * polls the helper's status, adds or removes the status page and completes an "OK" that had to
 * wait for the helper. LoadConfiguration() is meant to run first, as its flags choose the message
 * shown at start.
 */
#include "apps/portdesk/sheet.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWhatsThis>

#include "apps/common/strings.h"
#include "apps/portdesk/desktop.h"
#include "apps/portdesk/info_page.h"
#include "apps/portdesk/inventory_page.h"
#include "apps/portdesk/options2_page.h"
#include "apps/portdesk/options_page.h"
#include "apps/portdesk/status_page.h"
#include "apps/portdesk/timing_page.h"
#include "apps/portdesk/ui.h"
#include "config/helper_state.h"
#include "platform/service.h"

namespace portvane::portdesk {

using apps::Tr;
using namespace config;

int LoadConfiguration(CConfigData* cfg, bool* ini_unreadable) {
  int flags = 0;
  int missing = 0;
  for (int d = 0; d < kDriverCount; ++d) {
    svc::ServiceStatus st;
    // Only a service that does not exist counts as missing; another query error does not.
    if (svc::QueryService(DriverName(d), &st) == ERROR_SERVICE_DOES_NOT_EXIST) ++missing;
  }
  if (missing == 1) flags |= kStartOneDriverMissing;
  if (missing == 2) flags |= kStartBothDriversMissing;

  cfg->LoadFromRegistry();
  const bool exists = QFileInfo::exists(QString::fromStdString(cfg->weaveport_ini()));
  *ini_unreadable = exists && !cfg->ImportFromFile();

  // The cases exclude each other, so their order matters: a NEW entry is not also reported as not
  // installed. If a port registered as COM5 is set to COM7 and a foreign device holds COM7, it
  // returns to COM5 without a flag; if COM7 is free of both uses, it keeps it and sets
  // kStartRenumbered.
  const ComUsageMap& u = cfg->usage_map();
  for (PortEntry& e : cfg->ports()) {
    e.ignore_reservation = 0;
    if (e.state == NEW) {
      flags |= kStartNewPorts;
    } else if (e.stored_com == 0) {
      flags |= kStartNotInstalled;
    } else if (e.state == DEL) {
      flags |= kStartDeletedPorts;
    } else if (e.com != e.stored_com) {
      // A number that a present foreign device or a reservation holds goes
      // back to the one the port is registered under.
      if (u.Test(e.com, kComUsedForeign | kComReserved))
        e.com = e.stored_com;
      else
        flags |= kStartRenumbered;
    }
  }
  // Follows the loop because that may have put ports back on their registered numbers.
  cfg->AnalyseComNumbers();
  for (const PortEntry& e : cfg->ports())
    if (e.disabled_absent && u.Test(e.com, kComReserved) && !u.Test(e.com, kComUsedForeign))
      flags |= kStartNewPorts;
  return flags;
}

Sheet::Sheet(CConfigData* cfg, int start_flags, QWidget* parent)
    : QDialog(parent), cfg_(cfg), start_flags_(start_flags),
      socket_path_(HelperSocketPath()) {
  setObjectName(QStringLiteral("sheet"));
  setWindowTitle(Tr(258));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                 Qt::WindowContextHelpButtonHint);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("tabs"));
  // The pages keep pointers into cfg, which therefore has to outlive the sheet.
  inventory_ = new InventoryPage(cfg, tabs_);
  timing_ = new TimingPage(&cfg->options, tabs_);
  options_ = new OptionsPage(&cfg->options, tabs_);
  options2_ = new Options2Page(&cfg->options, tabs_);
  info_ = new InfoPage(tabs_);
  tabs_->addTab(inventory_, Tr(101));
  tabs_->addTab(timing_, Tr(103));
  tabs_->addTab(options_, Tr(104));
  tabs_->addTab(options2_, Tr(105));
  tabs_->addTab(info_, Tr(106));
  for (SheetPage* p : {static_cast<SheetPage*>(inventory_), static_cast<SheetPage*>(timing_),
                       static_cast<SheetPage*>(options_), static_cast<SheetPage*>(options2_),
                       static_cast<SheetPage*>(info_)})
    connect(p, &SheetPage::Changed, this, &Sheet::MarkChanged);
  // Connected after the tabs are in place, because adding the first tab already emits
  // currentChanged.
  connect(tabs_, &QTabWidget::currentChanged, this, &Sheet::PageChanged);

  auto button = [this](int id, const char* name) {
    auto* b = new QPushButton(Tr(id), this);
    b->setObjectName(QString::fromLatin1(name));
    // Otherwise a focused button in a dialog would take over Enter from "ok".
    b->setAutoDefault(false);
    SetHelp(b, id);
    return b;
  };
  ok_ = button(apps::kButtonOk, "ok");
  ok_->setDefault(true);
  cancel_ = button(apps::kButtonCancel, "cancel");
  apply_ = button(apps::kButtonApply, "apply");
  help_ = button(apps::kButtonHelp, "help");
  connect(ok_, &QPushButton::clicked, this, &Sheet::PressOk);
  connect(cancel_, &QPushButton::clicked, this, &Sheet::reject);
  connect(apply_, &QPushButton::clicked, this, &Sheet::PressApply);
  connect(help_, &QPushButton::clicked, this, [this] { OpenHelp(this); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  for (QPushButton* b : {ok_, cancel_, apply_, help_}) buttons->addWidget(b);
  auto* lay = new QVBoxLayout(this);
  lay->addWidget(tabs_, 1);
  lay->addLayout(buttons);
  UpdateApplyButton();
  resize(640, 460);

  // The helper counts as idle until the first poll, so that a busy helper
  // found then brings up the status page.
  poll_timer_ = new QTimer(this);
  poll_timer_->setInterval(500);
  connect(poll_timer_, &QTimer::timeout, this, &Sheet::PollHelper);
  poll_timer_->start();
  // Queued, so the message appears once the event loop runs and not from within the constructor.
  if (start_flags_) QMetaObject::invokeMethod(this, &Sheet::StartMessage, Qt::QueuedConnection);
}

Sheet::~Sheet() = default;

// The cast holds because only SheetPage objects are added as tabs. An index of -1, meaning no tab,
// gives null.
SheetPage* Sheet::PageAt(int index) const {
  return index >= 0 ? static_cast<SheetPage*>(tabs_->widget(index)) : nullptr;
}

// mask_ decides whether "apply" is enabled and which pages store; config_changed_ decides whether
// closing asks about unsaved changes.
void Sheet::MarkChanged(int mask_bits, bool config) {
  mask_ |= static_cast<uint16_t>(mask_bits);
  if (config) config_changed_ = true;
  UpdateApplyButton();
}

void Sheet::UpdateApplyButton() { apply_->setEnabled(mask_ != 0); }

// switching_ is set around tab changes made by code, which emit currentChanged too. Without it,
// going back to the old tab would re-enter this method.
void Sheet::PageChanged(int index) {
  if (switching_) return;
  SheetPage* old = PageAt(current_);
  if (old && old != PageAt(index) && !old->Leave()) {
    // A check warned: the page stays.
    switching_ = true;
    tabs_->setCurrentIndex(current_);
    switching_ = false;
    return;
  }
  if (old && old == status_page_ && status_.state == kHelperIdle) {
    // The status page goes only after a short delay, and the conditions are tested again because
    // the user may have returned or the helper may have become busy meanwhile.
    QTimer::singleShot(100, this, [this] {
      if (status_page_ && tabs_->currentWidget() != status_page_ && status_.state == kHelperIdle)
        RemoveStatusPage();
    });
  }
  current_ = index;
  if (SheetPage* p = PageAt(index)) p->Activate();
}

void Sheet::AddStatusPage() {
  if (status_page_) return;
  status_page_ = new StatusPage(tabs_);
  connect(status_page_, &SheetPage::Changed, this, &Sheet::MarkChanged);
  status_page_->ShowStatus(status_);
  tabs_->addTab(status_page_, Tr(183));
}

// The current index is read again afterwards, since removing a tab can shift it. The page's mask
// bit goes as well, as there is no page left to store it, and deleteLater() postpones the deletion
// to the event loop.
void Sheet::RemoveStatusPage() {
  if (!status_page_) return;
  switching_ = true;
  tabs_->removeTab(tabs_->indexOf(status_page_));
  switching_ = false;
  current_ = tabs_->currentIndex();
  status_page_->deleteLater();
  status_page_ = nullptr;
  mask_ &= static_cast<uint16_t>(~StatusPage::kMaskBit);
  UpdateApplyButton();
}

void Sheet::PollHelper() {
  inventory_->UpdateShield(isActiveWindow() &&
                           (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier));
  HelperStatus s;
  // A key that cannot be read: no helper has reported anything, so idle.
  if (!ReadHelperStatus(&s)) s = HelperStatus{};
  // The previous status is kept for comparison, so the code below acts on changes and not on each
  // tick.
  const HelperStatus prev = status_;
  status_ = s;
  if (s.state != prev.state || s.more_info != prev.more_info) {
    // The helper stops and starts the drivers' services: their icons follow.
    inventory_->UpdateIcons();
    // A status page the user is looking at stays, even when the helper turns idle; PageChanged()
    // removes it after the user leaves it.
    if (!status_page_ || tabs_->currentWidget() != status_page_) {
      if (prev.state == kHelperIdle && s.state != kHelperIdle)
        AddStatusPage();
      else if (s.state == kHelperIdle)
        RemoveStatusPage();
    }
    if (status_page_) status_page_->ShowStatus(s);
    if (s.state == kHelperFailed) {
      // "Übernehmen" retries the apply.
      MarkChanged(InventoryPage::kMaskBit | (status_page_ ? StatusPage::kMaskBit : 0), false);
      close_after_apply_ = false;
    }
  }
  // Finishes an "OK" whose reload was accepted earlier: PressOk() runs again and closes the sheet
  // if nothing is left to apply.
  if (s.state == kHelperIdle && close_after_apply_) PressOk();
}

// The flags are cleared first, so the message is shown once. Missing drivers take precedence and
// end the method, as the other messages concern ports.
void Sheet::StartMessage() {
  const int flags = start_flags_;
  start_flags_ = 0;
  if (!flags) return;
  if (flags & kStartOneDriverMissing) {
    const int id = (flags & kStartBothDriversMissing) == kStartBothDriversMissing ? 443 : 442;
    if (ShowMessage(this, id, Tr(id) + Tr(371), QMessageBox::Critical,
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton,
                    328) == QMessageBox::Yes)
      StartSetupRepair(this);
    return;
  }
  // Polls at once instead of waiting for the timer, so that a helper already at work suppresses
  // the message.
  PollHelper();
  if (status_.state != kHelperIdle) return;
  // Enables "apply" without an edit by the user; passing false keeps cancelling free of the
  // question about unsaved changes.
  MarkChanged(InventoryPage::kMaskBit, false);
  if (flags & kStartNotInstalled) {
    ShowMessage(this, 407, QMessageBox::Warning, QMessageBox::Ok, QMessageBox::NoButton, 323);
  } else {
    const int id = (flags & kStartNewPorts) ? 364 : 362;
    ShowMessage(this, id, Tr(id) + Tr(365), QMessageBox::Information, QMessageBox::Ok,
                QMessageBox::NoButton, 323);
  }
}

// True means that the sheet may close. A page that refuses to be left stops everything before any
// page stores. False also comes back after an accepted reload if close_after_apply_ is set,
// because the sheet then waits for the helper.
bool Sheet::Apply(bool closing) {
  if (SheetPage* cur = PageAt(tabs_->currentIndex()); cur && !cur->Leave()) return false;
  // Kept because the loop clears each bit as its page stores; after a failure the old mask is
  // merged back.
  const uint16_t before = mask_;
  if (before == 0) return true;
  for (int i = 0; i < tabs_->count(); ++i) {
    SheetPage* p = PageAt(i);
    if (mask_ & p->mask_bit()) {
      p->Store();
      mask_ &= static_cast<uint16_t>(~p->mask_bit());
    }
  }
  UpdateApplyButton();
  const bool changed = config_changed_;
  if (PerformApply(closing)) return !close_after_apply_;
  // Nothing is lost: the pages stay marked, so "Übernehmen" tries again.
  mask_ |= before;
  config_changed_ = config_changed_ || changed;
  UpdateApplyButton();
  return false;
}

// The file is written first, and if that fails, neither the port list nor config_changed_ is
// touched.
bool Sheet::PerformApply(bool closing) {
  if (!cfg_->ExportToFile()) {
    ShowMessage(this, 441, QMessageBox::Critical);
    return false;
  }
  const bool changed = config_changed_;
  config_changed_ = false;
  // With the file written, deleted ports leave the list and the others take their current values
  // as the stored ones. erase() returns the next element, so only the other branch advances the
  // iterator.
  for (auto it = cfg_->ports().begin(); it != cfg_->ports().end();) {
    if (it->state == DEL) {
      it = cfg_->ports().erase(it);
    } else {
      it->TakeStoredValues(*it);
      ++it;
    }
  }
  const ReloadResult r = SendReload(socket_path_, 1000);
  switch (r.outcome) {
    case ReloadResult::kAccepted:
      if (changed && closing) close_after_apply_ = true;
      return true;
    case ReloadResult::kNotRunning:
      ShowMessage(this, 402, QMessageBox::Warning);
      break;
    case ReloadResult::kBusy:
      ShowMessage(this, 403, QMessageBox::Warning);
      break;
    case ReloadResult::kUnexpected:
      ShowMessage(this, 404, QMessageBox::Warning);
      break;
    case ReloadResult::kFailed:
      ShowSystemError(this, QString::fromLatin1(r.operation), r.errno_value);
      break;
  }
  // The reload did not go through, so the change counts as pending again and reject() still asks
  // about it.
  config_changed_ = changed;
  return false;
}

// The wait flag is cleared first; left over from an earlier attempt, it would make Apply() return
// false and keep the sheet open.
void Sheet::PressOk() {
  close_after_apply_ = false;
  if (Apply(true)) {
    closing_ = true;
    poll_timer_->stop();
    accept();
  }
}

void Sheet::PressApply() { Apply(false); }

// "Yes" goes through PressOk(), which may leave the sheet open on a failure or while the helper
// works. "No" closes without storing.
void Sheet::reject() {
  if (config_changed_) {
    const auto answer = ShowMessage(this, 405, QMessageBox::Question,
                                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer == QMessageBox::Cancel) return;
    if (answer == QMessageBox::Yes) {
      PressOk();
      return;
    }
  }
  poll_timer_->stop();
  QDialog::reject();
}

// Closing the window takes the same path as "cancel", including its question. The event is ignored
// because reject() hides the sheet itself when the user agrees.
void Sheet::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  event->ignore();
  reject();
}

void Sheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
    ShowContextHelp();
    return;
  }
  if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::ShiftModifier) {
    QWhatsThis::enterWhatsThisMode();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Climbs from the focused widget to the nearest parent with a help text, which helps where a
// composite widget's inner editor has the focus. The sheet itself does not count, so reaching it
// only beeps.
void Sheet::ShowContextHelp() {
  QWidget* w = focusWidget();
  while (w && w != this && w->whatsThis().isEmpty()) w = w->parentWidget();
  if (!w || w == this || w->whatsThis().isEmpty()) {
    Beep();
    return;
  }
  QWhatsThis::showText(w->mapToGlobal(QPoint(w->width() / 2, w->height())), w->whatsThis(), w);
}

// A minimized window is restored first, as raise() alone does not bring it back.
void Sheet::Raise() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

}  // namespace portvane::portdesk
