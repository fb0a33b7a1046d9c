/*
 * Presents the result of ScanPorts as a flat table: Rebuild and Reload fill rows_, and the Qt
 * overrides read it back for the view. Reload compares port numbers before it touches the model,
 * so it can keep surviving rows in place and resets only when a new port appears. Structural
 * changes to rows_ stay between the matching begin and end calls, which views rely on to keep
 * their indexes right.
 */
#include "apps/portlens/portlens_doc.h"

#include <algorithm>
#include <set>

namespace portvane::portlens {

CPortlensDoc::CPortlensDoc(ScanSources sources, QObject* parent)
    : QAbstractTableModel(parent), sources_(std::move(sources)) {}

void CPortlensDoc::Rebuild() {
  beginResetModel();
  rows_ = ScanPorts(mode_, sources_);
  endResetModel();
}

bool CPortlensDoc::Reload() {
  std::vector<PortRow> fresh = ScanPorts(mode_, sources_);
  std::set<int> known;
  for (const PortRow& r : rows_) known.insert(r.number);
  const bool grown = std::any_of(fresh.begin(), fresh.end(),
                                 [&](const PortRow& r) { return !known.count(r.number); });
  if (grown) {
    beginResetModel();
    rows_ = std::move(fresh);
    endResetModel();
    return true;
  }
  std::set<int> still;
  for (const PortRow& r : fresh) still.insert(r.number);
  // Going from the last row down, an erase shifts only rows already checked. When COM1, COM3 and
  // COM5 shrink to COM3, row 2 goes first, then row 0.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    if (still.count(rows_[static_cast<size_t>(i)].number)) continue;
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  // Both lists now hold the same ports in the same ascending order.
  rows_ = std::move(fresh);
  // An empty list has no last cell to form the range with.
  if (!rows_.empty())
    emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, kColumnCount - 1));
  return false;
}

const PortRow* CPortlensDoc::rowAt(int i) const {
  if (i < 0 || i >= static_cast<int>(rows_.size())) return nullptr;
  return &rows_[static_cast<size_t>(i)];
}

int CPortlensDoc::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int CPortlensDoc::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant CPortlensDoc::data(const QModelIndex& index, int role) const {
  // An invalid index has row -1, for which rowAt returns null and the cell stays empty.
  const PortRow* row = rowAt(index.row());
  if (!row) return {};
  switch (role) {
    case Qt::DisplayRole: return QString::fromStdString(ColumnText(*row, index.column()));
    case Qt::ToolTipRole:
      return row->friendly_name.empty() ? QVariant() : QString::fromStdString(row->friendly_name);
    case kNumberRole: return row->number;
  }
  return {};
}

QVariant CPortlensDoc::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const std::vector<std::string> headers = ColumnHeaders();
  if (section < 0 || section >= static_cast<int>(headers.size())) return {};
  return QString::fromStdString(headers[static_cast<size_t>(section)]);
}

}  // namespace portvane::portlens
