// A device that plays the network side of a port without any network: it
// takes the bytes of writes (and echoes them back as received bytes when
// asked to), feeds bytes and line errors that a test hands it, and accepts
// every setting. Tests drive it by hand (Pump) on simulated time; the
// daemons' test option runs it on a worker thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "serial/port_context.h"
#include "serial/port_device.h"

namespace portvane::serial {

class LoopbackDevice final : public PortDevice {
 public:
  struct Options {
    bool echo = false;              // written bytes come back as received bytes
    bool threaded = false;          // a worker thread pumps on every wake
    bool auto_take = true;          // Pump takes write bytes
    size_t read_ring = 4096;
    size_t transmit_ring = 512;
    DeviceNeed control_need = DeviceNeed::kNone;  // what control requests need
    NTSTATUS open_status = STATUS_SUCCESS;
    // Keeps everything taken from writes for TakeSent (tests); a daemon
    // that nobody asks turns it off so that memory stays bounded.
    bool record_sent = true;
    // Wake pumps on the waking thread when no pump runs, instead of only
    // signalling the worker: one thread hop less per write.
    bool inline_pump = false;
  };

  explicit LoopbackDevice(Options options);
  LoopbackDevice() : LoopbackDevice(Options{}) {}
  ~LoopbackDevice() override;

  NTSTATUS Open(PortContext& port, Request& create) override;
  void Close(PortContext& port) override;
  void Wake(PortContext& port) override;
  ControlDecision OnControl(PortContext& port, Request& request) override;
  void PurgeReceive(PortContext& port) override;

  // One round of the worker: takes write bytes (completing writes whose
  // bytes are all taken), delivers pending received bytes, answers a
  // waiting control request. Returns true when anything happened.
  bool Pump(PortContext& port);
  // Queues bytes as if received from the network; they are delivered at the
  // next Pump (at once, when threaded).
  void Feed(PortContext& port, const std::vector<uint8_t>& bytes);
  size_t PendingReceive() const;
  // Everything taken from writes so far (and clears it).
  std::vector<uint8_t> TakeSent();
  void set_auto_take(bool on) { auto_take_.store(on); }
  void set_control_need(DeviceNeed need) { control_need_.store(need); }
  int wakes() const { return wakes_.load(); }

 private:
  void Worker(PortContext* port);

  const Options options_;
  std::atomic<bool> auto_take_;
  std::atomic<DeviceNeed> control_need_;
  std::atomic<int> wakes_{0};
  mutable std::mutex mu_;
  std::deque<uint8_t> rx_;   // guarded by mu_
  std::vector<uint8_t> sent_;  // guarded by mu_
  Event wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Serialises pumping between the worker and inline wakes.
  std::mutex pump_mu_;
  std::atomic<bool> pump_pending_{false};
};

}  // namespace portvane::serial
