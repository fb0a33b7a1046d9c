// CPortlensDoc: the scan result, one row per COM port in ascending order,
// presented to the view as a table of the list's columns.
#pragma once

#include <QAbstractTableModel>
#include <vector>

#include "apps/portlens/port_scan.h"

namespace portvane::portlens {

class CPortlensDoc : public QAbstractTableModel {
  Q_OBJECT

 public:
  // Each item's port number, in this role of column 0.
  static constexpr int kNumberRole = Qt::UserRole + 1;

  explicit CPortlensDoc(ScanSources sources, QObject* parent = nullptr);

  const ScanSources& sources() const { return sources_; }
  NodeScanMode mode() const { return mode_; }
  // The mode survives rescans; the next scan uses it.
  void setMode(NodeScanMode mode) { mode_ = mode; }

  // Discards every row and scans (a new document).
  void Rebuild();
  // Scans again. A port that the list does not contain yet rebuilds it
  // (true); otherwise the rows of vanished ports are removed and the others
  // refreshed in place, so a selection of them stays (false).
  bool Reload();

  const std::vector<PortRow>& rows() const { return rows_; }
  const PortRow* rowAt(int index) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  ScanSources sources_;
  NodeScanMode mode_ = NodeScanMode::kSetupClass;
  std::vector<PortRow> rows_;
};

}  // namespace portvane::portlens
