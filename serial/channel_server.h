// The daemon's end of the native request channel (wire layout in
// channel_protocol.h): accepts connections on the driver's socket, turns
// each message into a Request on the port the connection opened, and sends
// every completion back exactly once.
//
// Threads: one thread runs the socket loop. Requests are dispatched from it;
// completions may come from any thread (timers, device workers) and are
// written directly when the socket has room, else queued for the loop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "serial/port_context.h"

namespace portvane::serial {

class ChannelServer {
 public:
  // Finds the port a create names ("\Device\Vanelink0"), or nullptr.
  using Resolver = std::function<PortContext*(std::string_view device_name)>;

  // How many connections the server keeps. Both caps are further bounded
  // by the process's descriptor limit at Start: all clients together never
  // take more than the limit less a reserve for the ports' own sockets
  // (a quarter of the limit, at least 64), and one client user never more
  // than half of that. A connection over a cap is accepted and closed at
  // once, so that a flood neither waits in the backlog nor keeps the
  // listener readable.
  struct Limits {
    size_t max_connections = 4096;           // all clients together
    size_t max_connections_per_user = 1024;  // one client uid
  };

  ChannelServer(std::string socket_path, Resolver resolve);
  ChannelServer(std::string socket_path, Resolver resolve, Limits limits);
  ~ChannelServer();
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;

  // Binds the socket (replacing a stale socket file, never another kind of
  // file), sets mode 0660 and group portvane, and starts the loop.
  [[nodiscard]] bool Start(std::string* error);
  // Stops accepting, cleans up and closes every open handle, joins the loop.
  void Stop();

  // Connections currently open (bound or not), for tests and diagnostics.
  size_t connections() const { return connection_count_.load(); }
  // The caps in force after Start (Limits bounded by the descriptor limit).
  const Limits& effective_limits() const { return effective_; }

  struct Connection;

 private:
  void Loop();
  void Accept();
  // Takes one connection off the backlog and closes it; used at the
  // descriptor limit through the spare descriptor.
  void RefuseOneWithSpare();
  void PauseListener();
  void ResumeListenerIfDue();
  void OnReadable(const std::shared_ptr<Connection>& c);
  bool HandleMessage(const std::shared_ptr<Connection>& c, const uint8_t* msg, size_t size);
  void Drop(const std::shared_ptr<Connection>& c);
  void Flush(const std::shared_ptr<Connection>& c);
  void WakeLoop();
  void MarkDirty(std::weak_ptr<Connection> c);

  const std::string path_;
  const Resolver resolve_;
  const Limits limits_;
  Limits effective_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connection_count_{0};
  std::thread thread_;
  // Loop thread only.
  std::unordered_map<int, std::shared_ptr<Connection>> conns_;
  std::unordered_map<uid_t, size_t> per_user_;
  // A descriptor held open for the moment the process runs out of them:
  // closing it lets one pending connection be accepted and closed.
  int spare_fd_ = -1;
  // Set while the listener is out of the epoll set (no spare descriptor
  // could be had); steady-clock milliseconds of the next try.
  int64_t listener_resume_ms_ = 0;
  // Connections whose output or close the loop must finish.
  std::mutex dirty_mu_;
  std::vector<std::weak_ptr<Connection>> dirty_;
};

}  // namespace portvane::serial
