/*
 * Broadcasts a UDP probe and turns the datagrams that come back into ScanReply values. Start binds
 * the socket through Open, probes the limited broadcast address at once and leaves any directed
 * broadcasts to a timer. Replies arrive through the event loop: readyRead runs ReadPending, which
 * emits ReplyReceived for what ParseScanReply accepts. Nothing here marks the end of a scan or
 * filters repeats, so receivers must cope with late and duplicate replies.
 */
#include "apps/steerling/network_scan.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QHostAddress>
#include <QVariant>
#include <QNetworkDatagram>
#include <QTimer>

#include "lanbox/protocol.h"

namespace portvane::steerling {

using namespace portvane::lanbox;

QString ScanReply::Description() const {
  if (!name.isEmpty()) return name;
  QStringList parts;
  for (uint8_t b : mac) parts << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
  return QStringLiteral("EN ") + parts.join(QLatin1Char('-'));
}

// Every read is preceded by a has() check, because byte() and word() do not check bounds
// themselves. Fields are collected in a local copy, so *reply stays untouched when the result is
// false.
bool ParseScanReply(const QByteArray& datagram, ScanReply* reply) {
  const QByteArray r = datagram.left(static_cast<qsizetype>(kSearchReplyMax));
  const auto has = [&](size_t off, size_t n) { return off + n <= static_cast<size_t>(r.size()); };
  const auto byte = [&](size_t off) { return static_cast<uint8_t>(r[static_cast<qsizetype>(off)]); };
  const auto word = [&](size_t off) { return static_cast<uint16_t>(byte(off) | (byte(off + 1) << 8)); };
  if (!has(0, 2)) return false;
  ScanReply out;
  size_t block = 0;
  switch (word(0)) {
    case kSearchLayout0001:
      block = kSearchBlock0001;
      if (!has(kSearchWord4, 2)) return false;
      // The flag matters for this kind only; other kinds pass without it.
      if (word(kSearchWord4) == kSearchKind0108 && (!has(kSearchFlag0001, 1) || byte(kSearchFlag0001) != 1))
        return false;
      break;
    case kSearchLayout0101:
      block = kSearchBlock0101;
      if (!has(kSearchWord4, 2)) return false;
      if (word(kSearchWord4) == kSearchKind0108 && (!has(kSearchFlag0101, 1) || byte(kSearchFlag0101) != 1))
        return false;
      if (word(kSearchWord4) == kSearchKind0008 && (!has(kSearchWord6, 2) || word(kSearchWord6) != 0))
        return false;
      break;
    case kSearchLayout0301: {
      block = kSearchBlock0301;
      if (!has(kSearchValid0301, 1) || !(byte(kSearchValid0301) & 1)) return false;
      QByteArray name;
      // The name ends at a zero byte or at the end of the cut datagram, so a missing terminator is
      // accepted.
      for (size_t i = kSearchName0301; i < static_cast<size_t>(r.size()) && byte(i) != 0; ++i) name += r[static_cast<qsizetype>(i)];
      out.name = QString::fromLatin1(name);
      break;
    }
    default:
      return false;
  }
  if (!has(block, kBlockSize)) return false;
  for (size_t i = 0; i < 6; ++i) out.mac[i] = byte(block + kBlockMac + i);
  // The address is stored lowest byte first, so the loop starts at the last byte: 07 00 00 0A
  // becomes 0x0A000007, which is 10.0.0.7.
  for (int i = 3; i >= 0; --i) out.address = (out.address << 8) | byte(block + kBlockIpv4 + static_cast<size_t>(i));
  out.port_count = word(block + kBlockPortCount);
  if (out.address == 0) return false;
  *reply = out;
  return true;
}

QList<LocalNetwork> LocalNetworks() {
  QList<LocalNetwork> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // The limit counts accepted addresses, not interfaces looked at.
  for (ifaddrs* a = list; a && out.size() < 5; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
    const uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if (addr == 0 || addr == 0x7F000001u) continue;
    out << LocalNetwork{addr, ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)};
  }
  freeifaddrs(list);
  return out;
}

QList<uint32_t> DirectedBroadcasts(const QList<LocalNetwork>& networks) {
  QList<uint32_t> out;
  if (networks.size() < 2) return out;
  for (const LocalNetwork& n : networks) out << (n.address | ~n.mask);
  return out;
}

NetworkScanner::NetworkScanner(QObject* parent) : QObject(parent), probe_port_(kSearchPort) {
  connect(&socket_, &QUdpSocket::readyRead, this, &NetworkScanner::ReadPending);
}

bool NetworkScanner::Open() {
  // A bound socket is kept, so repeated scans use the same local port.
  if (socket_.state() == QAbstractSocket::BoundState) return true;
  if (!socket_.bind(QHostAddress::AnyIPv4, 0)) return false;
  socket_.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(65536));
  const int one = 1;
  // Linux refuses sends to a broadcast address without this option. It needs the descriptor, hence
  // after bind.
  setsockopt(static_cast<int>(socket_.socketDescriptor()), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  return true;
}

bool NetworkScanner::Start() {
  if (!Open()) return false;
  SendProbe(0xFFFFFFFFu);
  const QList<uint32_t> directed = DirectedBroadcasts(LocalNetworks());
  if (!directed.isEmpty()) {
    // The list is captured by value because it outlives this call; passing this as context drops
    // the timer if the scanner is destroyed first.
    QTimer::singleShot(100, this, [this, directed] {
      for (uint32_t a : directed) SendProbe(a);
    });
  }
  return true;
}

void NetworkScanner::SendProbe(uint32_t address) {
  const QByteArray probe = QByteArray(kSearchProbe.data(), static_cast<qsizetype>(kSearchProbe.size())) +
                           QByteArray(1, '\0');
  if (socket_.writeDatagram(probe, QHostAddress(address), probe_port_) == probe.size()) ++probes_sent_;
}

void NetworkScanner::ReadPending() {
  // Drain the queue: QUdpSocket does not signal readyRead again while an earlier datagram is left
  // unread.
  while (socket_.hasPendingDatagrams()) {
    const QNetworkDatagram d = socket_.receiveDatagram(static_cast<qint64>(kSearchReplyMax));
    ScanReply r;
    if (ParseScanReply(d.data(), &r)) emit ReplyReceived(r);
  }
}

}  // namespace portvane::steerling
