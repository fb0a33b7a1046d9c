/*
 * Turns a helper status into an icon, a heading, a text and optional advice. The constructor lays
 * out the labels without any state, and ShowStatus then sets every part on each call, so nothing
 * of the previous state stays visible. The page has no controls to store and leaves the
 * configuration alone.
 */
#include "apps/portdesk/status_page.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include "apps/common/strings.h"
#include "apps/portdesk/ui.h"
#include "config/helper_state.h"
#include "platform/win32_error.h"

namespace portvane::portdesk {

using apps::Tr;

namespace {

// The page's own icon while the helper works: two turning arrows.
QPixmap BusyIcon() {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x1f, 0x6f, 0xb5), 3.5, Qt::SolidLine, Qt::RoundCap));
  // Qt counts angles in sixteenths of a degree, counterclockwise from three o'clock. The arcs
  // cover 30 to 170 and 210 to 350 degrees, which leaves a gap of 40 degrees at the left and at
  // the right for the arrow heads.
  p.drawArc(QRectF(5, 5, 22, 22), 30 * 16, 140 * 16);
  p.drawArc(QRectF(5, 5, 22, 22), 210 * 16, 140 * 16);
  p.setBrush(QColor(0x1f, 0x6f, 0xb5));
  // Without a pen the heads keep their exact size; the 3.5 wide stroke would thicken them.
  p.setPen(Qt::NoPen);
  p.drawPolygon(QPolygonF({QPointF(2, 13), QPointF(10, 13), QPointF(6, 19)}));
  p.drawPolygon(QPolygonF({QPointF(30, 19), QPointF(22, 19), QPointF(26, 13)}));
  return pm;
}

}  // namespace

StatusPage::StatusPage(QWidget* parent) : SheetPage(kMaskBit, parent) {
  setObjectName(QStringLiteral("page183"));
  icon_ = new QLabel(this);
  icon_->setFixedSize(32, 32);
  heading_ = new QLabel(this);
  heading_->setObjectName(QStringLiteral("text1174"));
  QFont f = heading_->font();
  f.setBold(true);
  heading_->setFont(f);
  heading_->setWordWrap(true);
  text_ = new QLabel(this);
  text_->setObjectName(QStringLiteral("text1175"));
  text_->setWordWrap(true);
  advice_box_ = new QGroupBox(Tr(329), this);
  advice_box_->setObjectName(QStringLiteral("group1191"));
  advice_ = new QLabel(advice_box_);
  advice_->setObjectName(QStringLiteral("text1192"));
  advice_->setWordWrap(true);
  (new QVBoxLayout(advice_box_))->addWidget(advice_);

  auto* top = new QHBoxLayout;
  top->addWidget(icon_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->addWidget(heading_);
  texts->addWidget(text_);
  top->addLayout(texts, 1);
  auto* lay = new QVBoxLayout(this);
  lay->addLayout(top);
  lay->addSpacing(12);
  lay->addWidget(advice_box_);
  lay->addStretch(1);
}

void StatusPage::ShowStatus(const HelperStatus& s) {
  const int icon_size = 32;
  // A case that leaves this empty, such as idle, hides the advice box at the end.
  QString advice;
  switch (s.state) {
    case config::kHelperIdle:
      icon_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(icon_size));
      heading_->setText(Tr(321));
      text_->setText(Tr(361));
      break;
    case config::kHelperProcessing:
    case config::kHelperRestarting:
      icon_->setPixmap(BusyIcon());
      heading_->setText(Tr(320));
      text_->setText(Tr(s.state == config::kHelperProcessing ? 400 : 360));
      advice = Tr(366);
      break;
    default:  // failed
      icon_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(icon_size));
      // Without a code there is nothing to look up, so a general text and advice appear; with one,
      // the heading shows the number.
      if (s.more_info == 0) {
        heading_->setText(Tr(322));
        text_->setText(Tr(401));
        advice = Tr(368);
      } else {
        heading_->setText(Format(Tr(330), {QString::number(s.more_info)}));
        const std::string sys = Win32ErrorText(static_cast<Win32Error>(s.more_info));
        // rfind from position 0 tests only the start of the text: "Unknown error 5" matches there
        // and gives way to the page's own wording, as does an empty text.
        const bool known = !sys.empty() && sys.rfind("Unknown error", 0) != 0;
        text_->setText(Tr(332) + QStringLiteral(": ") +
                       (known ? QString::fromStdString(sys) : Tr(331)));
      }
      break;
  }
  advice_->setText(advice);
  advice_box_->setVisible(!advice.isEmpty());
}

}  // namespace portvane::portdesk
