// The program's dialogs: the port's default line parameters and the about
// box.
#pragma once

#include <QDialog>

#include "apps/portlens/port_actions.h"

class QComboBox;
class QLabel;

namespace portvane::portlens {

// Baud rate, parity, data bits and stop bits of one port.
class CParametersDlg : public QDialog {
  Q_OBJECT

 public:
  CParametersDlg(const QString& port, const LineParameters& initial, QWidget* parent = nullptr);
  // What the dialog shows now; fields it does not show are kept.
  LineParameters parameters() const;

  QComboBox* baudBox() const { return baud_; }
  QComboBox* parityBox() const { return parity_; }
  QComboBox* dataBitsBox() const { return data_; }
  QComboBox* stopBitsBox() const { return stop_; }

 private:
  LineParameters initial_;
  QComboBox* baud_;
  QComboBox* parity_;
  QComboBox* data_;
  QComboBox* stop_;
};

// Version, purpose, system version, and whether the program runs elevated.
class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  CAboutDlg(bool elevated, QWidget* parent = nullptr);
  // The texts the box shows, top to bottom.
  QStringList texts() const;

  static QString VersionText();
  static QString SystemVersionText();

 private:
  QList<QLabel*> labels_;
};

}  // namespace portvane::portlens
