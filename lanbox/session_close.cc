#include "lanbox/session_worker.h"

#include <algorithm>
#include <cstring>

#include "lanbox/internal/session_constants.h"
#include "platform/eventlog.h"
#include "serial/port_context.h"

namespace portvane::lanbox {

using namespace session;
using eventlog::NumberFormat;

// ---------------------------------------------------------------------------
// Close

void Session::SendCloseNotify(Link& l, uint32_t timeout_ms) {
  l.send_done.Wait(static_cast<int64_t>(timeout_ms) * kMs);
  uint8_t alert[64];
  uint64_t n = 0;
  if (tessel_close_notify(&l.tls, alert, sizeof alert, &n) != TESSEL_OK || n == 0) return;
  std::memcpy(l.send_buf.data(), alert, n);
  l.send_chain = {l.send_buf.data(), static_cast<size_t>(n), nullptr};
  l.send_done.Reset();
  l.send_busy.store(true);
  if (l.tcp.Send(&l.send_chain, n, &l.send_req,
                 &l == &cmd_ ? &Session::OnCommandSendDone : &Session::OnDataSendDone,
                 &l) == STATUS_PENDING)
    l.send_done.Wait(static_cast<int64_t>(timeout_ms) * kMs);
  else
    l.send_busy.store(false);
}

void Session::DoClose() {
  const uint32_t timeout = cfg_.connect_timeout;
  // An application that wrote byte by byte in a mode that waits for the
  // device is told once why its throughput suffers.
  if (path_->ByteByByteWarning() && !byte_writes_logged_) {
    Log(MSG_BYTE_WRITES, 410, STATUS_SUCCESS);
    byte_writes_logged_ = true;
  }
  if (cmd_.status.load() != STATUS_SUCCESS || data_.status.load() != STATUS_SUCCESS ||
      reconnect() != ReconnectState::kHealthy) {
    AbortLink(cmd_);
    AbortLink(data_);
    CloseLink(cmd_);
    CloseLink(data_);
    port_->FreeBuffers();
    return;
  }

  // Drain: what the driver still holds plus what the device still holds.
  reply_.Reset();
  if (NT_SUCCESS(SendCommand(CommandMode::kNormal))) WaitReply(timeout);
  auto pending_now = [&] {
    const size_t local = path_->ring_count() + port_->BytesQueuedForOutput();
    std::lock_guard<std::mutex> lk(mu_);
    return local + device_tx_count_;
  };
  size_t pending = pending_now();
  int64_t changed_at = Now();
  int64_t last_poll = Now();
  const int64_t poll_every =
      std::min<int64_t>(cfg_.poll_rate, 250 * static_cast<int64_t>(cfg_.drain_timeout)) * kMs;
  bool thrown_away = false;
  while (pending != 0 && cmd_.status.load() == STATUS_SUCCESS) {
    const int64_t now = Now();
    if (now - changed_at > static_cast<int64_t>(cfg_.drain_timeout) * 1000 * kMs) {
      Log(MSG_DRAIN_DISCARD, 420, STATUS_SUCCESS, static_cast<uint32_t>(pending),
          NumberFormat::kDecimal, std::nullopt, eventlog::kMajorClose);
      thrown_away = true;
      break;
    }
    FinishTransmitPurge();
    if (now - last_poll >= poll_every && !cmd_.send_busy.load()) {
      reply_.Reset();
      if (NT_SUCCESS(SendCommand(CommandMode::kNormal))) last_poll = now;
    }
    DataStep();
    if (reply_.Wait(100 * kMs)) {
      const size_t p = pending_now();
      if (p != pending) {
        pending = p;
        changed_at = Now();
      }
    }
  }

  // The data link. Transmit data thrown away must not reach the device
  // after the final packet purged its buffer: bytes still on their way
  // (in the sockets, behind a device that holds its output) go with an
  // abortive close, which the device notices even while it reads nothing.
  if (thrown_away) {
    data_.tcp.Abort();
  } else if (data_.tls_on && data_.tls_ready.load()) {
    SendCloseNotify(data_, timeout);
  }
  if (!thrown_away && data_.recv_busy.load()) {
    data_.tcp.Abort();
  } else if (!thrown_away && data_.tcp.connected()) {
    data_.tcp.Disconnect(timeout);
    data_.disconnected.Wait(static_cast<int64_t>(timeout) * kMs);
  }
  CloseLink(data_);
  SleepMs(100);
  {
    bool pending_reply;
    {
      std::lock_guard<std::mutex> lk(mu_);
      pending_reply = cls_.reply_pending();
    }
    if (pending_reply) WaitReply(timeout);
  }

  // Final command packet: how the device leaves the serial line.
  if (cmd_.status.load() == STATUS_SUCCESS) {
    cmd_.send_done.Wait(static_cast<int64_t>(timeout) * kMs);
    {
      std::lock_guard<std::mutex> lk(mu_);
      images_.command.PrepareFinal(images_.saved, cfg_.flags);
    }
    reply_.Reset();
    if (NT_SUCCESS(SendCommand(CommandMode::kNormal))) WaitReply(timeout);
  }
  if (cmd_.tls_on && cmd_.tls_ready.load() && cmd_.status.load() == STATUS_SUCCESS) {
    SendCloseNotify(cmd_, timeout);
  }
  if (cmd_.tcp.connected()) {
    cmd_.tcp.Disconnect(timeout);
    cmd_.disconnected.Wait(static_cast<int64_t>(timeout) * kMs);
  }
  CloseLink(cmd_);
  port_->FreeBuffers();
}

}  // namespace portvane::lanbox
