/*
 * Routes message boxes, beeps and file dialogs through one replaceable set of functions, and fills
 * in printf-style texts. Say and Beep fetch Hooks() on every call, so a replaced hook takes effect
 * from the next call.
 */
#include "apps/steerling/ui.h"

#include <QApplication>
#include <QFileDialog>
#include <QRegularExpression>

#include "apps/common/strings.h"

namespace portvane::steerling {

UiHooks& Hooks() {
  static UiHooks h{
      [](QWidget* parent, const Message& m) {
        QMessageBox box(m.icon, m.caption.isEmpty() ? QStringLiteral("Steerling") : m.caption, m.text, m.buttons, parent);
        return static_cast<QMessageBox::StandardButton>(box.exec());
      },
      [] { QApplication::beep(); },
      [](QWidget* parent, bool save, const QString& suggested) {
        const QStringList tmpl = apps::Tr(apps::kSteerDocTemplate).split(QLatin1Char('\n'));
        // The filter is the fourth line of the template; value() gives an empty filter if there
        // are fewer.
        const QString filter = tmpl.value(3);
        return save ? QFileDialog::getSaveFileName(parent, QString(), suggested, filter)
                    : QFileDialog::getOpenFileName(parent, QString(), suggested, filter);
      },
  };
  return h;
}

QMessageBox::StandardButton Say(QWidget* parent, int id, const QString& text, QMessageBox::Icon icon,
                                QMessageBox::StandardButtons buttons) {
  return Hooks().message(parent, Message{id, text, icon, buttons, QString()});
}

void Beep() { Hooks().beep(); }

QString FormatPrintf(QString text, const QStringList& args) {
  static const QRegularExpression spec(QStringLiteral("%l?[ds]"));
  int next = 0;
  QString out;
  int pos = 0;
  for (auto it = spec.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    out += text.mid(pos, m.capturedStart() - pos);
    // Arguments go in by order, whatever the specifier, and a missing one becomes empty: "COM%d:
    // %s" with only "7" gives "COM7: ". Inserted text is not searched for further specifiers.
    out += args.value(next++);
    pos = static_cast<int>(m.capturedEnd());
  }
  return out + text.mid(pos);
}

}  // namespace portvane::steerling
