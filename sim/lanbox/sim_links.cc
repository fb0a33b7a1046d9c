// The device's sockets: listeners (with refusal and blackhole states), the
// command and data links with optional TLS-PSK, the system-name read, the
// device search and the control socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/lanbox/sim_internal.h"

namespace portvane::sim {
namespace {

constexpr int64_t kMs = 1000000;

const char* LinkName(SimLink link) { return link == SimLink::kCommand ? "command" : "data"; }

// How a connection that the peer ended went: released or reset.
const char* PeerCloseText(const Conn& c) {
  return c.peer_reset ? "reset-by-peer" : "closed-by-peer";
}

bool ParseV4(const std::string& text, in_addr* out) {
  return inet_pton(AF_INET, text.c_str(), out) == 1;
}

// Creates a bound TCP socket (not yet listening). Returns -1 with errno.
int BoundTcp(const std::string& address, uint16_t port) {
  in_addr a{};
  if (!ParseV4(address, &a)) {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

std::string PeerText(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}

unsigned PskServerCallback(SSL* ssl, const char* identity, unsigned char* psk,
                           unsigned max_psk_len) {
  auto* m = static_cast<LanboxSim::Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  // Runs inside SSL_do_handshake on the loop thread, which holds the lock.
  if (!identity || m->opt.psk_identity != identity) return 0;
  if (m->opt.psk_key.size() > max_psk_len) return 0;
  std::memcpy(psk, m->opt.psk_key.data(), m->opt.psk_key.size());
  return static_cast<unsigned>(m->opt.psk_key.size());
}

std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  std::string s;
  while (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
    e = ERR_get_error();
  }
  return s;
}

std::string BindErrorText(const char* what, const std::string& address, int port, int err) {
  std::string text = std::string("cannot ") + what + " " + address + ":" + std::to_string(port) +
                     ": " + std::strerror(err);
  if (err == EADDRINUSE)
    text += " (another program, perhaps another lanbox-sim, holds it; --port-offset N moves "
            "every port of a second device)";
  return text;
}

// A fixed port moved by the device's port offset; 0 (ephemeral) stays 0.
uint16_t Moved(int port, int offset) {
  return port > 0 ? static_cast<uint16_t>(port + offset) : static_cast<uint16_t>(port);
}

}  // namespace

bool LanboxSim::Impl::OpenSingle(Listener& l, uint16_t port, uint64_t tag, std::string* error) {
  int fd = BoundTcp(opt.bind_address, port);
  if (fd < 0 || listen(fd, 8) != 0) {
    int e = errno;
    if (error) *error = BindErrorText("listen on", opt.bind_address, port, e);
    if (fd >= 0) close(fd);
    return false;
  }
  l.fd = fd;
  l.port = LocalPort(fd);
  l.state = ListenState::kListening;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  return true;
}

bool LanboxSim::Impl::OpenListeners(std::string* error) {
  if (!opt.psk_identity.empty()) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
        !SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) ||
        !SSL_CTX_set_cipher_list(ctx, "PSK-AES128-CCM")) {
      *error = "TLS setup failed: " + SslErrorText();
      return false;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_app_data(ctx, this);
    SSL_CTX_set_psk_server_callback(ctx, PskServerCallback);
  }
  for (auto& p : ports) {
    uint16_t data_port = p.opt.data_port;
    if (data_port == 0 && opt.data_port_base != 0)
      data_port = static_cast<uint16_t>(opt.data_port_base + lanbox::kDataPortStep * p.index);
    data_port = Moved(data_port, opt.port_offset);
    if (data_port != 0) {
      if (!OpenSingle(p.data_listener, data_port, MakeTag(kTagDataListen, p.index), error) ||
          !OpenSingle(p.cmd_listener, lanbox::CommandPortFor(data_port),
                      MakeTag(kTagCmdListen, p.index), error))
        return false;
      continue;
    }
    // Ephemeral: find a free data port whose command partner is free too.
    bool ok = false;
    for (int attempt = 0; attempt < 200 && !ok; ++attempt) {
      if (!OpenSingle(p.data_listener, 0, MakeTag(kTagDataListen, p.index), error)) return false;
      uint32_t cmd = p.data_listener.port + lanbox::kCommandPortOffset;
      if (cmd <= 65535 &&
          OpenSingle(p.cmd_listener, static_cast<uint16_t>(cmd), MakeTag(kTagCmdListen, p.index),
                     nullptr)) {
        ok = true;
        break;
      }
      epoll_ctl(ep, EPOLL_CTL_DEL, p.data_listener.fd, nullptr);
      close(p.data_listener.fd);
      p.data_listener = Listener{};
    }
    if (!ok) {
      *error = "no free pair of data and command ports found";
      return false;
    }
  }
  if (opt.name_port >= 0 &&
      !OpenSingle(name_listener, Moved(opt.name_port, opt.port_offset), MakeTag(kTagNameListen),
                  error))
    return false;
  if (opt.search_port >= 0) {
    std::string addr = opt.search_bind.empty() ? opt.bind_address : opt.search_bind;
    in_addr a{};
    if (!ParseV4(addr, &a)) {
      *error = "bad search bind address " + addr;
      return false;
    }
    search_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // No SO_REUSEADDR: on UDP it would let a second device share the port
    // silently and take the first one's probes.
    setsockopt(search_fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    setsockopt(search_fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    uint16_t port = Moved(opt.search_port, opt.port_offset);
    sa.sin_port = htons(port);
    sa.sin_addr = a;
    if (bind(search_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      *error = BindErrorText("bind the search socket to", addr, port, errno);
      return false;
    }
    search_port = LocalPort(search_fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = MakeTag(kTagSearch);
    epoll_ctl(ep, EPOLL_CTL_ADD, search_fd, &ev);
  }
  if (!opt.control_path.empty()) {
    sockaddr_un su{};
    su.sun_family = AF_UNIX;
    if (opt.control_path.size() >= sizeof su.sun_path) {
      *error = "control socket path too long";
      return false;
    }
    std::memcpy(su.sun_path, opt.control_path.c_str(), opt.control_path.size());
    control_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    unlink(opt.control_path.c_str());
    if (bind(control_fd, reinterpret_cast<sockaddr*>(&su), sizeof su) != 0 ||
        listen(control_fd, 4) != 0) {
      *error = "cannot listen on control socket " + opt.control_path + ": " +
               std::strerror(errno);
      close(control_fd);
      control_fd = -1;
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = MakeTag(kTagControlListen);
    epoll_ctl(ep, EPOLL_CTL_ADD, control_fd, &ev);
  }
  return true;
}

// A port's links refuse (no listener) while a client holds them or while a
// refusal fault runs; a blackhole listener whose accept queue is full keeps
// new connects pending until the caller gives up.
void LanboxSim::Impl::SetListenState(Listener& l, ListenState want, uint64_t tag, int64_t now) {
  if (l.state == want) return;
  if (want != ListenState::kClosed && now < l.retry_at) return;
  if (l.fd >= 0) {
    epoll_ctl(ep, EPOLL_CTL_DEL, l.fd, nullptr);
    close(l.fd);
    l.fd = -1;
  }
  for (int f : l.fillers) close(f);
  l.fillers.clear();
  l.state = ListenState::kClosed;
  if (want == ListenState::kClosed) return;
  int fd = BoundTcp(opt.bind_address, l.port);
  if (fd < 0 || listen(fd, want == ListenState::kBlackhole ? 0 : 8) != 0) {
    if (fd >= 0) close(fd);
    l.retry_at = now + 50 * kMs;
    return;
  }
  l.fd = fd;
  l.state = want;
  if (want == ListenState::kListening) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    return;
  }
  // Fill the accept queue (backlog 0 holds one connection); further SYNs
  // are dropped by the kernel, so connects neither succeed nor fail.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(l.port);
  ParseV4(opt.bind_address, &sa.sin_addr);
  for (int i = 0; i < 2; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (f < 0) break;
    connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    l.fillers.push_back(f);
  }
}

void LanboxSim::Impl::UpdateListeners(int64_t now) {
  for (auto& p : ports) {
    bool refusing = now < p.refuse_until;
    auto want = [&](const Conn& c) {
      if (p.unreachable) return ListenState::kBlackhole;
      if (refusing || c.open()) return ListenState::kClosed;
      return ListenState::kListening;
    };
    SetListenState(p.cmd_listener, want(p.cmd), MakeTag(kTagCmdListen, p.index), now);
    SetListenState(p.data_listener, want(p.data), MakeTag(kTagDataListen, p.index), now);
  }
}

void LanboxSim::Impl::Accept(PortState& p, SimLink link) {
  Listener& l = link == SimLink::kCommand ? p.cmd_listener : p.data_listener;
  Conn& c = link == SimLink::kCommand ? p.cmd : p.data;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (c.open() || p.unreachable || MonotonicNs() < p.refuse_until) {
    // Raced with a state change: this connection was never meant to be
    // taken.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c = Conn{};
  c.fd = fd;
  c.peer = PeerText(sa);
  if (p.tls_alert) {
    c.alert_fault = true;
  } else if (ctx) {
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, fd);
    SSL_set_accept_state(c.ssl);
    c.tls_done = false;
    // A client that never completes its handshake must not keep the port
    // busy for good.
    c.handshake_until = MonotonicNs() + 10000 * kMs;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = MakeTag(link == SimLink::kCommand ? kTagCmd : kTagData, p.index);
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  c.mask = EPOLLIN;
  if (link == SimLink::kCommand) {
    p.authed = false;
    p.held_password_requests = 0;  // they belonged to the previous connection
    p.held_answers = 0;
  }
  Log(p.index, LinkName(link), "connect", c.peer);
  UpdateListeners(MonotonicNs());
}

void LanboxSim::Impl::CloseConn(Conn& c, bool reset) {
  if (c.fd >= 0) {
    if (ep >= 0) epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    if (reset) {
      linger lg{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else if (c.ssl && c.tls_done) {
      SSL_shutdown(c.ssl);  // close_notify, without waiting for the peer's
    }
    close(c.fd);
  }
  if (c.ssl) SSL_free(c.ssl);
  c = Conn{};
}

void LanboxSim::Impl::ClosePortLink(PortState& p, SimLink link, const char* why, bool reset) {
  Conn& c = link == SimLink::kCommand ? p.cmd : p.data;
  if (!c.open()) return;
  CloseConn(c, reset);
  if (link == SimLink::kCommand) p.authed = false;
  Log(p.index, LinkName(link), "disconnect", why);
}

// Reads what is there: > 0 bytes, 0 nothing now, -1 the connection ended.
int LanboxSim::Impl::ConnRead(Conn& c, uint8_t* buf, size_t cap, int port, const char* link) {
  if (!c.open()) return -1;
  if (c.alert_fault) {
    ssize_t n = read(c.fd, buf, cap);
    if (n == 0) return -1;
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    // handshake_failure, fatal, in the clear, in place of the ServerHello.
    static const uint8_t kAlert[] = {21, 3, 3, 0, 2, 2, 40};
    // Only the length: a plaintext client's first packet is its password.
    Log(port, link, "tls-alert-sent", "length=" + std::to_string(n));
    c.alert_fault = false;
    c.out.emplace_back(reinterpret_cast<const char*>(kAlert), sizeof kAlert);
    c.close_after_flush = true;
    ConnFlush(c);
    return 0;
  }
  if (c.half_closed) {
    ssize_t n = read(c.fd, buf, cap);
    if (n == 0) return -1;
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      c.peer_reset = errno == ECONNRESET;
      return -1;
    }
    return 0;
  }
  if (!c.ssl) {
    ssize_t n = read(c.fd, buf, cap);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;
    if (errno == EAGAIN || errno == EINTR) return 0;
    c.peer_reset = errno == ECONNRESET;
    return -1;
  }
  ERR_clear_error();
  if (!c.tls_done) {
    int r = SSL_do_handshake(c.ssl);
    if (r == 1) {
      c.tls_done = true;
      c.ssl_wants_write = false;
      Log(port, link, "tls-ok", SSL_get_cipher_name(c.ssl));
    } else {
      int e = SSL_get_error(c.ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.ssl_wants_write = e == SSL_ERROR_WANT_WRITE;
        return 0;
      }
      Log(port, link, "tls-failed", SslErrorText());
      return -1;
    }
  }
  int r = SSL_read(c.ssl, buf, static_cast<int>(std::min<size_t>(cap, 1 << 20)));
  if (r > 0) return r;
  int e = SSL_get_error(c.ssl, r);
  if (e == SSL_ERROR_WANT_READ) return 0;
  if (e == SSL_ERROR_WANT_WRITE) {
    c.ssl_wants_write = true;
    return 0;
  }
  if (e == SSL_ERROR_ZERO_RETURN) Log(port, link, "tls-close-notify");
  if (e == SSL_ERROR_SYSCALL && errno == ECONNRESET) c.peer_reset = true;
  return -1;
}

// Writes what can be written. Returns false when the connection failed.
bool LanboxSim::Impl::ConnFlush(Conn& c) {
  if (!c.open()) return false;
  // Handshake output is written by OpenSSL itself; the read side drives it.
  if (c.ssl && !c.tls_done) return true;
  while (!c.out.empty()) {
    const std::string& s = c.out.front();
    if (c.ssl) {
      ERR_clear_error();
      int r = SSL_write(c.ssl, s.data(), static_cast<int>(s.size()));
      if (r <= 0) {
        int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
          c.ssl_wants_write = true;
          return true;
        }
        return false;
      }
      c.ssl_wants_write = false;
      c.out.pop_front();
      continue;
    }
    ssize_t n = send(c.fd, s.data() + c.out_off, s.size() - c.out_off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      return false;
    }
    c.out_off += static_cast<size_t>(n);
    if (c.out_off == s.size()) {
      c.out.pop_front();
      c.out_off = 0;
    }
  }
  if (c.close_after_flush && !c.half_closed) {
    shutdown(c.fd, SHUT_WR);
    c.half_closed = true;
    c.linger_until = MonotonicNs() + 3000 * kMs;
  }
  return true;
}

void LanboxSim::Impl::Queue(Conn& c, std::string msg) {
  if (!c.open()) return;
  c.out.push_back(std::move(msg));
  ConnFlush(c);
}

// Periodic care of a connection: end half-closed connections and TLS
// handshakes that take too long.
bool LanboxSim::Impl::ServiceConn(Conn& c, int64_t now) {
  if (!c.open()) return false;
  if ((c.half_closed && now >= c.linger_until) ||
      (!c.tls_done && c.handshake_until && now >= c.handshake_until)) {
    CloseConn(c, false);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Command link

bool LanboxSim::Impl::CheckPassword(const std::string& candidate) const {
  if (demand_password) return false;
  if (opt.password.empty()) return true;
  // Same time whatever the position of the first difference.
  if (candidate.size() != opt.password.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < candidate.size(); ++i)
    diff |= static_cast<unsigned char>(candidate[i] ^ opt.password[i]);
  return diff == 0;
}

void LanboxSim::Impl::OnCommandReadable(PortState& p) {
  uint8_t buf[2048];
  for (int guard = 0; guard < 64; ++guard) {
    int n = ConnRead(p.cmd, buf, sizeof buf, p.index, "command");
    if (n < 0) {
      ClosePortLink(p, SimLink::kCommand, PeerCloseText(p.cmd), false);
      return;
    }
    if (n == 0) return;
    OnCommandPacket(p, buf, static_cast<size_t>(n));
    if (!p.cmd.open()) return;
  }
}

void LanboxSim::Impl::OnCommandPacket(PortState& p, const uint8_t* b, size_t n) {
  if (!p.authed) {
    p.cmd.in.append(reinterpret_cast<const char*>(b), n);
    size_t z = p.cmd.in.find('\0');
    if (z == std::string::npos && p.cmd.in.size() <= lanbox::kMaxPasswordPacket * 2) return;
    std::string candidate = p.cmd.in.substr(0, std::min(z, p.cmd.in.size()));
    bool terminated = z != std::string::npos;
    p.cmd.in.clear();
    bool ok = terminated && CheckPassword(candidate);
    // The password itself is never recorded.
    Log(p.index, "command", ok ? "password-ok" : "password-wrong",
        "length=" + std::to_string(candidate.size()));
    if (p.mute) return;
    if (ok) p.authed = true;
    if (p.hold_answers) {
      ++(ok ? p.held_answers : p.held_password_requests);
      return;
    }
    if (ok)
      Answer(p);
    else
      QueuePasswordRequest(p);
    return;
  }
  if (n == lanbox::kPollSize) {
    Log(p.index, "command", "poll", {}, b, n);
  } else if (n == lanbox::kImageSize) {
    std::string notes;
    ApplyCommand(p, b, &notes);
    Log(p.index, "command", "command", notes, b, n);
  } else {
    Log(p.index, "command", "ignored", "length=" + std::to_string(n), b, n);
    return;
  }
  if (p.mute) return;
  if (p.hold_answers) {
    ++p.held_answers;
    return;
  }
  Answer(p);
}

void LanboxSim::Impl::QueuePasswordRequest(PortState& p) {
  static const char kRequest[] = "PASSWORD";
  Queue(p.cmd, std::string(kRequest, sizeof kRequest));  // with its zero byte
}

void LanboxSim::Impl::Answer(PortState& p) {
  lanbox::RegisterImage s = BuildStatus(p, true);
  std::string msg(reinterpret_cast<const char*>(s.data()), s.size());
  if (!p.status_faults.empty()) {
    StatusFaultReq& f = p.status_faults.front();
    switch (f.fault) {
      case StatusFault::kWrongLength: msg.resize(f.length, '\0'); break;
      case StatusFault::kByte0: msg[lanbox::kImgZero0] = 1; break;
      case StatusFault::kByte29: msg[lanbox::kImgZero29] = 1; break;
      case StatusFault::kDouble: msg += msg; break;
    }
    Log(p.index, "command", "status-fault-sent", "length=" + std::to_string(msg.size()));
    if (--f.count <= 0) p.status_faults.pop_front();
  }
  Queue(p.cmd, std::move(msg));
}

// ---------------------------------------------------------------------------
// Data link

void LanboxSim::Impl::OnDataReadable(PortState& p) {
  uint8_t buf[4096];
  for (int guard = 0; guard < 64; ++guard) {
    size_t room = opt.tx_buffer_size > p.tx.size() ? opt.tx_buffer_size - p.tx.size() : 0;
    if (p.stall) room = 0;
    if (room == 0 && p.data.tls_done && !p.data.alert_fault) return;
    int n = ConnRead(p.data, buf, std::max<size_t>(1, std::min(room, sizeof buf)), p.index,
                     "data");
    if (n < 0) {
      ClosePortLink(p, SimLink::kData, PeerCloseText(p.data), false);
      return;
    }
    if (n == 0) return;
    Log(p.index, "data", "data", {}, buf, static_cast<size_t>(n));
    p.tx.insert(p.tx.end(), buf, buf + n);
  }
}

// ---------------------------------------------------------------------------
// System-name read

void LanboxSim::Impl::OnNameAccept() {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd = accept4(name_listener.fd, reinterpret_cast<sockaddr*>(&sa), &len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  uint64_t id = next_id++;
  NameConn& nc = name_conns[id];
  nc.c.fd = fd;
  nc.c.peer = PeerText(sa);
  nc.c.mask = EPOLLIN;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = MakeTag(kTagName, 0, id);
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  Log(-1, "name", "connect", nc.c.peer);
}

void LanboxSim::Impl::OnNameReadable(uint64_t id) {
  NameConn& nc = name_conns[id];
  uint8_t buf[512];
  for (;;) {
    int n = ConnRead(nc.c, buf, sizeof buf, -1, "name");
    if (n < 0) {
      CloseConn(nc.c, false);
      name_conns.erase(id);
      return;
    }
    if (n == 0) return;
    if (nc.answered) continue;
    nc.c.in.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    size_t z = nc.c.in.find('\0');
    if (z == std::string::npos && nc.c.in.size() <= lanbox::kMaxPasswordPacket * 2) continue;
    std::string candidate = nc.c.in.substr(0, std::min(z, nc.c.in.size()));
    bool ok = z != std::string::npos && CheckPassword(candidate);
    nc.c.in.clear();
    nc.answered = true;
    Log(-1, "name", ok ? "password-ok" : "password-wrong",
        "length=" + std::to_string(candidate.size()));
    std::string reply;
    if (ok) {
      reply.assign(opt.name_reply_size, '\0');
      std::memcpy(reply.data(), opt.mac.data(), opt.mac.size());
      size_t off = opt.name_reply_size == lanbox::kSystemNameReplySmall
                       ? lanbox::kSystemNameOffsetSmall
                       : lanbox::kSystemNameOffsetLarge;
      std::memcpy(reply.data() + off, opt.system_name.data(),
                  std::min(opt.system_name.size(), lanbox::kSystemNameLength));
    } else {
      static const char kRequest[] = "PASSWORD";
      reply.assign(kRequest, sizeof kRequest);
    }
    nc.c.out.push_back(std::move(reply));
    nc.c.close_after_flush = true;
    if (!ConnFlush(nc.c)) {
      CloseConn(nc.c, false);
      name_conns.erase(id);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Device search

void LanboxSim::Impl::OnSearch() {
  for (;;) {
    uint8_t buf[1500];
    sockaddr_in from{};
    char cbuf[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ssize_t n = recvmsg(search_fd, &mh, 0);
    if (n < 0) return;
    in_addr local{};
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
        local = pi.ipi_spec_dst;
      }
    }
    std::string_view probe(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    bool is_probe = probe == lanbox::kSearchProbe ||
                    (probe.size() == lanbox::kSearchProbe.size() + 1 && probe.back() == '\0' &&
                     probe.substr(0, lanbox::kSearchProbe.size()) == lanbox::kSearchProbe);
    Log(-1, "search", is_probe ? "probe" : "ignored", PeerText(from), buf,
        static_cast<size_t>(n));
    if (!is_probe) continue;

    in_addr adv = local;
    if (!opt.advertise_address.empty()) ParseV4(opt.advertise_address, &adv);
    if (adv.s_addr == 0) ParseV4(opt.bind_address, &adv);
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&adv.s_addr);  // network order

    std::string r;
    size_t block = 0;
    auto put16 = [&r](size_t off, uint16_t v) {
      r[off] = static_cast<char>(v & 0xFF);
      r[off + 1] = static_cast<char>(v >> 8);
    };
    switch (opt.search_layout) {
      case lanbox::kSearchLayout0101:
        r.assign(56, '\0');
        put16(0, lanbox::kSearchLayout0101);
        put16(lanbox::kSearchWord4, lanbox::kSearchKind0108);
        r[lanbox::kSearchFlag0101] = 1;
        block = lanbox::kSearchBlock0101;
        break;
      case lanbox::kSearchLayout0301: {
        r.assign(lanbox::kSearchBlock0301 + 28, '\0');
        put16(0, lanbox::kSearchLayout0301);
        put16(lanbox::kSearchWord4, lanbox::kSearchKind0008);
        size_t len = std::min(opt.system_name.size(), lanbox::kSearchName0301Max - 1);
        std::memcpy(r.data() + lanbox::kSearchName0301, opt.system_name.data(), len);
        r[lanbox::kSearchValid0301] = 1;
        block = lanbox::kSearchBlock0301;
        break;
      }
      default:
        r.assign(40, '\0');
        put16(0, lanbox::kSearchLayout0001);
        put16(lanbox::kSearchWord4, lanbox::kSearchKind0108);
        r[lanbox::kSearchFlag0001] = 1;
        block = lanbox::kSearchBlock0001;
        break;
    }
    std::memcpy(r.data() + block + lanbox::kBlockMac, opt.mac.data(), 6);
    // The address as a little-endian number whose most significant byte is
    // the first octet.
    for (int i = 0; i < 4; ++i) r[block + lanbox::kBlockIpv4 + i] = static_cast<char>(ip[3 - i]);
    put16(block + lanbox::kBlockPortCount, static_cast<uint16_t>(ports.size()));
    sendto(search_fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
}

// ---------------------------------------------------------------------------
// Control socket: one command per line, answered as LanboxSim::Control does.

void LanboxSim::Impl::OnControlAccept() {
  int fd = accept4(control_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  uint64_t id = next_id++;
  Conn& c = control_conns[id];
  c.fd = fd;
  c.mask = EPOLLIN;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = MakeTag(kTagControl, 0, id);
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

void LanboxSim::Impl::OnControlReadable(uint64_t id) {
  Conn& c = control_conns[id];
  uint8_t buf[4096];
  for (;;) {
    int n = ConnRead(c, buf, sizeof buf, -1, "control");
    if (n < 0) {
      CloseConn(c, false);
      control_conns.erase(id);
      return;
    }
    if (n == 0) break;
    c.in.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    if (c.in.size() > 1 << 20) {
      CloseConn(c, false);
      control_conns.erase(id);
      return;
    }
  }
  size_t nl;
  while ((nl = c.in.find('\n')) != std::string::npos) {
    std::string line = c.in.substr(0, nl);
    c.in.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Queue(c, ControlLocked(line));
  }
}

}  // namespace portvane::sim
