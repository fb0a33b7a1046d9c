/*
 * Gives the pages one way to show messages, beep, start programs and open links. These actions go
 * through a shared table of replaceable functions, which Hooks creates with the real Qt versions
 * on first use. The message helpers only fill in a request and pass it to that table, so a
 * replaced hook sees the id and the finished text instead of a dialog.
 */
#include "apps/portdesk/ui.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cstring>

#include "apps/common/strings.h"

namespace portvane::portdesk {

using apps::Tr;

namespace {

UiHooks RealHooks() {
  UiHooks h;
  h.message = [](QWidget* parent, const MessageRequest& r) {
    QMessageBox box(r.icon, r.caption, r.text, r.buttons, parent);
    if (r.default_button != QMessageBox::NoButton) box.setDefaultButton(r.default_button);
    return static_cast<QMessageBox::StandardButton>(box.exec());
  };
  h.beep = [] { QApplication::beep(); };
  h.start = [](const QString& program, const QStringList& args) {
    // True means only that the program was started; it runs on independently and its exit code is
    // not seen.
    return QProcess::startDetached(program, args);
  };
  h.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return h;
}

}  // namespace

// Returns a reference to the one table of the process, so assigning a member changes all later
// calls.
UiHooks& Hooks() {
  static UiHooks hooks = RealHooks();
  return hooks;
}

QString Format(QString text, const QStringList& args) {
  return apps::FormatText(std::move(text), args);
}

QMessageBox::StandardButton ShowMessage(QWidget* parent, int id, const QString& text,
                                        QMessageBox::Icon icon,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button,
                                        int caption_id) {
  MessageRequest r;
  r.id = id;
  r.caption = Tr(caption_id);
  r.text = text;
  r.icon = icon;
  r.buttons = buttons;
  r.default_button = default_button;
  return Hooks().message(parent, r);
}

// For messages whose text needs no arguments: the id serves as the text number too.
QMessageBox::StandardButton ShowMessage(QWidget* parent, int id, QMessageBox::Icon icon,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button,
                                        int caption_id) {
  return ShowMessage(parent, id, Tr(id), icon, buttons, default_button, caption_id);
}

void ShowSystemError(QWidget* parent, const QString& operation, int errno_value) {
  MessageRequest r;
  r.caption = Tr(258) + QStringLiteral(": ") + operation;
  // Zero is no errno value, so it skips strerror and takes the general text with the number in
  // hexadecimal.
  const char* text = errno_value ? std::strerror(errno_value) : nullptr;
  r.text = text ? QString::fromLocal8Bit(text)
                : Tr(apps::kSystemErrorText).arg(QString::number(errno_value, 16));
  r.icon = QMessageBox::Critical;
  Hooks().message(parent, r);
}

void Beep() { Hooks().beep(); }

QString FindProgram(const QString& name, const QString& build_area) {
  const QString own = QCoreApplication::applicationDirPath();
  // Installed side by side, or in the build tree: build/<flavour>/apps/portdesk
  // beside build/<flavour>/<area>.
  for (const QString& dir : {own, own + "/../../" + build_area}) {
    QFileInfo f(dir + "/" + name);
    // The first match wins, so a program beside this one comes before the build tree, and PATH is
    // searched last. The canonical path drops the "/../../" part. When nothing is found anywhere,
    // the result is an empty string, which the caller has to check.
    if (f.isFile() && f.isExecutable()) return f.canonicalFilePath();
  }
  return QStandardPaths::findExecutable(name);
}

}  // namespace portvane::portdesk
