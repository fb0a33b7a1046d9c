// The Steerling window: the tree of the computer's virtual COM ports on the
// left (`CLeftView`), the open device list on the right (`CSteerlingView`),
// the menus and every command of both.
//
// Per-user settings (window size, tree width, column widths, highlighting,
// the four most recent files) live in QSettings under Orvane/Steerling in
// the user's ~/.config: the registry here is the machine's, so the user's
// own settings cannot live there.
#pragma once

#include <QAction>
#include <QHash>
#include <QMainWindow>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <optional>

#include "apps/common/network_task.h"
#include "apps/steerling/dialogs.h"
#include "apps/steerling/document.h"
#include "apps/steerling/network_scan.h"

class QHostInfo;
class QSplitter;

namespace portvane::steerling {

class ComTree;
class DeviceListWidget;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(const reg::Key& machine, const Clock& clock, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Runs a modal dialog; tests replace it to fill and answer the dialog.
  static std::function<int(QDialog*)>& ExecDialog();

  // False when the scan socket could not be set up (then the program ends).
  bool ScannerReady() const { return scanner_ready_; }
  // At start: the most recent file, if any.
  void OpenMostRecent();

  SteerlingDoc& doc() { return doc_; }
  QTreeWidget* tree() const;
  QTreeWidget* list() const;
  NetworkScanner* scanner() { return &scanner_; }
  QAction* action(int command) const { return actions_.value(command); }
  QStringList RecentFiles() const;
  const Highlight& highlight() const { return highlight_; }

  // Document commands. Each asks to save changes where it replaces the list.
  void FileNew();
  bool FileOpen(const QString& path);
  bool FileSave();
  bool FileSaveAs();
  // The save question: true when the caller may go on.
  bool MaybeSave();

  // List commands.
  void Properties();
  void Add();
  void ConnectToCom();
  void Scan();
  void RegistryScan();
  void HighlightRange();
  void DeleteSelected();
  void UndoDelete();
  void SelectAll();
  void Copy();
  void Cut();
  void Paste();
  void SortBy(int column);

  // Tree commands, on the selected COM item.
  void SetValidity(int validity);
  void OpenTest();
  void RemoveAssignment();
  void ShowTarget();

  // Drag and drop, as the panes call them.
  void DropEntryOnCom(quint64 entry, int com);
  void DropComOnEntry(int com, quint64 entry);

  QList<quint64> SelectedIds() const;
  void Select(const QList<quint64>& ids);
  int SelectedCom() const;
  void SelectCom(int com);
  // The tree item of com, or null.
  QTreeWidgetItem* ComItem(int com) const;
  // The thread of the credential tests.
  apps::NetworkTasks& tasks() { return tasks_; }
  // Number of host lookups still running.
  int PendingLookups() const { return static_cast<int>(lookups_.size()); }

 signals:
  // The open test has shown its result.
  void OpenTestFinished();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void BuildMenus();
  QAction* Command(int id, const QKeySequence& key, void (MainWindow::*slot)());
  void UpdateTitle();
  void UpdateActions();
  void RefreshList();
  void RefreshTree();
  void FillRow(QTreeWidgetItem* item, const RemotePort& p);
  void StartLookup(RemotePort* p);
  void LookupDone(int lookup, quint64 entry, const QString& host, const QHostInfo& info);
  bool Highlighted(const RemotePort& p) const;
  void AddRecent(const QString& path);
  void RebuildRecentMenu();
  void LoadSettings();
  void SaveSettings();
  void ShowReadError(ReadResult r, const QString& path);
  void TreeMenu(const QPoint& pos);
  void ListMenu(const QPoint& pos);
  void WriteDone(bool ok);
  void RunCredentialTest(QWidget* dialog, const Target& t);

  SteerlingDoc doc_;
  apps::NetworkTasks tasks_;
  NetworkScanner scanner_;
  bool scanner_ready_ = false;
  QSplitter* splitter_;
  ComTree* tree_;
  DeviceListWidget* list_;
  QHash<int, QAction*> actions_;
  QMenu* recent_menu_ = nullptr;
  QMenu* list_menu_ = nullptr;
  QList<QAction*> validity_actions_;
  Highlight highlight_;
  int sort_column_ = -1;
  bool sort_reversed_ = false;
  QHash<int, quint64> lookups_;  // lookup id -> entry id
};

}  // namespace portvane::steerling
