/*
 * Starts the helper programs and documents that belong to the sheet and tells the user when one
 * cannot be opened. Programs are located with FindProgram, and launches go through Hooks(), except
 * for the event log, whose output is captured here and shown in a window. What needs root rights
 * goes through pkexec if PkexecUsable() agrees.
 */
#include "apps/portdesk/desktop.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

#include "apps/common/strings.h"
#include "apps/portdesk/ui.h"

namespace portvane::portdesk {

using apps::Tr;

bool PkexecUsable() {
  if (QStandardPaths::findExecutable(QStringLiteral("pkexec")).isEmpty()) return false;
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A bus address in the environment counts without being tried; otherwise the socket at its usual
  // path must exist.
  if (bus && *bus) return true;
  return QFileInfo::exists(QStringLiteral("/run/dbus/system_bus_socket"));
}

void StartSetupRepair(QWidget* parent) {
  QString setup = FindProgram(QStringLiteral("portvane-setup"), QStringLiteral("tools/setup"));
  // The bare name keeps the command in the message below complete when the program was not found.
  if (setup.isEmpty()) setup = QStringLiteral("portvane-setup");
  if (PkexecUsable() &&
      Hooks().start(QStringLiteral("pkexec"), {setup, QStringLiteral("/Install")}))
    return;
  // Reached both when pkexec cannot be used and when starting it failed.
  ShowMessage(parent, 0, Tr(apps::kSetupCommand).arg(setup + QStringLiteral(" /Install")),
              QMessageBox::Information);
}

void StartPortlens(QWidget* parent, bool elevated) {
  const QString portlens = FindProgram(QStringLiteral("portlens"), QStringLiteral("apps/portlens"));
  if (portlens.isEmpty()) {
    ShowMessage(parent, 0, Tr(apps::kPortlensMissing), QMessageBox::Information);
    return;
  }
  // Without a usable pkexec, an elevated request becomes a plain start. A pkexec that fails to
  // start is not followed by a plain attempt; it leads to the message.
  const bool ok = elevated && PkexecUsable() ? Hooks().start(QStringLiteral("pkexec"), {portlens})
                                             : Hooks().start(portlens, {});
  if (!ok)
    ShowMessage(parent, 0, Tr(apps::kEventViewerFailed).arg(portlens), QMessageBox::Critical);
}

void OpenHelp(QWidget* parent) {
  // Shipped beside the program (share/doc when installed, the build folder
  // in the build tree).
  const QString dir = QCoreApplication::applicationDirPath();
  // The first file that exists wins, and its canonical path removes the ".." of the second
  // candidate from the URL.
  for (const QString& path :
       {dir + "/portdesk-help.html", dir + "/../share/doc/portvane/portdesk-help.html"}) {
    if (QFileInfo::exists(path)) {
      if (!Hooks().open_url(QUrl::fromLocalFile(QFileInfo(path).canonicalFilePath())))
        ShowMessage(parent, 0, Tr(apps::kEventViewerFailed).arg(path), QMessageBox::Warning);
      return;
    }
  }
  Beep();
}

void OpenEventViewer(QWidget* parent) {
  const QString events =
      FindProgram(QStringLiteral("portvane-events"), QStringLiteral("tools/events"));
  QProcess proc;
  QString text;
  if (!events.isEmpty()) {
    proc.start(events, {QStringLiteral("--lang"), apps::CurrentLanguage()});
    // This blocks the calling thread for up to 5 s, plus 1 s after a kill. A killed process does
    // not count as a normal exit, so a time-out ends in the message below instead of a window with
    // partial text.
    if (proc.waitForFinished(5000)) {
      text = QString::fromUtf8(proc.readAllStandardOutput()) +
             QString::fromUtf8(proc.readAllStandardError());
    } else {
      proc.kill();
      proc.waitForFinished(1000);
    }
  }
  // The exit code is not looked at: a program that ends by itself with an error code still gets
  // its window, where its error output follows the standard output.
  if (events.isEmpty() || proc.exitStatus() != QProcess::NormalExit) {
    ShowMessage(parent, 0, Tr(apps::kEventViewerFailed).arg(QStringLiteral("portvane-events")),
                QMessageBox::Critical);
    return;
  }
  auto* w = new QDialog(parent);
  w->setObjectName(QStringLiteral("eventViewer"));
  // show() returns at once and nobody keeps the pointer, so the window has to delete itself when
  // closed; otherwise it would stay until its parent goes.
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowTitle(Tr(apps::kEventViewerTitle));
  auto* view = new QPlainTextEdit(w);
  view->setObjectName(QStringLiteral("eventText"));
  view->setReadOnly(true);
  view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  view->setPlainText(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, w);
  QObject::connect(buttons, &QDialogButtonBox::rejected, w, &QDialog::close);
  auto* lay = new QVBoxLayout(w);
  lay->addWidget(view);
  lay->addWidget(buttons);
  w->resize(760, 420);
  w->show();
}

}  // namespace portvane::portdesk
