#include "serial/pty_front_end.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>  // TCFLSH and TIOCPKT_* only; settings go through PtyTermios
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/paths.h"
#include "serial/internal/pty_holder.h"
#include "serial/internal/pty_termios.h"
#include "serial/pty_instance.h"

namespace portvane::serial {

namespace {

using internal::PtyLine;
using internal::PtyTermios;
using SteadyClock = std::chrono::steady_clock;

// Epoll tags.
constexpr uint32_t kTagWake = 1;
constexpr uint32_t kTagInotify = 2;
constexpr uint32_t kTagMaster = 3;

// The read mode of the front end's own reads: return at once what is there,
// else wait for the first byte (up to the constant, then read again).
constexpr SERIAL_TIMEOUTS kReadTimeouts{MAXULONG, MAXULONG, 60000, 0, 0};
// How long Stop waits for a session to close at the port.
constexpr auto kStopWait = std::chrono::seconds(2);
// Reads kept outstanding: when the first completes with what was there,
// the next one takes what arrived meanwhile at once, and both land in one
// write into the master.
constexpr int kReadsAhead = 2;
// Pause before a read that failed at once is posted again.
constexpr auto kReadRetry = std::chrono::milliseconds(20);

struct Completion {
  NTSTATUS status;
  uint64_t information;
  std::vector<uint8_t> output;
};

// Completions travel from any thread to the loop through this queue. It
// outlives the front end when requests still hold it; once closed, what
// arrives is dropped.
class Mailbox {
 public:
  explicit Mailbox(int wake_fd) : wake_fd_(wake_fd) {}

  void Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    queue_.push_back(std::move(fn));
    // The loop empties the queue before it sleeps again: only the first
    // entry needs to wake it, and nothing the loop posts itself does.
    if (queue_.size() > 1 || std::this_thread::get_id() == loop_thread_) return;
    const uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;  // a full counter still wakes the loop
  }
  std::deque<std::function<void()>> TakeAll() {
    std::lock_guard<std::mutex> lk(mu_);
    std::deque<std::function<void()>> out;
    out.swap(queue_);
    return out;
  }
  void SetLoopThread(std::thread::id id) {
    std::lock_guard<std::mutex> lk(mu_);
    loop_thread_ = id;
  }
  void Close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::thread::id loop_thread_;
  const int wake_fd_;
};

template <typename T>
std::vector<uint8_t> Bytes(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

template <typename T>
bool FromBytes(const std::vector<uint8_t>& b, T* out) {
  if (b.size() < sizeof(T)) return false;
  std::memcpy(out, b.data(), sizeof(T));
  return true;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A descriptor of our own on the slave (without opening it by name, so the
// slave's node is not needed), for the ioctls that only work on the slave.
int OpenPeer(int master) {
  return ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

struct PtyFrontEnd::Impl {
  // Groups of the settings that one SET_* request carries.
  enum Group : int { kBaud = 0, kLine, kFlow, kChars, kGroups };

  Impl(PortContext& p, Options o) : port(p), opt(std::move(o)) {
    if (opt.max_write == 0) opt.max_write = 1;
    if (opt.read_size == 0) opt.read_size = 1;
    read_buf.resize(1 + opt.max_write);
  }

  PortContext& port;
  Options opt;

  // ---- Set up by Start, owned by the loop afterwards ----
  int epoll_fd = -1;
  int wake_fd = -1;
  int inotify_fd = -1;
  int watch = -1;
  int master = -1;
  std::string slave;
  std::shared_ptr<Mailbox> mailbox;
  std::thread thread;

  // ---- Shared with other threads ----
  std::atomic<bool> stop{false};
  std::atomic<bool> fresh_requested{false};
  mutable std::mutex status_mu;
  Status st;  // guarded by status_mu

  // ---- Loop thread only ----
  State state = State::kIdle;
  uint64_t session = 0;
  bool master_in_epoll = false;
  uint32_t master_events = 0;
  bool stopping = false;
  SteadyClock::time_point stop_deadline{};
  bool pending_fresh = false;  // replace the pty once the session ended
  bool need_fresh = false;     // the slave's exclusive mode could not be cleared
  std::vector<uint8_t> read_buf;

  // Per session.
  PtyTermios seen;            // the termios the port was last set from
  SERIAL_HANDFLOW handflow{};  // the port's, as last reported or set
  SERIAL_CHARS chars{};
  uint64_t gen[kGroups] = {};  // changes seen per group
  std::vector<uint8_t> batch;  // application bytes not yet in a write request
  uint64_t outstanding_bytes = 0;
  uint32_t outstanding_writes = 0;
  int purging = 0;         // purges in flight: writes wait, reads stop
  int reads_outstanding = 0;
  // Reads complete on whichever thread finishes them, so their completions
  // may arrive out of order; they are used in the order they were posted,
  // which is the order the port filled them.
  uint64_t read_seq = 0;     // number of the next read posted
  uint64_t deliver_seq = 0;  // number of the next read to use
  std::map<uint64_t, Completion> early_reads;
  bool rx_flush_due = false;  // received bytes wait for the end of the batch
  bool read_retry = false;
  SteadyClock::time_point read_retry_at{};
  std::vector<uint8_t> rx;  // received bytes not yet in the master
  size_t rx_off = 0;
  bool master_done = false;  // closing: every byte of the application was read
  bool finishing = false;    // closing: cleanup and close under way
  SteadyClock::time_point drain_deadline{};

  template <typename F>
  void UpdateStatus(F f) {
    std::lock_guard<std::mutex> lk(status_mu);
    f(st);
  }
  void SetState(State s) {
    state = s;
    UpdateStatus([&](Status& x) { x.state = s; });
  }

  // ---------------------------------------------------------- requests

  void Submit(const RequestPtr& r, std::function<void(Completion&)> then) {
    r->SetCompletion([mb = mailbox, then = std::move(then)](Request& q) {
      auto c = std::make_shared<Completion>(Completion{q.status, q.information, std::move(q.output)});
      mb->Post([then, c] { then(*c); });
    });
    port.Dispatch(r);
  }

  void Control(uint32_t code, std::vector<uint8_t> input, uint32_t out_len,
               std::function<void(Completion&)> then) {
    RequestPtr r = Request::Make(IRP_MJ_DEVICE_CONTROL, code);
    r->input = std::move(input);
    r->output_length = out_len;
    Submit(r, then ? std::move(then) : [](Completion&) {});
  }

  // Runs completions until none is left; what they post from this thread
  // (a request completed at once) runs in the same round.
  void RunMailbox() {
    for (;;) {
      auto work = mailbox->TakeAll();
      if (work.empty()) {
        if (!rx_flush_due) return;
        rx_flush_due = false;
        if (state == State::kOpen) FlushRx();  // may post another read
        continue;
      }
      for (auto& fn : work) fn();
    }
  }

  // ------------------------------------------------------------- epoll

  void SetMasterEvents(uint32_t events) {
    if (master < 0) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = kTagMaster;
    if (!master_in_epoll) {
      if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, master, &ev) == 0) master_in_epoll = true;
    } else if (events != master_events) {
      epoll_ctl(epoll_fd, EPOLL_CTL_MOD, master, &ev);
    }
    master_events = events;
  }

  // POLLHUP stays while the slave is closed: the master is only watched
  // during a session.
  void RemoveMaster() {
    if (master_in_epoll) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, master, nullptr);
    master_in_epoll = false;
    master_events = 0;
  }

  bool CanTakeMore() const { return outstanding_bytes + batch.size() < opt.max_outstanding; }

  void UpdateMasterInterest() {
    if (state != State::kOpen) return RemoveMaster();
    uint32_t ev = 0;
    if (CanTakeMore()) ev |= EPOLLIN;
    if (rx_off < rx.size()) ev |= EPOLLOUT;
    SetMasterEvents(ev);
  }

  // --------------------------------------------------------------- pty

  bool MakePty(int* out_master, std::string* out_slave, std::string* error) {
    std::string slave_name;
    int m = OpenPtyMaster(opt.pty_dir, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, &slave_name);
    if (m < 0) {
      *error = std::string("cannot open a pty master: ") + std::strerror(errno);
      return false;
    }
    const char* name = slave_name.c_str();
    int one = 1;
    PtyTermios t;
    if (ioctl(m, TIOCPKT, &one) != 0 || !internal::GetPtyTermios(m, &t)) {
      *error = std::string("cannot set up the pty: ") + std::strerror(errno);
      close(m);
      return false;
    }
    internal::PtySerialDefaults(&t);
    if (!internal::SetPtyTermios(m, t)) {
      *error = std::string("cannot set the pty's settings: ") + std::strerror(errno);
      close(m);
      return false;
    }
    // Only root and the portvane group may open the port.
    long gid = paths::PortvaneGid();
    if (chown(name, 0, static_cast<gid_t>(gid >= 0 ? gid : 0)) != 0 && geteuid() == 0) {
      *error = std::string("cannot chown ") + name + ": " + std::strerror(errno);
      close(m);
      return false;
    }
    if (chmod(name, 0660) != 0) {
      *error = std::string("cannot chmod ") + name + ": " + std::strerror(errno);
      close(m);
      return false;
    }
    // A slave that was never opened reads as open (EAGAIN, no POLLHUP) on
    // the master; one open and close of our own makes it read as closed
    // (EIO, POLLHUP) until an application opens it.
    int peer = OpenPeer(m);
    if (peer < 0) {
      *error = std::string("cannot open the pty's slave: ") + std::strerror(errno);
      close(m);
      return false;
    }
    close(peer);
    // The settings above left a notification behind; nobody has the slave.
    while (read(m, read_buf.data(), read_buf.size()) > 0) {
    }
    *out_master = m;
    *out_slave = name;
    return true;
  }

  void PointLink() {
    if (opt.link_path.empty()) return;
    const std::string tmp = opt.link_path + ".new";
    unlink(tmp.c_str());
    if (symlink(slave.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), opt.link_path.c_str()) != 0)
      unlink(tmp.c_str());
  }

  // Replaces the pty; closing the old master hangs up whoever still has
  // its slave open.
  bool FreshPty(std::string* error) {
    int m = -1;
    std::string s;
    if (!MakePty(&m, &s, error)) return false;
    if (watch >= 0) inotify_rm_watch(inotify_fd, watch);
    watch = inotify_add_watch(inotify_fd, s.c_str(), IN_OPEN | IN_CLOSE);
    RemoveMaster();
    const int old = master;
    master = m;
    slave = s;
    PointLink();
    if (old >= 0) close(old);
    need_fresh = false;
    UpdateStatus([&](Status& x) {
      x.slave = slave;
      ++x.ptys_made;
    });
    if (opt.on_slave_changed) opt.on_slave_changed(slave);
    return true;
  }

  void FreshPty() {
    std::string error;
    if (!FreshPty(&error)) {
      // Keep the old pty; the next failed open tries again.
      need_fresh = true;
    }
  }

  void ClearExclusive() {
    int fd = OpenPeer(master);
    if (fd < 0) {
      // Without a descriptor the exclusive mode stays: start over on a
      // fresh pty after this session.
      need_fresh = true;
      return;
    }
    ioctl(fd, TIOCNXCL);
    close(fd);
  }

  // -------------------------------------------------------------- open

  // Idle: a slave opened (or opened and closed again, leaving bytes).
  void CheckForOpen() {
    if (state != State::kIdle || master < 0 || stopping) return;
    bool slave_open = false;
    for (;;) {
      ssize_t n = read(master, read_buf.data(), read_buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        slave_open = true;
        break;
      }
      if (n <= 0) break;  // EIO: closed, nothing left
      // Status bytes of an opener we never saw are stale: the settings are
      // read afresh at open.
      if (read_buf[0] == TIOCPKT_DATA) batch.insert(batch.end(), read_buf.begin() + 1, read_buf.begin() + n);
      if (batch.size() >= opt.max_outstanding) break;
    }
    if (slave_open || !batch.empty()) BeginOpen();
  }

  void ResetSession() {
    ++session;
    seen = PtyTermios{};
    for (auto& g : gen) g = 0;
    outstanding_bytes = 0;
    outstanding_writes = 0;
    purging = 0;
    reads_outstanding = 0;
    read_seq = 0;
    deliver_seq = 0;
    early_reads.clear();
    rx_flush_due = false;
    read_retry = false;
    rx.clear();
    rx_off = 0;
    master_done = false;
    finishing = false;
  }

  void BeginOpen() {
    ResetSession();
    SetState(State::kOpening);
    const uint32_t pid = internal::FindHolder(slave);
    UpdateStatus([&](Status& x) { x.opener_pid = pid; });
    // Input left from an earlier session is discarded; a second opener
    // (other than root) is refused from now on.
    int fd = OpenPeer(master);
    if (fd >= 0) {
      ioctl(fd, TCFLSH, TCIFLUSH);
      ioctl(fd, TIOCEXCL);
      close(fd);
    }
    // What the flush announced, and any status before the create, is moot:
    // the settings are read once the port is open. Data stays.
    for (;;) {
      ssize_t n = read(master, read_buf.data(), read_buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (read_buf[0] == TIOCPKT_DATA) batch.insert(batch.end(), read_buf.begin() + 1, read_buf.begin() + n);
      if (batch.size() >= opt.max_outstanding) break;
    }
    RequestPtr r = Request::Make(IRP_MJ_CREATE);
    r->process_id = pid;
    const uint64_t s = session;
    Submit(r, [this, s](Completion& c) { OnCreated(s, c.status); });
  }

  void OnCreated(uint64_t s, NTSTATUS status) {
    if (s != session || state != State::kOpening) return;
    UpdateStatus([&](Status& x) { x.last_create_status = status; });
    if (!NT_SUCCESS(status)) {
      // Closing the master hangs the opener up; the fresh pty is in place
      // before the refusal is published.
      batch.clear();
      state = State::kIdle;
      ++session;
      FreshPty();
      pending_fresh = false;
      UpdateStatus([&](Status& x) {
        x.state = State::kIdle;
        ++x.opens_refused;
      });
      return;
    }
    UpdateStatus([&](Status& x) { ++x.sessions_opened; });
    // The flow limits and the characters the slave has no fields for are
    // kept as the port has them.
    Control(IOCTL_SERIAL_GET_HANDFLOW, {}, sizeof(SERIAL_HANDFLOW), [this, s](Completion& c) {
      if (s != session) return;
      FromBytes(c.output, &handflow);
      Control(IOCTL_SERIAL_GET_CHARS, {}, sizeof(SERIAL_CHARS), [this, s](Completion& c2) {
        if (s != session) return;
        FromBytes(c2.output, &chars);
        FinishOpen();
      });
    });
  }

  void FinishOpen() {
    SetState(State::kOpen);
    Control(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(kReadTimeouts), 0, nullptr);
    PtyTermios t;
    if (internal::GetPtyTermios(master, &t)) {
      if (!internal::PtyHasExtproc(t)) {
        internal::PtySetExtproc(&t);
        internal::SetPtyTermios(master, t);
      }
      ApplySettings(t, true);
    }
    FlushBatch();
    PostRead();
    PumpMaster();
  }

  // ---------------------------------------------------------- settings

  void OnTermiosChanged() {
    PtyTermios t;
    if (!internal::GetPtyTermios(master, &t)) return;
    // A termios with c_lflag 0 clears EXTPROC, which would end the
    // notifications.
    if (!internal::PtyHasExtproc(t)) {
      internal::PtySetExtproc(&t);
      internal::SetPtyTermios(master, t);
    }
    ApplySettings(t, false);
  }

  // Sends the groups that changed since `seen` (all with full).
  void ApplySettings(const PtyTermios& t, bool full) {
    const PtyLine now = internal::PtyLineOf(t);
    const PtyLine was = internal::PtyLineOf(seen);
    seen = t;
    if (full || now.baud != was.baud) {
      const uint64_t g = ++gen[kBaud];
      if (now.baud != 0) {
        SERIAL_BAUD_RATE b{now.baud};
        SendSetting(kBaud, g, IOCTL_SERIAL_SET_BAUD_RATE, Bytes(b), nullptr);
      }
    }
    if (full || std::memcmp(&now.line, &was.line, sizeof now.line) != 0) {
      SendSetting(kLine, ++gen[kLine], IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(now.line), nullptr);
    }
    if (full || now.crtscts != was.crtscts || now.ixon != was.ixon || now.ixoff != was.ixoff) {
      const SERIAL_HANDFLOW h = internal::HandflowFor(now, handflow);
      SendSetting(kFlow, ++gen[kFlow], IOCTL_SERIAL_SET_HANDFLOW, Bytes(h), [this, h] { handflow = h; });
    }
    if (full || now.xon != was.xon || now.xoff != was.xoff) {
      const SERIAL_CHARS c = internal::CharsFor(now, chars);
      SendSetting(kChars, ++gen[kChars], IOCTL_SERIAL_SET_CHARS, Bytes(c), [this, c] { chars = c; });
    }
    // Modem lines as a Linux serial driver drives them: raised on open and
    // when leaving B0, DTR dropped with B0. RTS is the port's own under
    // CRTSCTS.
    const bool raise = full ? now.baud != 0 : (was.baud == 0 && now.baud != 0);
    if (raise) {
      Control(IOCTL_SERIAL_SET_DTR, {}, 0, nullptr);
      if (!now.crtscts) Control(IOCTL_SERIAL_SET_RTS, {}, 0, nullptr);
    } else if (!full && was.baud != 0 && now.baud == 0) {
      Control(IOCTL_SERIAL_CLR_DTR, {}, 0, nullptr);
    }
  }

  void SendSetting(Group group, uint64_t g, uint32_t code, std::vector<uint8_t> input,
                   std::function<void()> on_success) {
    const uint64_t s = session;
    Control(code, std::move(input), 0, [this, s, group, g, on_success](Completion& c) {
      if (s != session || state != State::kOpen) return;
      if (NT_SUCCESS(c.status)) {
        if (on_success) on_success();
        return;
      }
      // A later change of the same fields decides what the slave shows.
      if (g == gen[group]) QueryAndRevert(group, g);
    });
  }

  // The port refused a change: the slave gets back what is in force.
  void QueryAndRevert(Group group, uint64_t g) {
    static constexpr uint32_t kGet[kGroups] = {IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL,
                                               IOCTL_SERIAL_GET_HANDFLOW, IOCTL_SERIAL_GET_CHARS};
    static constexpr uint32_t kSize[kGroups] = {sizeof(SERIAL_BAUD_RATE), sizeof(SERIAL_LINE_CONTROL),
                                                sizeof(SERIAL_HANDFLOW), sizeof(SERIAL_CHARS)};
    const uint64_t s = session;
    Control(kGet[group], {}, kSize[group], [this, s, group, g](Completion& c) {
      if (s != session || state != State::kOpen || g != gen[group] || !NT_SUCCESS(c.status)) return;
      PtyTermios t;
      if (!internal::GetPtyTermios(master, &t)) return;
      switch (group) {
        case kBaud: {
          SERIAL_BAUD_RATE b{};
          if (!FromBytes(c.output, &b)) return;
          internal::PatchPtyBaud(&t, b.BaudRate);
          internal::PatchPtyBaud(&seen, b.BaudRate);
          break;
        }
        case kLine: {
          SERIAL_LINE_CONTROL lc{};
          if (!FromBytes(c.output, &lc)) return;
          internal::PatchPtyLine(&t, lc);
          internal::PatchPtyLine(&seen, lc);
          break;
        }
        case kFlow: {
          if (!FromBytes(c.output, &handflow)) return;
          internal::PatchPtyHandflow(&t, handflow);
          internal::PatchPtyHandflow(&seen, handflow);
          break;
        }
        case kChars: {
          if (!FromBytes(c.output, &chars)) return;
          internal::PatchPtyChars(&t, chars);
          internal::PatchPtyChars(&seen, chars);
          break;
        }
        case kGroups: return;
      }
      internal::PtySetExtproc(&t);
      internal::SetPtyTermios(master, t);
    });
  }

  // ------------------------------------------------------------- purge

  void Purge(uint32_t mask) {
    ++purging;
    if (mask & SERIAL_PURGE_RXCLEAR) {
      rx.clear();
      rx_off = 0;
    }
    const uint64_t s = session;
    Control(IOCTL_SERIAL_PURGE, Bytes(mask), 0, [this, s](Completion&) {
      if (s != session) return;
      --purging;
      FlushBatch();
      PostRead();
      PumpMaster();
      CheckClosing();
    });
  }

  void OnPacketStatus(uint8_t bits) {
    if (state != State::kOpen) return;  // the application is gone
    if (bits & TIOCPKT_IOCTL) OnTermiosChanged();
    uint32_t mask = 0;
    if (bits & TIOCPKT_FLUSHREAD) mask |= SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR;
    if (bits & TIOCPKT_FLUSHWRITE) mask |= SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR;
    if (mask) Purge(mask);
  }

  // ------------------------------------------------------------ writes

  // Hands batched bytes to the port as write requests, in order.
  void FlushBatch() {
    if (purging > 0 || finishing) return;
    if (state != State::kOpen && state != State::kClosing) return;
    size_t off = 0;
    while (off < batch.size()) {
      const size_t n = std::min<size_t>(opt.max_write, batch.size() - off);
      RequestPtr r = Request::Make(IRP_MJ_WRITE);
      r->input.assign(batch.begin() + static_cast<std::ptrdiff_t>(off),
                      batch.begin() + static_cast<std::ptrdiff_t>(off + n));
      off += n;
      outstanding_bytes += n;
      ++outstanding_writes;
      const uint64_t s = session;
      Submit(r, [this, s, n](Completion&) {
        if (s != session) return;
        outstanding_bytes -= n;
        --outstanding_writes;
        PumpMaster();
        CheckClosing();
      });
    }
    batch.clear();
  }

  // Reads what the application wrote, as far as the write limit allows.
  void PumpMaster() {
    const bool reading = state == State::kOpen || (state == State::kClosing && !master_done && !finishing);
    if (reading && master >= 0) {
      bool closed = false;
      while (CanTakeMore()) {
        ssize_t n = read(master, read_buf.data(), read_buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {  // EIO: the slave is closed and everything was read
          closed = true;
          break;
        }
        if (read_buf[0] == TIOCPKT_DATA) {
          batch.insert(batch.end(), read_buf.begin() + 1, read_buf.begin() + n);
          if (batch.size() >= opt.max_write) FlushBatch();
        } else {
          // Bytes read before a flush or a change go out before its request.
          FlushBatch();
          OnPacketStatus(read_buf[0]);
        }
      }
      FlushBatch();
      if (closed) {
        master_done = true;
        if (state == State::kOpen) EnterClosing(false);
      }
    }
    UpdateMasterInterest();
  }

  // ------------------------------------------------------------- reads

  void PostRead() {
    while (state == State::kOpen && reads_outstanding < kReadsAhead && !read_retry && purging == 0 &&
           rx_off >= rx.size() && !rx_flush_due) {
      RequestPtr r = Request::Make(IRP_MJ_READ);
      r->output_length = opt.read_size;
      ++reads_outstanding;
      const uint64_t s = session;
      const uint64_t seq = read_seq++;
      Submit(r, [this, s, seq](Completion& c) {
        if (s != session) return;
        early_reads.emplace(seq, std::move(c));
        for (auto it = early_reads.find(deliver_seq); it != early_reads.end();
             it = early_reads.find(deliver_seq)) {
          Completion next = std::move(it->second);
          early_reads.erase(it);
          ++deliver_seq;
          OnRead(next);
        }
      });
    }
  }

  void OnRead(Completion& c) {
    --reads_outstanding;
    if (state != State::kOpen) return;
    if (purging > 0) return;  // what it got was flushed; the purge reads again
    if (NT_SUCCESS(c.status) && c.information > 0) {
      if (rx_off > 0) {
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(rx_off));
        rx_off = 0;
      }
      const size_t n = std::min<size_t>(c.output.size(), c.information);
      rx.insert(rx.end(), c.output.begin(), c.output.begin() + static_cast<std::ptrdiff_t>(n));
      rx_flush_due = true;  // written once the completions at hand are in
      return;
    }
    if (NT_SUCCESS(c.status)) return PostRead();  // timed out empty
    read_retry = true;
    read_retry_at = SteadyClock::now() + kReadRetry;
  }

  // Received bytes into the master; what does not fit waits for room, and
  // no further read is posted meanwhile.
  void FlushRx() {
    while (rx_off < rx.size()) {
      ssize_t n = write(master, rx.data() + rx_off, rx.size() - rx_off);
      if (n > 0) {
        rx_off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      rx_off = rx.size();  // the slave is gone: nobody will read them
    }
    if (rx_off >= rx.size()) {
      rx.clear();
      rx_off = 0;
      PostRead();
    }
    UpdateMasterInterest();
  }

  // ------------------------------------------------------------- close

  void EnterClosing(bool force) {
    SetState(State::kClosing);
    RemoveMaster();
    ClearExclusive();
    drain_deadline = SteadyClock::now();
    if (!force) drain_deadline += std::chrono::milliseconds(opt.drain_timeout_ms);
    if (!master_done && !force) PumpMaster();
    CheckClosing();
  }

  void CheckClosing() {
    if (state != State::kClosing || finishing) return;
    const bool drained = master_done && outstanding_writes == 0 && batch.empty();
    if (drained || SteadyClock::now() >= drain_deadline) FinishClose();
  }

  void FinishClose() {
    finishing = true;
    // Bytes not taken now would reach the next session.
    if (!master_done) tcflush(master, TCIFLUSH);
    batch.clear();
    rx.clear();
    rx_off = 0;
    PtyTermios t;
    const bool hupcl = internal::GetPtyTermios(master, &t) && internal::PtyHupcl(t);
    const uint64_t s = session;
    auto cleanup = [this, s] {
      Submit(Request::Make(IRP_MJ_CLEANUP), [this, s](Completion&) {
        if (s != session) return;
        Submit(Request::Make(IRP_MJ_CLOSE), [this, s](Completion&) {
          if (s == session) OnClosed();
        });
      });
    };
    if (!hupcl) return cleanup();
    // DTR first, then RTS, then cleanup (which would cancel a change still
    // waiting for the device).
    Control(IOCTL_SERIAL_CLR_DTR, {}, 0, [this, cleanup](Completion&) {
      Control(IOCTL_SERIAL_CLR_RTS, {}, 0, [cleanup](Completion&) { cleanup(); });
    });
  }

  void OnClosed() {
    ++session;  // late completions of the old session are ignored
    finishing = false;
    state = State::kIdle;
    if (pending_fresh || need_fresh) {
      pending_fresh = false;
      FreshPty();
    }
    // Published once the replacement, if any, is in place.
    UpdateStatus([](Status& x) {
      x.state = State::kIdle;
      ++x.sessions_closed;
    });
    CheckForOpen();
  }

  // -------------------------------------------------------------- loop

  int NextTimeoutMs() const {
    SteadyClock::time_point next = SteadyClock::time_point::max();
    if (state == State::kClosing && !finishing) next = std::min(next, drain_deadline);
    if (read_retry) next = std::min(next, read_retry_at);
    if (stopping) next = std::min(next, stop_deadline);
    if (next == SteadyClock::time_point::max()) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
  }

  void OnMasterEvent(uint32_t events) {
    if (state != State::kOpen) return RemoveMaster();
    if (events & EPOLLOUT) FlushRx();
    if (state != State::kOpen) return;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      if (CanTakeMore()) PumpMaster();
      else if (events & (EPOLLHUP | EPOLLERR)) EnterClosing(false);
    }
  }

  void DrainInotify() {
    alignas(inotify_event) char buf[4096];
    while (read(inotify_fd, buf, sizeof buf) > 0) {
    }
  }

  void Loop() {
    mailbox->SetLoopThread(std::this_thread::get_id());
    epoll_event evs[8];
    for (;;) {
      int n = epoll_wait(epoll_fd, evs, 8, NextTimeoutMs());
      for (int i = 0; i < n; ++i) {
        switch (evs[i].data.u32) {
          case kTagWake: {
            uint64_t v;
            ssize_t k = read(wake_fd, &v, sizeof v);
            (void)k;
            break;
          }
          case kTagInotify:
            DrainInotify();
            CheckForOpen();
            break;
          case kTagMaster: OnMasterEvent(evs[i].events); break;
        }
      }
      RunMailbox();
      if (read_retry && SteadyClock::now() >= read_retry_at) {
        read_retry = false;
        PostRead();
      }
      CheckClosing();
      if (fresh_requested.exchange(false)) {
        if (state == State::kIdle) {
          FreshPty();
        } else {
          pending_fresh = true;
          if (state == State::kOpen) EnterClosing(true);
        }
      }
      if (stop.load()) {
        if (!stopping) {
          stopping = true;
          stop_deadline = SteadyClock::now() + kStopWait;
        }
        // Completions may move the session on (an open finishing, a close
        // completing), so go round a few times before waiting again.
        for (int round = 0; round < 4; ++round) {
          if (state == State::kOpen) EnterClosing(true);
          if (state == State::kClosing && !finishing) {
            drain_deadline = SteadyClock::now();
            CheckClosing();
          }
          RunMailbox();
        }
        if (state == State::kIdle || SteadyClock::now() >= stop_deadline) break;
      }
      // What the steps above posted from this thread woke nobody.
      RunMailbox();
    }
  }
};

PtyFrontEnd::PtyFrontEnd(PortContext& port, Options options)
    : impl_(std::make_unique<Impl>(port, std::move(options))) {}

PtyFrontEnd::~PtyFrontEnd() { Stop(); }

bool PtyFrontEnd::Start(std::string* error) {
  Impl& m = *impl_;
  if (m.thread.joinable()) return true;
  std::string local;
  if (error == nullptr) error = &local;
  m.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  m.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m.epoll_fd < 0 || m.wake_fd < 0 || m.inotify_fd < 0) {
    *error = std::string("cannot set up the pty loop: ") + std::strerror(errno);
    CloseFd(m.epoll_fd);
    CloseFd(m.wake_fd);
    CloseFd(m.inotify_fd);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = kTagWake;
  epoll_ctl(m.epoll_fd, EPOLL_CTL_ADD, m.wake_fd, &ev);
  ev.data.u32 = kTagInotify;
  epoll_ctl(m.epoll_fd, EPOLL_CTL_ADD, m.inotify_fd, &ev);
  m.mailbox = std::make_shared<Mailbox>(m.wake_fd);
  if (!m.FreshPty(error)) {
    CloseFd(m.epoll_fd);
    CloseFd(m.wake_fd);
    CloseFd(m.inotify_fd);
    m.mailbox.reset();
    return false;
  }
  m.stop.store(false);
  m.thread = std::thread([&m] { m.Loop(); });
  return true;
}

void PtyFrontEnd::Stop() {
  Impl& m = *impl_;
  if (!m.thread.joinable()) return;
  m.stop.store(true);
  const uint64_t one = 1;
  ssize_t n = write(m.wake_fd, &one, sizeof one);
  (void)n;
  m.thread.join();
  m.mailbox->Close();
  if (!m.opt.link_path.empty()) {
    char target[256];
    ssize_t k = readlink(m.opt.link_path.c_str(), target, sizeof target - 1);
    if (k > 0 && std::string(target, static_cast<size_t>(k)) == m.slave) unlink(m.opt.link_path.c_str());
  }
  m.RemoveMaster();
  CloseFd(m.master);
  CloseFd(m.inotify_fd);
  CloseFd(m.epoll_fd);
  CloseFd(m.wake_fd);
  m.SetState(State::kIdle);
}

void PtyFrontEnd::RequestFreshPty() {
  Impl& m = *impl_;
  m.fresh_requested.store(true);
  if (m.wake_fd >= 0) {
    const uint64_t one = 1;
    ssize_t n = write(m.wake_fd, &one, sizeof one);
    (void)n;
  }
}

std::string PtyFrontEnd::slave_path() const {
  std::lock_guard<std::mutex> lk(impl_->status_mu);
  return impl_->st.slave;
}

PtyFrontEnd::Status PtyFrontEnd::status() const {
  std::lock_guard<std::mutex> lk(impl_->status_mu);
  return impl_->st;
}

}  // namespace portvane::serial
