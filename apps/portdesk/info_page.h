// The Info page: version and build of this program and of both driver
// daemons.
#pragma once

#include <QString>

#include <array>

#include "apps/portdesk/sheet_page.h"

class QLabel;

namespace portvane::portdesk {

struct ProgramVersion {
  QString version;  // "0.1.0"
  QString detail;   // "Linux / x86_64", with "  [debug]" for a debug build
};
// Parses a --version line ("vanelink 0.1.0 (x86_64, release)"); false when
// the line has another form.
bool ParseVersionLine(const QString& line, ProgramVersion* out);
// Runs program --version; false when it cannot be run or answers otherwise.
bool QueryProgramVersion(const QString& program, ProgramVersion* out);
// The program of a driver's service (its ImagePath), else the daemon found
// beside this program or on PATH; empty when there is none.
QString DriverProgram(int driver);

class InfoPage : public SheetPage {
  Q_OBJECT

 public:
  static constexpr int kMaskBit = 0x10;
  explicit InfoPage(QWidget* parent);

  QLabel* version_field(int row) const { return rows_[row].version; }
  QLabel* detail_field(int row) const { return rows_[row].detail; }
  const QString& file(int row) const { return rows_[row].file; }

  // Fills the fields at the first activation.
  void Activate() override;
  // The file's properties, as a click on its version field shows them.
  void ShowProperties(int row);

 private:
  struct Row {
    QString file;
    QString line;  // the --version line
    QLabel* version = nullptr;
    QLabel* detail = nullptr;
    bool visited = false;
  };
  void SetVersionText(int row, const QString& text);
  std::array<Row, 3> rows_;
  bool filled_ = false;
};

}  // namespace portvane::portdesk
