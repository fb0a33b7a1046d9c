/*
 * Lists the configured ports and lets the user add, edit, renumber, delete, import and export
 * them. Each row stores a pointer to its PortEntry in the configuration object; the dialogs work
 * on that entry, and the row's texts and icon are then derived from it again. Buttons, keys,
 * double click and context menu lead to the same methods, which act on the selected row. After a
 * change that can affect COM number conflicts, AnalyseComNumbers has to run before UpdateIcons, so
 * that the icons show the new result. Changed tells the surrounding sheet that this page has been
 * modified.
 */
#include "apps/portdesk/inventory_page.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "apps/common/strings.h"
#include "apps/portdesk/com_number_dialog.h"
#include "apps/portdesk/desktop.h"
#include "apps/portdesk/inventory_model.h"
#include "apps/portdesk/owner_lookup.h"
#include "apps/portdesk/port_dialog.h"
#include "apps/portdesk/ui.h"
#include "platform/service.h"

namespace portvane::portdesk {

using apps::Tr;
using namespace config;

namespace {

// Both roles are stored on column 0: the row's PortEntry pointer, and the icon state last drawn,
// which UpdateIcons compares with the new one.
constexpr int kEntryRole = Qt::UserRole;
constexpr int kIconStateRole = Qt::UserRole + 1;

// Sorts "Typ" by type number, "Name" by COM number, the rest by text in
// code order.
class PortItem : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  // Comparing numbers puts COM9 before COM10, which text order would reverse. The port columns do
  // go by text, so "10000" comes before "8000". Both rows need their entry pointer set, because it
  // is used without a null test.
  bool operator<(const QTreeWidgetItem& other) const override {
    const int col = treeWidget() ? treeWidget()->sortColumn() : kColName;
    const PortEntry* a = InventoryPage::EntryOf(this);
    const PortEntry* b = InventoryPage::EntryOf(&other);
    if (col == kColType) return a->type < b->type;
    if (col == kColName) return a->com < b->com;
    return text(col) < other.text(col);
  }
};

QString FileFilter() { return Tr(261) + QStringLiteral(" (*.ini)"); }

QString RunFileDialog(QWidget* parent, bool save) {
  QFileDialog d(parent);
  d.setNameFilter(FileFilter());
  d.setDefaultSuffix(QStringLiteral("ini"));
  d.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  d.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  // Cancelling yields an empty string, which Import and Export take as "do nothing".
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return QString();
  return d.selectedFiles().first();
}

QIcon ShieldIcon() {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.moveTo(8, 1);
  path.lineTo(14, 3);
  path.cubicTo(14, 10, 11, 13, 8, 15);
  path.cubicTo(5, 13, 2, 10, 2, 3);
  path.closeSubpath();
  p.setPen(QPen(QColor(0x20, 0x40, 0x80), 1));
  p.setBrush(QColor(0xf0, 0xc0, 0x20));
  p.drawPath(path);
  return QIcon(pm);
}

// A service that cannot be queried counts as not stopped, so its ports are not greyed on a mere
// query failure.
bool DriverStopped(int driver) {
  svc::ServiceStatus st;
  if (svc::QueryService(DriverName(driver), &st) != ERROR_SUCCESS) return false;
  return st.state == svc::SERVICE_STOPPED;
}

}  // namespace

// The pair is created at the first call and returned by reference, so a caller can put other
// functions in place of the real dialogs.
FileDialogs& ConfigFileDialogs() {
  static FileDialogs d{[](QWidget* p) { return RunFileDialog(p, false); },
                       [](QWidget* p) { return RunFileDialog(p, true); }};
  return d;
}

// The item does not own the entry. The pointer holds only while the configuration keeps that entry
// at the same address, so entries must not be moved while rows refer to them.
PortEntry* InventoryPage::EntryOf(const QTreeWidgetItem* item) {
  return item ? static_cast<PortEntry*>(item->data(0, kEntryRole).value<void*>()) : nullptr;
}

InventoryPage::InventoryPage(CConfigData* cfg, QWidget* parent)
    : SheetPage(kMaskBit, parent), cfg_(cfg) {
  setObjectName(QStringLiteral("page101"));
  auto* label = new QLabel(Tr(1024), this);
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("list1024"));
  label->setBuddy(list_);
  list_->setColumnCount(kColCount);
  list_->setHeaderLabels({Tr(264), Tr(265), Tr(266), Tr(267), Tr(268), Tr(269)});
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setAllColumnsShowFocus(true);
  list_->setUniformRowHeights(true);
  list_->setSortingEnabled(true);
  list_->sortByColumn(kColName, Qt::AscendingOrder);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  list_->header()->setStretchLastSection(true);
  // The list has the keyboard focus, so its key presses are caught by a filter on it and handled
  // in eventFilter.
  list_->installEventFilter(this);
  SetHelp(list_, 1024);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, &InventoryPage::UpdateButtons);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { EditSelected(); });
  connect(list_, &QTreeWidget::customContextMenuRequested, this, &InventoryPage::ContextMenu);

  // The id serves three purposes: text number, help number and the number in the object name, by
  // which button() finds the widget again.
  struct ButtonDef {
    int id;
    int row, col;  // adding in the first column, the selected port in the second, files third
    QStyle::StandardPixmap icon;
    std::function<void()> action;
  };
  const ButtonDef defs[] = {
      {1025, 0, 0, QStyle::SP_DriveNetIcon, [this] { Add(LanboxPort); }},
      {1026, 1, 0, QStyle::SP_DriveNetIcon, [this] { Add(LanModem); }},
      {1027, 2, 0, QStyle::SP_ArrowRight, [this] { Add(SoftLinkActive); }},
      {1028, 3, 0, QStyle::SP_ArrowLeft, [this] { Add(SoftLinkPassive); }},
      {1029, 0, 1, QStyle::SP_TrashIcon, [this] { DeleteSelected(); }},
      {1031, 1, 1, QStyle::SP_BrowserReload, [this] { RenumberSelected(); }},
      {1030, 2, 1, QStyle::SP_FileDialogDetailedView, [this] { EditSelected(); }},
      {1032, 0, 2, QStyle::SP_DialogOpenButton, [this] { Import(); }},
      {1033, 1, 2, QStyle::SP_DialogSaveButton, [this] { Export(); }},
      {1170, 2, 2, QStyle::SP_ComputerIcon,
       [this] {
         // Holding Ctrl during the click passes true as the second argument.
         StartPortlens(this, QApplication::keyboardModifiers() & Qt::ControlModifier);
       }},
  };
  auto* grid = new QGridLayout;
  for (const ButtonDef& d : defs) {
    auto* b = new QPushButton(style()->standardIcon(d.icon), Tr(d.id), this);
    b->setObjectName(QStringLiteral("button%1").arg(d.id));
    b->setAutoDefault(false);
    // The tool tip drops the mnemonic mark and the dots: a text like "&Import..." becomes
    // "Import". The copy is needed because remove() changes the string it is called on.
    b->setToolTip(QString(Tr(d.id)).remove('&').remove(QStringLiteral("...")));
    SetHelp(b, d.id);
    connect(b, &QPushButton::clicked, this, d.action);
    grid->addWidget(b, d.row, d.col);
  }
  shield_ = new QLabel(this);
  shield_->setObjectName(QStringLiteral("status1171"));
  shield_->setFixedSize(16, 16);
  grid->addWidget(shield_, 2, 3);  // beside the Portlens button

  auto* lay = new QVBoxLayout(this);
  lay->addWidget(label);
  lay->addWidget(list_, 1);
  lay->addLayout(grid);
  // Comes last because Refill ends in UpdateButtons, which uses the buttons by id without a null
  // test and so needs them to exist.
  Refill();
}

QPushButton* InventoryPage::button(int id) const {
  return findChild<QPushButton*>(QStringLiteral("button%1").arg(id));
}

QTreeWidgetItem* InventoryPage::Selected() const {
  // The list is in single selection mode, so there is at most one item to return.
  const auto sel = list_->selectedItems();
  return sel.isEmpty() ? nullptr : sel.first();
}

QTreeWidgetItem* InventoryPage::AddRow(PortEntry* e) {
  auto* item = new PortItem;
  // The pointer must be in place before the item joins the list: sorting is on, and the comparison
  // reads the entry. From addTopLevelItem on, the list owns the item.
  item->setData(0, kEntryRole, QVariant::fromValue(static_cast<void*>(e)));
  list_->addTopLevelItem(item);
  UpdateRow(item);
  return item;
}

void InventoryPage::UpdateRow(QTreeWidgetItem* item) {
  // Everything is read again from the entry, so this must follow each edit of it. The icon is left
  // to UpdateIcons.
  const QStringList t = RowTexts(*EntryOf(item));
  for (int c = 0; c < kColCount; ++c) {
    item->setText(c, t[c]);
    item->setToolTip(c, t[c]);
  }
  // The type in words: the text of its add button.
  static constexpr int kTypeButton[] = {1025, 1026, 1028, 1027};  // by PortType
  // Comes after the loop, which has just given this column the empty tool tip from RowTexts. The
  // table swaps 1028 and 1027 because the passive type comes before the active one in PortType,
  // but after it among the buttons.
  item->setToolTip(kColType, Tr(kTypeButton[EntryOf(item)->type]).remove('&'));
}

// Builds the list anew from the configuration and goes back to sorting by COM number. Entries
// marked DEL remain in ports() but get no row. The selection is lost, so the buttons are updated
// too.
void InventoryPage::Refill() {
  list_->clear();
  for (PortEntry& e : cfg_->ports())
    if (e.state != DEL) AddRow(&e);
  list_->sortByColumn(kColName, Qt::AscendingOrder);
  UpdateIcons();
  UpdateButtons();
}

void InventoryPage::UpdateIcons() {
  // The service is queried just for drivers that have ports, and once per call rather than once
  // per row.
  const bool stopped[kDriverCount] = {
      cfg_->port_count(kLanboxDriver) > 0 && DriverStopped(kLanboxDriver),
      cfg_->port_count(kModemDriver) > 0 && DriverStopped(kModemDriver)};
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = list_->topLevelItem(i);
    const PortEntry* e = EntryOf(item);
    const IconState s = IconStateOf(*e, stopped[e->driver]);
    // Rows whose state has not changed keep their icon. The null test is needed for new rows:
    // their missing state reads as 0, which equals kNormal, and without it they would never get an
    // icon.
    if (item->data(0, kIconStateRole).toInt() == static_cast<int>(s) && !item->icon(0).isNull())
      continue;
    item->setData(0, kIconStateRole, static_cast<int>(s));
    item->setIcon(kColType, TypeIcon(e->type, s));
  }
}

void InventoryPage::UpdateShield(bool show) {
  // Whether the shield is shown is read from the label itself, so a repeated call with the same
  // value does nothing.
  if (show == !shield_->pixmap().isNull()) return;
  shield_->setPixmap(show ? ShieldIcon().pixmap(16, 16) : QPixmap());
}

void InventoryPage::UpdateButtons() {
  const bool sel = Selected() != nullptr;
  // Delete, edit and renumber need a selected port; the other buttons stay enabled.
  for (int id : {1029, 1030, 1031}) button(id)->setEnabled(sel);
}

// This method hides the inherited signal of the same name, hence the qualified call.
void InventoryPage::Changed() { emit SheetPage::Changed(kMaskBit, true); }

void InventoryPage::Add(PortType type) {
  // The entry is created before the dialog, which edits it in place. Null means that no entry
  // could be made, and the message then names the size of the number database.
  PortEntry* e = cfg_->CreatePortEntry(type);
  if (!e) {
    ShowMessage(this, 640, Format(Tr(640), {QString::number(cfg_->arbiter().database_size())}),
                QMessageBox::Critical);
    return;
  }
  if (!RunPortDialog()(this, e)) {
    // After a cancel the new entry is marked deleted. It has no row yet, so the list needs no
    // update.
    cfg_->MarkDeleted(e);
    return;
  }
  QTreeWidgetItem* item = AddRow(e);
  // The row has its texts now and moves to its place under the column and direction the user has
  // chosen. Selecting it afterwards also enables the buttons.
  list_->sortItems(list_->sortColumn(), list_->header()->sortIndicatorOrder());
  list_->setCurrentItem(item);
  item->setSelected(true);
  UpdateIcons();
  Changed();
}

void InventoryPage::EditSelected() {
  QTreeWidgetItem* item = Selected();
  if (!item) return;
  PortEntry* e = EntryOf(item);
  if (!RunPortDialog()(this, e)) return;
  ComUsageMap& u = cfg_->usage_map();
  // Asks only about a number that is reserved while neither the usage map nor the owner search
  // shows anyone using it. The default answer is No, which leaves the reservation in force.
  if (u.Test(e->com, kComReserved) && !u.Test(e->com, kComUsedForeign) &&
      !FindComOwner(e->com, cfg_->sysfs_tty_dir())) {
    if (ShowMessage(this, 406, Format(Tr(406), {QString::number(e->com)}), QMessageBox::Warning,
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No,
                    324) == QMessageBox::Yes) {
      // The choice is recorded in the entry and the bit cleared in the map before the analysis,
      // which would otherwise still find the number reserved.
      e->ignore_reservation = 1;
      u.Clear(e->com, kComReserved);
      cfg_->AnalyseComNumbers();
    }
  }
  UpdateRow(item);
  UpdateIcons();
  Changed();
}

void InventoryPage::DeleteSelected() {
  QTreeWidgetItem* item = Selected();
  if (!item) return;
  PortEntry* e = EntryOf(item);
  const int row = list_->indexOfTopLevelItem(item);
  // Taking the item out passes ownership to this method, so it must be deleted here. The entry
  // belongs to the configuration and stays valid for MarkDeleted below.
  delete list_->takeTopLevelItem(row);
  const int count = list_->topLevelItemCount();
  if (count > 0) {
    // The row that moved up into the gap is selected, or the new last one: of five rows, deleting
    // index 1 selects index 1 again, and deleting index 4 selects index 3.
    QTreeWidgetItem* next = list_->topLevelItem(row < count ? row : count - 1);
    list_->setCurrentItem(next);
    next->setSelected(true);
  }
  UpdateButtons();
  Changed();
  cfg_->MarkDeleted(e);
  // With the entry gone, its number may no longer conflict with another port, so the numbers are
  // analysed again and then the icons of the remaining rows are refreshed.
  cfg_->AnalyseComNumbers();
  UpdateIcons();
}

void InventoryPage::RenumberSelected() {
  QTreeWidgetItem* item = Selected();
  if (!item) return;
  ComNumberDialog d(cfg_, EntryOf(item), this);
  if (d.exec() != QDialog::Accepted) return;
  // The number is part of the name text and also a sort key, so the row is rewritten and the list
  // sorted again. A cancelled dialog skips all of this.
  UpdateRow(item);
  cfg_->AnalyseComNumbers();
  list_->sortItems(list_->sortColumn(), list_->header()->sortIndicatorOrder());
  UpdateIcons();
  Changed();
}

void InventoryPage::Import() {
  const QString path = ConfigFileDialogs().open(this);
  if (path.isEmpty()) return;
  if (!cfg_->ImportFromFile(path.toStdString())) {
    ShowMessage(this, 0, Tr(apps::kImportFailed).arg(path), QMessageBox::Critical);
    return;
  }
  // The set of entries may be quite different after an import, so the rows are rebuilt instead of
  // updated. A failed import returns earlier and leaves the list as displayed.
  Refill();
  Changed();
}

void InventoryPage::Export() {
  const QString path = ConfigFileDialogs().save(this);
  if (path.isEmpty()) return;
  // Only a failure is reported. Unlike Import, this does not call Changed.
  if (!cfg_->ExportToFile(path.toStdString())) ShowMessage(this, 441, QMessageBox::Critical);
}

void InventoryPage::ContextMenu(const QPoint& pos) {
  QTreeWidgetItem* item = list_->itemAt(pos);
  if (!item) return;
  // The actions work on the selected row, so the one under the pointer has to be selected first. A
  // click on empty space opens no menu.
  list_->setCurrentItem(item);
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("menu116"));
  menu.addAction(Tr(apps::kMenuDelete), this, &InventoryPage::DeleteSelected);
  menu.addAction(Tr(apps::kMenuRenumber), this, &InventoryPage::RenumberSelected);
  menu.addAction(Tr(apps::kMenuSettings), this, &InventoryPage::EditSelected);
  // The position is relative to the viewport, not to the list with its header, so it must be
  // mapped from there.
  menu.exec(list_->viewport()->mapToGlobal(pos));
}

// Space edits and Delete removes the selected port. Returning true keeps the key from the list's
// own handling, even when nothing is selected and the method does nothing. Other events go on to
// the base class.
bool InventoryPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Space) {
      EditSelected();
      return true;
    }
    if (key == Qt::Key_Delete) {
      DeleteSelected();
      return true;
    }
  }
  return SheetPage::eventFilter(watched, event);
}

}  // namespace portvane::portdesk
