/*
 * Runs the main window: a table of ports, the commands that act on the selected rows, and the
 * boxes that ask or report. CMainFrame owns the document, which is the table's model, and the
 * view. A command reads the selected rows from the document, calls a port function, reports
 * failure through the replaceable prompts object and usually ends in onReload(), which scans again
 * and updates which commands are enabled. Two timers lead to the same reload. Window size and
 * column widths are kept in QSettings between runs.
 */
#include "apps/portlens/main_frame.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QMenu>
#include <QResizeEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "apps/portlens/dialogs.h"

namespace portvane::portlens {
namespace {

// The status tip of the automatic reload command in buildCommands() names 5 seconds, so change
// both together.
constexpr int kAutoReloadMs = 5000;
constexpr int kSpoolerReloadMs = 4000;

// Puts the window's settings in one group: "Column3" becomes "Window/Column3". A changed key makes
// values that were saved under the old one go unread.
QString WindowKey(const QString& name) { return "Window/" + name; }

// Supplies exactly one integer, so a format must hold exactly one integer conversion, such as %d
// or 0x%x. Code 5 with "0x%x" gives "0x5". Text beyond 255 bytes is cut off.
QString Format(const char* format, Win32Error code) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(code));
  return QString::fromUtf8(buf);
}

}  // namespace

// Builds the box without showing it. The caller owns the result; Confirm, Inform and Fail each
// hold it in a unique_ptr, so it is gone when they return and does not pile up as a child of the
// parent.
QMessageBox* CPortlensPrompts::MakeBox(Box kind, QWidget* parent, const QString& text) {
  auto* box = new QMessageBox(parent);
  box->setWindowTitle(QCoreApplication::applicationName());
  box->setText(text);
  switch (kind) {
    case Box::kConfirm:
      box->setIcon(QMessageBox::Warning);
      box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      break;
    case Box::kInform:
      box->setIcon(QMessageBox::Information);
      box->setStandardButtons(QMessageBox::Ok);
      break;
    case Box::kFail:
      box->setIcon(QMessageBox::Critical);
      box->setStandardButtons(QMessageBox::Ok);
      break;
  }
  return box;
}

bool CPortlensPrompts::Confirm(QWidget* parent, const QString& text) {
  std::unique_ptr<QMessageBox> box(MakeBox(Box::kConfirm, parent, text));
  // Only the OK button counts as consent; Cancel and closing the box with Escape both give false.
  return box->exec() == QMessageBox::Ok;
}

void CPortlensPrompts::Inform(QWidget* parent, const QString& text) {
  std::unique_ptr<QMessageBox> box(MakeBox(Box::kInform, parent, text));
  box->exec();
}

void CPortlensPrompts::Fail(QWidget* parent, const QString& text) {
  std::unique_ptr<QMessageBox> box(MakeBox(Box::kFail, parent, text));
  box->exec();
}

// Writes to *p only when the dialog was accepted; after Cancel the caller's values are unchanged
// and the result is false.
bool CPortlensPrompts::EditParameters(QWidget* parent, const QString& port, LineParameters* p) {
  CParametersDlg dlg(port, *p, parent);
  if (dlg.exec() != QDialog::Accepted) return false;
  *p = dlg.parameters();
  return true;
}

void CPortlensPrompts::About(QWidget* parent, bool elevated) {
  CAboutDlg dlg(elevated, parent);
  dlg.exec();
}

CPortlensView::CPortlensView(QWidget* parent) : QTableView(parent) {
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(false);
  setWordWrap(false);
  // With this policy the view emits customContextMenuRequested, which CMainFrame answers with its
  // own menu.
  setContextMenuPolicy(Qt::CustomContextMenu);
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The last column is fitted after every fill and resize (fitLastColumn).
  horizontalHeader()->setStretchLastSection(false);
}

// Gives the last column the width the others leave, but never less than its header and contents
// need. With a viewport of 1000 and a need of 120, other columns of 700 leave it 300; at 950 it
// keeps 120 and the table scrolls sideways.
void CPortlensView::fitLastColumn() {
  // A resize can arrive before the view has a model.
  if (!model() || model()->columnCount() == 0) return;
  const int last = model()->columnCount() - 1;
  int others = 0;
  for (int c = 0; c < last; ++c) others += columnWidth(c);
  const int need = std::max(horizontalHeader()->sectionSizeHint(last), sizeHintForColumn(last));
  setColumnWidth(last, std::max(need, viewport()->width() - others));
}

void CPortlensView::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  fitLastColumn();
}

// Leaves out the last column, whose width is computed by fitLastColumn() and not chosen by the
// user.
void CPortlensView::saveColumns() const {
  if (!model()) return;
  QSettings s(kSettingsOrganization, kSettingsApplication);
  for (int c = 0; c + 1 < model()->columnCount(); ++c)
    s.setValue(WindowKey(QString("Column%1").arg(c)), columnWidth(c));
}

// Needs the model to be set and filled already: the fallback width is measured from the rows. The
// last column is again left to fitLastColumn().
void CPortlensView::restoreColumns() {
  QSettings s(kSettingsOrganization, kSettingsApplication);
  for (int c = 0; c + 1 < model()->columnCount(); ++c) {
    // Without a setting, a column fits its header and what the scan put in it.
    const int fit = std::max(horizontalHeader()->sectionSizeHint(c), sizeHintForColumn(c));
    const int width = s.value(WindowKey(QString("Column%1").arg(c)), fit).toInt();
    // A stored value of 0, a negative one or one that is not a number falls back to the measured
    // width, so no column comes back invisible.
    setColumnWidth(c, width > 0 ? width : fit);
  }
}

QList<int> CPortlensView::selectedRowNumbers() const {
  QList<int> rows;
  if (!selectionModel()) return rows;
  for (const QModelIndex& i : selectionModel()->selectedRows()) rows << i.row();
  // The selection model gives no promise of table order, so the rows are sorted; commands then
  // handle them, and onCopy() writes them, from top to bottom.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Takes over the scan sources. A null prompts pointer selects the real message boxes; passing an
// object replaces them. The document is created before the view and both are children of the
// window, which is why the destructor has to deal with their order.
CMainFrame::CMainFrame(ScanSources sources, std::shared_ptr<CPortlensPrompts> prompts,
                       bool elevated, QWidget* parent)
    : QMainWindow(parent),
      doc_(new CPortlensDoc(std::move(sources), this)),
      view_(new CPortlensView(this)),
      prompts_(prompts ? std::move(prompts) : std::make_shared<CPortlensPrompts>()),
      elevated_(elevated) {
  setWindowTitle(QCoreApplication::applicationName());
  view_->setModel(doc_);
  setCentralWidget(view_);
  buildCommands();
  // The idle text returns whenever a command's text goes away.
  statusBar()->showMessage("Ready");
  // Showing "Ready" emits messageChanged again, but with a text that is not empty, so the handler
  // does not go round in circles.
  connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& text) {
    if (text.isEmpty()) statusBar()->showMessage("Ready");
  });

  QSettings s(kSettingsOrganization, kSettingsApplication);
  resize(s.value(WindowKey("SizeX"), 1000).toInt(), s.value(WindowKey("SizeY"), 420).toInt());

  // The selection model comes into being with setModel() above, so this connection has to follow
  // it. Setting another model later would leave it tied to the old selection.
  connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &CMainFrame::updateCommands);
  // A model reset clears the selection without emitting selectionChanged, so the commands must be
  // updated from the reset itself.
  connect(doc_, &QAbstractItemModel::modelReset, this, &CMainFrame::updateCommands);
  connect(doc_, &QAbstractItemModel::dataChanged, this, &CMainFrame::updateCommands);
  connect(doc_, &QAbstractItemModel::modelReset, view_, &CPortlensView::fitLastColumn);
  connect(doc_, &QAbstractItemModel::dataChanged, view_, &CPortlensView::fitLastColumn);
  // When another column changes width, the last one is fitted again. The last column is excluded
  // because fitLastColumn() resizes it and would otherwise trigger itself.
  connect(view_->horizontalHeader(), &QHeaderView::sectionResized, view_, [this](int section) {
    if (section + 1 < kColumnCount) view_->fitLastColumn();
  });
  // The position arrives in viewport coordinates, hence the mapping through viewport(). Updating
  // the commands first makes the menu show the state of the present selection.
  connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    updateCommands();
    context_menu_->popup(view_->viewport()->mapToGlobal(at));
  });
  connect(&auto_reload_, &QTimer::timeout, this, &CMainFrame::onAutoTick);
  connect(&spooler_reload_, &QTimer::timeout, this, &CMainFrame::onReload);

  // The order matters: the rows must exist before restoreColumns() measures them, and the other
  // widths must be set before the last column gets the remainder.
  doc_->Rebuild();
  view_->restoreColumns();
  view_->fitLastColumn();
  // The automatic reload's clock runs from the first fill; each tick
  // reloads while the option is on.
  auto_reload_.start(kAutoReloadMs);
  updateCommands();
}

CMainFrame::~CMainFrame() {
  // The document goes before the view among the children: the widths are
  // taken while the view still has its columns.
  view_->saveColumns();
  // Deleting a child takes it off its parent's list, so the base class destructor does not delete
  // the view a second time.
  delete view_;
}

// Creates the action for one command and stores it under c, where the rest of the class finds it.
// A negative icon means none. The tool tip is the text without its mnemonic mark: "Se&lect All"
// becomes "Select All".
QAction* CMainFrame::makeAction(Command c, const QString& text, const QString& tip, int icon) {
  auto* a = new QAction(text, this);
  a->setStatusTip(tip);
  if (icon >= 0) a->setIcon(style()->standardIcon(static_cast<QStyle::StandardPixmap>(icon)));
  QString plain = text;
  a->setToolTip(plain.remove('&'));
  actions_[c] = a;
  return a;
}

// Creates all actions first, then connects them, then places them in menus and toolbar. The same
// QAction object serves every place it appears in, so enabling or checking it once changes the
// menu, the toolbar and the context menu together.
void CMainFrame::buildCommands() {
  makeAction(kReload, "&Reload", "Perform a new scan for COM ports on this computer",
             QStyle::SP_BrowserReload)
      ->setShortcut(Qt::Key_F5);
  makeAction(kSelectAll, "Se&lect All", "Select the entire document", QStyle::SP_FileDialogListView)
      ->setShortcut(Qt::CTRL | Qt::Key_A);
  makeAction(kCopy, "&Copy", "Copy the selection and put it on the Clipboard",
             QStyle::SP_FileDialogContentsView)
      ->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_C), QKeySequence(Qt::CTRL | Qt::Key_Insert)});
  makeAction(kOpenPort, "&Open COM Port", "Try to open the COM port, then close it again",
             QStyle::SP_DialogOpenButton)
      ->setShortcut(Qt::CTRL | Qt::Key_O);
  makeAction(kEditParameters, "&Edit Parameters", "Edit COM port default parameters",
             QStyle::SP_FileDialogDetailedView)
      ->setShortcut(Qt::CTRL | Qt::Key_E);
  makeAction(kClearParameters, "&Clear Parameters",
             "Remove unused default parameters from the registry", QStyle::SP_DialogResetButton);
  makeAction(kDeletePort, "&Delete Port",
             "Delete a (non-present) plug & play port from the device manager",
             QStyle::SP_TrashIcon)
      ->setShortcut(Qt::Key_Delete);
  makeAction(kAdjustReservation, "Adjust &Reservation Flag",
             "Adjust a ComDB entry (which port numbers are still available for new ports?)",
             QStyle::SP_DialogApplyButton);
  makeAction(kReloadSpooler, "Reload Spooler",
             "Restart the printer spooler service, to rebuild the list of printer ports",
             QStyle::SP_ComputerIcon);
  makeAction(kScanByInterface, "Scan by &Interface",
             "You can scan for device nodes either by setup class or by I/O interface",
             QStyle::SP_DriveNetIcon)
      ->setCheckable(true);
  makeAction(kReloadAutomatically, "Reload &Automatically",
             "You can have the port list reloaded every 5 seconds", QStyle::SP_MediaPlay)
      ->setCheckable(true);
  makeAction(kHelp, "Help", "")->setShortcut(Qt::Key_F1);
  makeAction(kAbout, "&About Portlens", "Display program information, version number and copyright",
             QStyle::SP_MessageBoxInformation);
  makeAction(kExit, "E&xit", "Quit the application; prompts to save documents");
  // Goes through all stored actions, so a new command needs its makeAction() call above this line.
  for (QAction* a : actions_) a->setShortcutContext(Qt::WindowShortcut);

  // The automatic reload action has no connection here: onAutoTick() asks for its checked state
  // instead.
  connect(actions_[kReload], &QAction::triggered, this, &CMainFrame::onReload);
  connect(actions_[kSelectAll], &QAction::triggered, view_, &QAbstractItemView::selectAll);
  connect(actions_[kCopy], &QAction::triggered, this, &CMainFrame::onCopy);
  connect(actions_[kOpenPort], &QAction::triggered, this, &CMainFrame::onOpenPort);
  connect(actions_[kEditParameters], &QAction::triggered, this, &CMainFrame::onEditParameters);
  connect(actions_[kClearParameters], &QAction::triggered, this, &CMainFrame::onClearParameters);
  connect(actions_[kDeletePort], &QAction::triggered, this, &CMainFrame::onDeletePort);
  connect(actions_[kAdjustReservation], &QAction::triggered, this,
          &CMainFrame::onAdjustReservation);
  connect(actions_[kReloadSpooler], &QAction::triggered, this, &CMainFrame::onReloadSpooler);
  // Uses toggled, not triggered, because the slot needs the new state and must also run when the
  // state is set from code.
  connect(actions_[kScanByInterface], &QAction::toggled, this, &CMainFrame::onScanByInterface);
  connect(actions_[kHelp], &QAction::triggered, this, &CMainFrame::onHelp);
  connect(actions_[kAbout], &QAction::triggered, this, &CMainFrame::onAbout);
  // Leads through closeEvent(), so leaving by this command saves the window size as well.
  connect(actions_[kExit], &QAction::triggered, this, &QWidget::close);

  QMenu* file = menuBar()->addMenu("&File");
  file->addAction(actions_[kReload]);
  file->addSeparator();
  file->addAction(actions_[kExit]);
  QMenu* edit = menuBar()->addMenu("&Edit");
  edit->addAction(actions_[kSelectAll]);
  edit->addAction(actions_[kCopy]);
  QMenu* ports = menuBar()->addMenu("&COM Ports");
  for (Command c : {kOpenPort, kEditParameters, kClearParameters, kDeletePort, kAdjustReservation})
    ports->addAction(actions_[c]);

  QToolBar* bar = addToolBar("Toolbar");
  bar->setObjectName("Toolbar");
  bar->setMovable(false);
  for (Command c : {kReload, kSelectAll, kCopy, kOpenPort, kEditParameters, kClearParameters,
                    kDeletePort, kAdjustReservation, kReloadSpooler, kReloadAutomatically,
                    kScanByInterface, kAbout})
    bar->addAction(actions_[c]);

  QMenu* options = menuBar()->addMenu("&Options");
  options->addAction(actions_[kScanByInterface]);
  options->addAction(actions_[kReloadAutomatically]);
  options->addSeparator();
  // The toolbar supplies this action itself and keeps its check mark in step with the bar's
  // visibility.
  QAction* show_bar = bar->toggleViewAction();
  show_bar->setText("&Toolbar");
  show_bar->setStatusTip("Show or hide the toolbar");
  options->addAction(show_bar);
  auto* show_status = new QAction("&Status Bar", this);
  show_status->setCheckable(true);
  show_status->setChecked(true);
  show_status->setStatusTip("Show or hide the status bar");
  connect(show_status, &QAction::toggled, statusBar(), &QWidget::setVisible);
  options->addAction(show_status);
  QMenu* help = menuBar()->addMenu("&Help");
  help->addAction(actions_[kAbout]);
  addAction(actions_[kHelp]);  // F1 without a menu entry

  context_menu_ = new QMenu(this);
  for (Command c : {kCopy, kOpenPort, kEditParameters, kClearParameters, kDeletePort,
                    kAdjustReservation})
    context_menu_->addAction(actions_[c]);
}

// Returns pointers to the document's rows in table order, leaving out row numbers the document
// does not know. Use them at once and do not keep them across a reload, which may replace the
// rows.
std::vector<const PortRow*> CMainFrame::selectedRows() const {
  std::vector<const PortRow*> rows;
  for (int i : view_->selectedRowNumbers())
    if (const PortRow* r = doc_->rowAt(i)) rows.push_back(r);
  return rows;
}

// Null unless exactly one row is selected; commands that work on one port return early on null.
const PortRow* CMainFrame::singleSelection() const {
  std::vector<const PortRow*> rows = selectedRows();
  return rows.size() == 1 ? rows[0] : nullptr;
}

// Derives the enabled state from the selection alone. With three rows selected, one of them with
// stale parameters, Copy and Clear Parameters are enabled while Open, Edit and Delete are not.
// With nothing selected, all six are disabled, since any() is false for an empty list.
void CMainFrame::updateCommands() {
  const std::vector<const PortRow*> rows = selectedRows();
  const PortRow* one = rows.size() == 1 ? rows[0] : nullptr;
  auto any = [&](bool (*pred)(const PortRow&)) {
    return std::any_of(rows.begin(), rows.end(), [&](const PortRow* r) { return pred(*r); });
  };
  actions_[kCopy]->setEnabled(!rows.empty());
  actions_[kOpenPort]->setEnabled(one != nullptr);
  actions_[kEditParameters]->setEnabled(one != nullptr);
  actions_[kClearParameters]->setEnabled(any(HasStaleParameters));
  actions_[kDeletePort]->setEnabled(one && IsDeletable(*one));
  actions_[kAdjustReservation]->setEnabled(any(HasWrongReservation));
}

// Replaces the selection by the rows with these port numbers. Numbers not in the list are ignored,
// and an empty list clears the selection. The range spans all columns because selectedRows() of
// the selection model only reports rows that are selected in full.
void CMainFrame::selectPorts(const QList<int>& numbers) {
  QItemSelection sel;
  for (int i = 0; i < doc_->rowCount(); ++i)
    if (numbers.contains(doc_->rowAt(i)->number))
      sel.select(doc_->index(i, 0), doc_->index(i, kColumnCount - 1));
  view_->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
  updateCommands();
}

// The code is used twice: it fills the conversion in the format, and ErrorMessage() receives it
// together with the finished text.
void CMainFrame::fail(const char* format, Win32Error code) {
  prompts_->Fail(this, QString::fromStdString(
                           ErrorMessage(Format(format, code).toStdString(), code)));
}

// The common end of the commands that change something, so that the table shows the result of a
// new scan and the commands fit the new rows.
void CMainFrame::onReload() {
  doc_->Reload();
  updateCommands();
}

// The timer also runs while the option is off, so after switching it on the first reload comes
// with the next tick, up to 5 seconds later.
void CMainFrame::onAutoTick() {
  if (actions_[kReloadAutomatically]->isChecked()) onReload();
}

// Writes one line per row with tabs between the cells. White space at the end is cut, so a row
// whose last columns are empty ends at its last text: "COM3" followed by empty cells is copied as
// "COM3" without tabs.
void CMainFrame::onCopy() {
  QString text;
  for (const PortRow* r : selectedRows()) {
    QString line;
    for (int c = 0; c < kColumnCount; ++c) line += QString::fromStdString(ColumnText(*r, c)) + "\t";
    while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
    text += line + "\n";
  }
  QGuiApplication::clipboard()->setText(text);
}

void CMainFrame::onOpenPort() {
  const PortRow* row = singleSelection();
  if (!row) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const Win32Error err = OpenComPort(*row, doc_->sources());
  // Restored before any box opens, so the user does not answer it under the wait cursor.
  QApplication::restoreOverrideCursor();
  if (err == ERROR_SUCCESS)
    prompts_->Inform(this, "COM port was successfully opened (and will now be closed again).");
  else
    fail("Failed to open the COM port.\nError code is %d", err);
}

void CMainFrame::onEditParameters() {
  const PortRow* row = singleSelection();
  if (!row) return;
  // The number is copied because the dialog runs an event loop, in which the automatic reload can
  // tick and make row invalid. Only the copy is used after the dialog.
  const int number = row->number;
  LineParameters p = ReadDefaultParameters(number);
  if (prompts_->EditParameters(this, QString::fromStdString(row->name), &p)) {
    const Win32Error err = WriteDefaultParameters(number, p);
    if (err != ERROR_SUCCESS) fail("Cannot edit port data.\nError code is %d", err);
  }
  // Runs after Cancel too, so the table is refreshed however the dialog ended.
  onReload();
}

// Handles the selected rows one by one and skips those without stale parameters, since one such
// row is enough to enable the command. A failure does not stop the loop, and only the first is
// reported: five failing ports bring up one box.
void CMainFrame::onClearParameters() {
  bool reported = false;
  for (const PortRow* r : selectedRows()) {
    if (!HasStaleParameters(*r)) continue;
    const Win32Error err = ClearParameters(r->number);
    if (err != ERROR_SUCCESS && !reported) {
      fail("Cannot delete port parameters.\nError code is %d", err);
      reported = true;
    }
  }
  onReload();
}

void CMainFrame::onDeletePort() {
  const PortRow* row = singleSelection();
  if (!row || !IsDeletable(*row)) return;
  // A full copy, because the question below runs an event loop and a reload during it could
  // invalidate row.
  const PortRow target = *row;
  const QString question =
      elevated_ ? "If you delete this port, you will have to re-install its drivers before you "
                  "can use it again."
                : "Portlens is apparently running without administrator's rights. Ports cannot "
                  "be deleted under these circumstances.";
  if (!prompts_->Confirm(this, question)) return;
  // Passes the document's scan mode along with the row, as the row was found by a scan in that
  // mode.
  const Win32Error err = DeleteDeviceNode(target, doc_->mode(), doc_->sources());
  if (err != ERROR_SUCCESS) fail("Cannot delete device node.\nError code is 0x%x", err);
  onReload();
}

void CMainFrame::onAdjustReservation() {
  // One allocator object serves the whole selection. Rows whose reservation is right are skipped,
  // and errors are reported as in onClearParameters().
  CPortAlloc alloc;
  bool reported = false;
  for (const PortRow* r : selectedRows()) {
    if (!HasWrongReservation(*r)) continue;
    const Win32Error err = AdjustReservation(*r, alloc);
    if (err != ERROR_SUCCESS && !reported) {
      fail("Cannot adjust the reservation flag.\nError code is %d", err);
      reported = true;
    }
  }
  onReload();
}

void CMainFrame::onReloadSpooler() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const Win32Error err = RestartSpooler();
  QApplication::restoreOverrideCursor();
  if (err == ERROR_SUCCESS)
    spooler_reload_.start(kSpoolerReloadMs);
  else
    fail("Cannot restart the Spooler service.\nError code is %d", err);
}

void CMainFrame::onScanByInterface(bool on) {
  // The mode must be set before the reload, which scans according to it.
  doc_->setMode(on ? NodeScanMode::kInterface : NodeScanMode::kSetupClass);
  onReload();
}

void CMainFrame::onHelp() {
  // The product help, next to the program or in the shared documentation.
  const QString dir = QCoreApplication::applicationDirPath();
  // The first path that exists wins, so a help file next to the program takes precedence over the
  // shared one.
  for (const QString& path : {dir + "/Vanelink.chm", dir + "/../share/doc/portvane/Vanelink.chm"}) {
    if (QFileInfo::exists(path)) {
      QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::cleanPath(path)));
      return;
    }
  }
  // After 5 seconds the text expires, and the handler set up in the constructor shows "Ready"
  // again.
  statusBar()->showMessage("The help file Vanelink.chm is not installed.", 5000);
}

void CMainFrame::onAbout() { prompts_->About(this, elevated_); }

// Saves only the window size; the column widths are saved in the destructor. The constructor reads
// both values back under the same keys.
void CMainFrame::closeEvent(QCloseEvent* event) {
  QSettings s(kSettingsOrganization, kSettingsApplication);
  s.setValue(WindowKey("SizeX"), width());
  s.setValue(WindowKey("SizeY"), height());
  QMainWindow::closeEvent(event);
}

}  // namespace portvane::portlens
