// The helper's request socket: a Unix stream socket, owner root, group
// portvane, mode 0660, so that root and the members of portvane may connect
// and the file system refuses everyone else. Each connection carries one
// request (helper/request.h) and gets one answer, then the helper closes it.
// Several clients may be connected at once: one that sends nothing is
// dropped when its window ends and holds up no other.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "helper/request.h"
#include "platform/win32_error.h"

namespace portvane::helper {

class RequestServer {
 public:
  // accept_reload: asked for every well-formed request; true when the reload
  // was accepted ("OK"), false while an earlier one runs ("BUSY"). It must
  // not block.
  RequestServer(std::string path, std::function<bool()> accept_reload);
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Creates the socket at path with its owner and mode before it appears
  // under its name (a socket left by an earlier instance is replaced).
  [[nodiscard]] Win32Error Listen();
  // Serves until stop_fd becomes readable.
  void Serve(int stop_fd);
  // Drops the connections and removes the socket (when it is still ours).
  void Close();

 private:
  struct Client {
    explicit Client(int64_t now) : request(now) {}
    PendingRequest request;
  };
  void AcceptClients(int64_t now);
  void ReadClient(int fd, Client& c);
  void Answer(int fd, const Client& c);

  std::string path_;
  std::function<bool()> accept_reload_;
  int listen_fd_ = -1;
  ino_t socket_ino_ = 0;
  dev_t socket_dev_ = 0;
  std::map<int, Client> clients_;  // by descriptor
};

// Most connections served at once; further callers wait in the backlog.
inline constexpr size_t kMaxClients = 32;

}  // namespace portvane::helper
