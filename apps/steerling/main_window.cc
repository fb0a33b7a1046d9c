/*
 * Runs the main window: a tree of COM ports on the left, a list of network ports on the right, and
 * the commands that link the two. Commands that change data go through doc_, and RefreshTree and
 * RefreshList then rebuild the panes from it. Items carry a COM number or an entry id, and a
 * selection is kept as those values because the items themselves are deleted by a refresh. Scan
 * replies, host lookups and test results arrive later through callbacks, when the document or the
 * selection may already have changed.
 */
#include "apps/steerling/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDrag>
#include <QFileInfo>
#include <QHeaderView>
#include <QHostInfo>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QSettings>
#include <QSplitter>
#include <QStatusBar>
#include <QWhatsThis>

#include <memory>

#include "apps/common/strings.h"
#include "apps/steerling/extended_data.h"
#include "apps/steerling/ui.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/version.h"
#include "platform/win32_error.h"
#include "serial/include/windows.h"

namespace portvane::steerling {

using namespace portvane::apps;

namespace {

// The payloads of both drag formats are decimal text: the entry id under kEntryMime, the COM
// number under kComMime. Each pane offers its own format and accepts only the other one's, so a
// drop within the same pane is refused.
constexpr char kEntryMime[] = "application/x-steerling-entry";
constexpr char kComMime[] = "application/x-steerling-com";
// The clipboard format of our own, beside the plain text.
constexpr char kListMime[] = "application/x-steerling-devicelist";
// The root and the two group items do not set this role and read as 0, which the code takes as "no
// COM port".
constexpr int kComRole = Qt::UserRole;
constexpr int kIdRole = Qt::UserRole + 1;
constexpr int kMaxRecent = 4;

// Tree item states, one picture per state and group.
enum class ComState { kNone, kExpired, kUnlimited, kOnce, kToday };

ComState StateOf(const ComPort& p) {
  switch (p.validity) {
    case kValidityExpired: return ComState::kExpired;
    case kValidityUnlimited: return ComState::kUnlimited;
    case kValidityOnce: return ComState::kOnce;
    case kValidityToday: return ComState::kToday;
    default: return ComState::kNone;
  }
}

// Draws a 12-pixel shape from 2 to 14 in a 16-pixel picture, which leaves a margin for the 2-pixel
// pen. A square with a thick black edge means fixed and a circle means free, so colour and mark
// are left to tell the state. The scan pictures use the circle too.
QIcon Dot(const QColor& fill, bool fixed, const QString& mark = QString()) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(fixed ? Qt::black : QColor(80, 80, 80), fixed ? 2 : 1));
  p.setBrush(fill);
  if (fixed)
    p.drawRect(2, 2, 12, 12);
  else
    p.drawEllipse(2, 2, 12, 12);
  if (!mark.isEmpty()) {
    QFont f = p.font();
    f.setPixelSize(10);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, mark);
  }
  return QIcon(pm);
}

QIcon StateIcon(ComState s, bool fixed) {
  switch (s) {
    case ComState::kNone: return Dot(QColor(230, 230, 230), fixed);
    case ComState::kExpired: return Dot(QColor(220, 60, 60), fixed);
    case ComState::kUnlimited: return Dot(QColor(60, 170, 60), fixed);
    case ComState::kOnce: return Dot(QColor(240, 200, 40), fixed, QStringLiteral("1"));
    case ComState::kToday: return Dot(QColor(80, 140, 230), fixed, QStringLiteral("T"));
  }
  return {};
}

// Fixed wins over the state: such a port has the same tip whatever its validity, while its icon
// still shows the validity by colour.
QString StateTip(ComState s, bool fixed) {
  if (fixed) return Tr(kSteerTipFixed);
  switch (s) {
    case ComState::kNone: return Tr(kSteerTipNone);
    case ComState::kExpired: return Tr(kSteerTipExpired);
    case ComState::kUnlimited: return Tr(kSteerTipUnlimited);
    case ComState::kOnce: return Tr(kSteerTipOnce);
    case ComState::kToday: return Tr(kSteerTipToday);
  }
  return {};
}

QIcon ScanIcon(int status) {
  switch (status) {
    case kScanNew: return Dot(QColor(60, 170, 60), false, QStringLiteral("+"));
    case kScanSilent: return Dot(QColor(200, 200, 200), false, QStringLiteral("?"));
    default: return Dot(QColor(60, 120, 200), false);
  }
}

QString ComName(int com) { return FormatPrintf(Tr(kSteerComName), {QString::number(com)}); }

// A menu or command text without its "\t" shortcut part (the shortcut is set
// on the action itself).
QString MenuText(int id) { return Tr(id).section(QLatin1Char('\t'), 0, 0); }

}  // namespace

// The left pane: accepts a list entry dropped on a COM port item and drags
// COM port items onto the list.
class ComTree : public QTreeWidget {
 public:
  // The arguments run from source to target: the dragged entry, then the COM port under the
  // pointer. DeviceListWidget has them the other way round, since there the COM port is dragged.
  // Both are integers, so swapped arguments would still compile.
  std::function<void(quint64 entry, int com)> on_drop;

  ComTree() {
    setAcceptDrops(true);
    setDragEnabled(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    viewport()->setAcceptDrops(true);
    setHeaderHidden(true);
  }

 protected:
  QStringList mimeTypes() const override { return {kComMime}; }
  QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override {
    if (items.size() != 1 || items[0]->data(0, kComRole).toInt() == 0) return nullptr;
    auto* m = new QMimeData;
    m->setData(kComMime, QByteArray::number(items[0]->data(0, kComRole).toInt()));
    return m;
  }
  Qt::DropActions supportedDropActions() const override { return Qt::LinkAction; }
  // The item is checked before the drag is created, because mimeData returns null for the root and
  // the groups. Only a link is offered, so the dragged item stays where it is.
  void startDrag(Qt::DropActions) override {
    QTreeWidgetItem* item = currentItem();
    if (!item || item->data(0, kComRole).toInt() == 0) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(mimeData({item}));
    drag->exec(Qt::LinkAction);
  }
  void dragEnterEvent(QDragEnterEvent* e) override {
    if (e->mimeData()->hasFormat(kEntryMime)) e->acceptProposedAction();
  }
  void dragMoveEvent(QDragMoveEvent* e) override {
    QTreeWidgetItem* item = itemAt(e->position().toPoint());
    if (e->mimeData()->hasFormat(kEntryMime) && item && item->data(0, kComRole).toInt() > 0) {
      e->setDropAction(Qt::LinkAction);
      e->accept();
    } else {
      e->ignore();
    }
  }
  void dropEvent(QDropEvent* e) override {
    QTreeWidgetItem* item = itemAt(e->position().toPoint());
    if (!e->mimeData()->hasFormat(kEntryMime) || !item || item->data(0, kComRole).toInt() <= 0) {
      e->ignore();
      return;
    }
    e->setDropAction(Qt::LinkAction);
    e->accept();
    // The handler set by MainWindow ends in RefreshTree, which deletes item. Its number is
    // therefore read for the call, and nothing may use item afterwards.
    if (on_drop) on_drop(e->mimeData()->data(kEntryMime).toULongLong(), item->data(0, kComRole).toInt());
  }
};

// The right pane: drags one selected entry onto the tree, accepts a COM
// port item dropped on an entry.
class DeviceListWidget : public QTreeWidget {
 public:
  std::function<void(int com, quint64 entry)> on_drop;

  DeviceListWidget() {
    setAcceptDrops(true);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    viewport()->setAcceptDrops(true);
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAllColumnsShowFocus(true);
    setUniformRowHeights(true);
  }

 protected:
  QStringList mimeTypes() const override { return {kEntryMime}; }
  QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override {
    if (items.size() != 1) return nullptr;
    auto* m = new QMimeData;
    m->setData(kEntryMime, QByteArray::number(items[0]->data(0, kIdRole).toULongLong()));
    return m;
  }
  Qt::DropActions supportedDropActions() const override { return Qt::LinkAction; }
  void startDrag(Qt::DropActions) override {
    const QList<QTreeWidgetItem*> items = selectedItems();
    if (items.size() != 1) return;  // only a single selected entry is dragged
    auto* drag = new QDrag(this);
    drag->setMimeData(mimeData(items));
    drag->exec(Qt::LinkAction);
  }
  void dragEnterEvent(QDragEnterEvent* e) override {
    if (e->mimeData()->hasFormat(kComMime)) e->acceptProposedAction();
  }
  void dragMoveEvent(QDragMoveEvent* e) override {
    if (e->mimeData()->hasFormat(kComMime) && itemAt(e->position().toPoint())) {
      e->setDropAction(Qt::LinkAction);
      e->accept();
    } else {
      e->ignore();
    }
  }
  void dropEvent(QDropEvent* e) override {
    QTreeWidgetItem* item = itemAt(e->position().toPoint());
    if (!e->mimeData()->hasFormat(kComMime) || !item) {
      e->ignore();
      return;
    }
    e->setDropAction(Qt::LinkAction);
    e->accept();
    if (on_drop) on_drop(e->mimeData()->data(kComMime).toInt(), item->data(0, kIdRole).toULongLong());
  }
};

// Returns a reference to one function object shared by the whole process, so assigning to it
// changes how the dialogs of this window are run from then on. A replacement has to return
// QDialog::Accepted for a dialog's values to be applied.
std::function<int(QDialog*)>& MainWindow::ExecDialog() {
  static std::function<int(QDialog*)> f = [](QDialog* d) { return d->exec(); };
  return f;
}

MainWindow::MainWindow(const reg::Key& machine, const Clock& clock, QWidget* parent)
    : QMainWindow(parent), doc_(machine, clock) {
  splitter_ = new QSplitter(this);
  tree_ = new ComTree;
  list_ = new DeviceListWidget;
  splitter_->addWidget(tree_);
  splitter_->addWidget(list_);
  splitter_->setStretchFactor(1, 1);
  setCentralWidget(splitter_);
  SetHelp(tree_, kSteerHelpTree);
  SetHelp(list_, kSteerHelpList);

  list_->setColumnCount(kColumnCount);
  list_->setHeaderLabels({QString(), Tr(266), Tr(kSteerColPort), Tr(kSteerColAssigned), Tr(kSteerColTls),
                          Tr(kSteerColSysPw), Tr(269)});
  list_->header()->setSectionsClickable(true);
  list_->header()->setSortIndicatorShown(false);
  list_->header()->setStretchLastSection(true);
  list_->setColumnWidth(kColPicture, 20);
  connect(list_->header(), &QHeaderView::sectionClicked, this, &MainWindow::SortBy);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { Properties(); });
  connect(list_, &QTreeWidget::itemSelectionChanged, this, &MainWindow::UpdateActions);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this, &MainWindow::ListMenu);
  list_->on_drop = [this](int com, quint64 entry) { DropComOnEntry(com, entry); };

  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tree_, &QWidget::customContextMenuRequested, this, &MainWindow::TreeMenu);
  connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this] { ShowTarget(); });
  connect(tree_, &QTreeWidget::itemSelectionChanged, this, &MainWindow::UpdateActions);
  tree_->on_drop = [this](quint64 entry, int com) { DropEntryOnCom(entry, com); };

  scanner_ready_ = scanner_.Open();
  // Replies are also handled while a modal dialog runs its own event loop, so the list can grow
  // between the opening of a dialog and its end.
  connect(&scanner_, &NetworkScanner::ReplyReceived, this, [this](const ScanReply& r) {
    const QList<quint64> added = doc_.ApplyScanReply(r);
    RefreshList();
    Q_UNUSED(added);
  });

  // The hook is shared by the dialogs and its function captures this window, which is why the
  // destructor clears it. It serves one window at a time: a second one would take it over and,
  // when destroyed, clear it for the first as well.
  NetworkPortDialog::CredentialTest() = [this](QWidget* dialog, const Target& t) { RunCredentialTest(dialog, t); };

  // The order matters from here on. UpdateActions uses the objects in actions_, so the menus must
  // exist before the first refresh; LoadSettings supplies the highlight range that RefreshList
  // paints; ScanRegistry fills the ports that RefreshTree shows.
  BuildMenus();
  statusBar();
  LoadSettings();
  doc_.ScanRegistry();
  RefreshTree();
  RefreshList();
  UpdateTitle();
}

// Clears the hook that captures this window and aborts the lookups still running, so that neither
// calls into a destroyed window.
MainWindow::~MainWindow() {
  NetworkPortDialog::CredentialTest() = nullptr;
  for (auto it = lookups_.begin(); it != lookups_.end(); ++it) QHostInfo::abortHostLookup(it.key());
}

QTreeWidget* MainWindow::tree() const { return tree_; }
QTreeWidget* MainWindow::list() const { return list_; }

// Creates the action once and files it under its text id, so the menu bar, the context menus and
// UpdateActions share one object and enabling it there applies everywhere. Adding it to the window
// as well keeps its shortcut independent of the menus that show it.
QAction* MainWindow::Command(int id, const QKeySequence& key, void (MainWindow::*slot)()) {
  auto* a = new QAction(MenuText(id), this);
  if (!key.isEmpty()) a->setShortcut(key);
  connect(a, &QAction::triggered, this, slot);
  actions_.insert(id, a);
  addAction(a);
  return a;
}

void MainWindow::BuildMenus() {
  QMenu* file = menuBar()->addMenu(Tr(kSteerMenuFile));
  file->addAction(Command(kSteerFileNew, QKeySequence::New, &MainWindow::FileNew));
  QAction* open = new QAction(MenuText(kSteerFileOpen), this);
  open->setShortcut(QKeySequence::Open);
  connect(open, &QAction::triggered, this, [this] {
    if (!MaybeSave()) return;
    const QString path = Hooks().file(this, false, QFileInfo(doc_.path()).path());
    if (!path.isEmpty()) {
      doc_.set_modified(false);
      FileOpen(path);
    }
  });
  actions_.insert(kSteerFileOpen, open);
  file->addAction(open);
  QAction* save = new QAction(MenuText(kSteerFileSave), this);
  save->setShortcut(QKeySequence::Save);
  connect(save, &QAction::triggered, this, [this] { FileSave(); });
  actions_.insert(kSteerFileSave, save);
  file->addAction(save);
  QAction* save_as = new QAction(MenuText(1033), this);
  connect(save_as, &QAction::triggered, this, [this] { FileSaveAs(); });
  actions_.insert(1033, save_as);
  file->addAction(save_as);
  file->addSeparator();
  // The recent files stand in the File menu itself, between the separator above and the one below.
  // RebuildRecentMenu finds the place by counting back from Exit, so Exit must stay directly after
  // the second separator.
  recent_menu_ = file;
  file->addSeparator();
  QAction* exit = file->addAction(MenuText(kSteerFileExit));
  connect(exit, &QAction::triggered, this, &QWidget::close);
  actions_.insert(kSteerFileExit, exit);

  QMenu* edit = menuBar()->addMenu(Tr(kSteerMenuEdit));
  edit->addAction(Command(57643, QKeySequence(Qt::CTRL | Qt::Key_Z), &MainWindow::UndoDelete));
  edit->addSeparator();
  edit->addAction(Command(57635, QKeySequence::Cut, &MainWindow::Cut));
  edit->addAction(Command(57634, QKeySequence::Copy, &MainWindow::Copy));
  edit->addAction(Command(57637, QKeySequence::Paste, &MainWindow::Paste));
  edit->addAction(Command(57642, QKeySequence(Qt::CTRL | Qt::Key_A), &MainWindow::SelectAll));

  QMenu* ports = menuBar()->addMenu(Tr(kSteerMenuPorts));
  list_menu_ = ports;
  ports->addAction(Command(32789, QKeySequence(Qt::Key_Return), &MainWindow::Properties));
  ports->addAction(Command(32788, QKeySequence(Qt::CTRL | Qt::Key_I), &MainWindow::Add));
  ports->addAction(Command(32796, QKeySequence(), &MainWindow::ConnectToCom));
  ports->addAction(Command(57632, QKeySequence(Qt::Key_Delete), &MainWindow::DeleteSelected));
  ports->addSeparator();
  ports->addAction(Command(32775, QKeySequence(Qt::CTRL | Qt::Key_B), &MainWindow::Scan));
  ports->addAction(Command(32777, QKeySequence(Qt::Key_F5), &MainWindow::RegistryScan));
  ports->addAction(Command(32925, QKeySequence(), &MainWindow::HighlightRange));
  // Enter also on the keypad.
  actions_[32789]->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
  for (QAction* a : {actions_[32789], actions_[57632], actions_[57642], actions_[57634], actions_[57635],
                     actions_[57637]})
    a->setShortcutContext(Qt::WindowShortcut);

  // Tree commands (context menu of a COM port item).
  const int validity_ids[] = {32772, 32774, 32773, 32771};
  // Pairs with validity_ids by index, and validity_actions_ keeps this order. UpdateActions has
  // its own array of the same four values, so a change of order has to be made in all of them.
  const int validity_of[] = {kValidityUnlimited, kValidityToday, kValidityOnce, kValidityExpired};
  for (int i = 0; i < 4; ++i) {
    auto* a = new QAction(MenuText(validity_ids[i]), this);
    a->setCheckable(true);
    const int v = validity_of[i];
    connect(a, &QAction::triggered, this, [this, v] { SetValidity(v); });
    actions_.insert(validity_ids[i], a);
    validity_actions_ << a;
  }
  // These commands have no shortcut and no place in the menu bar: they are reached through the
  // tree's context menu, and ShowTarget also by a double click.
  for (auto [id, slot] : {std::pair{32800, &MainWindow::OpenTest}, std::pair{32776, &MainWindow::RemoveAssignment},
                          std::pair{32799, &MainWindow::ShowTarget}}) {
    auto* a = new QAction(MenuText(id), this);
    connect(a, &QAction::triggered, this, slot);
    actions_.insert(id, a);
  }

  QMenu* help = menuBar()->addMenu(Tr(kSteerMenuHelp));
  QAction* whats = QWhatsThis::createAction(this);
  whats->setText(MenuText(kSteerHelpWhatsThis));
  help->addAction(whats);
  QAction* about = help->addAction(MenuText(kSteerHelpAbout));
  connect(about, &QAction::triggered, this, [this] {
    Say(this, kSteerAbout, Tr(kSteerAbout).arg(QString::fromLatin1(ProjectVersion())), QMessageBox::Information);
  });
  RebuildRecentMenu();
}

// The commands act on the selected port and not on the click position, so the port under the
// pointer is made current first. A click on a group or on empty space opens no menu.
void MainWindow::TreeMenu(const QPoint& pos) {
  QTreeWidgetItem* item = tree_->itemAt(pos);
  if (!item || item->data(0, kComRole).toInt() <= 0) return;
  tree_->setCurrentItem(item);
  QMenu menu(this);
  for (QAction* a : validity_actions_) menu.addAction(a);
  menu.addSeparator();
  menu.addAction(actions_[32800]);
  menu.addAction(actions_[32776]);
  menu.addSeparator();
  menu.addAction(actions_[32799]);
  menu.setDefaultAction(actions_[32799]);
  // No selection signal comes when the port was already selected, so the check marks are brought
  // up to date here.
  UpdateActions();
  menu.exec(tree_->viewport()->mapToGlobal(pos));
}

void MainWindow::ListMenu(const QPoint& pos) {
  QMenu menu(this);
  for (int id : {32789, 32788, 32796, 57632}) menu.addAction(actions_[id]);
  menu.addSeparator();
  for (int id : {57635, 57634, 57637}) menu.addAction(actions_[id]);
  menu.addSeparator();
  for (int id : {32775, 32777, 32925}) menu.addAction(actions_[id]);
  menu.exec(list_->viewport()->mapToGlobal(pos));
}

// Has to run after a change of selection or of data. The refresh methods block the widgets'
// signals and therefore call it themselves. Connecting needs exactly one selected entry, while
// properties, delete, copy and cut need at least one. Without a known COM port c is null and the
// tree commands are disabled.
void MainWindow::UpdateActions() {
  const int n = static_cast<int>(SelectedIds().size());
  actions_[32789]->setEnabled(n > 0);
  actions_[32796]->setEnabled(n == 1);
  actions_[57632]->setEnabled(n > 0);
  actions_[57634]->setEnabled(n > 0);
  actions_[57635]->setEnabled(n > 0);
  actions_[57643]->setEnabled(doc_.CanUndo());
  const ComPort* c = doc_.FindCom(SelectedCom());
  for (int i = 0; i < validity_actions_.size(); ++i) {
    static const int values[] = {kValidityUnlimited, kValidityToday, kValidityOnce, kValidityExpired};
    validity_actions_[i]->setEnabled(c != nullptr);
    validity_actions_[i]->setChecked(c && c->validity == values[i]);
  }
  for (int id : {32800, 32776, 32799}) actions_[id]->setEnabled(c != nullptr);
}

void MainWindow::UpdateTitle() {
  const QString name = doc_.path().isEmpty() ? Tr(kSteerUntitled) : QFileInfo(doc_.path()).fileName();
  setWindowTitle(Tr(kSteerTitle).arg(name));
}

bool MainWindow::Highlighted(const RemotePort& p) const {
  if (!highlight_.on || p.address == 0) return false;
  uint32_t lo = 0, hi = 0xFFFFFFFFu;
  ParseDottedIpv4(highlight_.low, &lo);
  ParseDottedIpv4(highlight_.high, &hi);
  return p.address >= lo && p.address <= hi;
}

// Serves new rows and, after a lookup, existing ones, so it writes each column again, empty texts
// included. The empty brush takes away a highlight that no longer applies. A password appears only
// as a yes mark; its text does not enter the list.
void MainWindow::FillRow(QTreeWidgetItem* item, const RemotePort& p) {
  item->setData(0, kIdRole, p.id);
  item->setIcon(kColPicture, ScanIcon(p.scan_status));
  item->setText(kColHost, p.host);
  item->setText(kColPort, QString::number(p.data_port));
  item->setText(kColAssigned, p.assigned_com ? ComName(p.assigned_com) : QString());
  item->setText(kColTls, p.encryption ? Tr(kSteerYes) : QString());
  item->setText(kColSysPw, p.password.isEmpty() ? QString() : Tr(kSteerYes));
  item->setText(kColDescription, p.description);
  const QBrush bg = Highlighted(p) ? QBrush(QColor(255, 255, 192)) : QBrush();
  for (int c = 0; c < kColumnCount; ++c) item->setBackground(c, bg);
}

// The selection survives the rebuild as ids, read before clear() and applied to the new rows; ids
// that have left the document drop out. Signals are blocked so that UpdateActions does not run on
// a half-built list. It is called when the rows are complete.
void MainWindow::RefreshList() {
  const QList<quint64> selected = SelectedIds();
  QSignalBlocker block(list_);
  list_->clear();
  for (const RemotePort& p : doc_.entries()) FillRow(new QTreeWidgetItem(list_), p);
  Select(selected);
  UpdateActions();
}

// Gives null for a number that is not in the tree. For 0 it gives the root item, which carries no
// number.
QTreeWidgetItem* MainWindow::ComItem(int com) const {
  for (QTreeWidgetItemIterator it(tree_); *it; ++it)
    if ((*it)->data(0, kComRole).toInt() == com) return *it;
  return nullptr;
}

// Keeps the selected COM number across the rebuild. When no port was selected, ComItem(0) finds
// the root, and selecting that still reads as no port.
void MainWindow::RefreshTree() {
  const int selected = SelectedCom();
  QSignalBlocker block(tree_);
  tree_->clear();
  auto* root = new QTreeWidgetItem(tree_, {Tr(kSteerTreeRoot)});
  auto* free_group = new QTreeWidgetItem(root, {Tr(kSteerTreeFree)});
  auto* fixed_group = new QTreeWidgetItem(root, {Tr(kSteerTreeFixed)});
  QStringList damaged;
  for (const ComPort& c : doc_.com_ports()) {
    auto* item = new QTreeWidgetItem(c.fixed ? fixed_group : free_group, {ComName(c.com)});
    item->setData(0, kComRole, c.com);
    item->setIcon(0, StateIcon(StateOf(c), c.fixed));
    item->setToolTip(0, StateTip(StateOf(c), c.fixed));
    // The notes are collected and shown in one go, because each showMessage call replaces the text
    // before it.
    if (!c.damaged.isEmpty()) damaged << Tr(kSteerDamaged).arg(c.com).arg(c.damaged);
  }
  tree_->expandAll();
  if (QTreeWidgetItem* item = ComItem(selected)) item->setSelected(true), tree_->setCurrentItem(item);
  if (!damaged.isEmpty()) statusBar()->showMessage(damaged.join(QStringLiteral("  ")));
  UpdateActions();
}

QList<quint64> MainWindow::SelectedIds() const {
  QList<quint64> ids;
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    if (list_->topLevelItem(i)->isSelected()) ids << list_->topLevelItem(i)->data(0, kIdRole).toULongLong();
  return ids;
}

// Selects exactly the given ids: unknown ones are ignored and an empty list clears the selection.
// The last match in row order becomes the current row and is scrolled into view. NoUpdate keeps
// setCurrentItem from reducing a multiple selection to that one row.
void MainWindow::Select(const QList<quint64>& ids) {
  QSignalBlocker block(list_);
  list_->clearSelection();
  QTreeWidgetItem* last = nullptr;
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = list_->topLevelItem(i);
    if (ids.contains(item->data(0, kIdRole).toULongLong())) {
      item->setSelected(true);
      last = item;
    }
  }
  if (last) {
    list_->setCurrentItem(last, 0, QItemSelectionModel::NoUpdate);
    list_->scrollToItem(last);
  }
  // Restores the state from before this blocker, so within RefreshList, which has a blocker of its
  // own, the signals stay blocked.
  block.unblock();
  UpdateActions();
}

int MainWindow::SelectedCom() const {
  const QList<QTreeWidgetItem*> items = tree_->selectedItems();
  return items.isEmpty() ? 0 : items[0]->data(0, kComRole).toInt();
}

void MainWindow::SelectCom(int com) {
  if (QTreeWidgetItem* item = ComItem(com)) {
    tree_->clearSelection();
    item->setSelected(true);
    tree_->setCurrentItem(item);
  }
}

// Document commands.

bool MainWindow::MaybeSave() {
  // True means that the caller may drop the document. Yes passes on the result of FileSave, so a
  // failed write or a cancelled Save As stops the caller just as Cancel does.
  if (!doc_.modified()) return true;
  const QString name = doc_.path().isEmpty() ? Tr(kSteerUntitled) : QFileInfo(doc_.path()).fileName();
  const auto answer = Say(this, kSteerSaveQuestion, Tr(kSteerSaveQuestion).arg(name), QMessageBox::Question,
                          QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  if (answer == QMessageBox::Cancel) return false;
  if (answer == QMessageBox::Yes) return FileSave();
  return true;
}

void MainWindow::FileNew() {
  if (!MaybeSave()) return;
  doc_.New();
  RefreshList();
  UpdateTitle();
}

void MainWindow::ShowReadError(ReadResult r, const QString& path) {
  switch (r) {
    case ReadResult::kOk: return;
    case ReadResult::kCannotOpen:
      Say(this, kSteerCannotOpen, Tr(kSteerCannotOpen).arg(path), QMessageBox::Warning);
      return;
    case ReadResult::kBadFormat:
      Say(this, kSteerBadFormat, Tr(kSteerBadFormat), QMessageBox::Warning);
      return;
    case ReadResult::kTooLarge:
      Say(this, kSteerTooLarge, Tr(kSteerTooLarge).arg(path).arg(kMaxFileBytes / (1024 * 1024)), QMessageBox::Warning);
      return;
  }
}

// Does not ask about unsaved changes; the menu handlers run MaybeSave before they come here. An
// error returns before the recent files and the panes are touched. Skipped lines are no error: the
// rest is loaded and shown, and then their number is reported.
bool MainWindow::FileOpen(const QString& path) {
  ReadReport report;
  const ReadResult r = doc_.Open(path, &report);
  if (r != ReadResult::kOk) {
    ShowReadError(r, path);
    return false;
  }
  for (const RemotePort& p : doc_.entries()) StartLookup(doc_.Find(p.id));
  AddRecent(path);
  RefreshList();
  UpdateTitle();
  if (report.skipped_lines > 0)
    Say(this, kSteerSkipped, Tr(kSteerSkipped).arg(report.skipped_lines).arg(path), QMessageBox::Warning);
  return true;
}

bool MainWindow::FileSave() {
  if (doc_.path().isEmpty()) return FileSaveAs();
  QString error;
  if (!doc_.Save(doc_.path(), &error)) {
    Say(this, kSteerCannotSave, Tr(kSteerCannotSave).arg(doc_.path(), error), QMessageBox::Warning);
    return false;
  }
  AddRecent(doc_.path());
  UpdateTitle();
  return true;
}

bool MainWindow::FileSaveAs() {
  QString path = Hooks().file(this, true, doc_.path());
  if (path.isEmpty()) return false;
  // A name without a suffix gets one: "ports" becomes "ports.sdl", while "ports.txt" stays as it
  // is.
  if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".sdl");
  QString error;
  if (!doc_.Save(path, &error)) {
    Say(this, kSteerCannotSave, Tr(kSteerCannotSave).arg(path, error), QMessageBox::Warning);
    return false;
  }
  AddRecent(path);
  UpdateTitle();
  return true;
}

// Only the newest entry is tried. When its file is gone, the window starts without a list and
// without a message, and the entry stays in the menu.
void MainWindow::OpenMostRecent() {
  const QStringList recent = RecentFiles();
  if (!recent.isEmpty() && QFileInfo::exists(recent.first())) FileOpen(recent.first());
}

QStringList MainWindow::RecentFiles() const {
  QSettings s;
  QStringList out;
  for (int i = 1; i <= kMaxRecent; ++i) {
    const QString f = s.value(QStringLiteral("Recent File List/File%1").arg(i)).toString();
    if (!f.isEmpty()) out << f;
  }
  return out;
}

// The absolute path keeps the entry valid from another working directory and lets removeAll find
// an earlier entry of the same path. With four files recorded, a new one makes five and the loop
// writes the first four. With fewer, value() gives an empty string past the end, and RecentFiles
// skips such slots.
void MainWindow::AddRecent(const QString& path) {
  const QString abs = QFileInfo(path).absoluteFilePath();
  QStringList recent = RecentFiles();
  recent.removeAll(abs);
  recent.prepend(abs);
  QSettings s;
  for (int i = 1; i <= kMaxRecent; ++i)
    s.setValue(QStringLiteral("Recent File List/File%1").arg(i), recent.value(i - 1));
  RebuildRecentMenu();
}

// The property "recent" marks the actions made here, so a rebuild removes only those. They are
// deleted later and not at once because a rebuild can run inside the triggered signal of one of
// them: the click calls FileOpen, which calls AddRecent, which comes back here.
void MainWindow::RebuildRecentMenu() {
  for (QAction* a : recent_menu_->actions())
    if (a->property("recent").toBool()) recent_menu_->removeAction(a), a->deleteLater();
  const QStringList recent = RecentFiles();
  QAction* before = actions_.value(kSteerFileExit);
  QList<QAction*> acts = recent_menu_->actions();
  // Just before the separator above "Exit".
  const int at = static_cast<int>(acts.indexOf(before)) - 1;
  // On the first run New, Open, Save, Save As, two separators and Exit have the indexes 0 to 6.
  // Exit is 6, so the anchor is 5, the second separator, and the files are inserted before it in
  // their order.
  QAction* anchor = at >= 0 ? acts[at] : before;
  for (int i = 0; i < recent.size(); ++i) {
    auto* a = new QAction(QStringLiteral("&%1 %2").arg(i + 1).arg(QFileInfo(recent[i]).fileName()), this);
    a->setProperty("recent", true);
    a->setToolTip(recent[i]);
    const QString path = recent[i];
    connect(a, &QAction::triggered, this, [this, path] {
      if (!MaybeSave()) return;
      doc_.set_modified(false);
      FileOpen(path);
    });
    recent_menu_->insertAction(anchor, a);
  }
}

// List commands.

void MainWindow::StartLookup(RemotePort* p) {
  if (!p) return;
  // An entry has at most one lookup under way: an older one, perhaps for its previous host, is
  // aborted first. erase() returns the next position, so the loop steps on by itself only when
  // nothing was erased.
  for (auto it = lookups_.begin(); it != lookups_.end();) {
    if (it.value() == p->id) {
      QHostInfo::abortHostLookup(it.key());
      it = lookups_.erase(it);
    } else {
      ++it;
    }
  }
  p->address = 0;
  // A dotted address is taken over at once and an empty host has nothing to resolve; other names
  // get their address in LookupDone.
  if (ParseDottedIpv4(p->host, &p->address) || p->host.isEmpty()) return;
  // The callback keeps copies of the id and the host and not the pointer p, because the entry may
  // be deleted or moved before the answer comes.
  const quint64 entry = p->id;
  const QString host = p->host;
  const int id = QHostInfo::lookupHost(host, this, [this, entry, host](const QHostInfo& info) {
    LookupDone(info.lookupId(), entry, host, info);
  });
  lookups_.insert(id, entry);
}

void MainWindow::LookupDone(int lookup, quint64 entry, const QString& host, const QHostInfo& info) {
  lookups_.remove(lookup);
  RemotePort* p = doc_.Find(entry);
  // Drops the answer when the entry is gone or its host was changed in the meantime. Otherwise the
  // first IPv4 address counts, and an error or a host with IPv6 addresses only leaves 0. Only the
  // row concerned is filled again, which leaves selection and scroll position alone.
  if (!p || p->host != host) return;
  p->address = 0;
  if (info.error() == QHostInfo::NoError)
    for (const QHostAddress& a : info.addresses())
      if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        p->address = a.toIPv4Address();
        break;
      }
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    if (list_->topLevelItem(i)->data(0, kIdRole).toULongLong() == entry) FillRow(list_->topLevelItem(i), *p);
}

void MainWindow::Properties() {
  const QList<quint64> ids = SelectedIds();
  if (ids.isEmpty()) return;
  QList<const RemotePort*> before;
  for (quint64 id : ids) before << doc_.Find(id);
  NetworkPortDialog dialog(before, this);
  if (ExecDialog()(&dialog) != QDialog::Accepted) return;
  QList<RemotePort*> entries;
  // Looked up afresh by id: scan replies handled while the dialog is open can add entries, so
  // pointers are not carried across it.
  for (quint64 id : ids) entries << doc_.Find(id);
  const QList<NetworkPortDialog::Changes> changes = dialog.ApplyTo(entries);
  bool write_ok = true;
  for (int i = 0; i < entries.size(); ++i) {
    const auto& c = changes[i];
    if (c.host) StartLookup(entries[i]);
    // A new host or port may name a target that a COM port is already assigned to, so the mark is
    // worked out again. Changed credentials are passed on only for an entry that has a COM port.
    // The &= calls UpdateCredentials for each such entry even after an earlier one has failed.
    if (c.host || c.port) entries[i]->assigned_com = doc_.AssignedComOf(*entries[i]);
    if (c.credentials && entries[i]->assigned_com) write_ok &= doc_.UpdateCredentials(entries[i]->id);
  }
  doc_.set_modified(true);
  WriteDone(write_ok);
  RefreshList();
}

// The new entry joins the list before the dialog opens, so Cancel has to take it out again and
// restore the modified flag found at the start. The host of the first entry serves as a
// suggestion.
void MainWindow::Add() {
  Select({});
  RemotePort p;
  if (!doc_.entries().isEmpty()) p.host = doc_.entries().first().host;
  const bool was_modified = doc_.modified();
  const QList<quint64> ids = doc_.Append({p});
  RefreshList();
  Select(ids);
  const quint64 id = ids.first();
  RemotePort before = *doc_.Find(id);
  NetworkPortDialog dialog({&before}, this);
  if (ExecDialog()(&dialog) != QDialog::Accepted) {
    doc_.Remove(ids);
    doc_.set_modified(was_modified);
    RefreshList();
    return;
  }
  RemotePort* entry = doc_.Find(id);
  dialog.ApplyTo({entry});
  entry->assigned_com = doc_.AssignedComOf(*entry);
  StartLookup(entry);
  doc_.set_modified(true);
  RefreshList();
  Select(ids);
}

void MainWindow::ConnectToCom() {
  const QList<quint64> ids = SelectedIds();
  if (ids.size() != 1) return;
  const RemotePort* p = doc_.Find(ids.first());
  QList<int> coms;
  for (const ComPort& c : doc_.com_ports()) coms << c.com;
  ConnectDialog dialog(coms, p ? p->assigned_com : 0, this);
  if (ExecDialog()(&dialog) != QDialog::Accepted || dialog.com() == 0) return;
  WriteDone(doc_.Assign(ids.first(), dialog.com(), dialog.validity()));
  RefreshTree();
  RefreshList();
}

void MainWindow::Scan() {
  doc_.BeginScan();
  RefreshList();
  statusBar()->showMessage(Tr(kSteerScanning), 5000);
  scanner_.Start();
}

void MainWindow::RegistryScan() {
  doc_.ScanRegistry();
  RefreshTree();
  RefreshList();
}

void MainWindow::HighlightRange() {
  HighlightDialog dialog(highlight_, this);
  if (ExecDialog()(&dialog) != QDialog::Accepted) return;
  highlight_ = dialog.value();
  QSettings s;
  s.setValue(QStringLiteral("Settings/DoHilite"), highlight_.on ? 1 : 0);
  s.setValue(QStringLiteral("Settings/FavAddressLo"), highlight_.low);
  s.setValue(QStringLiteral("Settings/FavAddressHi"), highlight_.high);
  RefreshList();
}

void MainWindow::DeleteSelected() {
  const QList<quint64> ids = SelectedIds();
  if (ids.isEmpty()) return;
  doc_.Delete(ids);
  RefreshList();
}

void MainWindow::UndoDelete() {
  const QList<quint64> ids = doc_.Undo();
  // The refresh comes first, since Select can mark only ids that already have a row.
  RefreshList();
  Select(ids);
}

void MainWindow::SelectAll() {
  QList<quint64> ids;
  for (const RemotePort& p : doc_.entries()) ids << p.id;
  Select(ids);
}

void MainWindow::Copy() {
  QList<RemotePort> selected;
  for (quint64 id : SelectedIds()) selected << *doc_.Find(id);
  if (selected.isEmpty()) return;
  // The same text goes out in two formats: plain for other programs, and under kListMime, which
  // Paste prefers. The clipboard takes ownership of the mime object.
  const QString text = ClipboardText(selected);
  auto* mime = new QMimeData;
  mime->setText(text);
  mime->setData(kListMime, text.toUtf8());
  QApplication::clipboard()->setMimeData(mime);
}

void MainWindow::Cut() {
  const QList<quint64> ids = SelectedIds();
  if (ids.isEmpty()) return;
  Copy();
  doc_.Remove(ids);
  RefreshList();
}

void MainWindow::Paste() {
  const QMimeData* mime = QApplication::clipboard()->mimeData();
  if (!mime) return;
  QString text;
  // UTF-8 needs at most 4 bytes for a character, so a text of up to kMaxClipboardChars characters
  // passes this limit. Larger data is not decoded and leaves text empty. When the parser refuses
  // the text, the list and the modified flag stay as they were.
  if (mime->hasFormat(kListMime)) {
    const QByteArray raw = mime->data(kListMime);
    if (raw.size() <= kMaxClipboardChars * 4) text = QString::fromUtf8(raw);
  } else if (mime->hasText()) {
    text = mime->text();
  }
  QList<RemotePort> entries;
  if (!ParseClipboardText(text, &entries)) return;
  Select({});
  const QList<quint64> ids = doc_.Append(entries);
  for (quint64 id : ids) StartLookup(doc_.Find(id));
  doc_.set_modified(true);
  RefreshList();
  Select(ids);
}

void MainWindow::SortBy(int column) {
  // A click on the column sorted last turns the order round, and another column starts unreversed:
  // clicks on 2, 2 and 3 give forward, reversed and forward. When Sort refuses the column, the
  // remembered state stays as it was.
  const bool reversed = column == sort_column_ ? !sort_reversed_ : false;
  if (!doc_.Sort(column, reversed)) return;
  sort_column_ = column;
  sort_reversed_ = reversed;
  RefreshList();
}

// Tree commands.

void MainWindow::WriteDone(bool ok) {
  // Both panes are rebuilt after a failure too, so that they show what the document holds now and
  // not what was asked for.
  if (!ok) Beep();
  RefreshTree();
  RefreshList();
}

void MainWindow::SetValidity(int validity) {
  const int com = SelectedCom();
  const ComPort* c = doc_.FindCom(com);
  if (!c) return;
  WriteDone(doc_.SetValidity(com, validity));
}

void MainWindow::RemoveAssignment() {
  const int com = SelectedCom();
  const ComPort* c = doc_.FindCom(com);
  if (!c) return;
  if (!c->fixed && Say(this, kSteerRemoveFree, Tr(kSteerRemoveFree), QMessageBox::Warning,
                       QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
    return;
  WriteDone(doc_.SetValidity(com, kValidityNone));
}

void MainWindow::ShowTarget() {
  const int com = SelectedCom();
  const std::optional<quint64> id = doc_.ShowTarget(com, Tr(kSteerNotInList));
  if (!id) return;
  RefreshList();
  Select({*id});
}

void MainWindow::OpenTest() {
  const int com = SelectedCom();
  if (com <= 0) return;
  // Qt keeps override cursors on a stack, so exactly one restoreOverrideCursor has to follow when
  // the task is done. RunCredentialTest follows the same rule.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The open may wait for the device for a few seconds: off the window's
  // thread, with the result shown in order when it is back.
  auto error = std::make_shared<DWORD>(0);
  // The port number is copied, so another selection made during the wait does not matter. The
  // error is shared because the task writes it and the completion reads it after both started from
  // this method, which has returned by then.
  tasks_.Start(
      [com, error] {
        // Win32 opens ports from COM10 upwards only by the device path with this prefix; it works
        // for the lower numbers as well.
        const std::string name = "\\\\.\\COM" + std::to_string(com);
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        *error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      },
      this,
      [this, error] {
        QApplication::restoreOverrideCursor();
        if (*error != 0)
          Say(this, kSteerOpenFailed,
              FormatPrintf(Tr(kSteerOpenFailed),
                           {QString::number(*error), QString::fromStdString(Win32ErrorText(*error))}),
              QMessageBox::Critical);
        else
          Say(this, kSteerOpenOk, Tr(kSteerOpenOk), QMessageBox::Information);
        // The open itself can change the assignment: one that is valid once becomes expired. The
        // registry is therefore read again before OpenTestFinished is sent.
        RegistryScan();
        emit OpenTestFinished();
      });
}

void MainWindow::RunCredentialTest(QWidget* dialog, const Target& t) {
  apps::CredentialInput in;
  in.address = t.host;
  in.data_port = t.data_port;
  in.tls = t.encryption;
  in.identity = t.psk_identity;
  in.key = t.preshared_key;
  in.password = t.password;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The dialog may be closed while the test is running. The QPointer is then null, and the result
  // is shown over the main window.
  QPointer<QWidget> parent(dialog);
  tasks_.StartCredentialTest(in, this, [this, parent](const apps::CredentialOutcome& o) {
    QApplication::restoreOverrideCursor();
    QString text = apps::OutcomeText(o);
    if (o.kind == apps::CredentialOutcome::Kind::kMessage && o.message_id == 656) text = Tr(657) + ": " + text;
    Message m;
    m.id = o.kind == apps::CredentialOutcome::Kind::kMessage ? o.message_id : 0;
    m.text = text;
    m.icon = o.icon == apps::BoxIcon::kInformation ? QMessageBox::Information
             : o.icon == apps::BoxIcon::kWarning   ? QMessageBox::Warning
                                                   : QMessageBox::Critical;
    if (!o.step.isEmpty()) m.caption = QStringLiteral("Steerling: ") + o.step;
    Hooks().message(parent ? parent.data() : static_cast<QWidget*>(this), m);
  });
}

void MainWindow::DropEntryOnCom(quint64 entry, int com) {
  // Drops in both directions end here. An entry or COM port that the document does not know is
  // ignored, and nothing is written.
  if (!doc_.Find(entry) || !doc_.FindCom(com)) return;
  WriteDone(doc_.Assign(entry, com));
}

void MainWindow::DropComOnEntry(int com, quint64 entry) { DropEntryOnCom(entry, com); }

// Settings.

void MainWindow::LoadSettings() {
  QSettings s;
  const int x = s.value(QStringLiteral("Window/SizeX"), 0).toInt();
  const int y = s.value(QStringLiteral("Window/SizeY"), 0).toInt();
  // The stored size counts only when both values exceed 100: 900 by 80 gives the default of 820 by
  // 480.
  resize(x > 100 && y > 100 ? QSize(x, y) : QSize(820, 480));
  // Wide enough for the tree's longest group name ("mit fester Zieladresse").
  const int left = s.value(QStringLiteral("Window/LeftPane"), 210).toInt();
  // The list gets what the left pane leaves, but at least 100: a width of 820 with 210 on the left
  // gives 610.
  splitter_->setSizes({left, std::max(100, width() - left)});
  // The index is shifted by one: column 1 takes defaults[2], which is 120, and column 5 takes
  // defaults[6], which is 50. The picture column has its width from the constructor, and the last
  // column stretches.
  static const int defaults[] = {0, 20, 120, 70, 105, 40, 50};
  for (int c = 1; c <= 5; ++c)
    list_->setColumnWidth(c, s.value(QStringLiteral("Window/Column%1").arg(c), defaults[c + 1]).toInt());
  highlight_.on = s.value(QStringLiteral("Settings/DoHilite"), 0).toInt() != 0;
  highlight_.low = s.value(QStringLiteral("Settings/FavAddressLo"), QStringLiteral("0.0.0.0")).toString();
  highlight_.high = s.value(QStringLiteral("Settings/FavAddressHi"), QStringLiteral("255.255.255.255")).toString();
}

void MainWindow::SaveSettings() {
  QSettings s;
  // The size of a minimized or maximized window is not stored, so the last recorded normal size
  // stays for the next start.
  if (!isMinimized() && !isMaximized()) {
    s.setValue(QStringLiteral("Window/SizeX"), width());
    s.setValue(QStringLiteral("Window/SizeY"), height());
  }
  s.setValue(QStringLiteral("Window/LeftPane"), splitter_->sizes().value(0));
  for (int c = 1; c <= 5; ++c) s.setValue(QStringLiteral("Window/Column%1").arg(c), list_->columnWidth(c));
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // Exit calls close() and so comes here too. An ignored event keeps the window open, and the
  // layout is stored only when the window really closes.
  if (!MaybeSave()) {
    e->ignore();
    return;
  }
  SaveSettings();
  e->accept();
}

}  // namespace portvane::steerling
