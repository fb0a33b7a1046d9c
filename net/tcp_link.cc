/*
 * Gives the drivers TCP connections and UDP datagrams over non-blocking sockets, with results
 * reported as NTSTATUS values. A TcpLink holds the connection side and an AddressObject the local
 * port: a connect takes its socket from the binding, while listens queue on the binding until a
 * caller is accepted and handed to the oldest waiting link. Readiness events from the
 * TransportLoop finish the link's connect or listen, move bytes for its one posted send and one
 * posted receive, or offer arriving bytes to the receive handler. State is guarded by the loop's
 * recursive lock, and completions and handlers run with that lock held. OpenConnection and
 * OpenAddress must precede a connect, and a listen needs Associate as well.
 */
#include "net/tcp_link.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

namespace portvane::net {

uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

std::string Ipv4Text(uint32_t address) {
  uint8_t b[4];
  std::memcpy(b, &address, 4);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

// Takes the port in host order and stores it in network order; the address is expected in network
// order already and is copied unchanged.
TaIpAddress MakeTaIpAddress(uint32_t address, uint16_t port) {
  TaIpAddress ta;
  ta.port_be = htons(port);
  ta.address = address;
  return ta;
}

// Both EADDRINUSE and EADDRNOTAVAIL become STATUS_ADDRESS_ALREADY_EXISTS, because a clash over a
// reused local port can show up at bind or only at connect. Codes without a case, EAGAIN among
// them, end as STATUS_UNEXPECTED_NETWORK_ERROR.
NTSTATUS StatusFromErrno(int err) {
  switch (err) {
    case 0:
      return STATUS_SUCCESS;
    case ECONNREFUSED:
      return STATUS_CONNECTION_REFUSED;
    case EADDRINUSE:
    case EADDRNOTAVAIL:
      return STATUS_ADDRESS_ALREADY_EXISTS;
    case ECONNRESET:
      return STATUS_CONNECTION_RESET;
    case EPIPE:
    case ENOTCONN:
      return STATUS_CONNECTION_DISCONNECTED;
    case ECONNABORTED:
      return STATUS_CONNECTION_ABORTED;
    case ETIMEDOUT:
      return STATUS_IO_TIMEOUT;
    case ENETUNREACH:
    case ENETDOWN:
      return STATUS_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return STATUS_HOST_UNREACHABLE;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
      return STATUS_INSUFFICIENT_RESOURCES;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case EINVAL:
      return STATUS_INVALID_PARAMETER;
    default:
      return STATUS_UNEXPECTED_NETWORK_ERROR;
  }
}

// Keeps the first error: a later failure never replaces one already stored, and the return value
// is the error that stands. If the status already holds STATUS_CONNECTION_RESET, recording
// STATUS_IO_TIMEOUT changes nothing and returns the reset. A failed exchange reloads cur, so the
// loop tests the value another thread has just written.
NTSTATUS RecordLinkFailure(std::atomic<NTSTATUS>& status, NTSTATUS failure) {
  NTSTATUS cur = status.load();
  while (!NT_ERROR(cur)) {
    if (status.compare_exchange_weak(cur, failure)) return failure;
  }
  return cur;
}

namespace {

// The result of setsockopt is dropped, so an option that cannot be set does not fail the calling
// operation.
void SetIntOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

// Builds the iovecs for bytes [skip, total) of a chain.
int BuildIov(const BufferChain* chain, size_t skip, size_t total, iovec* iov, int max) {
  // At most max pieces are built, so a longer chain is covered only in part; the send path comes
  // back for the rest with a larger skip, the receive path settles for a shorter read.
  int n = 0;
  size_t pos = 0;
  for (const BufferChain* b = chain; b && pos < total && n < max; b = b->next) {
    size_t len = std::min(b->length, total - pos);
    // Buffers that lie wholly before skip are passed over, and the first one kept may start in its
    // middle. With buffers of 100 and 50 bytes, skip 120 and total 150, the first is passed over
    // and the second yields 30 bytes from offset 20.
    if (skip >= pos + len) {
      pos += len;
      continue;
    }
    const size_t off = skip > pos ? skip - pos : 0;
    iov[n].iov_base = b->data + off;
    iov[n].iov_len = len - off;
    ++n;
    pos += len;
  }
  return n;
}

size_t ChainLength(const BufferChain* chain) {
  size_t n = 0;
  for (const BufferChain* b = chain; b; b = b->next) n += b->length;
  return n;
}

// A request about to be given to the socket: nothing of an earlier use left.
void PrepareRequest(IoRequest* request, const BufferChain* chain, size_t length,
                    IoCompletion completion, void* context) {
  *request = IoRequest{};
  request->chain = chain;
  // The request never reaches past its chain: asking for 200 bytes of a 150-byte chain gives a
  // length of 150, and a null chain gives 0.
  request->length = std::min(length, ChainLength(chain));
  request->completion = completion;
  request->context = context;
}

}  // namespace

// The local address binding: one bound socket, shared by the links of a
// listening pool. Every member is guarded by the transport lock.
class AddressObject final : public TransportLoop::Watcher {
 public:
  AddressObject(TransportLoop& loop, bool tcp, uint16_t port, bool listening)
      : loop_(loop), tcp_(tcp), port_(port), listening_port_(listening) {}

  // The last link to let go may run this inside its own Close with the lock held, which the
  // recursive mutex permits. The socket leaves the loop before it is closed, so its number cannot
  // be reused while still registered.
  ~AddressObject() override {
    std::lock_guard<std::recursive_mutex> lk(loop_.lock());
    if (fd_ >= 0) {
      loop_.Unwatch(fd_, &token_);
      close(fd_);
    }
  }

  bool tcp() const { return tcp_; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

  // Opens the binding. A listening port is bound at once and held: the
  // reuse option is cleared right after bind, so no other program can bind
  // the port while this one is not listening. An outgoing port from the
  // driver's range is bound here too; when it is taken, the connect reports
  // it (STATUS_ADDRESS_ALREADY_EXISTS), so that the caller moves on.
  NTSTATUS Open() {
    if (!tcp_) {
      fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return StatusFromErrno(errno);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port_);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        const int err = errno;
        close(fd_);
        fd_ = -1;
        // A fixed port that is already taken is told apart as a sharing violation, unlike an
        // outgoing port, where the same errno means that the caller should try another one.
        return err == EADDRINUSE ? STATUS_SHARING_VIOLATION : StatusFromErrno(err);
      }
      return STATUS_SUCCESS;
    }
    if (listening_port_) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return StatusFromErrno(errno);
      // Without the reuse option, connections of an earlier run still in TIME_WAIT on this port
      // would make the bind fail.
      SetIntOption(fd_, SOL_SOCKET, SO_REUSEADDR, 1);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port_);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        const int err = errno;
        close(fd_);
        fd_ = -1;
        return err == EADDRINUSE ? STATUS_SHARING_VIOLATION : StatusFromErrno(err);
      }
      SetIntOption(fd_, SOL_SOCKET, SO_REUSEADDR, 0);
      return STATUS_SUCCESS;
    }
    // A taken port still counts as a successful open. fd_ stays -1 in that case, so
    // TakeOutgoingSocket binds again and reports what that attempt gives. Other failures are
    // returned here at once.
    bind_status_ = MakeOutgoingSocket();
    if (bind_status_ == STATUS_ADDRESS_ALREADY_EXISTS) return STATUS_SUCCESS;
    const NTSTATUS st = bind_status_;
    bind_status_ = STATUS_SUCCESS;
    return st;
  }

  // Hands the socket of an outgoing connect to the connection; the binding
  // keeps its port for the next connect.
  NTSTATUS TakeOutgoingSocket(int* out) {
    if (listening_port_) return STATUS_INVALID_DEVICE_STATE;
    // The socket made by Open serves the first connect; after that fd_ is -1, and each further
    // connect gets a fresh socket bound to the same port_.
    if (fd_ < 0) bind_status_ = MakeOutgoingSocket();
    if (!NT_SUCCESS(bind_status_)) {
      const NTSTATUS st = bind_status_;
      bind_status_ = STATUS_SUCCESS;  // the next connect binds again
      return st;
    }
    *out = fd_;
    // Ownership passes to the caller, which must close the descriptor; clearing fd_ keeps the
    // destructor from closing it a second time.
    fd_ = -1;
    return STATUS_SUCCESS;
  }

  // Asks the socket, because port 0 is replaced by the stack's choice. Without a socket, as after
  // an outgoing connect has taken it, the configured port is the answer.
  uint16_t BoundPort() const {
    if (fd_ < 0) return port_;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return port_;
    return ntohs(sa.sin_port);
  }

  // Queues a link for the next caller and starts listening with the first one queued.
  // STATUS_PENDING means that AcceptedLocked will complete the request later; on failure the link
  // is taken off the queue again, and as the newest entry it is the one at the back.
  NTSTATUS PostListen(TcpLink* link) {
    if (!tcp_ || !listening_port_ || fd_ < 0) return STATUS_INVALID_DEVICE_STATE;
    posted_.push_back(link);
    if (!listen_active_) {
      SetIntOption(fd_, SOL_SOCKET, SO_REUSEADDR, 1);
      if (listen(fd_, 16) != 0) {
        const int err = errno;
        posted_.pop_back();
        SetIntOption(fd_, SOL_SOCKET, SO_REUSEADDR, 0);
        return StatusFromErrno(err);
      }
      listen_active_ = true;
      if (!loop_.Watch(fd_, EPOLLIN, this, &token_)) {
        posted_.pop_back();
        Refuse();
        return StatusFromErrno(errno);
      }
    }
    return STATUS_PENDING;
  }

  // A link that is not queued is ignored. Removing the last one stops listening, since nobody
  // would be left to take a caller.
  void RemovePosted(TcpLink* link) {
    auto it = std::find(posted_.begin(), posted_.end(), link);
    if (it != posted_.end()) posted_.erase(it);
    if (posted_.empty()) Refuse();
  }

  NTSTATUS SetDatagramHandler(DatagramHandler handler, void* context) {
    if (tcp_ || fd_ < 0) return STATUS_INVALID_DEVICE_STATE;
    dgram_ = handler;
    dgram_context_ = context;
    // A token of 0 means that the socket is not watched yet. Exchanging one handler for another
    // keeps the registration, and a null handler ends it, so datagrams then wait unread in the
    // socket.
    if (handler && token_ == 0) {
      if (!loop_.Watch(fd_, EPOLLIN, this, &token_)) return StatusFromErrno(errno);
    } else if (!handler) {
      loop_.Unwatch(fd_, &token_);
    }
    return STATUS_SUCCESS;
  }

  void OnEvents(uint32_t events) override {
    if (!tcp_) {
      ReadDatagrams();
      return;
    }
    (void)events;
    // Serves waiting callers in queue order, one per posted link, until either side runs out.
    while (!posted_.empty()) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int cfd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (cfd < 0) {
        // A caller that hung up before being accepted costs no posted link; the next one is tried.
        if (errno == ECONNABORTED || errno == EINTR) continue;
        break;
      }
      TcpLink* link = posted_.front();
      posted_.pop_front();
      // With the last listen taken, refuse before the link's owner hears of
      // the call: whoever it tells next must find the port busy.
      if (posted_.empty()) Refuse();
      link->AcceptedLocked(cfd, peer);
    }
    if (posted_.empty()) Refuse();
  }

 private:
  // Makes the socket for one outgoing connect and leaves it in fd_. If the bind fails, fd_ is back
  // at -1, which callers rely on to know that no socket is held.
  NTSTATUS MakeOutgoingSocket() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return StatusFromErrno(errno);
    if (port_ == 0) return STATUS_SUCCESS;  // the stack chooses at connect
    // With the reuse option on both sides a port held by another of our
    // connections can still serve a different peer; the connect tells.
    SetIntOption(fd_, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      const int err = errno;
      close(fd_);
      fd_ = -1;
      return StatusFromErrno(err);
    }
    return STATUS_SUCCESS;
  }

  // Stops listening but keeps the port: queued callers are reset, new ones
  // refused, and with the reuse option cleared nobody else can bind it.
  void Refuse() {
    // Safe to repeat: several paths end here, and only the first call after a listen has any
    // effect.
    if (!listen_active_) return;
    loop_.Unwatch(fd_, &token_);  // a shut socket reports EPOLLHUP for good
    shutdown(fd_, SHUT_RD);
    SetIntOption(fd_, SOL_SOCKET, SO_REUSEADDR, 0);
    listen_active_ = false;
  }

  // One datagram per readiness report: the descriptor stays ready while
  // more are queued, so the loop comes back for them.
  void ReadDatagrams() {
    // The scratch buffer belongs to the loop and is used for stream indications too, so a handler
    // must copy what it wants to keep before it returns.
    uint8_t* buf = loop_.scratch();
    for (;;) {
      sockaddr_in src{};
      socklen_t len = sizeof src;
      const ssize_t n = recvfrom(fd_, buf, TransportLoop::kScratchSize, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&src), &len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A sender that cannot be identified is reported as address 0 and port 0. Otherwise the
      // address goes out in network order and the port in host order.
      const bool known = len >= sizeof src && src.sin_family == AF_INET;
      if (dgram_)
        dgram_(dgram_context_, known ? src.sin_addr.s_addr : 0,
               known ? ntohs(src.sin_port) : 0, buf, static_cast<size_t>(n));
      return;
    }
  }

  TransportLoop& loop_;
  const bool tcp_;
  const uint16_t port_;
  const bool listening_port_;
  // It is -1 before Open, after a failed bind, and once an outgoing connect has taken the socket.
  int fd_ = -1;
  uint64_t token_ = 0;
  NTSTATUS bind_status_ = STATUS_SUCCESS;
  bool listen_active_ = false;
  // Plain pointers that own nothing: a link must be taken out before it ends, which its Close does
  // through CancelOutstandingLocked.
  std::deque<TcpLink*> posted_;
  DatagramHandler dgram_ = nullptr;
  void* dgram_context_ = nullptr;
};

void TcpLink::ConnWatcher::OnEvents(uint32_t events) { link->OnConnEventsLocked(events); }

TcpLink::TcpLink(TransportLoop& loop, LinkDriver driver)
    : loop_(loop), driver_(driver), connect_timer_(loop.timers(), [this] { OnConnTimer(); }) {}

// Going through Close completes a pending connect or listen as cancelled and removes this link
// from the queue of a shared binding.
TcpLink::~TcpLink() { Close(); }

// Creates no socket; it only opens the gate that connects, listens, sends, receives and the socket
// options check first.
NTSTATUS TcpLink::OpenConnection(void* owner) {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  owner_ = owner;
  connection_open_ = true;
  return STATUS_SUCCESS;
}

NTSTATUS TcpLink::OpenAddress(void* owner, uint16_t local_port, bool tcp) {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  owner_ = owner;
  // Decided before the next line overwrites the port: a TCP port given by the caller means
  // listening, while 0 means an outgoing port picked from the loop's range. For UDP, port 0 is
  // passed on and the stack chooses.
  bool listening = tcp && local_port != 0;
  if (tcp && local_port == 0) local_port = loop_.NextLocalPort();
  auto address = std::make_shared<AddressObject>(loop_, tcp, local_port, listening);
  const NTSTATUS st = address->Open();
  // A failed open returns before address_ is touched, so an earlier binding stays in place.
  if (!NT_SUCCESS(st)) return st;
  address_ = std::move(address);
  address_borrowed_ = false;
  return STATUS_SUCCESS;
}

NTSTATUS TcpLink::ShareAddress(const TcpLink& from) {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  if (!from.address_) return STATUS_INVALID_DEVICE_STATE;
  address_ = from.address_;
  // Marks the binding as somebody else's, so that closing this link does not remove a datagram
  // handler set by its owner. The socket itself lives until the last link drops it.
  address_borrowed_ = true;
  return STATUS_SUCCESS;
}

NTSTATUS TcpLink::SetHandlers(ReceiveHandler on_receive, DisconnectHandler on_disconnect) {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  if (!address_) return STATUS_INVALID_DEVICE_STATE;
  on_receive_ = on_receive;
  on_disconnect_ = on_disconnect;
  // A connection may already be up, and input is watched for the handler only while one is set.
  UpdateInterestLocked();
  return STATUS_SUCCESS;
}

NTSTATUS TcpLink::Associate() {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  if (!connection_open_ || !address_) return STATUS_INVALID_DEVICE_STATE;
  associated_ = true;
  return STATUS_SUCCESS;
}

NTSTATUS TcpLink::Disassociate() {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  if (!associated_) return STATUS_SUCCESS;
  associated_ = false;
  // Undoing the association ends whatever the connection was doing.
  CancelOutstandingLocked();
  // A connection not yet released by Disconnect is reset. After a release a plain close is used,
  // which lets queued data and the end of the stream still go out.
  if (conn_fd_ >= 0) DropConnectionLocked(!local_closed_, STATUS_CANCELLED);
  return STATUS_SUCCESS;
}

// Waits for the result of the same start routine that StartConnect uses. It must not be called
// with the transport lock held: the inner scope would give back only one level of the recursive
// lock, and the completion that sets the event needs that lock.
NTSTATUS TcpLink::Connect(uint32_t address, uint16_t port, uint32_t timeout_ms) {
  Event done(Event::Kind::kManualReset);
  NTSTATUS st;
  {
    std::lock_guard<std::recursive_mutex> lk(loop_.lock());
    st = StartConnectLocked(address, port, timeout_ms, &done);
  }
  if (st == STATUS_PENDING) {
    done.Wait();
    // The completion sets the event with the transport lock held: taking
    // the lock here makes sure it has let go of the event before it ends.
    std::lock_guard<std::recursive_mutex> lk(loop_.lock());
    st = last_status_;
  }
  return st;
}

NTSTATUS TcpLink::StartConnect(uint32_t address, uint16_t port, uint32_t timeout_ms,
                               Event* event) {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  return StartConnectLocked(address, port, timeout_ms, event);
}

NTSTATUS TcpLink::StartConnectLocked(uint32_t address, uint16_t port, uint32_t timeout_ms,
                                     Event* event) {
  // This is the only return that leaves the caller's event untouched. Past this point each
  // outcome, immediate ones included, is stored in last_status_ and sets the event.
  if (!connection_open_ || !address_ || !address_->tcp()) return STATUS_INVALID_DEVICE_STATE;
  // A link carries one request and one connection at a time, so whatever came before is cancelled
  // or dropped first.
  CancelOutstandingLocked();
  if (conn_fd_ >= 0) DropConnectionLocked(!local_closed_, STATUS_CANCELLED);
  remote_ = MakeTaIpAddress(address, port);
  pending_ = true;
  last_status_ = STATUS_PENDING;
  completion_event_ = event;
  int fd = -1;
  NTSTATUS st = address_->TakeOutgoingSocket(&fd);
  if (!NT_SUCCESS(st)) {
    CompleteRequestLocked(st);
    return st;
  }
  ApplyOptionsLocked(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  // Recorded before connect is called, because ConnectDoneLocked closes conn_fd_ when the attempt
  // fails at once.
  conn_fd_ = fd;
  connecting_ = true;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ConnectDoneLocked(STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  if (errno != EINPROGRESS) {
    st = StatusFromErrno(errno);
    ConnectDoneLocked(st);
    return st;
  }
  // With a limit of 0 no timer is set and the attempt lasts until the stack gives up. Otherwise
  // the deadline is kept beside the timer, so that OnConnTimer can recognise a firing meant for an
  // earlier attempt.
  if (timeout_ms > 0) {
    const int64_t due = static_cast<int64_t>(timeout_ms) * k100nsPerMs;
    connect_deadline_ = loop_.timers().clock().Now() + due;
    connect_timer_.Set(due);
  } else {
    connect_deadline_ = 0;
  }
  UpdateInterestLocked();
  if (conn_token_ == 0) {
    // Without a registration the connect could never complete.
    st = StatusFromErrno(errno);
    ConnectDoneLocked(st);
    return st;
  }
  return STATUS_PENDING;
}

NTSTATUS TcpLink::StartListen(Event* event) {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  if (!connection_open_ || !address_ || !associated_) return STATUS_INVALID_DEVICE_STATE;
  CancelOutstandingLocked();
  if (conn_fd_ >= 0) DropConnectionLocked(!local_closed_, STATUS_CANCELLED);
  pending_ = true;
  last_status_ = STATUS_PENDING;
  completion_event_ = event;
  // Set before posting so that a cancellation knows to take the link out of the binding's queue;
  // if posting fails it is taken back and the request completed with the error.
  listening_ = true;
  const NTSTATUS st = address_->PostListen(this);
  if (st != STATUS_PENDING) {
    listening_ = false;
    CompleteRequestLocked(st);
  }
  return st;
}

// Gives the target of the latest connect or the latest accepted caller. It outlasts the connection
// and is cleared by Close.
uint32_t TcpLink::PeerAddress() const {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  return remote_.address;
}

uint16_t TcpLink::PeerPort() const {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  return ntohs(remote_.port_be);
}

uint16_t TcpLink::LocalPort() const {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  // The connection's own socket is asked first, since the binding of an outgoing link has given
  // its socket away.
  if (conn_fd_ >= 0) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(conn_fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      return ntohs(sa.sin_port);
  }
  return address_ ? address_->BoundPort() : 0;
}

void TcpLink::CompleteRequestLocked(NTSTATUS status) {
  last_status_ = status;
  pending_ = false;
  // The status is stored and the pointer cleared before the event is set: the woken thread finds a
  // final result, and no later completion can touch an event that may have ended with its waiter.
  Event* e = completion_event_;
  completion_event_ = nullptr;
  if (e) e->Set();
}

// Ends a pending connect by closing its socket and a pending listen by leaving the binding's
// queue. Posted sends and receives are not affected; DropConnectionLocked ends those.
void TcpLink::CancelOutstandingLocked() {
  if (!pending_) return;
  if (connecting_) {
    ConnectDoneLocked(STATUS_CANCELLED);
  } else if (listening_) {
    listening_ = false;
    if (address_) address_->RemovePosted(this);
    CompleteRequestLocked(STATUS_CANCELLED);
  } else {
    CompleteRequestLocked(STATUS_CANCELLED);
  }
}

// The common end of connect attempts, whether by success, error, time limit or cancellation. The
// event is set last, so a waiter that wakes up on success finds the connection ready for use.
void TcpLink::ConnectDoneLocked(NTSTATUS status) {
  connecting_ = false;
  connect_deadline_ = 0;
  connect_timer_.Cancel();
  if (NT_SUCCESS(status)) {
    ConnectedLocked();
  } else if (conn_fd_ >= 0) {
    loop_.Unwatch(conn_fd_, &conn_token_);
    close(conn_fd_);
    conn_fd_ = -1;
  }
  CompleteRequestLocked(status);
}

void TcpLink::OnConnTimer() {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  // The timer may fire for a connect that has finished or been replaced
  // meanwhile: only a connect whose own limit has passed ends here.
  if (connecting_ && connect_deadline_ != 0 &&
      loop_.timers().clock().Now() >= connect_deadline_)
    ConnectDoneLocked(STATUS_IO_TIMEOUT);
}

// Called by the binding with a freshly accepted socket, which this link owns from here on. The
// port is turned to host order because MakeTaIpAddress turns it back.
void TcpLink::AcceptedLocked(int fd, const sockaddr_in& peer) {
  listening_ = false;
  conn_fd_ = fd;
  remote_ = MakeTaIpAddress(peer.sin_addr.s_addr, ntohs(peer.sin_port));
  ApplyOptionsLocked(fd);
  ConnectedLocked();
  CompleteRequestLocked(STATUS_SUCCESS);
}

// Clears what an earlier connection left behind; a stale indication_blocked_, for one, would keep
// the receive handler from being called.
void TcpLink::ConnectedLocked() {
  connected_ = true;
  local_closed_ = false;
  peer_gone_ = false;
  peer_aborted_ = false;
  indication_blocked_ = false;
  undelivered_ = 0;
  UpdateInterestLocked();
}

// SetNoDelay and SetKeepAlive may be called before there is a socket; their choices are applied
// here to each new connection.
void TcpLink::ApplyOptionsLocked(int fd) {
  if (no_delay_) SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (keep_alive_) SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
}

// Derives the events to watch from the link's state, so it has to be called after a change to
// requests, handlers or connection flags.
void TcpLink::UpdateInterestLocked() {
  if (conn_fd_ < 0) return;
  uint32_t ev = 0;
  if (connecting_) {
    ev = EPOLLOUT;
  } else {
    // The peer's end of the connection is watched also after a local
    // release: its disconnect callback is what a graceful close waits for.
    if (!peer_gone_) {
      ev |= EPOLLRDHUP;
      // Input stops being watched while the handler has declined bytes; as they stay in the
      // socket, level-triggered polling would otherwise report them without end.
      if (!local_closed_ && on_receive_ && !indication_blocked_) ev |= EPOLLIN;
    }
    if (recv_req_) ev |= EPOLLIN;
    if (send_req_) ev |= EPOLLOUT;
  }
  // An empty interest set is not enough, because epoll reports EPOLLHUP and EPOLLERR regardless.
  // Once the peer is gone and nothing is posted, the registration itself must go or the loop would
  // keep waking.
  if (ev == 0) {
    loop_.Unwatch(conn_fd_, &conn_token_);
  } else if (conn_token_ == 0) {
    if (!loop_.Watch(conn_fd_, ev, &watcher_, &conn_token_)) conn_token_ = 0;
    conn_events_ = ev;
  } else if (ev != conn_events_) {
    // Level-triggered: an unchanged interest needs no system call.
    loop_.Modify(conn_fd_, conn_token_, ev);
    conn_events_ = ev;
  }
}

void TcpLink::FinishIoLocked(IoRequest*& slot, NTSTATUS status) {
  IoRequest* req = slot;
  // The slot is emptied before the completion runs, so the callback can post the next request
  // instead of getting STATUS_DEVICE_BUSY.
  slot = nullptr;
  req->status = status;
  req->information = req->done;
  if (req->completion) req->completion(req->context, status, req->done);
}

// Returns true while the request must go on waiting and false once it is completed. One successful
// read completes it, even a short one: 200 bytes arriving for a 1000-byte request finish it with
// done at 200.
bool TcpLink::PumpReceiveLocked() {
  IoRequest* req = recv_req_;
  iovec iov[16];
  const int n_iov = BuildIov(req->chain, 0, req->length, iov, 16);
  // A request with no room completes at once; a zero-length read would look the same as the end of
  // the stream.
  if (n_iov == 0) {
    FinishIoLocked(recv_req_, STATUS_SUCCESS);
    return false;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n_iov;
  const ssize_t n = recvmsg(conn_fd_, &msg, MSG_DONTWAIT);
  if (n > 0) {
    req->done = static_cast<size_t>(n);
    if (indication_blocked_) {
      // Indications resume when the declined bytes have been read. If the handler took 300 of 1000
      // bytes, 700 are outstanding; a read of 500 leaves 200, and the next read of at least 200
      // unblocks the handler.
      undelivered_ -= std::min(undelivered_, req->done);
      if (undelivered_ == 0) indication_blocked_ = false;
    }
    FinishIoLocked(recv_req_, STATUS_SUCCESS);
    return false;
  }
  if (n == 0) {
    FinishIoLocked(recv_req_, DisconnectStatus(peer_aborted_));
    return false;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
  const int err = errno;
  if (err == ECONNRESET) peer_aborted_ = true;
  FinishIoLocked(recv_req_, StatusFromErrno(err));
  return false;
}

// Returns true while bytes are still to be sent. Unlike a receive, a send completes only when the
// socket has accepted its whole length: if 600 of 1000 bytes fit, done is 600 and the next
// EPOLLOUT goes on from there. Completion does not mean that the peer has the data.
bool TcpLink::PumpSendLocked() {
  IoRequest* req = send_req_;
  while (req->done < req->length) {
    iovec iov[16];
    const int n_iov = BuildIov(req->chain, req->done, req->length, iov, 16);
    if (n_iov == 0) break;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n_iov;
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = sendmsg(conn_fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      const int err = errno;
      if (err == ECONNRESET) peer_aborted_ = true;
      FinishIoLocked(send_req_, StatusFromErrno(err));
      return false;
    }
    req->done += static_cast<size_t>(n);
  }
  FinishIoLocked(send_req_, STATUS_SUCCESS);
  return false;
}

// Shows the handler the waiting bytes with a peek and then removes only as many as it says it
// took, so the remainder is still there for a posted Receive.
void TcpLink::IndicateLocked() {
  uint8_t* buf = loop_.scratch();
  const ssize_t n = recv(conn_fd_, buf, TransportLoop::kScratchSize, MSG_PEEK | MSG_DONTWAIT);
  // The end of the stream and errors are left to the event flags that OnConnEventsLocked examines
  // afterwards.
  if (n <= 0) return;
  // Only a full scratch buffer can leave more bytes behind it.
  int avail = static_cast<int>(n);
  if (static_cast<size_t>(n) == TransportLoop::kScratchSize &&
      (ioctl(conn_fd_, FIONREAD, &avail) != 0 || avail < n))
    avail = static_cast<int>(n);
  size_t taken = on_receive_(*this, buf, static_cast<size_t>(n), static_cast<size_t>(avail));
  // The handler is told of all the bytes available but sees only n of them, so a larger answer is
  // cut to n.
  taken = std::min(taken, static_cast<size_t>(n));
  if (taken > 0) {
    // The handler has the bytes already: TCP drops them without a copy.
    [[maybe_unused]] ssize_t r = recv(conn_fd_, nullptr, taken, MSG_DONTWAIT | MSG_TRUNC);
  }
  if (taken < static_cast<size_t>(n)) {
    indication_blocked_ = true;
    undelivered_ = static_cast<size_t>(n) - taken;
  }
}

void TcpLink::OnConnEventsLocked(uint32_t events) {
  // The connection may have been dropped before this event was delivered.
  if (conn_fd_ < 0) return;
  if (connecting_) {
    // For a non-blocking connect, writability alone does not mean success; the outcome is in
    // SO_ERROR, so that is looked at before the event bits.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(conn_fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0)
      ConnectDoneLocked(StatusFromErrno(err));
    else if (events & (EPOLLERR | EPOLLHUP))
      ConnectDoneLocked(STATUS_CONNECTION_REFUSED);
    else if (events & EPOLLOUT)
      ConnectDoneLocked(STATUS_SUCCESS);
    return;
  }
  if (events & EPOLLERR) {
    // Reading the error clears it: remember a reset now.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(conn_fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == ECONNRESET || err == EPIPE || err == ETIMEDOUT) peer_aborted_ = true;
  }
  // A posted Receive takes precedence over the handler. Reading comes before the peer's end is
  // dealt with, so bytes that arrive along with it can be delivered ahead of the disconnect
  // callback.
  if (recv_req_) {
    PumpReceiveLocked();
  } else if (on_receive_ && !indication_blocked_ && !local_closed_ && !peer_aborted_ &&
             (events & EPOLLIN)) {
    IndicateLocked();
  }
  if (send_req_ && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) PumpSendLocked();
  // peer_gone_ keeps the disconnect callback to one call per connection.
  if (!peer_gone_ && (peer_aborted_ || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))))
    PeerGoneLocked(peer_aborted_);
  UpdateInterestLocked();
}

void TcpLink::PeerGoneLocked(bool aborted) {
  peer_gone_ = true;
  peer_aborted_ = aborted;
  // Another read lets a waiting receive finish with bytes still queued or with the disconnect
  // status, rather than wait for data that will not come.
  if (recv_req_) PumpReceiveLocked();
  // After an orderly end the peer may still be reading, so a pending send fails only when the
  // connection was aborted.
  if (send_req_ && aborted) FinishIoLocked(send_req_, STATUS_CONNECTION_RESET);
  if (on_disconnect_) on_disconnect_(*this, aborted);
}

// Ends the connection from this side: posted requests complete with io_status and the flags return
// to their idle values. The disconnect handler is not called, as it reports only what the peer
// did.
void TcpLink::DropConnectionLocked(bool abortive, NTSTATUS io_status) {
  if (recv_req_) FinishIoLocked(recv_req_, io_status);
  if (send_req_) FinishIoLocked(send_req_, io_status);
  if (conn_fd_ >= 0) {
    loop_.Unwatch(conn_fd_, &conn_token_);
    if (abortive) {
      // Lingering for zero seconds makes close discard unsent data and send a reset.
      linger lg{1, 0};
      setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close(conn_fd_);
    conn_fd_ = -1;
  }
  connecting_ = false;
  connected_ = false;
  local_closed_ = false;
  peer_gone_ = false;
  peer_aborted_ = false;
  indication_blocked_ = false;
  undelivered_ = 0;
}

// Any result other than STATUS_PENDING is final, and if the data went out at once the completion
// has already run. While the send is pending the link keeps pointers to the request and its chain,
// so both must outlive it.
NTSTATUS TcpLink::Send(const BufferChain* chain, size_t length, IoRequest* request,
                       IoCompletion completion, void* context) {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  if (!connection_open_) return STATUS_INVALID_DEVICE_STATE;
  if (conn_fd_ < 0 || connecting_) return STATUS_INVALID_CONNECTION;
  if (send_req_) return STATUS_DEVICE_BUSY;
  if (local_closed_) return STATUS_CONNECTION_DISCONNECTED;
  PrepareRequest(request, chain, length, completion, context);
  send_req_ = request;
  if (!PumpSendLocked()) return request->status;
  UpdateInterestLocked();
  return STATUS_PENDING;
}

NTSTATUS TcpLink::Receive(const BufferChain* chain, size_t length, IoRequest* request,
                          IoCompletion completion, void* context) {
  // There is no check for a local release here, unlike in Send: after Disconnect the peer's
  // remaining bytes can still be read.
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  if (!connection_open_) return STATUS_INVALID_DEVICE_STATE;
  if (conn_fd_ < 0 || connecting_) return STATUS_INVALID_CONNECTION;
  if (recv_req_) return STATUS_DEVICE_BUSY;
  PrepareRequest(request, chain, length, completion, context);
  recv_req_ = request;
  if (!PumpReceiveLocked()) {
    UpdateInterestLocked();
    return request->status;
  }
  UpdateInterestLocked();
  return STATUS_PENDING;
}

NTSTATUS TcpLink::Disconnect(uint32_t timeout_ms) {
  {
    std::lock_guard<std::recursive_mutex> lk(loop_.lock());
    if (!connected_) return STATUS_SUCCESS;
    connected_ = false;
    if (conn_fd_ < 0) return STATUS_SUCCESS;
    // The release is queued behind the data already sent; the socket stays
    // until Close so that the peer's remaining bytes can still be received.
    local_closed_ = true;
    // ENOTCONN means that the connection is already gone, so there is nothing left to release and
    // it is not treated as a failure.
    if (shutdown(conn_fd_, SHUT_WR) != 0 && errno != ENOTCONN) {
      const NTSTATUS st = StatusFromErrno(errno);
      UpdateInterestLocked();
      return st;
    }
    UpdateInterestLocked();
  }
  // The release is complete once the peer has acknowledged every byte and
  // the end of the stream; until then a Close would have to reset the
  // connection and lose what is still queued. The wait is polled without
  // the transport lock, so indications go on meanwhile.
  // The limit runs on the driver's clock; on a simulated clock that does not
  // move, the same span of real time ends the wait, so it cannot hang.
  const Clock& clock = loop_.timers().clock();
  const int64_t deadline = clock.Now() + static_cast<int64_t>(timeout_ms) * k100nsPerMs;
  const auto real_deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lk(loop_.lock());
      // local_closed_ is also false when a new connection has taken the place of the released one,
      // and that one must not be waited for.
      if (conn_fd_ < 0 || !local_closed_) return STATUS_SUCCESS;  // closed meanwhile
      tcp_info info{};
      socklen_t len = sizeof info;
      if (getsockopt(conn_fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return STATUS_SUCCESS;
      // In these states the end of the stream has been acknowledged or the connection is over.
      // Others, such as FIN_WAIT1 or LAST_ACK, still wait for the peer's acknowledgement.
      switch (info.tcpi_state) {
        case TCP_FIN_WAIT2:
        case TCP_TIME_WAIT:
        case TCP_CLOSE:
          return STATUS_SUCCESS;
        default:
          break;
      }
    }
    // Tested after the state, so a limit of 0 still gets one look. A timeout ends only the wait:
    // the socket stays open and marked as released, and a later Close does not reset it.
    if (clock.Now() >= deadline || std::chrono::steady_clock::now() >= real_deadline)
      return STATUS_IO_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

NTSTATUS TcpLink::Abort() {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  // For this driver having no connection counts as success, and that includes the time after
  // Disconnect, which clears connected_. The other driver gets an error when there is no socket.
  if (driver_ == LinkDriver::kLanbox && !connected_) return STATUS_SUCCESS;
  if (!connection_open_) return STATUS_INVALID_DEVICE_STATE;
  if (connecting_) {
    ConnectDoneLocked(STATUS_CANCELLED);
    return STATUS_SUCCESS;
  }
  if (conn_fd_ < 0) return STATUS_INVALID_CONNECTION;
  DropConnectionLocked(true, STATUS_CANCELLED);
  return STATUS_SUCCESS;
}

NTSTATUS TcpLink::SetKeepAlive(bool on) {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  if (!connection_open_) return STATUS_INVALID_DEVICE_STATE;
  keep_alive_ = on;
  if (conn_fd_ >= 0) SetIntOption(conn_fd_, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
  return STATUS_SUCCESS;
}

NTSTATUS TcpLink::SetNoDelay(bool on) {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  if (!connection_open_) return STATUS_INVALID_DEVICE_STATE;
  no_delay_ = on;
  if (conn_fd_ >= 0) SetIntOption(conn_fd_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
  return STATUS_SUCCESS;
}

// Sends without waiting, so a full socket buffer is reported as an error and the datagram is not
// queued for later. The address is in network order, the port in host order.
NTSTATUS TcpLink::SendDatagram(uint32_t address, uint16_t port, const uint8_t* data,
                               size_t length) {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  if (!address_ || address_->tcp() || address_->fd() < 0) return STATUS_INVALID_DEVICE_STATE;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  const ssize_t n = sendto(address_->fd(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (n < 0) return StatusFromErrno(errno);
  return static_cast<size_t>(n) == length ? STATUS_SUCCESS : STATUS_UNEXPECTED_NETWORK_ERROR;
}

NTSTATUS TcpLink::SetDatagramHandler(DatagramHandler handler, void* context) {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  if (!address_) return STATUS_INVALID_DEVICE_STATE;
  return address_->SetDatagramHandler(handler, context);
}

NTSTATUS TcpLink::Close() {
  std::lock_guard<std::recursive_mutex> lk(loop_.lock());
  // Cancelling comes first because a pending listen has to leave the binding's queue, which needs
  // address_ to be still set.
  CancelOutstandingLocked();
  if (conn_fd_ >= 0) DropConnectionLocked(!local_closed_, STATUS_CANCELLED);
  // The binding may live on through links that share it, so its owner withdraws the handler to
  // keep the callback from running with a context that is no longer valid.
  if (address_ && !address_borrowed_ && !address_->tcp()) address_->SetDatagramHandler(nullptr, nullptr);
  address_.reset();  // the binding closes with its last user
  address_borrowed_ = false;
  connection_open_ = false;
  // The socket options are forgotten too; whoever reopens the link must set them again, as Rebuild
  // does for keep-alive.
  keep_alive_ = false;
  no_delay_ = false;
  owner_ = nullptr;
  on_receive_ = nullptr;
  on_disconnect_ = nullptr;
  associated_ = false;
  connected_ = false;
  pending_ = false;
  last_status_ = STATUS_SUCCESS;
  completion_event_ = nullptr;
  remote_ = TaIpAddress{};
  return STATUS_SUCCESS;
}

// Closes the link and reopens it for outgoing connects in the order the checks require, stopping
// at the first failure. What was opened before the failure stays open.
NTSTATUS TcpLink::Rebuild(void* owner, bool keep_alive, ReceiveHandler on_receive,
                          DisconnectHandler on_disconnect, const RebuildLog& log) {
  Disassociate();
  Close();
  int stage = 0;
  NTSTATUS st = OpenConnection(owner);
  if (NT_SUCCESS(st) && keep_alive) st = SetKeepAlive(true);
  if (NT_SUCCESS(st)) {
    stage = 1;
    st = OpenAddress(owner, 0, true);
  }
  if (NT_SUCCESS(st)) {
    stage = 2;
    st = Associate();
  }
  if (NT_SUCCESS(st)) {
    stage = 3;
    st = SetHandlers(on_receive, on_disconnect);
  }
  if (!NT_SUCCESS(st) && log.write && *log.write) {
    eventlog::EntrySpec e;
    e.port = log.port;
    e.message_id = 0xE0040135;
    // The stage tells which step failed: 220 for the connection or its keep-alive, 221 for the
    // address, 222 for the association and 223 for the handlers.
    e.unique_value = 220 + static_cast<uint32_t>(stage);
    e.final_status = st;
    (*log.write)(e);
  }
  return st;
}

NTSTATUS TcpLink::ResetAfterCall(bool keep) {
  if (keep) return STATUS_SUCCESS;
  // When there is nothing to abort and the call fails, the association is undone and made anew,
  // which also cancels a listen still pending on the link.
  if (NT_SUCCESS(Abort())) return STATUS_SUCCESS;
  Disassociate();
  return Associate();
}

}  // namespace portvane::net
