// The device object: start and stop, the event loop, the event record and
// the thread-safe public API.
#include "sim/lanbox/lanbox_sim.h"

#include <openssl/err.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "sim/lanbox/sim_internal.h"

namespace portvane::sim {

// Runs the simulated device: one thread drives the event loop, and public calls reach the same
// state under the mutex mu. Loop sleeps in epoll without the lock, then takes it to dispatch ready
// sockets, advance the serial lines by the elapsed time, service connections and recompute what
// each socket waits for. Log records what happens and wakes WaitForEvent. Fault calls other than
// InjectLineStatus become text lines for Control, which wakes the loop to act on them. Start
// creates the thread last; Stop joins it before closing anything and also cleans up after a failed
// Start.
int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Two digits per byte, high half first and without separators: 0x0a 0xff becomes "0aff". Event
// text and the feed command share this form.
std::string HexBytes(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string_view SerialModeName(SerialMode mode) {
  switch (mode) {
    case SerialMode::kLoopback: return "loopback";
    case SerialMode::kEcho: return "echo";
    case SerialMode::kDiscard: return "discard";
    case SerialMode::kSource: return "source";
    case SerialMode::kBridge: return "bridge";
  }
  // Reached only by a value outside the enum. With no default label, the compiler can warn when a
  // new mode lacks its name.
  return "?";
}

// Port 1 with link "data", what "data" and two bytes gives "#7 B data data [0aff]" for sequence
// number 7. A negative port prints as "-", and empty detail or bytes leave no trace.
std::string SimEvent::ToString() const {
  std::string s = "#" + std::to_string(seq) + " ";
  s += port < 0 ? std::string("-") : std::string(1, static_cast<char>('A' + port));
  s += " " + link + " " + what;
  if (!detail.empty()) s += " " + detail;
  if (!bytes.empty()) s += " [" + HexBytes(bytes.data(), bytes.size()) + "]";
  return s;
}

// Expects mu to be held, because readers look at next_seq and events under it. Records are
// numbered without gaps and dropped from the front, which lets WaitForEvent turn a sequence number
// into an index.
void LanboxSim::Impl::Log(int port, const char* link, const char* what, std::string detail,
                          const uint8_t* p, size_t n) {
  SimEvent e;
  e.seq = next_seq++;
  e.port = port;
  e.link = link;
  e.what = what;
  e.detail = std::move(detail);
  if (p && n) e.bytes.assign(p, p + n);
  // Written before the trimming below, so the file keeps records that memory later drops. The
  // flush makes each line visible at once.
  if (log_file) {
    std::fprintf(log_file, "%s\n", e.ToString().c_str());
    std::fflush(log_file);
  }
  // Counted before the move on the next line, which takes the bytes out of e.
  event_bytes += e.bytes.size();
  events.push_back(std::move(e));
  // A long-running device keeps only its recent history in memory.
  while (events.size() > kMaxEvents || event_bytes > kMaxEventBytes) {
    // The size must be subtracted while the record still exists. A single record above the byte
    // limit removes itself too; the count is then 0 and the loop ends on an empty queue.
    event_bytes -= events.front().bytes.size();
    events.pop_front();
  }
  cv.notify_all();
}

// Wakes add up in the eventfd counter, and one read in Dispatch clears them all. The write can be
// ignored when it fails for a full counter, since the descriptor is then readable anyway. Without
// a descriptor this does nothing.
void LanboxSim::Impl::Wake() {
  uint64_t one = 1;
  if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
}

void LanboxSim::Impl::UpdateMask(Conn& c, uint64_t tag, bool want_read) {
  if (!c.open()) return;
  uint32_t m = 0;
  // A connection still in its TLS handshake or half closed is read whatever the caller wants;
  // otherwise a stalled port could never finish a handshake.
  if (want_read || !c.tls_done || c.half_closed) m |= EPOLLIN;
  // Asked for only while output waits. epoll is level-triggered here, and an idle socket is nearly
  // always writable, so a permanent EPOLLOUT would make the loop spin.
  if (!c.out.empty() || c.ssl_wants_write) m |= EPOLLOUT;
  if (m == c.mask) return;
  epoll_event ev{};
  ev.events = m;
  ev.data.u64 = tag;
  // The mask is remembered only when the kernel took it, so a failed change is tried again on the
  // next pass.
  if (epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev) == 0) c.mask = m;
}

void LanboxSim::Impl::UpdateAllMasks() {
  for (auto& p : ports) {
    UpdateMask(p.cmd, MakeTag(kTagCmd, p.index), true);
    // A full transmit buffer or a stall stops reading; the kernel's receive buffer then fills and
    // TCP holds the sender back. With a size of 4096, reading pauses at 4096 queued bytes and
    // resumes at 4095.
    bool room = p.tx.size() < opt.tx_buffer_size && !p.stall;
    UpdateMask(p.data, MakeTag(kTagData, p.index), room);
  }
  for (auto& [id, nc] : name_conns) UpdateMask(nc.c, MakeTag(kTagName, 0, id), true);
  for (auto& [id, c] : control_conns) UpdateMask(c, MakeTag(kTagControl, 0, id), true);
}

void LanboxSim::Impl::Dispatch(uint64_t tag, uint32_t evs) {
  // The tag holds the kind in bits 0 to 7, the port in bits 8 to 15 and the connection id above
  // them: 0x50203 is kind 3, port 2, id 5.
  auto kind = static_cast<TagKind>(tag & 0xFF);
  int port = static_cast<int>((tag >> 8) & 0xFF);
  uint64_t id = tag >> 16;
  switch (kind) {
    // Reading resets the counter to zero; left unread, it would end every later wait at once.
    case kTagWake: {
      uint64_t v;
      (void)!read(wake_fd, &v, sizeof v);
      return;
    }
    case kTagCmdListen: Accept(ports[port], SimLink::kCommand); return;
    case kTagDataListen: Accept(ports[port], SimLink::kData); return;
    case kTagCmd: {
      PortState& p = ports[port];
      // Output goes first. When the flush fails the link is closed, so the read path below must
      // not run on it.
      if ((evs & EPOLLOUT) && !ConnFlush(p.cmd)) {
        ClosePortLink(p, SimLink::kCommand, "write-failed", false);
        return;
      }
      // epoll reports hang-ups and errors even when they were not asked for, and they take the
      // read path as well. During the handshake a writable socket also leads there, since TLS may
      // have been waiting to write.
      if ((evs & (EPOLLIN | EPOLLHUP | EPOLLERR)) || !p.cmd.tls_done) OnCommandReadable(p);
      return;
    }
    case kTagData: {
      PortState& p = ports[port];
      if ((evs & EPOLLOUT) && !ConnFlush(p.data)) {
        ClosePortLink(p, SimLink::kData, "write-failed", false);
        return;
      }
      if ((evs & (EPOLLIN | EPOLLHUP | EPOLLERR)) || !p.data.tls_done) OnDataReadable(p);
      return;
    }
    case kTagNameListen: OnNameAccept(); return;
    case kTagName: {
      auto it = name_conns.find(id);
      // The id is looked up afresh, so an event that outlived its connection is dropped instead of
      // touching a freed entry.
      if (it == name_conns.end()) return;
      if ((evs & EPOLLOUT) && !ConnFlush(it->second.c)) {
        CloseConn(it->second.c, false);
        name_conns.erase(it);
        return;
      }
      if (evs & (EPOLLIN | EPOLLHUP | EPOLLERR)) OnNameReadable(id);
      return;
    }
    case kTagSearch: OnSearch(); return;
    case kTagControlListen: OnControlAccept(); return;
    case kTagControl: {
      auto it = control_conns.find(id);
      if (it == control_conns.end()) return;
      if ((evs & EPOLLOUT) && !ConnFlush(it->second)) {
        CloseConn(it->second, false);
        control_conns.erase(it);
        return;
      }
      if (evs & (EPOLLIN | EPOLLHUP | EPOLLERR)) OnControlReadable(id);
      return;
    }
    case kTagBridge: OnBridgeReadable(ports[port]); return;
  }
}

namespace {
// OpenSSL writes to its sockets without MSG_NOSIGNAL. Writes to a peer that
// has gone must fail with EPIPE instead of killing the embedding process,
// so the threads that write block SIGPIPE; a signal left pending is taken
// before the mask is restored.
class SigpipeBlock {
 public:
  // Signal masks belong to a thread, so the object must be created and destroyed on the same one.
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    timespec zero{};
    // The zero timeout makes this a poll: it returns the signal number while a SIGPIPE is pending
    // and -1 once none is left. Unblocking with one still pending would deliver it.
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};
// epoll_wait with a timeout in nanoseconds; kernels without epoll_pwait2
// round it up to whole milliseconds.
int WaitEvents(int ep, epoll_event* evs, int max, int64_t timeout_ns) {
  // Shared by all devices in the process, so a missing system call is noticed once. Relaxed order
  // is enough: no other data depends on the flag, and a stale value costs one more failed call.
  static std::atomic<bool> fine{true};
  if (fine.load(std::memory_order_relaxed)) {
    const timespec ts{static_cast<time_t>(timeout_ns / 1'000'000'000),
                      static_cast<long>(timeout_ns % 1'000'000'000)};
    const int n = epoll_pwait2(ep, evs, max, &ts, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    fine.store(false, std::memory_order_relaxed);
  }
  // Rounding up matters for short waits: 10,000 ns becomes 1 ms, where rounding down would give 0
  // and a loop that never sleeps.
  return epoll_wait(ep, evs, max, static_cast<int>((timeout_ns + 999'999) / 1'000'000));
}
}  // namespace

void LanboxSim::Impl::Loop() {
  SigpipeBlock no_sigpipe;
  epoll_event evs[64];
  for (;;) {
    bool busy = false;
    // Bytes waiting for the line wake the loop when the line has sent them
    // (at fast custom rates well within a millisecond), not a whole
    // millisecond later.
    int64_t wait_ns = 20'000'000;
    {
      // The lock covers only this look at the ports and is released before the wait, so public
      // calls can run while the loop sleeps.
      std::lock_guard lk(mu);
      if (stop) return;
      for (auto& p : ports) {
        // These are the cases where bytes move by the passing of time and not by a socket event,
        // so the loop has to come back soon.
        if (!p.tx.empty() || !p.bridge_out.empty() ||
            (p.data.open() && (!p.rx.empty() || p.opt.mode == SerialMode::kSource)))
          busy = true;
        if (!p.tx.empty()) {
          // A character takes ten bit times, so 921600 baud is 92160 characters per second. Ten
          // bytes with no credit then need about 108,500 ns, which is used as it is. At 9600 baud
          // the same bytes need over 10 ms and the clamp cuts that to 1 ms; credit beyond the
          // queue gives a negative time, raised to 10,000 ns.
          const double cps = LineRate(p) / 10.0;
          const double left = static_cast<double>(p.tx.size()) - p.tx_credit;
          const double ns = cps > 0 ? left / cps * 1e9 : 1e6;
          wait_ns = std::min(wait_ns, std::clamp<int64_t>(static_cast<int64_t>(ns), 10'000,
                                                          1'000'000));
        }
      }
    }
    // An idle device still passes every 20 ms, which keeps connection timeouts and listener
    // changes moving.
    if (busy) wait_ns = std::min<int64_t>(wait_ns, 1'000'000);
    int n = WaitEvents(ep, evs, 64, wait_ns);
    std::lock_guard lk(mu);
    // Checked again because Stop may have set it during the wait.
    if (stop) return;
    // An interrupted wait returns -1, so nothing is dispatched and the timed work below still
    // runs.
    for (int i = 0; i < n; ++i) Dispatch(evs[i].data.u64, evs[i].events);
    int64_t now = MonotonicNs();
    // Uses the time that really passed, not the wait asked for, so a late wake-up does not slow
    // the serial line.
    double dt = static_cast<double>(now - last_tick) / 1e9;
    last_tick = now;
    for (auto& p : ports) {
      TickSerial(p, dt);
      if (ServiceConn(p.cmd, now)) Log(p.index, "command", "disconnect", "timeout");
      if (ServiceConn(p.data, now)) Log(p.index, "data", "disconnect", "timeout");
      // Bytes that OpenSSL has already decrypted no longer make the socket readable, so epoll
      // would not report them. They are fetched here, for the data link only while the transmit
      // buffer has room.
      if (p.data.open() && p.tx.size() < opt.tx_buffer_size && p.data.ssl &&
          SSL_pending(p.data.ssl) > 0)
        OnDataReadable(p);
      if (p.cmd.open() && p.cmd.ssl && SSL_pending(p.cmd.ssl) > 0) OnCommandReadable(p);
    }
    // ServiceConn can close the connection. The entry is then erased, and erase supplies the next
    // iterator because the old one is invalid.
    for (auto it = name_conns.begin(); it != name_conns.end();) {
      ServiceConn(it->second.c, now);
      if (!it->second.c.open()) {
        it = name_conns.erase(it);
      } else {
        ++it;
      }
    }
    UpdateListeners(now);
    // Comes last, since the steps above, and public calls made during the wait, change the buffers
    // and flags the masks depend on.
    UpdateAllMasks();
  }
}

// ---------------------------------------------------------------------------

LanboxSim::LanboxSim(SimOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}

LanboxSim::~LanboxSim() { Stop(); }

// Options are checked before anything is opened, so those failures just return; later ones call
// Stop to release what exists. Stop leaves started set, so a device that has run refuses a second
// Start.
bool LanboxSim::Start(std::string* error) {
  Impl& m = *impl_;
  std::string dummy;
  // Gives the code below a valid target, so it can write *error without testing for null.
  if (!error) error = &dummy;
  if (m.started) {
    *error = "already started";
    return false;
  }
  if (options_.port_count < 1 || options_.port_count > lanbox::kMaxSerialPorts) {
    *error = "the number of serial ports must be 1 to 4";
    return false;
  }
  if (options_.name_reply_size != lanbox::kSystemNameReplySmall &&
      options_.name_reply_size != lanbox::kSystemNameReplyLarge) {
    *error = "the system-name reply has 1024 or 2048 bytes";
    return false;
  }
  if (options_.password.size() > lanbox::kMaxPasswordLength) {
    *error = "the system password has at most 39 characters";
    return false;
  }
  if (options_.data_record_size == 0 || options_.data_record_size > 16384) {
    *error = "a data-link record holds 1 to 16384 bytes";
    return false;
  }
  if (options_.port_offset < 0 || options_.port_offset > 65535) {
    *error = "the port offset is 0 to 65535";
    return false;
  }
  {
    // Every fixed port, moved by the offset, must still be a port number.
    long highest = options_.data_port_base
                       ? options_.data_port_base + lanbox::kDataPortStep * (options_.port_count - 1) +
                             lanbox::kCommandPortOffset
                       : 0;
    // A port with its own number can lie above the run counted from the base, so each is compared.
    // The command port, 1094 higher, is the one that matters.
    for (int i = 0; i < options_.port_count; ++i)
      if (options_.ports[i].data_port)
        highest = std::max<long>(highest, options_.ports[i].data_port + lanbox::kCommandPortOffset);
    if (options_.name_port > 0) highest = std::max<long>(highest, options_.name_port);
    if (options_.search_port > 0) highest = std::max<long>(highest, options_.search_port);
    // Zero means that no port is fixed, so the offset moves nothing. With base 10000 and four
    // ports the highest is 10000 + 300 + 1094 = 11394; an offset of 54141 still fits, 54142 does
    // not.
    if (highest > 0 && highest + options_.port_offset > 65535) {
      *error = "the port offset " + std::to_string(options_.port_offset) +
               " moves port " + std::to_string(highest) + " beyond 65535";
      return false;
    }
  }
  if (!options_.psk_identity.empty() && options_.psk_key.empty()) {
    *error = "a PSK identity needs a pre-shared key";
    return false;
  }
  m.ep = epoll_create1(EPOLL_CLOEXEC);
  m.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The message is built before Stop runs, because closing descriptors can change errno.
  if (m.ep < 0 || m.wake_fd < 0) {
    *error = std::string("epoll: ") + std::strerror(errno);
    Stop();
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = MakeTag(kTagWake);
  epoll_ctl(m.ep, EPOLL_CTL_ADD, m.wake_fd, &ev);
  if (!options_.log_path.empty()) {
    m.log_file = std::fopen(options_.log_path.c_str(), "a");
    if (!m.log_file) {
      *error = "cannot open log file " + options_.log_path + ": " + std::strerror(errno);
      Stop();
      return false;
    }
  }
  m.ports.resize(static_cast<size_t>(options_.port_count));
  for (int i = 0; i < options_.port_count; ++i) {
    m.ports[i].index = i;
    m.ports[i].opt = options_.ports[i];
    m.InitPort(m.ports[i]);
    if (m.ports[i].opt.mode == SerialMode::kBridge && !m.OpenBridge(m.ports[i], error)) {
      Stop();
      return false;
    }
  }
  bool listening;
  {
    std::lock_guard lk(m.mu);
    listening = m.OpenListeners(error);
  }
  // Stop takes the lock itself: called with it held, a failed start would
  // hang for good instead of reporting why.
  if (!listening) {
    Stop();
    return false;
  }
  // Set just before the thread starts; from zero, the first tick would see the clock's whole
  // running time as elapsed.
  m.last_tick = MonotonicNs();
  m.started = true;
  // The thread holds a reference to the Impl. That stays valid because the destructor calls Stop,
  // which joins before impl_ is released.
  m.thread = std::thread([&m] { m.Loop(); });
  return true;
}

// Works on a device that is running, half built or already stopped: handles are tested, closed and
// then reset, so a second call finds nothing left to close.
void LanboxSim::Stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    // Set under the lock and followed by Wake, so a sleeping loop returns at once. The lock must
    // be free again before the join, because Loop needs it to see the flag.
    m.stop = true;
  }
  m.Wake();
  if (m.thread.joinable()) m.thread.join();
  SigpipeBlock no_sigpipe;
  // The device thread is gone by now, but other threads may still be in public calls that read
  // this state.
  std::lock_guard lk(m.mu);
  auto close_listener = [](Listener& l) {
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
    for (int f : l.fillers) close(f);
    l.fillers.clear();
    l.state = ListenState::kClosed;
  };
  for (auto& p : m.ports) {
    m.CloseConn(p.cmd, false);
    m.CloseConn(p.data, false);
    close_listener(p.cmd_listener);
    close_listener(p.data_listener);
    if (p.bridge_fd >= 0) close(p.bridge_fd);
    p.bridge_fd = -1;
  }
  for (auto& [id, nc] : m.name_conns) m.CloseConn(nc.c, false);
  m.name_conns.clear();
  for (auto& [id, c] : m.control_conns) m.CloseConn(c, false);
  m.control_conns.clear();
  close_listener(m.name_listener);
  if (m.search_fd >= 0) close(m.search_fd);
  m.search_fd = -1;
  if (m.control_fd >= 0) {
    close(m.control_fd);
    // The path is removed only if this device held a control socket, so a Start that failed
    // earlier leaves the file alone.
    unlink(options_.control_path.c_str());
  }
  m.control_fd = -1;
  if (m.ctx) SSL_CTX_free(m.ctx);
  m.ctx = nullptr;
  if (m.wake_fd >= 0) close(m.wake_fd);
  m.wake_fd = -1;
  if (m.ep >= 0) close(m.ep);
  m.ep = -1;
  if (m.log_file) std::fclose(m.log_file);
  m.log_file = nullptr;
}

// An index out of range gives 0, and so does any index before Start, when ports is empty. The
// other per-port readers likewise return an empty value. Stop keeps the number, so it can still be
// read afterwards.
uint16_t LanboxSim::DataPort(int port) const {
  std::lock_guard lk(impl_->mu);
  if (port < 0 || port >= static_cast<int>(impl_->ports.size())) return 0;
  return impl_->ports[port].data_listener.port;
}
uint16_t LanboxSim::CommandPort(int port) const {
  std::lock_guard lk(impl_->mu);
  if (port < 0 || port >= static_cast<int>(impl_->ports.size())) return 0;
  return impl_->ports[port].cmd_listener.port;
}
uint16_t LanboxSim::NamePort() const {
  std::lock_guard lk(impl_->mu);
  return impl_->name_listener.port;
}
uint16_t LanboxSim::SearchPort() const {
  std::lock_guard lk(impl_->mu);
  return impl_->search_port;
}

// Returns a copy, which stays valid while the device goes on adding and dropping records.
std::vector<SimEvent> LanboxSim::Events() const {
  std::lock_guard lk(impl_->mu);
  return std::vector<SimEvent>(impl_->events.begin(), impl_->events.end());
}

// Read it before an action and pass it to WaitForEvent as from_seq, so that older events cannot
// satisfy the wait.
uint64_t LanboxSim::NextEventSeq() const {
  std::lock_guard lk(impl_->mu);
  return impl_->next_seq;
}

// pred runs with mu held, so it must not call public methods of the same device: they would wait
// for that lock forever.
bool LanboxSim::WaitForEvent(const std::function<bool(const SimEvent&)>& pred,
                             std::chrono::milliseconds timeout, SimEvent* found,
                             uint64_t from_seq) const {
  std::unique_lock lk(impl_->mu);
  // Fixed once, so events that do not match cannot stretch the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  uint64_t next = from_seq;  // first sequence number not yet looked at
  for (;;) {
    const auto& ev = impl_->events;
    if (!ev.empty()) {
      uint64_t base = ev.front().seq;
      // With the oldest record at 500 and next at 503, the scan starts at index 3. If next is 400
      // and those records are gone, it starts at 0.
      for (size_t i = next > base ? static_cast<size_t>(next - base) : 0; i < ev.size(); ++i) {
        if (pred(ev[i])) {
          if (found) *found = ev[i];
          return true;
        }
      }
    }
    // The lock is held from the scan until the wait begins, so no event can slip in unseen between
    // them.
    next = impl_->next_seq;
    // A timeout ends the search only if nothing was logged meanwhile; otherwise the new records
    // get one more scan.
    if (impl_->cv.wait_until(lk, deadline) == std::cv_status::timeout &&
        next == impl_->next_seq)
      return false;
  }
}

lanbox::RegisterImage LanboxSim::Status(int port) const {
  std::lock_guard lk(impl_->mu);
  if (port < 0 || port >= static_cast<int>(impl_->ports.size())) return {};
  return impl_->BuildStatus(impl_->ports[port], false);
}

std::string LanboxSim::SerialOutput(int port) const {
  std::lock_guard lk(impl_->mu);
  if (port < 0 || port >= static_cast<int>(impl_->ports.size())) return {};
  return impl_->ports[port].captured;
}

size_t LanboxSim::TxFill(int port) const {
  std::lock_guard lk(impl_->mu);
  if (port < 0 || port >= static_cast<int>(impl_->ports.size())) return 0;
  return impl_->ports[port].tx.size();
}

bool LanboxSim::CommandConnected(int port) const {
  std::lock_guard lk(impl_->mu);
  if (port < 0 || port >= static_cast<int>(impl_->ports.size())) return false;
  return impl_->ports[port].cmd.open();
}

bool LanboxSim::DataConnected(int port) const {
  std::lock_guard lk(impl_->mu);
  if (port < 0 || port >= static_cast<int>(impl_->ports.size())) return false;
  return impl_->ports[port].data.open();
}

namespace {
// Any negative port becomes "all", which is how -1 reaches every port in the calls below.
std::string PortWord(int port) { return port < 0 ? "all" : std::to_string(port); }
const char* OnOff(bool on) { return on ? "on" : "off"; }
}  // namespace

// The fault and serial-side calls run through the control protocol, so the
// API and the control socket always do the same thing and log it the same
// way.
void LanboxSim::FeedSerialInput(int port, std::string_view bytes) {
  // Sent as hex so that zero bytes, spaces and line ends pass through a text command unharmed.
  Control("feed " + PortWord(port) + " " +
          HexBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void LanboxSim::SetInputLines(int port, uint8_t inputs) {
  std::string list;
  for (auto [bit, name] : {std::pair{lanbox::kModemCts, "cts"}, {lanbox::kModemDsr, "dsr"},
                           {lanbox::kModemRi, "ri"}, {lanbox::kModemDcd, "dcd"}}) {
    // CTS and DCD together give "cts,dcd". With no bit set the word "none" is sent, so the command
    // keeps its argument.
    if (inputs & bit) list += list.empty() ? name : std::string(",") + name;
  }
  Control("inputs " + PortWord(port) + " " + (list.empty() ? "none" : list));
}

void LanboxSim::RefuseFor(int port, std::chrono::milliseconds duration) {
  Control("refuse " + PortWord(port) + " " + std::to_string(duration.count()));
}

void LanboxSim::SetUnreachable(int port, bool on) {
  Control("unreachable " + PortWord(port) + " " + OnOff(on));
}

void LanboxSim::SetMute(int port, bool on) { Control("mute " + PortWord(port) + " " + OnOff(on)); }

void LanboxSim::DropLink(int port, SimLink link, bool reset) {
  Control(std::string(reset ? "reset " : "drop ") + PortWord(port) +
          (link == SimLink::kCommand ? " command" : " data"));
}

// length counts only for kWrongLength: port 0 with length 29 and count 1 sends "status-fault 0
// length=29 1".
void LanboxSim::InjectStatusFault(int port, StatusFault fault, int count, size_t length) {
  std::string kind;
  switch (fault) {
    case StatusFault::kWrongLength: kind = "length=" + std::to_string(length); break;
    case StatusFault::kByte0: kind = "byte0"; break;
    case StatusFault::kByte29: kind = "byte29"; break;
    case StatusFault::kDouble: kind = "double"; break;
  }
  Control("status-fault " + PortWord(port) + " " + kind + " " + std::to_string(count));
}

void LanboxSim::SetHoldTransmit(int port, bool on) {
  Control("hold " + PortWord(port) + " " + OnOff(on));
}

void LanboxSim::SetStall(int port, bool on) {
  Control("stall " + PortWord(port) + " " + OnOff(on));
}

void LanboxSim::HoldAnswers(int port, bool on) {
  Control("answers " + PortWord(port) + (on ? " hold" : " release"));
}

void LanboxSim::SetTlsAlert(int port, bool on) {
  Control("tls-alert " + PortWord(port) + " " + OnOff(on));
}

void LanboxSim::SetDemandPassword(bool on) { Control(std::string("demand-password ") + OnOff(on)); }

// Does not pass through Control, so it takes the lock and logs by itself. Bits are added to those
// already waiting, and port -1 reaches every port but leaves a single event.
void LanboxSim::InjectLineStatus(int port, uint8_t byte1, uint8_t byte2) {
  std::lock_guard lk(impl_->mu);
  for (auto& p : impl_->ports) {
    if (port >= 0 && p.index != port) continue;
    p.ls1 |= byte1;
    p.ls2 |= byte2;
  }
  uint8_t b[2] = {byte1, byte2};
  impl_->Log(port, "device", "fault", "line-status " + HexBytes(b, 2));
}

std::string LanboxSim::Control(std::string_view line) {
  SigpipeBlock no_sigpipe;  // dropping a TLS link sends its close_notify
  std::lock_guard lk(impl_->mu);
  std::string r = impl_->ControlLocked(line);
  // Without this, a change made here could wait up to 20 ms until the loop next updates its
  // listeners and masks.
  impl_->Wake();
  return r;
}

}  // namespace portvane::sim
