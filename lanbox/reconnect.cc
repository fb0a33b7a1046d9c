#include "lanbox/session_worker.h"

#include <cstdio>

#include "lanbox/internal/session_constants.h"
#include "platform/eventlog.h"

namespace portvane::lanbox {

using namespace session;
using eventlog::NumberFormat;

namespace {

// The text of a link failure: the four usual statuses by name, any other
// in hexadecimal.
std::string FailureText(NTSTATUS st) {
  switch (st) {
    case STATUS_IO_TIMEOUT: return "STATUS_IO_TIMEOUT";
    case STATUS_CONNECTION_DISCONNECTED: return "STATUS_CONNECTION_DISCONNECTED";
    case STATUS_CONNECTION_RESET: return "STATUS_CONNECTION_RESET";
    case STATUS_CONNECTION_ABORTED: return "STATUS_CONNECTION_ABORTED";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(st));
      return buf;
    }
  }
}

}  // namespace

void Session::WaitStep(int64_t ms) { next_step_ = Now() + ms * kMs; }

void Session::ReconnectStep() {
  using S = ReconnectState;
  const S state = reconnect();
  if (state == S::kBroken) return;
  if (Now() < next_step_) return;
  const uint32_t timeout = cfg_.connect_timeout;
  auto next = [&](S s) {
    SetReconnect(s);
    wake_.Set();
  };
  // Goes back to state s after a pause. The pause is set before the state
  // shows it: whoever sees state s sees the pause running.
  auto retry = [&](S s, int64_t ms) {
    WaitStep(ms);
    SetReconnect(s);
  };
  auto resources = [&](NTSTATUS st) {
    if (!msg_resources_) {
      Log(MSG_RECONNECT_RESOURCES, 320 + static_cast<uint32_t>(state), st);
      msg_resources_ = true;
    }
    WaitStep(500);
  };
  // A new endpoint of a link (its endpoint, address and handlers in one
  // step), then its connect; a failed connect frees the endpoint again.
  auto endpoint = [&](auto& link, S then) {
    const NTSTATUS st = MakeEndpoint(link);
    if (!NT_SUCCESS(st)) return resources(st);
    next(then);
  };
  auto connect = [&](auto& link, uint32_t port, S back, S then) {
    const NTSTATUS st = link.tcp.Connect(resolved_, static_cast<uint16_t>(port), timeout);
    if (!NT_SUCCESS(st)) {
      CloseLink(link);
      retry(back, kRetryPauseMs);
      return;
    }
    next(then);
  };
  switch (state) {
    case S::kBroken: return;
    case S::kHealthy: {
      const NTSTATUS d = data_.status.load(), c = cmd_.status.load();
      if (d == STATUS_SUCCESS && c == STATUS_SUCCESS) return;
      if (d != STATUS_SUCCESS && !msg_data_) {
        Log(MSG_DATA_LINK_FAILED, 301, d, 0, NumberFormat::kNone, FailureText(d));
        msg_data_ = true;
      } else if (c != STATUS_SUCCESS && !msg_cmd_) {
        Log(MSG_CMD_LINK_FAILED, 301, c, 0, NumberFormat::kNone, FailureText(c));
        msg_cmd_ = true;
      }
      if (cfg_.flags & kFlagNoReconnect) {
        SetReconnect(S::kBroken);
        return;
      }
      next(S::kDropLinks);
      return;
    }
    case S::kDropLinks:
      AbortLink(cmd_);
      AbortLink(data_);
      cmd_.status.store(STATUS_UNSUCCESSFUL);
      data_.status.store(STATUS_UNSUCCESSFUL);
      CloseLink(cmd_);
      CloseLink(data_);
      tls_rx_->Clear();  // the next connection starts a new record stream
      {
        std::lock_guard<std::mutex> lk(mu_);
        cls_.Reset();
        control_ = static_cast<uint8_t>(control_ & ~kControlInSend);
      }
      next(S::kResolve);
      return;
    case S::kResolve:
      if (!NT_SUCCESS(Resolve())) {
        resolved_ = 0;
        WaitStep(25000);
        return;
      }
      next(S::kCommandEndpoint);
      return;
    case S::kFreeCommandEndpoint:
      CloseLink(cmd_);
      next(S::kCommandEndpoint);
      return;
    case S::kCommandEndpoint:
    case S::kCommandAddress:
    case S::kCommandHandlers: return endpoint(cmd_, S::kConnectCommand);
    case S::kConnectCommand:
      return connect(cmd_, cfg_.command_port, S::kFreeCommandEndpoint, S::kCommandHandshake);
    case S::kCommandHandshake:
      if (cmd_.tls_on && !NT_SUCCESS(Handshake(cmd_))) {
        retry(S::kDropLinks, 10000);
        return;
      }
      next(S::kSendPassword);
      return;
    case S::kSendPassword: {
      {
        std::lock_guard<std::mutex> lk(mu_);
        cls_.ClearAnswerFlags();
      }
      reply_.Reset();
      SendCommand(CommandMode::kPassword);
      next(S::kFreeDataEndpoint);
      return;
    }
    case S::kFreeDataEndpoint:
      CloseLink(data_);
      next(S::kDataEndpoint);
      return;
    case S::kDataEndpoint:
    case S::kDataKeepAlive:
    case S::kDataAddress:
    case S::kDataHandlers: return endpoint(data_, S::kConnectData);
    case S::kConnectData:
      return connect(data_, cfg_.data_port, S::kFreeDataEndpoint, S::kDataHandshake);
    case S::kDataHandshake:
      if (data_.tls_on && !NT_SUCCESS(Handshake(data_))) {
        retry(S::kFreeDataEndpoint, 5000);
        return;
      }
      next(S::kAwaitAnswer);
      return;
    case S::kAwaitAnswer: return FinishReconnect();
  }
}

// The device answered the password packet, or did not.
void Session::FinishReconnect() {
  using S = ReconnectState;
  const uint32_t timeout = cfg_.connect_timeout;
  auto retry = [&](S s, int64_t ms) {
    WaitStep(ms);
    SetReconnect(s);
  };
  bool pending;
  {
    std::lock_guard<std::mutex> lk(mu_);
    pending = cls_.reply_pending();
  }
  if (pending) reply_.Wait(static_cast<int64_t>(timeout) * kMs);
  bool password, status;
  {
    std::lock_guard<std::mutex> lk(mu_);
    password = cls_.password_requested();
    status = cls_.status_received();
  }
  if (!password && !status) {
    retry(S::kDropLinks, 500);
    return;
  }
  if (password) {
    if (cmd_.tcp.connected()) cmd_.tcp.Disconnect(timeout);
    if (data_.tcp.connected()) data_.tcp.Disconnect(timeout);
    retry(S::kDropLinks, 10000);
    return;
  }
  if (!first_status_seen_) InitImagesFromStatus();
  cmd_.status.store(STATUS_SUCCESS);
  data_.status.store(STATUS_SUCCESS);
  {
    std::lock_guard<std::mutex> lk(mu_);
    status_arrived_ = true;
  }
  // The device gets the port's current settings again.
  reply_.Reset();
  SendCommand(CommandMode::kApply);
  msg_data_ = msg_cmd_ = msg_resources_ = false;
  data_.send_plain.store(0);
  // What was in flight on the old data link is gone.
  data_send_done_.store(false);
  path_->OnLinkRestored();
  SetReconnect(S::kHealthy);
  // Announced once writes are admitted again: a write that follows the
  // message never meets the link-down rules.
  Log(MSG_RECONNECTED, 311, STATUS_SUCCESS);
  WaitStep(10000);
  wake_.Set();
}

}  // namespace portvane::lanbox
