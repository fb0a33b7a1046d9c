#include "serial/pty_front_end.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <termios.h>  // TCFLSH, TCXONC and TIOCPKT_* only; settings go through PtyTermios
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
// How long after the application's last write the port's hold state is
// still watched (a program that wrote its own XOFF to a looped-back line
// expects its next write to block).
constexpr auto kHoldWatch = std::chrono::seconds(5);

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
  int master = -1;    // the pty of the session (when idle: the one the link names)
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
  // While a session runs, the link names a pty that nobody has opened yet
  // (made when the session began): every opener gets a pty of its own.
  // One that was opened moves to the queue of ptys waiting for their
  // session, and a fresh one takes its place. link_pty.master is -1 while
  // idle (the link then names the session pty) or when no pty could be
  // made (the session then shares its pty with the next opener).
  struct Pty {
    int master = -1;
    std::string slave;
    PtyTermios written;  // the settings last written into it
  };
  Pty link_pty;
  std::deque<Pty> waiting;  // in the order their openers came
  static constexpr size_t kMaxWaiting = 8;
  // The settings the idle pty had when it became the link's: an opener
  // that changed them and closed again before it was seen still gets its
  // session.
  PtyTermios idle_written;

  // Per session.
  PtyTermios seen;            // the termios the port was last set from
  SERIAL_HANDFLOW handflow{};  // the port's, as last reported or set
  SERIAL_CHARS chars{};
  uint64_t gen[kGroups] = {};  // changes seen per group
  std::vector<uint8_t> batch;  // application bytes not yet in a write request
  uint64_t outstanding_bytes = 0;
  uint32_t outstanding_writes = 0;
  uint32_t outstanding_controls = 0;  // setting changes and queries not yet completed
  uint32_t outstanding_changes = 0;   // ... of them the changes: writes wait for these
  bool slave_stopped = false;         // output stopped while the port holds its transmitter
  bool hold_query = false;            // a status query for the hold state is out
  SteadyClock::time_point last_app_bytes{};  // when the application last wrote
  bool baud_refusal_logged = false;
  uint32_t requested_baud = 0;        // of the last SET_BAUD_RATE
  SteadyClock::time_point tick_at{};  // next look at settings, hold state and drain progress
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
  bool forced_close = false;  // closing without the drain wait
  SteadyClock::time_point drain_deadline{};  // moves on with every progress
  uint64_t drain_mark = 0;    // what progress is measured by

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

  // Control requests of a session are counted until they complete: the
  // close waits for them, so that a change made just before it reaches the
  // port before cleanup could cancel it.
  void Control(uint32_t code, std::vector<uint8_t> input, uint32_t out_len,
               std::function<void(Completion&)> then) {
    RequestPtr r = Request::Make(IRP_MJ_DEVICE_CONTROL, code);
    r->input = std::move(input);
    r->output_length = out_len;
    // Bytes written after a change go out once the port has it, as on a
    // tty whose tcsetattr returns when the UART is set.
    const bool change = !IsQuery(code);
    ++outstanding_controls;
    if (change) ++outstanding_changes;
    const uint64_t s = session;
    Submit(r, [this, s, change, then = std::move(then)](Completion& c) {
      if (s == session) {
        --outstanding_controls;
        if (change) --outstanding_changes;
      }
      if (then) then(c);
      if (s != session) return;
      if (change && outstanding_changes == 0) {
        FlushBatch();
        PumpMaster();
      }
      CheckClosing();
    });
  }

  static bool IsQuery(uint32_t code) {
    switch (code) {
      case IOCTL_SERIAL_GET_BAUD_RATE:
      case IOCTL_SERIAL_GET_LINE_CONTROL:
      case IOCTL_SERIAL_GET_HANDFLOW:
      case IOCTL_SERIAL_GET_CHARS:
      case IOCTL_SERIAL_GET_COMMSTATUS:
        return true;
      default:
        return false;
    }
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

  // One read of the master in packet mode, its data straight behind what the
  // batch holds: the packet's status byte goes to *status, and only a data
  // packet leaves bytes in the batch. Returns what read() returns.
  ssize_t ReadIntoBatch(uint8_t* status) {
    const size_t old = batch.size();
    batch.resize(old + opt.max_write);
    iovec iov[2] = {{status, 1}, {batch.data() + old, opt.max_write}};
    const ssize_t n = readv(master, iov, 2);
    const bool data = n > 1 && *status == TIOCPKT_DATA;
    batch.resize(old + (data ? static_cast<size_t>(n - 1) : 0));
    return n;
  }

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

  void PointLink(const std::string& target) {
    if (opt.link_path.empty()) return;
    const std::string tmp = opt.link_path + ".new";
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), opt.link_path.c_str()) != 0)
      unlink(tmp.c_str());
  }

  // Openers are noticed on the slave the link names.
  void WatchSlave(const std::string& path) {
    if (watch >= 0) inotify_rm_watch(inotify_fd, watch);
    watch = inotify_add_watch(inotify_fd, path.c_str(), IN_OPEN | IN_CLOSE);
  }

  // The link now names path: published, and told to the host.
  void Announce(const std::string& path) {
    UpdateStatus([&](Status& x) {
      x.slave = path;
      ++x.ptys_made;
    });
    if (opt.on_slave_changed) opt.on_slave_changed(path);
  }

  // Replaces the pty; closing the old master hangs up whoever still has
  // its slave open.
  bool FreshPty(std::string* error) {
    int m = -1;
    std::string s;
    if (!MakePty(&m, &s, error)) return false;
    WatchSlave(s);
    RemoveMaster();
    const int old = master;
    master = m;
    slave = s;
    internal::GetPtyTermios(master, &idle_written);
    PointLink(slave);
    if (old >= 0) close(old);
    need_fresh = false;
    Announce(slave);
    return true;
  }

  // Writes settings into a pty that nobody uses yet; *written gets what the
  // kernel made of them.
  static void CopySettings(int m, PtyTermios t, PtyTermios* written) {
    internal::PtyFixExtproc(&t);
    internal::SetPtyTermios(m, t);
    if (written) internal::GetPtyTermios(m, written);
  }

  // ------------------------------------------------------------ the link

  // Makes the pty the link names during a session, with the settings of the
  // newest pty before it.
  bool MakeLinkPty(int settings_from) {
    if (link_pty.master >= 0) return true;
    Pty p;
    std::string error;
    if (!MakePty(&p.master, &p.slave, &error)) return false;
    PtyTermios t;
    if (internal::GetPtyTermios(settings_from, &t)) CopySettings(p.master, t, &p.written);
    else internal::GetPtyTermios(p.master, &p.written);
    link_pty = std::move(p);
    WatchSlave(link_pty.slave);
    PointLink(link_pty.slave);
    Announce(link_pty.slave);
    return true;
  }

  // The settings in force as the next opener will find them, while that
  // opener has not changed them itself.
  void MirrorToLink(const PtyTermios& t) {
    if (link_pty.master < 0) return;
    PtyTermios now;
    if (!internal::GetPtyTermios(link_pty.master, &now) || !internal::SamePtyTermios(now, link_pty.written))
      return;
    CopySettings(link_pty.master, t, &link_pty.written);
  }

  // The newest program's settings: the session's, or those of the last
  // opener waiting for its session.
  void RefreshLinkSettings() {
    if (waiting.empty()) return;
    PtyTermios t;
    if (internal::GetPtyTermios(waiting.back().master, &t)) MirrorToLink(t);
  }

  static bool SlaveOpen(int m) {
    pollfd p{m, POLLIN, 0};
    return poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
  }

  // Someone holds the port: the session's program, or an opener waiting.
  bool PortHeld() const {
    if ((state == State::kOpening || state == State::kOpen) && SlaveOpen(master)) return true;
    for (const Pty& p : waiting)
      if (SlaveOpen(p.master)) return true;
    return false;
  }

  // The link's pty was opened while a session runs (the newcomer may have
  // closed it again already, leaving bytes or settings). While an earlier
  // program still holds the port, the newcomer is refused like any open of
  // an exclusive port that is in use (hung up); otherwise it waits for its
  // session. Either way a fresh pty takes the link.
  void OnLinkActivity() {
    if (link_pty.master < 0 || state == State::kIdle) return;
    Pty opened = std::move(link_pty);
    link_pty = Pty{};
    const bool refuse = PortHeld() || waiting.size() >= kMaxWaiting;
    const int from = refuse ? (waiting.empty() ? master : waiting.back().master) : opened.master;
    if (!MakeLinkPty(from)) {
      // No fresh pty: the newcomer keeps the link's pty and waits.
      link_pty = std::move(opened);
      return;
    }
    if (refuse) {
      close(opened.master);  // hangs the newcomer up
      UpdateStatus([](Status& x) { ++x.openers_refused; });
      return;
    }
    waiting.push_back(std::move(opened));
  }

  // The session is over: its pty goes (hanging up whoever still has it),
  // and the next pty becomes the session pty: a waiting one, else the
  // link's. False when the session shares its pty with the link.
  bool NextPty() {
    Pty next;
    if (!waiting.empty()) {
      next = std::move(waiting.front());
      waiting.pop_front();
    } else if (link_pty.master >= 0) {
      next = std::move(link_pty);
      link_pty = Pty{};
    } else {
      return false;
    }
    RemoveMaster();
    close(master);
    master = next.master;
    slave = next.slave;
    idle_written = next.written;
    need_fresh = false;
    return true;
  }

  // Idle again: serves the waiting ptys in order; one whose program came
  // and went without a trace is passed over.
  void ServeNext() {
    for (;;) {
      CheckForOpen();
      if (state != State::kIdle) return;
      if (waiting.empty() && link_pty.master < 0) return;  // idle on the link's pty
      NextPty();
    }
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
      // Status bytes of an opener we never saw are stale: the settings are
      // read afresh at open.
      uint8_t status = 0;
      ssize_t n = ReadIntoBatch(&status);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        slave_open = true;
        break;
      }
      if (n <= 0) break;  // EIO: closed, nothing left
      if (batch.size() >= opt.max_outstanding) break;
    }
    PtyTermios t;
    const bool changed = !slave_open && batch.empty() && internal::GetPtyTermios(master, &t) &&
                         !internal::SamePtyTermios(t, idle_written);
    if (slave_open || !batch.empty() || changed) BeginOpen();
  }

  void ResetSession() {
    ++session;
    seen = PtyTermios{};
    for (auto& g : gen) g = 0;
    outstanding_bytes = 0;
    outstanding_writes = 0;
    outstanding_controls = 0;
    outstanding_changes = 0;
    slave_stopped = false;
    UpdateStatus([](Status& x) { x.output_stopped = false; });
    hold_query = false;
    last_app_bytes = SteadyClock::time_point{};
    baud_refusal_logged = false;
    requested_baud = 0;
    forced_close = false;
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
    // First of all the link moves on: the next opener must not share this
    // pty (and its bytes) with this one.
    MakeLinkPty(master);
    ResetSession();
    SetState(State::kOpening);
    const uint32_t pid = internal::FindHolder(slave);
    UpdateStatus([&](Status& x) {
      x.opener_pid = pid;
      x.session_slave = slave;
    });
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
      uint8_t status = 0;
      ssize_t n = ReadIntoBatch(&status);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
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
      if (!NextPty()) FreshPty();
      pending_fresh = false;
      UpdateStatus([&](Status& x) {
        x.state = State::kIdle;
        x.session_slave.clear();
        ++x.opens_refused;
      });
      ServeNext();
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
      if (internal::PtyFixExtproc(&t)) internal::SetPtyTermios(master, t);
      ApplySettings(t, true);
    }
    ArmTick();
    FlushBatch();
    PostRead();
    PumpMaster();
  }

  // ---------------------------------------------------------- settings

  void OnTermiosChanged() {
    PtyTermios t;
    if (!internal::GetPtyTermios(master, &t)) return;
    // A termios with c_lflag 0 clears EXTPROC, which would end the
    // notifications of a non-canonical slave; a canonical one must run
    // without it.
    if (internal::PtyFixExtproc(&t)) internal::SetPtyTermios(master, t);
    ApplySettings(t, false);
    CheckHold();
  }

  // Settings that no notification announced: a canonical slave's, and
  // those made just before the last close.
  void LookAtSettings() {
    PtyTermios t;
    if (!internal::GetPtyTermios(master, &t)) return;
    PtyTermios want = t;
    internal::PtyFixExtproc(&want);
    if (internal::SamePtyTermios(want, seen)) return;
    OnTermiosChanged();
  }

  // Sends the groups that changed since `seen` (all with full).
  void ApplySettings(const PtyTermios& t, bool full) {
    const PtyLine now = internal::PtyLineOf(t);
    const PtyLine was = internal::PtyLineOf(seen);
    seen = t;
    if (waiting.empty()) MirrorToLink(t);
    if (full || now.baud != was.baud) {
      const uint64_t g = ++gen[kBaud];
      if (now.baud != 0) {
        requested_baud = now.baud;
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
          LogBaudRefusal(b.BaudRate);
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
      internal::PtyFixExtproc(&t);
      internal::SetPtyTermios(master, t);
      if (waiting.empty()) MirrorToLink(seen);
    });
  }

  // Once per session: a program that asks for a rate the port cannot set
  // finds the rate in force in its termios, and the log says why.
  void LogBaudRefusal(uint32_t in_force) {
    if (baud_refusal_logged) return;
    baud_refusal_logged = true;
    const std::string& name = port.naming().dos_name;
    const std::string line = (name.empty() ? std::string("pty") : name) + ": baud rate " +
                             std::to_string(requested_baud) + " refused by the port; " +
                             std::to_string(in_force) + " baud stays in force";
    if (opt.log) {
      opt.log(line);
      return;
    }
    syslog(LOG_WARNING | LOG_DAEMON, "%s", line.c_str());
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
    if (purging > 0 || outstanding_changes > 0 || finishing) return;
    if (state != State::kOpen && state != State::kClosing) return;
    if (!batch.empty()) last_app_bytes = SteadyClock::now();
    size_t off = 0;
    while (off < batch.size()) {
      const size_t n = std::min<size_t>(opt.max_write, batch.size() - off);
      RequestPtr r = Request::Make(IRP_MJ_WRITE);
      // A batch that is one request becomes its data as it is.
      if (off == 0 && n == batch.size())
        r->input = std::move(batch);
      else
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
    // A canonical slave announces no change: what it wrote goes out with
    // the settings in force now.
    if (state == State::kOpen && master >= 0 && internal::PtyCanonical(seen)) LookAtSettings();
    if (reading && master >= 0) {
      bool closed = false;
      while (CanTakeMore()) {
        uint8_t status = 0;
        ssize_t n = ReadIntoBatch(&status);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {  // EIO: the slave is closed and everything was read
          closed = true;
          break;
        }
        if (status == TIOCPKT_DATA) {
          if (batch.size() >= opt.max_write) FlushBatch();
        } else {
          // Bytes read before a flush or a change go out before its request.
          FlushBatch();
          OnPacketStatus(status);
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
      if (rx.empty()) {
        // The read's own buffer holds the bytes until the master takes them.
        rx = std::move(c.output);
        rx.resize(n);
      } else {
        rx.insert(rx.end(), c.output.begin(), c.output.begin() + static_cast<std::ptrdiff_t>(n));
      }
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

  // ------------------------------------------------------- flow, ticks

  // While the port's transmitter is held and the slave has IXON, the
  // slave's output stops as for a received STOP character, so that the
  // application's writes block (and a write timeout fires) as on a tty.
  // The hold state comes from a status query, so that a device that
  // reports it only in its status is asked for it; it is asked while the
  // application writes (and a while after) or its output is stopped.
  void CheckHold() {
    if (state != State::kOpen || master < 0) return;
    if (!internal::PtyIxon(seen)) {
      if (slave_stopped) SetSlaveStopped(false);
      return;
    }
    // What the port knows now; a query asks the device for more recent news.
    const bool held = port.Settings().tx_hold != 0;
    if (held != slave_stopped) SetSlaveStopped(held);
    const bool writing = outstanding_bytes > 0 || SteadyClock::now() - last_app_bytes < kHoldWatch;
    if (hold_query || !(writing || slave_stopped)) return;
    hold_query = true;
    const uint64_t s = session;
    Control(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS), [this, s](Completion& c) {
      if (s != session) return;
      hold_query = false;
      SERIAL_STATUS st{};
      if (state != State::kOpen || !NT_SUCCESS(c.status) || !FromBytes(c.output, &st)) return;
      constexpr uint32_t kTxHolds = SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_FOR_DSR |
                                    SERIAL_TX_WAITING_FOR_DCD | SERIAL_TX_WAITING_FOR_XON |
                                    SERIAL_TX_WAITING_ON_BREAK;
      const bool stop_now = internal::PtyIxon(seen) && (st.HoldReasons & kTxHolds) != 0;
      if (stop_now != slave_stopped) SetSlaveStopped(stop_now);
    });
  }

  void SetSlaveStopped(bool on) {
    int fd = OpenPeer(master);
    if (fd < 0) return;
    if (ioctl(fd, TCXONC, on ? TCOOFF : TCOON) == 0) slave_stopped = on;
    close(fd);
    UpdateStatus([&](Status& x) { x.output_stopped = slave_stopped; });
  }

  // The periodic look runs while there is something to look at: a
  // canonical slave's settings, the hold state under IXON, or the progress
  // of a close.
  bool TickWanted() const {
    if (!waiting.empty()) return true;
    if (state == State::kOpen)
      return internal::PtyCanonical(seen) || internal::PtyIxon(seen) || slave_stopped;
    return state == State::kClosing && !finishing;
  }
  void ArmTick() { tick_at = SteadyClock::now() + std::chrono::milliseconds(kSettingsPollMs); }

  void OnTick() {
    ArmTick();
    RefreshLinkSettings();
    if (state == State::kOpen) {
      if (internal::PtyCanonical(seen)) LookAtSettings();
      CheckHold();
    }
    CheckClosing();
  }

  // ------------------------------------------------------------- close

  void EnterClosing(bool force) {
    if (!force) {
      // A tcsetattr that returned before the close must reach the port:
      // a canonical slave gave no notification, and one pending in the
      // master is not read once the application is gone.
      LookAtSettings();
    }
    if (slave_stopped) SetSlaveStopped(false);
    SetState(State::kClosing);
    RemoveMaster();
    // The next opener gets a pty of its own; only a session that shares its
    // pty must let it in again.
    if (link_pty.master < 0) ClearExclusive();
    forced_close = force;
    drain_mark = DrainMark();
    drain_deadline = SteadyClock::now();
    if (!force) drain_deadline += std::chrono::milliseconds(opt.drain_timeout_ms);
    ArmTick();
    if (!master_done && !force) PumpMaster();
    CheckClosing();
  }

  // Changes whenever the close makes progress: a write or a change
  // completes, or the port takes bytes of the current write.
  uint64_t DrainMark() const {
    const PortContext::WriteProgress w = port.CurrentWrite();
    return outstanding_bytes * 1000003u + outstanding_controls * 7919u + w.serial * 31u + w.not_taken;
  }

  void CheckClosing() {
    if (state != State::kClosing || finishing) return;
    const bool drained =
        master_done && outstanding_writes == 0 && outstanding_controls == 0 && batch.empty();
    if (drained) return FinishClose();
    if (!forced_close) {
      const uint64_t mark = DrainMark();
      if (mark != drain_mark) {
        drain_mark = mark;
        drain_deadline = SteadyClock::now() + std::chrono::milliseconds(opt.drain_timeout_ms);
      }
    }
    if (SteadyClock::now() >= drain_deadline) FinishClose();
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
    if (NextPty()) {
      pending_fresh = false;
    } else if (pending_fresh || need_fresh) {
      pending_fresh = false;
      FreshPty();
    } else {
      internal::GetPtyTermios(master, &idle_written);
    }
    // Published once the replacement, if any, is in place.
    UpdateStatus([](Status& x) {
      x.state = State::kIdle;
      x.session_slave.clear();
      ++x.sessions_closed;
    });
    ServeNext();
  }

  // -------------------------------------------------------------- loop

  int NextTimeoutMs() const {
    SteadyClock::time_point next = SteadyClock::time_point::max();
    if (state == State::kClosing && !finishing) next = std::min(next, drain_deadline);
    if (TickWanted()) next = std::min(next, tick_at);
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

  // True when the slave the link names now was opened (events of a watch
  // that was moved on belong to an earlier pty).
  bool DrainInotify() {
    alignas(inotify_event) char buf[4096];
    bool opened = false;
    ssize_t n;
    while ((n = read(inotify_fd, buf, sizeof buf)) > 0) {
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + off, sizeof ev);
        if (ev.wd == watch && (ev.mask & IN_OPEN)) opened = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      }
    }
    return opened;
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
          case kTagInotify: {
            const bool opened = DrainInotify();
            if (state == State::kIdle) CheckForOpen();
            else if (opened) OnLinkActivity();
            break;
          }
          case kTagMaster: OnMasterEvent(evs[i].events); break;
        }
      }
      RunMailbox();
      if (read_retry && SteadyClock::now() >= read_retry_at) {
        read_retry = false;
        PostRead();
      }
      if (TickWanted() && SteadyClock::now() >= tick_at) OnTick();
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
            forced_close = true;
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
  if (!m.opt.link_path.empty() && !m.link_pty.slave.empty()) {
    char target[256];
    ssize_t k = readlink(m.opt.link_path.c_str(), target, sizeof target - 1);
    if (k > 0 && std::string(target, static_cast<size_t>(k)) == m.link_pty.slave) unlink(m.opt.link_path.c_str());
  }
  m.RemoveMaster();
  CloseFd(m.master);
  CloseFd(m.link_pty.master);
  m.link_pty.slave.clear();
  for (auto& w : m.waiting) CloseFd(w.master);
  m.waiting.clear();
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
