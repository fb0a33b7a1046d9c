/*
 * Finds devices on the local network by broadcasting a UDP probe and reporting the sender of each
 * acceptable answer. The constructor opens the socket and probes the limited broadcast address;
 * with two or more interfaces, a timer then has SendDirected probe each interface's own broadcast
 * address. Answers reach Read through the socket notifier, so an event loop must run, and a caller
 * can still connect to Found after construction. A device that answers several probes is reported
 * several times.
 */
#include "apps/portdesk/device_search.h"

#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "apps/common/host_address.h"
#include "lanbox/protocol.h"

namespace portvane::portdesk {

namespace {

// The most of a reply that is read; the rest of a longer datagram is
// dropped by the kernel.
constexpr size_t kReplyRead = 88;
// Also the size of the arrays that callers hand to Interfaces, which fills them up to this bound
// without being told their length.
constexpr int kMaxInterfaces = 5;
constexpr int kDirectedDelayMs = 100;

// Low byte first: the bytes 01 02 give 0x0201.
uint16_t Word(const uint8_t* b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// IPv4 interface addresses with their masks (network order), loopback and
// 0.0.0.0 left out, at most five.
int Interfaces(uint32_t* addresses, uint32_t* masks) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int n = 0;
  for (ifaddrs* i = list; i && n < kMaxInterfaces; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
    sockaddr_in a, m;
    std::memcpy(&a, i->ifa_addr, sizeof a);
    std::memcpy(&m, i->ifa_netmask, sizeof m);
    if (a.sin_addr.s_addr == 0 || a.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) continue;
    addresses[n] = a.sin_addr.s_addr;
    masks[n] = m.sin_addr.s_addr;
    ++n;
  }
  freeifaddrs(list);
  return n;
}

}  // namespace

// Accepts a reply unless one of three combinations of layout, kind and flag byte rules it out, so
// unknown kinds pass. The zero-filled copy lets a short datagram be tested without reading past
// its end; the missing bytes count as 0.
bool AcceptSearchReply(const uint8_t* reply, size_t length) {
  uint8_t b[kReplyRead] = {};
  std::memcpy(b, reply, length < sizeof b ? length : sizeof b);
  const uint16_t w0 = Word(b, 0);
  const uint16_t w4 = Word(b, lanbox::kSearchWord4);
  if (w0 == lanbox::kSearchLayout0101 && w4 == lanbox::kSearchKind0008 && b[6] > 1) return false;
  if (w0 == lanbox::kSearchLayout0101 && w4 == lanbox::kSearchKind0108 &&
      b[lanbox::kSearchFlag0101] != 1)
    return false;
  if (w0 != lanbox::kSearchLayout0101 && w4 == lanbox::kSearchKind0108 &&
      b[lanbox::kSearchFlag0001] != 1)
    return false;
  return true;
}

QStringList DirectedBroadcasts() {
  uint32_t a[kMaxInterfaces], m[kMaxInterfaces];
  const int n = Interfaces(a, m);
  QStringList out;
  for (int i = 0; i < n; ++i) out << apps::DottedAddress(a[i] | ~m[i]);
  return out;
}

DeviceSearch::DeviceSearch(QObject* parent, uint16_t port) : QObject(parent), port_(port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    last_error_ = errno;
    return;
  }
  // Without this option the kernel refuses to send to a broadcast address.
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &DeviceSearch::Read);
  Send(htonl(INADDR_BROADCAST));
  uint32_t a[kMaxInterfaces], m[kMaxInterfaces];
  if (Interfaces(a, m) >= 2) QTimer::singleShot(kDirectedDelayMs, this, &DeviceSearch::SendDirected);
}

DeviceSearch::~DeviceSearch() {
  // The notifier goes first, so that it never watches a closed descriptor or one whose number has
  // been reused.
  delete notifier_;
  if (fd_ >= 0) ::close(fd_);
}

bool DeviceSearch::Send(uint32_t address) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = address;
  const ssize_t n = ::sendto(fd_, lanbox::kSearchProbe.data(), lanbox::kSearchProbe.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n < 0) {
    // Holds the latest failure; a later successful send does not reset it.
    last_error_ = errno;
    return false;
  }
  ++probes_sent_;
  return true;
}

void DeviceSearch::SendDirected() {
  uint32_t a[kMaxInterfaces], m[kMaxInterfaces];
  // The interfaces are read afresh, since they may have changed during the delay.
  const int n = Interfaces(a, m);
  if (n < 2) return;
  for (int i = 0; i < n; ++i) Send(a[i] | ~m[i]);
}

void DeviceSearch::Read() {
  // Every datagram that is there, so the notifier fires again only for new
  // ones.
  for (;;) {
    uint8_t buf[kReplyRead];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The socket is non-blocking, so an empty queue ends the loop here with an error instead of
    // stalling the thread.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (from.sin_family != AF_INET) continue;
    if (AcceptSearchReply(buf, static_cast<size_t>(n)))
      emit Found(apps::DottedAddress(from.sin_addr.s_addr));
  }
}

}  // namespace portvane::portdesk
