// Steerling's ways to talk to the user, behind hooks: message boxes, the
// warning beep and the file dialogs. The program uses the real ones; tests
// answer them.
#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

namespace portvane::steerling {

struct Message {
  int id = 0;  // key of the text in the string table; 0 for none
  QString text;
  QMessageBox::Icon icon = QMessageBox::Information;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  QString caption;  // empty: "Steerling"
};

struct UiHooks {
  std::function<QMessageBox::StandardButton(QWidget* parent, const Message&)> message;
  std::function<void()> beep;
  // The file to open or to save to; empty for Cancel.
  std::function<QString(QWidget* parent, bool save, const QString& suggested)> file;
};
UiHooks& Hooks();

// A box captioned "Steerling" with the text of the table's id.
QMessageBox::StandardButton Say(QWidget* parent, int id, const QString& text, QMessageBox::Icon icon,
                                QMessageBox::StandardButtons buttons = QMessageBox::Ok);
void Beep();

// Fills "%d", "%ld" and "%s" of a table text in order.
QString FormatPrintf(QString text, const QStringList& args);

}  // namespace portvane::steerling
