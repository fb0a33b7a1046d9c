// The property sheet: the pages, the change mask, the apply through the
// helper service, the status polling and the close rules.
#pragma once

#include <QDialog>

#include <cstdint>
#include <vector>

#include "apps/portdesk/helper_link.h"
#include "config/config_data.h"

class QPushButton;
class QTabWidget;
class QTimer;

namespace portvane::portdesk {

class InfoPage;
class InventoryPage;
class Options2Page;
class OptionsPage;
class SheetPage;
class StatusPage;
class TimingPage;

// Start flags: why the inventory page greets the user with a message.
enum StartFlag : int {
  kStartNewPorts = 0x01,         // ports of the file that the system does not have yet
  kStartDeletedPorts = 0x02,     // ports the file deleted
  kStartRenumbered = 0x04,       // ports whose COM number changed
  kStartNotInstalled = 0x08,     // a port the helper could not register
  kStartOneDriverMissing = 0x10,
  kStartBothDriversMissing = 0x30,
};

// Loads the configuration as the sheet starts (registry, then
// Weaveport.ini) and answers the start flags. ini_unreadable tells whether
// Weaveport.ini exists but could not be read.
int LoadConfiguration(config::CConfigData* cfg, bool* ini_unreadable);

class Sheet : public QDialog {
  Q_OBJECT

 public:
  Sheet(config::CConfigData* cfg, int start_flags, QWidget* parent = nullptr);
  ~Sheet() override;

  QTabWidget* tabs() const { return tabs_; }
  InventoryPage* inventory() const { return inventory_; }
  TimingPage* timing() const { return timing_; }
  OptionsPage* options() const { return options_; }
  Options2Page* options2() const { return options2_; }
  InfoPage* info() const { return info_; }
  StatusPage* status_page() const { return status_page_; }
  QPushButton* ok_button() const { return ok_; }
  QPushButton* cancel_button() const { return cancel_; }
  QPushButton* apply_button() const { return apply_; }
  QPushButton* help_button() const { return help_; }

  uint16_t change_mask() const { return mask_; }
  bool config_changed() const { return config_changed_; }
  bool close_after_apply() const { return close_after_apply_; }
  const HelperStatus& helper_status() const { return status_; }
  // Where the helper's socket is (tests point it elsewhere).
  void set_helper_socket(const std::string& path) { socket_path_ = path; }

  // Marks pages changed; config also sets the configuration-changed flag.
  void MarkChanged(int mask_bits, bool config);
  // One poll of the helper state (the timer calls it every 500 ms).
  void PollHelper();
  // The message for the start flags (posted once the sheet shows).
  void StartMessage();
  // "OK", "Übernehmen", and "Abbrechen" or the close box.
  void PressOk();
  void PressApply();
  void reject() override;
  // Brings the window to the front (a second start of the program).
  void Raise();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Stores the changed pages and applies; true when the sheet may close
  // now.
  bool Apply(bool closing);
  bool PerformApply(bool closing);
  void PageChanged(int index);
  void AddStatusPage();
  void RemoveStatusPage();
  void UpdateApplyButton();
  void ShowContextHelp();
  SheetPage* PageAt(int index) const;

  config::CConfigData* cfg_;
  int start_flags_;
  QTabWidget* tabs_;
  InventoryPage* inventory_;
  TimingPage* timing_;
  OptionsPage* options_;
  Options2Page* options2_;
  InfoPage* info_;
  StatusPage* status_page_ = nullptr;
  QPushButton* ok_;
  QPushButton* cancel_;
  QPushButton* apply_;
  QPushButton* help_;
  QTimer* poll_timer_;

  uint16_t mask_ = 0;
  bool config_changed_ = false;
  bool close_after_apply_ = false;
  HelperStatus status_;
  std::string socket_path_;
  int current_ = 0;        // the page shown, for the leave checks
  bool switching_ = false;  // a page change the sheet makes itself
  bool closing_ = false;    // accept() is under way
};

}  // namespace portvane::portdesk
