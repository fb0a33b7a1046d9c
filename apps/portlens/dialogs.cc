/*
 * Builds two modal dialogs: one edits a port's line parameters, the other shows version and rights
 * information. The parameter dialog fills its boxes from an initial LineParameters and keeps a
 * copy of it. parameters() reads the boxes back over that copy, so a caller runs the dialog first
 * and asks for the values after it was accepted. The about box puts its text labels in a list as
 * it creates them, and texts() reads that list.
 */
#include "apps/portlens/dialogs.h"

#include <sys/utsname.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>
#include <cstdio>

#ifndef PORTLENS_VERSION
// Fallback for builds that do not define the version themselves.
#define PORTLENS_VERSION "0.1.0"
#endif

namespace portvane::portlens {
namespace {

struct ParityChoice {
  char letter;
  const char* text;
};
// The letter is the value stored in LineParameters and the text is what the user sees; the array
// order is the order in the box.
constexpr ParityChoice kParities[] = {
    {'n', "None"}, {'o', "Odd"}, {'e', "Even"}, {'m', "Mark"}, {'s', "Space"}};
// Suggestions only: the baud box is editable, so a rate outside this list can be typed.
constexpr const char* kBauds[] = {"110",   "300",   "600",    "1200",   "2400",  "4800",
                                  "9600",  "14400", "19200",  "38400",  "57600", "115200",
                                  "128000", "230400", "256000", "460800", "921600"};

// The elevation mark: a shield, drawn so that it looks the same everywhere.
QPixmap ShieldPixmap(int size) {
  // All coordinates derive from size, apart from small fixed margins that leave room for the
  // outline. At size 20 the tip is at (10, 1), the shoulders are at height 3.6 and the point is at
  // (10, 19).
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  const qreal w = size, h = size;
  path.moveTo(w / 2, 1);
  path.lineTo(w - 2, h * 0.18);
  path.cubicTo(w - 2, h * 0.62, w * 0.75, h * 0.85, w / 2, h - 1);
  path.cubicTo(w * 0.25, h * 0.85, 2, h * 0.62, 2, h * 0.18);
  path.closeSubpath();
  p.fillPath(path, QColor(0x1f, 0x5f, 0xbf));
  // The two rectangles reach beyond the shield; the clip path trims them to its upper left and
  // lower right quarters.
  p.setClipPath(path);
  p.fillRect(QRectF(w / 2, h * 0.45, w / 2, h), QColor(0xf2, 0xc2, 0x1b));
  p.fillRect(QRectF(0, 0, w / 2, h * 0.45), QColor(0xf2, 0xc2, 0x1b));
  // Clipping ends before the outline is drawn, or the outer half of the pen's width would be cut
  // off.
  p.setClipping(false);
  p.setPen(QPen(QColor(0x10, 0x30, 0x60), 1.2));
  p.drawPath(path);
  return pm;
}

}  // namespace

CParametersDlg::CParametersDlg(const QString& port, const LineParameters& initial, QWidget* parent)
    : QDialog(parent), initial_(initial) {
  setWindowTitle(port + " Properties");
  baud_ = new QComboBox(this);
  baud_->setEditable(true);
  for (const char* b : kBauds) baud_->addItem(b);
  // The validator limits typing to at most eight digits, but the OK button is tied straight to
  // accept(), so an empty box can still reach parameters().
  baud_->setValidator(new QIntValidator(1, 99999999, baud_));
  baud_->setCurrentText(QString::number(initial.baud));
  data_ = new QComboBox(this);
  for (int d = 5; d <= 8; ++d) data_->addItem(QString::number(d), d);
  data_->setCurrentIndex(data_->findData(initial.data_bits));
  parity_ = new QComboBox(this);
  for (const ParityChoice& c : kParities) parity_->addItem(c.text, QChar(c.letter));
  // The letter is wrapped in QChar both when stored and when searched, so the two compare as the
  // same type; 'e' finds index 2, "Even".
  parity_->setCurrentIndex(parity_->findData(QChar(initial.parity)));
  stop_ = new QComboBox(this);
  for (const char* s : {"1", "1.5", "2"}) stop_->addItem(s);
  // This box is not editable, so a text that matches no entry leaves the first one, "1", selected.
  stop_->setCurrentText(QString::fromStdString(initial.stop_bits));

  auto* form = new QFormLayout;
  form->addRow("&Bits per second:", baud_);
  form->addRow("&Data bits:", data_);
  form->addRow("&Parity:", parity_);
  form->addRow("&Stop bits:", stop_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

LineParameters CParametersDlg::parameters() const {
  LineParameters p = initial_;
  bool ok = false;
  // Empty text fails the conversion and 0 is refused; in both cases the initial rate stays in p.
  const uint32_t baud = baud_->currentText().toUInt(&ok);
  if (ok && baud > 0) p.baud = baud;
  p.data_bits = data_->currentData().toInt();
  p.parity = parity_->currentData().toChar().toLatin1();
  p.stop_bits = stop_->currentText().toStdString();
  return p;
}

QString CAboutDlg::VersionText() {
  char buf[128];
  // The bit count is the pointer size of this build: 8 bytes give "64-bit".
  std::snprintf(buf, sizeof buf, "Portlens Version %s (%d-bit)", PORTLENS_VERSION,
                static_cast<int>(sizeof(void*) * 8));
  return QString::fromLatin1(buf);
}

// The system's version: the kernel's release, major and minor.
QString CAboutDlg::SystemVersionText() {
  int major = 0, minor = 0;
  struct utsname u;
  // A release such as "6.8.0-generic" yields 6 and 8, as the scan stops after the second number.
  // If uname fails, both stay 0.
  if (uname(&u) == 0) std::sscanf(u.release, "%d.%d", &major, &minor);
  char buf[128];
  std::snprintf(buf, sizeof buf, "Windows Version: %d.%d %s", major, minor, "Workstation");
  return QString::fromLatin1(buf);
}

CAboutDlg::CAboutDlg(bool elevated, QWidget* parent) : QDialog(parent) {
  setWindowTitle("About Portlens");
  auto* layout = new QVBoxLayout(this);
  // Creates a label, records it for texts() and places it in the given layout. Calls must follow
  // the visible order, because texts() returns the labels in the order they were added.
  auto add = [&](const QString& text, QBoxLayout* into) {
    auto* label = new QLabel(text, this);
    labels_.append(label);
    into->addWidget(label);
    return label;
  };
  QLabel* title = add(VersionText(), layout);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  add("Overview of installed COM ports", layout);
  add(SystemVersionText(), layout);
  add("The WMI column stays empty: this system has no WMI to ask.", layout);
  if (elevated) {
    auto* row = new QHBoxLayout;
    // The picture bypasses add(), so texts() gets no empty entry for it.
    auto* shield = new QLabel(this);
    shield->setPixmap(ShieldPixmap(20));
    row->addWidget(shield);
    add("Program is running with administrator's rights", row);
    row->addStretch();
    layout->addLayout(row);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
}

QStringList CAboutDlg::texts() const {
  QStringList out;
  for (const QLabel* l : labels_) out << l->text();
  return out;
}

}  // namespace portvane::portlens
