// The inventory page: the list of virtual ports and the buttons to add,
// edit, renumber, delete, import and export them.
#pragma once

#include <QString>

#include <functional>

#include "apps/portdesk/sheet_page.h"
#include "config/config_data.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace portvane::portdesk {

// The file dialogs of import and export; tests replace them. An empty path
// means cancelled.
struct FileDialogs {
  std::function<QString(QWidget* parent)> open;
  std::function<QString(QWidget* parent)> save;
};
FileDialogs& ConfigFileDialogs();

class InventoryPage : public SheetPage {
  Q_OBJECT

 public:
  static constexpr int kMaskBit = 0x01;
  InventoryPage(config::CConfigData* cfg, QWidget* parent);

  QTreeWidget* list() const { return list_; }
  QPushButton* button(int id) const;
  // The entry a row stands for.
  static config::PortEntry* EntryOf(const QTreeWidgetItem* item);

  // Fills the list anew from the configuration, sorted by COM number.
  void Refill();
  // Icons after a change of the ports' states or the drivers' services.
  void UpdateIcons();
  // The shield beside the Portlens button while Ctrl is held over the
  // active sheet.
  void UpdateShield(bool show);

  void Add(config::PortType type);
  void EditSelected();
  void DeleteSelected();
  void RenumberSelected();
  void Import();
  void Export();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QTreeWidgetItem* AddRow(config::PortEntry* e);
  void UpdateRow(QTreeWidgetItem* item);
  void UpdateButtons();
  void ContextMenu(const QPoint& pos);
  void Changed();
  QTreeWidgetItem* Selected() const;

  config::CConfigData* cfg_;
  QTreeWidget* list_;
  QLabel* shield_;
};

}  // namespace portvane::portdesk
