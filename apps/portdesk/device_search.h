// The device search of the Lanbox dialog: one UDP socket with broadcast
// permission, the probe "Version 1.01" to 255.255.255.255 port 8513 and,
// when the computer has two or more IPv4 interfaces, 100 ms later to the
// directed broadcast address of each. Replies arrive on the GUI thread while
// the search object lives; the socket is closed with it.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

class QSocketNotifier;

namespace portvane::portdesk {

// Whether a search reply names a Lanbox. Bytes beyond the reply's length
// count as zero; at most the first 88 bytes are looked at.
bool AcceptSearchReply(const uint8_t* reply, size_t length);

// The directed broadcast addresses (address OR NOT mask, dotted) of this
// computer's IPv4 interfaces, loopback and 0.0.0.0 left out, at most five.
QStringList DirectedBroadcasts();

class DeviceSearch : public QObject {
  Q_OBJECT

 public:
  // Opens the socket and sends the first probe; port is 8513 unless a test
  // moves it.
  explicit DeviceSearch(QObject* parent, uint16_t port = 8513);
  ~DeviceSearch() override;
  DeviceSearch(const DeviceSearch&) = delete;
  DeviceSearch& operator=(const DeviceSearch&) = delete;

  // Probes sent so far (1, then 1 + the directed ones), and the errno value
  // of the last failed send (0 for none): a namespace or host without a
  // route refuses 255.255.255.255 with ENETUNREACH.
  int probes_sent() const { return probes_sent_; }
  int last_error() const { return last_error_; }

 signals:
  // A Lanbox answered from address (dotted).
  void Found(const QString& address);

 private:
  void SendDirected();
  void Read();
  bool Send(uint32_t address);

  int fd_ = -1;
  uint16_t port_;
  QSocketNotifier* notifier_ = nullptr;
  int probes_sent_ = 0;
  int last_error_ = 0;
};

}  // namespace portvane::portdesk
