/*
 * Turns a port entry into what a list row displays: column texts, an icon state and a drawn icon.
 * RowTexts chooses the columns by port type and uses SplitPhone for active soft links, whose
 * address and port share one string. IconStateOf decides the state that TypeIcon then paints. The
 * functions keep no state between calls beyond constant tables, so a row can be rebuilt at any
 * time from its entry.
 */
#include "apps/portdesk/inventory_model.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace portvane::portdesk {

using config::PortEntry;

void SplitPhone(const std::string& phone, QString* host, QString* port) {
  QString p = QString::fromStdString(phone);
  if (p.startsWith('/')) p.remove(0, 1);
  const qsizetype colon = p.indexOf(':');
  *host = colon < 0 ? p : p.left(colon);
  *port = colon < 0 ? QString() : p.mid(colon + 1);
}

QStringList RowTexts(const PortEntry& e) {
  // All columns start empty, and each case fills just those that apply to its type.
  QStringList t(kColCount);
  t[kColName] = QStringLiteral("COM%1").arg(e.com);
  t[kColDescription] = QString::fromStdString(e.description);
  switch (e.type) {
    case config::LanboxPort:
      if (e.target_address == "0.0.0.0") {
        // The target is assigned later, at run time.
        t[kColAddress] = QStringLiteral("...");
        t[kColPort] = QStringLiteral("..");
      } else {
        // One data port serves either mode, so its number appears in the TLS column or the plain
        // one, not in both.
        t[kColAddress] = QString::fromStdString(e.target_address);
        (e.encryption ? t[kColTlsPort] : t[kColPort]) = QString::number(e.data_port);
      }
      break;
    case config::LanModem:
      if (e.listen_enabled) {
        t[kColPort] = QString::number(e.listen_port);
        t[kColTlsPort] = QString::number(e.tls_listen_port);
      }
      break;
    case config::SoftLinkPassive:
      t[kColPort] = QString::number(e.listen_port);
      t[kColTlsPort] = QString::number(e.tls_listen_port);
      break;
    case config::SoftLinkActive: {
      QString host, port;
      // A missing port shows the default, 8043 with TLS and 8000 without. "gate" and "gate:" both
      // count as missing, since the part after the colon is empty.
      SplitPhone(e.phone[0], &host, &port);
      t[kColAddress] = host;
      if (e.softlink_tls)
        t[kColTlsPort] = port.isEmpty() ? QStringLiteral("8043") : port;
      else
        t[kColPort] = port.isEmpty() ? QStringLiteral("8000") : port;
      break;
    }
  }
  return t;
}

IconState IconStateOf(const PortEntry& e, bool driver_stopped) {
  if (e.disabled) return IconState::kDisabled;
  return driver_stopped ? IconState::kGreyed : IconState::kNormal;
}

QIcon TypeIcon(config::PortType type, IconState state) {
  // Both tables are indexed by the numeric PortType, so their order must follow that enum (passive
  // before active), and a new type needs an entry in each.
  static const QColor colours[] = {QColor(0x1f, 0x6f, 0xb5), QColor(0x2e, 0x8b, 0x57),
                                   QColor(0x8a, 0x4f, 0xb0), QColor(0xc0, 0x6a, 0x1a)};
  static const char* letters[] = {"L", "M", "P", "A"};
  QPixmap pm(20, 20);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QColor c = colours[type];
  // Only kGreyed loses the type colour; a disabled port keeps it and gets the warning mark on top.
  if (state == IconState::kGreyed) c = QColor(0xa0, 0xa0, 0xa0);
  p.setBrush(c);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(1, 1, 18, 18), 4, 4);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(12);
  p.setFont(f);
  p.drawText(QRectF(1, 1, 18, 18), Qt::AlignCenter, QString::fromLatin1(letters[type]));
  if (state == IconState::kDisabled) {
    // A warning mark in the lower right corner.
    QPainterPath tri;
    tri.moveTo(14.5, 9);
    tri.lineTo(20, 19.5);
    tri.lineTo(9, 19.5);
    tri.closeSubpath();
    p.setPen(QPen(Qt::black, 0.8));
    p.setBrush(QColor(0xff, 0xcc, 0x00));
    p.drawPath(tri);
    p.setPen(QPen(Qt::black, 1.4));
    p.drawLine(QPointF(14.5, 12), QPointF(14.5, 16));
    p.drawPoint(QPointF(14.5, 18));
  }
  // Painting must be finished before the pixmap is handed to the icon.
  p.end();
  return QIcon(pm);
}

}  // namespace portvane::portdesk
