// The daemon's end of the native request channel (wire layout in
// channel_protocol.h): accepts connections on the driver's socket, turns
// each message into a Request on the port the connection opened, and sends
// every completion back exactly once.
//
// Threads: one thread runs the socket loop. Requests are dispatched from it;
// completions may come from any thread (timers, device workers) and are
// written directly when the socket has room, else queued for the loop.
#pragma once

#include <atomic>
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

  ChannelServer(std::string socket_path, Resolver resolve);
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

  struct Connection;

 private:
  void Loop();
  void Accept();
  void OnReadable(const std::shared_ptr<Connection>& c);
  bool HandleMessage(const std::shared_ptr<Connection>& c, const uint8_t* msg, size_t size);
  void Drop(const std::shared_ptr<Connection>& c);
  void Flush(const std::shared_ptr<Connection>& c);
  void WakeLoop();
  void MarkDirty(std::weak_ptr<Connection> c);

  const std::string path_;
  const Resolver resolve_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connection_count_{0};
  std::thread thread_;
  // Loop thread only.
  std::unordered_map<int, std::shared_ptr<Connection>> conns_;
  // Connections whose output or close the loop must finish.
  std::mutex dirty_mu_;
  std::vector<std::weak_ptr<Connection>> dirty_;
};

}  // namespace portvane::serial
