// TcpLink: one TCP or UDP endpoint of a driver, made of a local address
// binding and one connection, carried over non-blocking sockets on the
// driver's TransportLoop.
//
// Model. The address binding is an AddressObject (a bound socket), shared by
// several links when a listening port serves a pool of modem ports. The
// connection is the link's own: the socket of an outgoing connect (the
// address's socket, which the connect consumes; a later connect binds a
// fresh one to the same port) or the socket accepted for a posted listen.
//
// Threads. Synchronous operations (open, associate, connect, disconnect,
// options, datagrams, close) are called from the owning port's worker or
// from driver start-up, one at a time per link. Indications (receive,
// disconnect, datagram) and completions (StartConnect, StartListen, Send,
// Receive) run on the loop thread, or on the caller's thread when an
// operation completes at once, always with the transport lock held: they
// must only store statuses and counts and set events. Completions set
// their events and call their routines with that lock held, so once Close
// (or the link's destructor) has returned none is running: an event or a
// request given to a link must outlive the link's next Close.
//
// Statuses: STATUS_INVALID_DEVICE_STATE when an operation needs the
// connection or address and it is missing; STATUS_CONNECTION_REFUSED,
// STATUS_ADDRESS_ALREADY_EXISTS (the chosen local port cannot be used),
// STATUS_IO_TIMEOUT (connect timer), STATUS_SHARING_VIOLATION (a listening
// port held by another program), STATUS_CONNECTION_RESET and
// STATUS_CONNECTION_DISCONNECTED (peer ended the connection), STATUS_CANCELLED
// (a request cancelled by a later operation on the link),
// STATUS_INVALID_CONNECTION (a send, receive or modem abort without a
// connection), STATUS_DEVICE_BUSY (a second send or receive while one is
// outstanding); other socket errors map as StatusFromErrno says. No error
// is retried inside the layer.
//
// Listening pools: while no link of a shared address has a listen posted,
// the port is held but not listening, so callers are refused at once. A
// caller that arrives in the instant the last posted listen is taken may
// be accepted by the stack and then reset: it sees a reset instead of a
// refusal.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/transport_loop.h"
#include "platform/event.h"
#include "platform/eventlog.h"
#include "platform/ntstatus.h"
#include "platform/timer.h"

namespace portvane::net {

// IPv4 addresses are 32-bit values whose first byte in memory is the first
// octet of the dotted form (the layout of in_addr.s_addr).
uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
std::string Ipv4Text(uint32_t address);

// The 22-byte IPv4 transport address: count 1, length 14, type 2 (IP), port
// and address in network byte order, 8 zero bytes.
#pragma pack(push, 1)
struct TaIpAddress {
  uint32_t address_count = 1;
  uint16_t address_length = 14;
  uint16_t address_type = 2;
  uint16_t port_be = 0;
  uint32_t address = 0;
  uint8_t zero[8] = {};
};
#pragma pack(pop)
static_assert(sizeof(TaIpAddress) == 22);
TaIpAddress MakeTaIpAddress(uint32_t address, uint16_t port);

// The mapping of socket errors to the statuses callers test.
NTSTATUS StatusFromErrno(int err);

// Which driver a link belongs to; the few rules that differ follow it.
enum class LinkDriver : uint8_t {
  kLanbox,  // Disconnect and Abort act only on a connected link
  kModem,   // Abort always issues; asynchronous connect and listen
};

// One buffer descriptor of a chain (the data path's memory descriptor
// lists): the caller owns both the descriptors and the bytes.
struct BufferChain {
  uint8_t* data = nullptr;
  size_t length = 0;
  const BufferChain* next = nullptr;
};

// Completion of an asynchronous Send or Receive: final status and bytes.
using IoCompletion = void (*)(void* context, NTSTATUS status, size_t bytes);

// The caller's request object for one direction of a link. It must stay
// alive and untouched while the request is outstanding.
struct IoRequest {
  // Filled in when the request completes.
  NTSTATUS status = STATUS_SUCCESS;
  size_t information = 0;

  // Transport-owned while outstanding.
  const BufferChain* chain = nullptr;
  size_t length = 0;
  size_t done = 0;
  IoCompletion completion = nullptr;
  void* context = nullptr;
};

class TcpLink;
class AddressObject;

// Receive indication: (link, data, bytes indicated, bytes available) →
// bytes taken. Bytes not taken stay with the transport: no new indication
// comes until a Receive has fetched them.
using ReceiveHandler = size_t (*)(TcpLink& link, const uint8_t* data, size_t indicated,
                                  size_t available);
// Disconnect indication: aborted is true for a reset by the peer.
using DisconnectHandler = void (*)(TcpLink& link, bool aborted);
// Datagram indication: sender (0 when unknown), its port, the datagram.
using DatagramHandler = void (*)(void* context, uint32_t source_address, uint16_t source_port,
                                 const uint8_t* data, size_t length);

// Writes one event-log entry (the driver's EventLog::Write, or a test's
// recorder).
using EventWriter = std::function<void(const eventlog::EntrySpec&)>;

// Where a Rebuild reports its failure (event 0xE0040135 for the port).
struct RebuildLog {
  const EventWriter* write = nullptr;
  std::optional<std::string> port;
};

class TcpLink {
 public:
  explicit TcpLink(TransportLoop& loop, LinkDriver driver = LinkDriver::kLanbox);
  ~TcpLink();
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  TransportLoop& loop() { return loop_; }
  void* owner() const { return owner_; }

  NTSTATUS OpenConnection(void* owner);
  // localPort 0 on TCP takes the driver's next local port (or lets the stack
  // choose); a non-zero port is a listening port, held exclusively
  // (STATUS_SHARING_VIOLATION when another program has it).
  NTSTATUS OpenAddress(void* owner, uint16_t local_port, bool tcp);
  // Borrows the address binding of another link (a shared listening port).
  NTSTATUS ShareAddress(const TcpLink& from);
  NTSTATUS SetHandlers(ReceiveHandler on_receive, DisconnectHandler on_disconnect);
  NTSTATUS Associate();
  NTSTATUS Disassociate();

  // Synchronous connect with a time limit (timeout_ms 0: none).
  NTSTATUS Connect(uint32_t address, uint16_t port, uint32_t timeout_ms);
  // Asynchronous connect: returns STATUS_PENDING or the final status; the
  // completion stores last_status(), clears pending() and sets event.
  NTSTATUS StartConnect(uint32_t address, uint16_t port, uint32_t timeout_ms, Event* event);
  // Asynchronous listen on the address: the first posted listen of a shared
  // address takes the next caller; while none is posted, callers are
  // refused and the port stays held.
  NTSTATUS StartListen(Event* event);
  uint32_t PeerAddress() const;
  uint16_t PeerPort() const;

  NTSTATUS Send(const BufferChain* chain, size_t length, IoRequest* request,
                IoCompletion completion, void* context);
  NTSTATUS Receive(const BufferChain* chain, size_t length, IoRequest* request,
                   IoCompletion completion, void* context);

  // Graceful release (Lanbox: only when connected): the release is queued
  // behind the data already sent, and the call waits at most timeout_ms
  // until the peer has acknowledged all of it (STATUS_IO_TIMEOUT when it has
  // not). The peer's remaining bytes can still be received until Close, and
  // a Close after a release never resets the connection: what is still
  // queued is delivered.
  NTSTATUS Disconnect(uint32_t timeout_ms);
  // Reset of the connection.
  NTSTATUS Abort();

  NTSTATUS SetKeepAlive(bool on);
  NTSTATUS SetNoDelay(bool on);

  NTSTATUS SendDatagram(uint32_t address, uint16_t port, const uint8_t* data, size_t length);
  NTSTATUS SetDatagramHandler(DatagramHandler handler, void* context);

  // Returns the link to its empty state; a borrowed address stays open for
  // the links that still use it.
  NTSTATUS Close();

  NTSTATUS Rebuild(void* owner, bool keep_alive, ReceiveHandler on_receive,
                   DisconnectHandler on_disconnect, const RebuildLog& log = {});
  // Listening links after a call: abort the connection, or re-associate when
  // there was none, so that a new listen can be posted. keep: do nothing.
  NTSTATUS ResetAfterCall(bool keep);

  // State as the owner sees it.
  bool associated() const { return associated_.load(); }
  bool connected() const { return connected_.load(); }
  bool pending() const { return pending_.load(); }
  NTSTATUS last_status() const { return last_status_.load(); }
  bool address_borrowed() const { return address_borrowed_; }
  bool has_address() const { return address_ != nullptr; }
  bool has_connection() const { return connection_open_; }
  // The local port of the address binding (0 when none or not yet bound).
  uint16_t LocalPort() const;

 private:
  friend class AddressObject;
  class ConnWatcher final : public TransportLoop::Watcher {
   public:
    explicit ConnWatcher(TcpLink* l) : link(l) {}
    void OnEvents(uint32_t events) override;
    TcpLink* link;
  };

  // Locking: every *Locked function runs with the transport lock held.
  void CancelOutstandingLocked();
  void CompleteRequestLocked(NTSTATUS status);
  void ConnectDoneLocked(NTSTATUS status);
  void OnConnTimer();
  void OnConnEventsLocked(uint32_t events);
  void AcceptedLocked(int fd, const sockaddr_in& peer);
  void ConnectedLocked();
  void UpdateInterestLocked();
  void DropConnectionLocked(bool abortive, NTSTATUS io_status);
  void PeerGoneLocked(bool aborted);
  void IndicateLocked();
  bool PumpReceiveLocked();  // false when the socket has ended the request
  bool PumpSendLocked();
  void FinishIoLocked(IoRequest*& slot, NTSTATUS status);
  void ApplyOptionsLocked(int fd);
  NTSTATUS StartConnectLocked(uint32_t address, uint16_t port, uint32_t timeout_ms,
                              Event* event);

  TransportLoop& loop_;
  const LinkDriver driver_;
  ConnWatcher watcher_{this};

  // Worker only (the owning port's worker, one operation at a time).
  void* owner_ = nullptr;
  bool address_borrowed_ = false;
  bool connection_open_ = false;
  bool keep_alive_ = false;
  bool no_delay_ = false;
  std::shared_ptr<AddressObject> address_;

  // Guarded by the transport lock; the flags are atomics so that the owner
  // may read them without it.
  ReceiveHandler on_receive_ = nullptr;
  DisconnectHandler on_disconnect_ = nullptr;
  std::atomic<bool> associated_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> pending_{false};
  std::atomic<NTSTATUS> last_status_{STATUS_SUCCESS};
  Event* completion_event_ = nullptr;
  TaIpAddress remote_{};
  int conn_fd_ = -1;
  uint64_t conn_token_ = 0;
  uint32_t conn_events_ = 0;  // the registered interest while conn_token_ is set
  bool connecting_ = false;      // an outgoing connect is in flight on conn_fd_
  int64_t connect_deadline_ = 0;  // clock time of the connect limit, 0: none
  bool listening_ = false;        // a listen of this link is posted
  bool local_closed_ = false;     // Disconnect or Abort ended the connection here
  bool peer_gone_ = false;        // the peer's disconnect was indicated
  bool peer_aborted_ = false;
  bool indication_blocked_ = false;  // indicated bytes not yet taken or received
  size_t undelivered_ = 0;
  IoRequest* recv_req_ = nullptr;
  IoRequest* send_req_ = nullptr;

  // Last, so that it goes first: its destructor waits for a running
  // callback, which still reads the fields above.
  Timer connect_timer_;
};

// The statuses the Lanbox links keep: a disconnect maps to
// STATUS_CONNECTION_RESET (aborted) or STATUS_CONNECTION_DISCONNECTED, and
// a link's first error sticks.
inline NTSTATUS DisconnectStatus(bool aborted) {
  return aborted ? STATUS_CONNECTION_RESET : STATUS_CONNECTION_DISCONNECTED;
}
// Stores failure unless status already holds an error; returns the status
// the link holds afterwards.
NTSTATUS RecordLinkFailure(std::atomic<NTSTATUS>& status, NTSTATUS failure);

}  // namespace portvane::net
