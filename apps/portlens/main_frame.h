// The program's window: the list view of the scan, the commands in menus,
// tool bar, accelerators and context menu, the status bar, and the window
// settings (per user: QSettings of "Orvane"/"Portlens", group "Window").
#pragma once

#include <QMainWindow>
#include <QTableView>
#include <QTimer>
#include <memory>

#include "apps/portlens/port_actions.h"
#include "apps/portlens/portlens_doc.h"

class QAction;
class QMenu;
class QMessageBox;

namespace portvane::portlens {

// How the window asks and tells the user. The default shows message boxes
// and the parameters dialog; tests put in their own.
class CPortlensPrompts {
 public:
  enum class Box { kConfirm, kInform, kFail };
  virtual ~CPortlensPrompts() = default;
  // The message box each call shows (the caller owns it).
  static QMessageBox* MakeBox(Box kind, QWidget* parent, const QString& text);
  // A question with OK and Cancel; true for OK.
  virtual bool Confirm(QWidget* parent, const QString& text);
  virtual void Inform(QWidget* parent, const QString& text);
  // A failure, with the stop icon.
  virtual void Fail(QWidget* parent, const QString& text);
  // Shows the parameters of port; false when the user cancelled.
  virtual bool EditParameters(QWidget* parent, const QString& port, LineParameters* p);
  virtual void About(QWidget* parent, bool elevated);
};

class CPortlensView : public QTableView {
  Q_OBJECT

 public:
  explicit CPortlensView(QWidget* parent = nullptr);
  // The widths of all columns but the last, into the settings.
  void saveColumns() const;
  // Widths from the settings, else fitted to the headers.
  void restoreColumns();
  // The selected rows, ascending.
  QList<int> selectedRowNumbers() const;
  // The last column takes what the others leave, and at least what its
  // texts need.
  void fitLastColumn();

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

class CMainFrame : public QMainWindow {
  Q_OBJECT

 public:
  // prompts may be null (message boxes); elevated says whether the program
  // runs with administrator's rights.
  CMainFrame(ScanSources sources, std::shared_ptr<CPortlensPrompts> prompts, bool elevated,
             QWidget* parent = nullptr);
  // Destroys the view, which saves its column widths first.
  ~CMainFrame() override;

  CPortlensDoc* document() const { return doc_; }
  CPortlensView* view() const { return view_; }

  enum Command {
    kReload, kSelectAll, kCopy, kOpenPort, kEditParameters, kClearParameters, kDeletePort,
    kAdjustReservation, kReloadSpooler, kScanByInterface, kReloadAutomatically, kHelp, kAbout,
    kExit, kCommandCount
  };
  QAction* action(Command c) const { return actions_[c]; }
  QMenu* contextMenu() const { return context_menu_; }
  QTimer* autoReloadTimer() { return &auto_reload_; }
  QTimer* spoolerTimer() { return &spooler_reload_; }

  // Selects the rows of these port numbers only.
  void selectPorts(const QList<int>& numbers);
  // Brings every command's enabled state up to date.
  void updateCommands();

 public slots:
  void onReload();
  void onCopy();
  void onOpenPort();
  void onEditParameters();
  void onClearParameters();
  void onDeletePort();
  void onAdjustReservation();
  void onReloadSpooler();
  void onScanByInterface(bool on);
  void onAutoTick();
  void onHelp();
  void onAbout();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QAction* makeAction(Command c, const QString& text, const QString& tip, int icon = -1);
  void buildCommands();
  std::vector<const PortRow*> selectedRows() const;
  const PortRow* singleSelection() const;
  // Shows the failure text (formatted with code) and the system's text for code.
  void fail(const char* format, Win32Error code);

  CPortlensDoc* doc_;
  CPortlensView* view_;
  std::shared_ptr<CPortlensPrompts> prompts_;
  bool elevated_;
  QAction* actions_[kCommandCount] = {};
  QMenu* context_menu_ = nullptr;
  QTimer auto_reload_;
  QTimer spooler_reload_;
};

// The settings of the window, as QSettings keys of group "Window".
inline constexpr const char* kSettingsOrganization = "Orvane";
inline constexpr const char* kSettingsApplication = "Portlens";

}  // namespace portvane::portlens
