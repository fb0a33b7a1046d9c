// The program's ways to talk to the user and the desktop, behind one set of
// hooks: message boxes, the warning beep, starting other programs and
// opening documents. The program uses the real ones; tests replace them to
// answer message boxes and to see what would have been started.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace portvane::portdesk {

struct MessageRequest {
  int id = 0;  // identifier of the message in the string table; 0 for none
  QString caption;
  QString text;
  QMessageBox::Icon icon = QMessageBox::Information;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};

struct UiHooks {
  // Shows the box and answers the button pressed.
  std::function<QMessageBox::StandardButton(QWidget* parent, const MessageRequest&)> message;
  std::function<void()> beep;
  // Starts a program detached; false when it cannot be started.
  std::function<bool(const QString& program, const QStringList& args)> start;
  std::function<bool(const QUrl& url)> open_url;
};

// The hooks in use (the real ones unless a test replaced them).
UiHooks& Hooks();

// A message box; caption string 258 unless caption_id names another one.
QMessageBox::StandardButton ShowMessage(
    QWidget* parent, int id, const QString& text, QMessageBox::Icon icon,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton default_button = QMessageBox::NoButton, int caption_id = 258);
// The message of the table with its own text.
QMessageBox::StandardButton ShowMessage(
    QWidget* parent, int id, QMessageBox::Icon icon,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton default_button = QMessageBox::NoButton, int caption_id = 258);
// A system error: caption string 258, ": " and the failing operation, the
// system's text for errno_value (or "Error 0x%x"), error icon.
void ShowSystemError(QWidget* parent, const QString& operation, int errno_value);

void Beep();

// Fills a "%d"/"%s"/"%ld" template of the string table in order.
QString Format(QString text, const QStringList& args);

// The full path of one of the project's programs: next to this program, in
// the build tree's folder for it (area), or on PATH. Empty when not found.
QString FindProgram(const QString& name, const QString& build_area);

}  // namespace portvane::portdesk
