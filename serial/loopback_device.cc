/*
 * Completes a port's writes and control requests in process, on a worker thread or on the thread
 * that wakes it. In a pump, bytes go from TakeWriteBytes to sent_ and, with echo, to rx_, which
 * the same round offers to ReceiveBytes. mu_ guards these two queues and is not held across calls
 * into the port. pump_mu_ keeps Worker and inline pumps apart; a direct call of Pump does not take
 * it.
 */
#include "serial/loopback_device.h"

namespace portvane::serial {

LoopbackDevice::LoopbackDevice(Options options)
    : options_(options), auto_take_(options.auto_take), control_need_(options.control_need) {}

LoopbackDevice::~LoopbackDevice() {
  // The flag is set before the signal, so a worker that wakes up sees it and leaves. The join must
  // come before the members it uses are destroyed.
  stop_.store(true);
  wake_.Set();
  if (thread_.joinable()) thread_.join();
}

NTSTATUS LoopbackDevice::Open(PortContext& port, Request&) {
  if (!NT_SUCCESS(options_.open_status)) return options_.open_status;
  port.AllocateBuffers(options_.read_ring, options_.transmit_ring);
  {
    std::lock_guard<std::mutex> lk(mu_);
    rx_.clear();
  }
  if (options_.threaded && !thread_.joinable()) {
    stop_.store(false);
    thread_ = std::thread([this, &port] { Worker(&port); });
  }
  return STATUS_SUCCESS;
}

void LoopbackDevice::Close(PortContext&) {
  if (thread_.joinable()) {
    stop_.store(true);
    wake_.Set();
    thread_.join();
  }
}

void LoopbackDevice::Wake(PortContext& port) {
  wakes_.fetch_add(1);
  if (!options_.inline_pump) {
    wake_.Set();
    return;
  }
  // A wake that finds a pump running leaves the flag for that pump, which
  // goes round again; so no wake is lost and pumps never nest.
  pump_pending_.store(true);
  while (pump_pending_.load() && pump_mu_.try_lock()) {
    pump_pending_.store(false);
    Pump(port);
    pump_mu_.unlock();
  }
}

ControlDecision LoopbackDevice::OnControl(PortContext&, Request&) {
  ControlDecision d;
  d.need = control_need_.load();
  return d;
}

void LoopbackDevice::PurgeReceive(PortContext&) {
  std::lock_guard<std::mutex> lk(mu_);
  rx_.clear();
}

void LoopbackDevice::Feed(PortContext&, const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
  }
  wake_.Set();
}

size_t LoopbackDevice::PendingReceive() const {
  std::lock_guard<std::mutex> lk(mu_);
  return rx_.size();
}

std::vector<uint8_t> LoopbackDevice::TakeSent() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<uint8_t> out;
  out.swap(sent_);
  return out;
}

bool LoopbackDevice::Pump(PortContext& port) {
  bool any = false;
  // With echo a round can produce work for the next one. The limit hands control back after 64
  // rounds, and what is left waits for a later pump.
  for (int round = 0; round < 64; ++round) {
    bool progress = false;
    if (auto_take_.load()) {
      uint8_t buf[512];
      size_t n;
      while ((n = port.TakeWriteBytes(buf, sizeof buf)) > 0) {
        progress = true;
        std::lock_guard<std::mutex> lk(mu_);
        if (options_.record_sent) sent_.insert(sent_.end(), buf, buf + n);
        if (options_.echo) rx_.insert(rx_.end(), buf, buf + n);
      }
      if (port.CompleteImmediateChar()) progress = true;
      if (port.CompleteWriteIfTaken()) progress = true;
    }
    std::vector<uint8_t> chunk;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Bytes are copied, not removed, because ReceiveBytes may accept fewer than offered; the
      // rest stays in rx_ for another round.
      chunk.assign(rx_.begin(), rx_.end());
    }
    if (!chunk.empty()) {
      size_t used = port.ReceiveBytes(chunk.data(), chunk.size());
      std::lock_guard<std::mutex> lk(mu_);
      // A purge may have emptied rx_ while the lock was free, so the count is cut to what is still
      // there.
      used = std::min(used, rx_.size());
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(used));
      if (used) progress = true;
    }
    if (RequestPtr c = port.WaitingControl()) {
      port.CompleteControl(c.get(), STATUS_SUCCESS);
      progress = true;
    }
    if (!progress) break;
    any = true;
  }
  return any;
}

void LoopbackDevice::Worker(PortContext* port) {
  while (!stop_.load()) {
    // The wait ends after 100 ms even without a signal, and the pump runs then too.
    wake_.Wait(100 * k100nsPerMs);
    if (stop_.load()) break;
    std::lock_guard<std::mutex> lk(pump_mu_);
    Pump(*port);
  }
}

}  // namespace portvane::serial
