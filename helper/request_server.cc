#include "helper/request_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/paths.h"

namespace portvane::helper {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

RequestServer::RequestServer(std::string path, std::function<bool()> accept_reload)
    : path_(std::move(path)), accept_reload_(std::move(accept_reload)) {}

RequestServer::~RequestServer() { Close(); }

void RequestServer::Close() {
  for (auto& [fd, c] : clients_) close(fd);
  clients_.clear();
  if (listen_fd_ >= 0) {
    // Only our own socket goes: a newer instance's stays.
    struct stat there;
    if (stat(path_.c_str(), &there) == 0 && there.st_ino == socket_ino_ &&
        there.st_dev == socket_dev_)
      unlink(path_.c_str());
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

Win32Error RequestServer::Listen() {
  const std::string temp = path_ + ".new";
  sockaddr_un addr;
  if (!FillAddress(temp, &addr)) return ERROR_INVALID_NAME;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  auto fail = [&](int err) {
    close(fd);
    unlink(temp.c_str());
    return Win32ErrorFromErrno(err);
  };
  unlink(temp.c_str());
  // Nobody can connect before the mode below is in place: the socket is
  // made private and appears under its name only once it is ready.
  mode_t old = umask(0177);
  int r = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (r != 0) return fail(errno);
  long gid = paths::PortvaneGid();
  if (geteuid() == 0 && gid >= 0 && chown(temp.c_str(), 0, static_cast<gid_t>(gid)) != 0)
    return fail(errno);
  if (chmod(temp.c_str(), 0660) != 0) return fail(errno);
  if (listen(fd, 16) != 0) return fail(errno);
  // The file's identity, to remove only this very socket at the end.
  struct stat st;
  if (stat(temp.c_str(), &st) != 0) return fail(errno);
  if (rename(temp.c_str(), path_.c_str()) != 0) return fail(errno);
  socket_ino_ = st.st_ino;
  socket_dev_ = st.st_dev;
  listen_fd_ = fd;
  return ERROR_SUCCESS;
}

void RequestServer::Serve(int stop_fd) {
  std::vector<pollfd> fds;
  for (;;) {
    int64_t now = NowMs();
    // Requests whose time has come are answered first.
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second.request.Due(now)) {
        Answer(it->first, it->second);
        close(it->first);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    int timeout = -1;
    for (auto& [fd, c] : clients_) {
      int64_t left = c.request.deadline_ms() - now;
      int ms = left <= 0 ? 0 : static_cast<int>(left + 1);
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    fds.clear();
    fds.push_back({stop_fd, POLLIN, 0});
    // A full house leaves further callers in the backlog until one is done.
    if (clients_.size() < kMaxClients) fds.push_back({listen_fd_, POLLIN, 0});
    for (auto& [fd, c] : clients_) fds.push_back({fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    now = NowMs();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == listen_fd_) {
        AcceptClients(now);
        continue;
      }
      auto it = clients_.find(fds[i].fd);
      if (it != clients_.end()) ReadClient(it->first, it->second);
    }
  }
}

void RequestServer::AcceptClients(int64_t now) {
  while (clients_.size() < kMaxClients) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // none waiting (or a caller gone meanwhile)
    clients_.emplace(fd, Client(now));
  }
}

void RequestServer::ReadClient(int fd, Client& c) {
  char buf[kMaxRequestBytes];
  size_t room = c.request.room();
  if (room == 0) return;
  ssize_t n = recv(fd, buf, room, MSG_DONTWAIT);
  if (n > 0) {
    c.request.Received(buf, static_cast<size_t>(n));
  } else if (n == 0) {
    c.request.EndOfStream();
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    // A broken connection still gets its verdict; the answer is simply lost.
    c.request.EndOfStream();
  }
}

void RequestServer::Answer(int fd, const Client& c) {
  std::string_view answer = AnswerRequest(c.request.received(), accept_reload_);
  // The answer is a few bytes on an empty connection: it always fits.
  (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
}

}  // namespace portvane::helper
