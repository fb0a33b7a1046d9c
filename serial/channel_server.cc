/*
 * A single epoll thread accepts Unix-socket clients, cuts their byte streams into framed requests
 * and dispatches these to the port that the client's create named. Loop feeds Accept, OnReadable
 * and Flush; OnReadable passes whole messages to HandleMessage, whose completion callback writes
 * the reply itself or marks the connection dirty for Flush to finish. State shared with completing
 * threads sits under the connection's mutex, while the connection table and per-user counts belong
 * to the loop. An established connection ends in Drop, which also sends cleanup and close to a
 * port left open.
 */
#include "serial/channel_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/paths.h"
#include "serial/channel_protocol.h"

namespace portvane::serial {

using channel::CompletionHeader;
using channel::RequestHeader;

namespace {

// Completions queued for a client that does not read; past this the handle
// is dropped rather than letting the daemon's memory grow without bound.
constexpr size_t kMaxQueuedOutput = 16u * 1024 * 1024;

// A create moves kNone or kFailed to kPending, or straight to kFailed when its name resolves to no
// port; its completion then sets kOpen or kFailed. A completed close gives kClosed, after which no
// create is accepted.
enum class OpenState { kNone, kPending, kOpen, kFailed, kClosed };

// Connections taken off the backlog in one turn of the loop, so that a
// client that connects as fast as it can never starves the others.
constexpr int kAcceptsPerTurn = 64;
// How long the listener rests when not even the spare descriptor is left.
constexpr int64_t kListenerPauseMs = 100;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int OpenSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

// conns_ owns it while the socket is open; completion callbacks hold weak pointers. The number in
// fd remains after Drop has closed it, so other threads must check fd_open under mu before using
// it.
struct ChannelServer::Connection {
  int fd = -1;
  pid_t pid = 0;
  uid_t uid = 0;
  ChannelServer* server = nullptr;

  // Loop thread only.
  std::vector<uint8_t> in;
  PortContext* port = nullptr;
  bool dropped = false;

  // Guarded by mu.
  std::mutex mu;
  bool fd_open = true;
  OpenState state = OpenState::kNone;
  std::string out;
  bool close_after_flush = false;
  bool dirty = false;  // queued for the loop's attention
  std::unordered_map<uint64_t, std::weak_ptr<Request>> outstanding;

  // Sends what is queued; mu held. Returns false on a broken socket.
  bool SendLocked() {
    // A full socket is no failure: the unsent tail stays in out and the result is true, so callers
    // must look at out to learn whether something is left.
    while (!out.empty()) {
      ssize_t n = send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        out.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }
};

ChannelServer::ChannelServer(std::string socket_path, Resolver resolve)
    : ChannelServer(std::move(socket_path), std::move(resolve), Limits{}) {}

ChannelServer::ChannelServer(std::string socket_path, Resolver resolve, Limits limits)
    : path_(std::move(socket_path)), resolve_(std::move(resolve)), limits_(limits) {}

ChannelServer::~ChannelServer() { Stop(); }

// Runs with the connection's mu held, so dirty_mu_ nests inside it. The loop releases dirty_mu_
// before Flush takes a connection's mu; holding them the other way round could deadlock.
void ChannelServer::MarkDirty(std::weak_ptr<Connection> c) {
  {
    std::lock_guard<std::mutex> lk(dirty_mu_);
    dirty_.push_back(std::move(c));
  }
  WakeLoop();
}

bool ChannelServer::Start(std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    listen_fd_ = epoll_fd_ = wake_fd_ = -1;
    return false;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return fail(path_);
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  const std::string dir = path_.substr(0, path_.rfind('/'));
  if (!dir.empty() && !paths::MakeDirs(dir, 0755)) return fail(dir);
  struct stat st;
  // lstat does not follow symbolic links, so a link at this path is refused like another
  // non-socket file, not removed.
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return fail(path_ + " exists and is not a socket");
    }
    unlink(path_.c_str());
  }
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail("socket");
  // The socket is created with no access for anyone else and opened up to
  // the group only once its owner and group are right.
  const mode_t old = umask(0177);
  // The mask leaves 0777 & ~0177 = 0600 on the new socket. It applies to the whole process, hence
  // the restore straight after bind.
  const int rc = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0) return fail("bind " + path_);
  const long gid = paths::PortvaneGid();
  // Without root a failed chown is tolerated; for root it is fatal. Clients cannot connect until
  // listen, which comes after the owner and mode steps.
  if (gid >= 0 && chown(path_.c_str(), 0, static_cast<gid_t>(gid)) != 0 && geteuid() == 0)
    return fail("chown " + path_);
  if (chmod(path_.c_str(), 0660) != 0) return fail("chmod " + path_);
  if (listen(listen_fd_, 64) != 0) return fail("listen");
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) return fail("epoll");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.fd = wake_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  effective_ = limits_;
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    // With a limit of 1024 the reserve is 256 and the room 768, so the default caps become 768 in
    // all and 384 per user. With 100 the reserve is 64, the room 36 and the per-user cap 18.
    const size_t limit = static_cast<size_t>(nofile.rlim_cur);
    const size_t reserve = std::max<size_t>(64, limit / 4);
    const size_t room = limit > reserve ? limit - reserve : 1;
    effective_.max_connections = std::min(effective_.max_connections, room);
  }
  effective_.max_connections = std::max<size_t>(effective_.max_connections, 1);
  effective_.max_connections_per_user = std::max<size_t>(
      1, std::min(effective_.max_connections_per_user,
                  std::max<size_t>(effective_.max_connections / 2, 1)));
  spare_fd_ = OpenSpare();
  listener_resume_ms_ = 0;
  per_user_.clear();
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

// Does nothing when no loop is running, so the destructor may follow an explicit Stop. The
// descriptors are closed after the join because the loop uses them until then. It must not be
// called on the loop thread, which cannot join itself.
void ChannelServer::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  WakeLoop();
  thread_.join();
  close(listen_fd_);
  close(epoll_fd_);
  close(wake_fd_);
  if (spare_fd_ >= 0) close(spare_fd_);
  listen_fd_ = epoll_fd_ = wake_fd_ = spare_fd_ = -1;
  unlink(path_.c_str());
}

void ChannelServer::WakeLoop() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) {
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
  }
}

void ChannelServer::Loop() {
  epoll_event events[64];
  while (!stop_) {
    // Waiting at most a second means stop_ is looked at again even without an event. A resting
    // listener shortens the wait to its due time, and to 0 once that has passed.
    int timeout = 1000;
    if (listener_resume_ms_ != 0)
      timeout = static_cast<int>(std::clamp<int64_t>(listener_resume_ms_ - NowMs(), 0, 1000));
    const int n = epoll_wait(epoll_fd_, events, 64, timeout);
    ResumeListenerIfDue();
    for (int i = 0; i < n && !stop_; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listen_fd_) {
        Accept();
        continue;
      }
      if (fd == wake_fd_) {
        // The counter is emptied before dirty_ is taken. In the other order, a connection queued
        // between the two steps would lose its wake and sit until the next one.
        uint64_t v;
        while (read(wake_fd_, &v, sizeof v) > 0) {
        }
        std::vector<std::weak_ptr<Connection>> items;
        {
          std::lock_guard<std::mutex> lk(dirty_mu_);
          items.swap(dirty_);
        }
        for (auto& w : items)
          if (auto c = w.lock()) Flush(c);
        continue;
      }
      auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      // Keeps the connection alive through the calls below, since Drop erases its entry in conns_.
      std::shared_ptr<Connection> c = it->second;
      if (events[i].events & EPOLLOUT) Flush(c);
      if (!c->dropped && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) OnReadable(c);
    }
  }
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [fd, c] : conns_) all.push_back(c);
  for (auto& c : all) Drop(c);
}

void ChannelServer::Accept() {
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the listener stays readable, and accepting
        // nothing would spin. Refuse the waiting caller instead.
        RefuseOneWithSpare();
        if (listener_resume_ms_ != 0) return;
        continue;
      }
      return;  // EAGAIN: the backlog is empty
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    const uid_t uid = known ? cred.uid : static_cast<uid_t>(-1);
    // This makes an entry for a user not seen before; a refusal takes it out again, so users
    // without connections do not pile up in the map.
    size_t& mine = per_user_[uid];
    if (!known || conns_.size() >= effective_.max_connections ||
        mine >= effective_.max_connections_per_user) {
      if (mine == 0) per_user_.erase(uid);
      close(fd);
      continue;
    }
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    c->server = this;
    c->pid = cred.pid;
    c->uid = uid;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    conns_[fd] = c;
    ++mine;
    connection_count_++;
  }
}

// Gives up the spare descriptor to accept with, then takes it back. Another thread may grab it in
// between; with no spare left the listener has to rest.
void ChannelServer::RefuseOneWithSpare() {
  if (spare_fd_ >= 0) {
    close(spare_fd_);
    spare_fd_ = -1;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    spare_fd_ = OpenSpare();
  }
  if (spare_fd_ < 0) PauseListener();
}

void ChannelServer::PauseListener() {
  if (listener_resume_ms_ != 0) return;
  // epoll reports a waiting backlog on each wait, so a listener left in the set would make the
  // loop spin.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  listener_resume_ms_ = NowMs() + kListenerPauseMs;
}

void ChannelServer::ResumeListenerIfDue() {
  if (listener_resume_ms_ == 0 || NowMs() < listener_resume_ms_) return;
  if (spare_fd_ < 0) spare_fd_ = OpenSpare();
  listener_resume_ms_ = 0;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
}

// Collects bytes, then handles the whole messages among them; a partial one stays in c->in for the
// next call. On end of stream or a receive error, messages already complete are still handled
// before the drop.
void ChannelServer::OnReadable(const std::shared_ptr<Connection>& c) {
  uint8_t buf[16384];
  bool eof = false;
  for (;;) {
    ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c->in.insert(c->in.end(), buf, buf + n);
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    eof = true;
    break;
  }
  size_t off = 0;
  while (c->in.size() - off >= sizeof(RequestHeader)) {
    RequestHeader h;
    // Copied out because a header can start at an unaligned offset. The length check keeps a bad
    // header from making the buffer wait for a huge message.
    std::memcpy(&h, c->in.data() + off, sizeof h);
    if (h.magic != channel::kRequestMagic || h.length > channel::kMaxPayload) {
      Drop(c);
      return;
    }
    if (c->in.size() - off < sizeof h + h.length) break;
    if (!HandleMessage(c, c->in.data() + off, sizeof h + h.length)) {
      Drop(c);
      return;
    }
    if (c->dropped) return;
    off += sizeof h + h.length;
  }
  c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(off));
  if (eof) Drop(c);
}

bool ChannelServer::HandleMessage(const std::shared_ptr<Connection>& c, const uint8_t* msg,
                                  size_t size) {
  RequestHeader h;
  std::memcpy(&h, msg, sizeof h);
  const uint8_t* payload = msg + sizeof h;
  const size_t payload_size = size - sizeof h;

  if (h.kind == channel::kCancel) {
    std::shared_ptr<Request> r;
    {
      std::lock_guard<std::mutex> lk(c->mu);
      auto it = c->outstanding.find(h.id);
      if (it != c->outstanding.end()) r = it->second.lock();
    }
    // Called without mu, because a request that completes inside Cancel would run the callback
    // below, which locks mu.
    if (r) r->Cancel();
    return true;
  }
  if (h.kind != channel::kSubmit || h.output_length > channel::kMaxPayload) return false;

  OpenState state;
  {
    std::lock_guard<std::mutex> lk(c->mu);
    state = c->state;
    // Replies are matched by id, so an id still in flight may not be reused. Only the loop adds
    // entries, so the check still holds when the request is registered further down.
    if (c->outstanding.size() >= channel::kMaxOutstanding || c->outstanding.count(h.id))
      return false;
  }
  const bool is_create = h.major == IRP_MJ_CREATE;
  if (is_create) {
    if (state != OpenState::kNone && state != OpenState::kFailed) return false;
    if (payload_size == 0 || payload_size > channel::kMaxDeviceName) return false;
  } else if (state == OpenState::kNone) {
    return false;
  }

  RequestPtr r = Request::Make(h.major, h.ioctl);
  r->id = h.id;
  r->input.assign(payload, payload + payload_size);
  r->output_length = h.output_length;
  r->info_class = h.info_class;
  r->open_directory = (h.flags & channel::kFlagOpenDirectory) != 0;
  r->process_id = static_cast<uint32_t>(c->pid);

  std::weak_ptr<Connection> weak = c;
  ChannelServer* server = this;
  r->SetCompletion([weak, server, major = h.major](Request& done) {
    std::shared_ptr<Connection> conn = weak.lock();
    if (!conn) return;
    CompletionHeader ch{};
    ch.magic = channel::kCompletionMagic;
    // Requests with output return its first `information` bytes.
    const bool has_output = major == IRP_MJ_READ || major == IRP_MJ_DEVICE_CONTROL ||
                            major == IRP_MJ_QUERY_INFORMATION;
    // With 100 bytes of output and information 40, length becomes 40. An error status sends the
    // header alone.
    if (has_output && !NT_ERROR(done.status)) {
      ch.length = static_cast<uint32_t>(std::min<uint64_t>(
          std::min<size_t>(done.output.size(), channel::kMaxPayload), done.information));
    }
    ch.id = done.id;
    ch.status = done.status;
    ch.information = done.information;
    {
      // Everything below happens under the connection's lock: Drop clears
      // fd_open under it, and the server outlives every connection it has
      // not dropped, so the server is alive whenever MarkDirty runs.
      std::lock_guard<std::mutex> lk(conn->mu);
      // Erased before the reply is sent, so the client may use the id again as soon as it reads
      // the reply.
      conn->outstanding.erase(done.id);
      if (major == IRP_MJ_CREATE)
        conn->state = NT_SUCCESS(done.status) ? OpenState::kOpen : OpenState::kFailed;
      if (major == IRP_MJ_CLOSE) {
        conn->state = OpenState::kClosed;
        conn->close_after_flush = true;
      }
      if (!conn->fd_open) return;
      if (conn->out.size() > kMaxQueuedOutput) return;  // the loop drops it
      conn->out.append(reinterpret_cast<const char*>(&ch), sizeof ch);
      conn->out.append(reinterpret_cast<const char*>(done.output.data()), ch.length);
      const bool ok = conn->SendLocked();
      // The dirty flag keeps a connection to one entry in dirty_, however many completions pile up
      // before Flush clears it.
      if ((!ok || !conn->out.empty() || conn->close_after_flush) && !conn->dirty) {
        conn->dirty = true;
        server->MarkDirty(weak);
      }
    }
  });

  PortContext* port = c->port;
  if (is_create) {
    port = resolve_(std::string_view(reinterpret_cast<const char*>(payload), payload_size));
    if (!port) {
      {
        std::lock_guard<std::mutex> lk(c->mu);
        c->outstanding[h.id] = r;
      }
      // mu is released by now because the completion callback locks it. That callback sets
      // kFailed, after which the client may send another create.
      r->Complete(STATUS_OBJECT_NAME_NOT_FOUND, 0);
      return true;
    }
    c->port = port;
    std::lock_guard<std::mutex> lk(c->mu);
    // Set before Dispatch, since the create may complete inside it and kPending must not overwrite
    // the result.
    c->state = OpenState::kPending;
  } else if (state == OpenState::kFailed || state == OpenState::kClosed) {
    {
      std::lock_guard<std::mutex> lk(c->mu);
      c->outstanding[h.id] = r;
    }
    r->Complete(STATUS_INVALID_HANDLE, 0);
    return true;
  }
  {
    std::lock_guard<std::mutex> lk(c->mu);
    // Registered before Dispatch too: a completion that came first would find nothing to erase,
    // and the entry would stay and block its id.
    c->outstanding[h.id] = r;
  }
  port->Dispatch(r);
  return true;
}

void ChannelServer::Flush(const std::shared_ptr<Connection>& c) {
  if (c->dropped) return;
  bool drop = false;
  bool want_out = false;
  {
    std::lock_guard<std::mutex> lk(c->mu);
    c->dirty = false;
    if (!c->SendLocked() || c->out.size() > kMaxQueuedOutput) {
      drop = true;
    } else if (c->out.empty()) {
      drop = c->close_after_flush;
    } else {
      want_out = true;
    }
  }
  if (drop) {
    Drop(c);
    return;
  }
  epoll_event ev{};
  // EPOLLOUT is asked for only while output remains; otherwise a writable socket with nothing to
  // send would keep waking the loop.
  ev.events = EPOLLIN | EPOLLRDHUP | (want_out ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  ev.data.fd = c->fd;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c->fd, &ev);
}

void ChannelServer::Drop(const std::shared_ptr<Connection>& c) {
  // A second call must not lower the user and connection counts again.
  if (c->dropped) return;
  c->dropped = true;
  OpenState state;
  {
    std::lock_guard<std::mutex> lk(c->mu);
    state = c->state;
    // Marked and closed under mu, so a completing thread either sends before this or sees fd_open
    // false. It cannot write to a descriptor number that the system has since given to another
    // file.
    c->fd_open = false;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
  }
  conns_.erase(c->fd);
  if (auto it = per_user_.find(c->uid); it != per_user_.end() && --it->second == 0)
    per_user_.erase(it);
  connection_count_--;
  // A handle that is open (or opening) is cleaned up and closed, as when an
  // application exits without closing its port.
  if (c->port && (state == OpenState::kOpen || state == OpenState::kPending)) {
    // No client is left to answer, so these completions do nothing. A port whose close has
    // completed is in kClosed and does not get here.
    for (uint8_t major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
      RequestPtr r = Request::Make(major);
      r->SetCompletion([](Request&) {});
      c->port->Dispatch(r);
    }
  }
}

}  // namespace portvane::serial
