// Internal state of the test device: one record per serial port, shared by
// the link, serial and control parts of the implementation.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/lanbox/lanbox_sim.h"

namespace portvane::sim {

int64_t MonotonicNs();
std::string HexBytes(const uint8_t* p, size_t n);

// One accepted TCP connection, plain or TLS. Loop thread only.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  bool tls_done = true;        // false while the TLS handshake runs
  bool alert_fault = false;    // answer the first record with a plaintext alert
  bool ssl_wants_write = false;
  bool close_after_flush = false;  // half-close once everything queued is sent
  bool half_closed = false;
  bool peer_reset = false;     // the connection ended with a reset from the peer
  int64_t linger_until = 0;    // half-closed: close at the latest then
  int64_t handshake_until = 0; // TLS: a handshake not done by then ends the connection
  uint32_t mask = 0;           // events registered with epoll
  std::deque<std::string> out; // one entry per write (one TLS record each)
  size_t out_off = 0;          // bytes of out.front() already written (plain)
  std::string in;              // partial password packet
  std::string peer;
  bool open() const { return fd >= 0; }
  size_t Queued() const {
    size_t n = 0;
    for (const auto& s : out) n += s.size();
    return n - out_off;
  }
};

enum class ListenState { kClosed, kListening, kBlackhole };

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  ListenState state = ListenState::kClosed;
  std::vector<int> fillers;  // connections that keep a blackhole's queue full
  int64_t retry_at = 0;
};

struct StatusFaultReq {
  StatusFault fault;
  int count;
  size_t length;
};

struct PortState {
  int index = 0;
  SimPortOptions opt;
  Listener cmd_listener, data_listener;
  Conn cmd, data;

  // Command link.
  bool authed = false;

  // Faults.
  int64_t refuse_until = 0;
  bool unreachable = false;
  bool mute = false;
  bool hold = false;
  bool stall = false;        // the data link is not read
  bool hold_answers = false;       // command-link packets are answered at release
  int held_password_requests = 0;  // sent at release before the status answers
  int held_answers = 0;
  bool tls_alert = false;
  std::deque<StatusFaultReq> status_faults;

  // The UART: persistent image (outputs, line settings, echo bytes), latched
  // line status, flow state and the two buffers.
  lanbox::RegisterImage img{};
  uint8_t ls1 = 0, ls2 = 0;
  bool held_xoff = false;
  bool sent_xoff = false;
  bool rx_stopped = false;  // receive buffer above its high mark (input flow control)
  bool break_on = false;
  uint8_t inputs = 0;
  std::deque<uint8_t> tx;  // from the data link, waiting for the line
  std::deque<uint8_t> rx;  // from the line, waiting for the data link
  double tx_credit = 0;
  double src_credit = 0;
  size_t src_pos = 0;
  std::string captured;  // what left on the line
  int bridge_fd = -1;
  std::string bridge_out;  // paced bytes the tty did not take yet
};

struct NameConn {
  Conn c;
  bool answered = false;
};

struct LanboxSim::Impl {
  explicit Impl(const SimOptions& o) : opt(o) {}

  const SimOptions& opt;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::thread thread;
  bool stop = false;
  bool started = false;
  int ep = -1;
  int wake_fd = -1;
  SSL_CTX* ctx = nullptr;
  bool demand_password = false;

  std::vector<PortState> ports;
  Listener name_listener;
  std::map<uint64_t, NameConn> name_conns;
  int search_fd = -1;
  uint16_t search_port = 0;
  int control_fd = -1;
  std::map<uint64_t, Conn> control_conns;
  uint64_t next_id = 1;
  int64_t last_tick = 0;

  static constexpr size_t kMaxEvents = 200000;
  static constexpr size_t kMaxEventBytes = 64u << 20;
  std::deque<SimEvent> events;
  size_t event_bytes = 0;
  uint64_t next_seq = 0;
  std::FILE* log_file = nullptr;

  // --- lanbox_sim.cc
  void Log(int port, const char* link, const char* what, std::string detail = {},
           const uint8_t* p = nullptr, size_t n = 0);
  void Loop();
  void Dispatch(uint64_t tag, uint32_t events);
  void Wake();
  void UpdateMask(Conn& c, uint64_t tag, bool want_read, bool watch_close = false);
  void UpdateAllMasks();

  // --- sim_links.cc
  bool OpenListeners(std::string* error);
  bool OpenSingle(Listener& l, uint16_t port, uint64_t tag, std::string* error);
  void UpdateListeners(int64_t now);
  void SetListenState(Listener& l, ListenState want, uint64_t tag, int64_t now);
  void Accept(PortState& p, SimLink link);
  void CloseConn(Conn& c, bool reset);
  void ClosePortLink(PortState& p, SimLink link, const char* why, bool reset);
  int ConnRead(Conn& c, uint8_t* buf, size_t cap, int port, const char* link);
  bool ConnFlush(Conn& c);
  void Queue(Conn& c, std::string msg);
  void OnCommandReadable(PortState& p);
  void OnCommandPacket(PortState& p, const uint8_t* b, size_t n);
  void Answer(PortState& p);
  void QueuePasswordRequest(PortState& p);
  bool CheckPassword(const std::string& candidate) const;
  // peer_closed: epoll reported the peer's close or reset.
  void OnDataReadable(PortState& p, bool peer_closed = false);
  void OnNameAccept();
  void OnNameReadable(uint64_t id);
  void OnSearch();
  void OnControlAccept();
  void OnControlReadable(uint64_t id);
  bool ServiceConn(Conn& c, int64_t now);  // true when it ended the connection

  // --- sim_serial.cc
  void InitPort(PortState& p);
  lanbox::RegisterImage BuildStatus(PortState& p, bool consume);
  uint8_t EffectiveInputs(const PortState& p) const;
  uint32_t LineRate(const PortState& p) const;
  void ApplyCommand(PortState& p, const uint8_t* c, std::string* notes);
  void TickSerial(PortState& p, double dt);
  void WireOut(PortState& p, uint8_t b);
  void WireIn(PortState& p, uint8_t b);
  void OnBridgeReadable(PortState& p);
  bool OpenBridge(PortState& p, std::string* error);
  void ApplyBridgeLines(PortState& p);
  void ApplyBridgeSpeed(PortState& p);

  // --- sim_control.cc
  std::string ControlLocked(std::string_view line);
};

// epoll tags: kind in the low byte, port index in the next, id above.
enum TagKind : uint64_t {
  kTagWake = 1,
  kTagCmdListen,
  kTagDataListen,
  kTagCmd,
  kTagData,
  kTagNameListen,
  kTagName,
  kTagSearch,
  kTagControlListen,
  kTagControl,
  kTagBridge,
};
inline uint64_t MakeTag(TagKind kind, int port = 0, uint64_t id = 0) {
  return static_cast<uint64_t>(kind) | (static_cast<uint64_t>(port) << 8) | (id << 16);
}

}  // namespace portvane::sim
