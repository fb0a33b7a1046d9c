// The network scan: a probe datagram to UDP port 8513 (the limited
// broadcast, and the directed broadcast of every local IPv4 network when
// there are several), and the replies of the Lanboxes that heard it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUdpSocket>

#include <array>
#include <cstdint>

namespace portvane::steerling {

// What a reply says about one device.
struct ScanReply {
  std::array<uint8_t, 6> mac{};
  uint32_t address = 0;  // first octet most significant
  int port_count = 0;
  QString name;  // device name of the named layout, else empty

  // "the name", or "EN " and the MAC address as "02-00-4c-42-00-01".
  QString Description() const;
};

// Parses a reply (only its first 322 bytes count). False for a reply to
// ignore: too short, an unknown layout, a failed condition, a field beyond
// its end, or the address 0.
bool ParseScanReply(const QByteArray& datagram, ScanReply* reply);

// One local IPv4 network.
struct LocalNetwork {
  uint32_t address = 0;
  uint32_t mask = 0;
};
// The computer's IPv4 addresses other than 0.0.0.0 and 127.0.0.1, at most 5.
QList<LocalNetwork> LocalNetworks();
// Where the second round of probes goes: nothing for one network or none,
// else address | ~mask of each.
QList<uint32_t> DirectedBroadcasts(const QList<LocalNetwork>& networks);

// The view's scan socket: created with the view, bound to an ephemeral
// port, broadcast on, 64 KiB receive buffer. Reports each accepted reply.
class NetworkScanner : public QObject {
  Q_OBJECT
 public:
  explicit NetworkScanner(QObject* parent = nullptr);
  // Sends the probe now and, with several local networks, 100 ms later to
  // each directed broadcast. False when the socket could not be set up.
  bool Start();
  // Creates and binds the socket (once); false when that fails.
  bool Open();
  // Where probes go, for tests (default 8513).
  void SetProbePort(uint16_t port) { probe_port_ = port; }
  int probes_sent() const { return probes_sent_; }

 signals:
  void ReplyReceived(const portvane::steerling::ScanReply& reply);

 private:
  void SendProbe(uint32_t address);
  void ReadPending();

  QUdpSocket socket_;
  uint16_t probe_port_;
  int probes_sent_ = 0;
};

}  // namespace portvane::steerling
