#include "lanbox/session_worker.h"

#include <algorithm>

#include "lanbox/control_request.h"
#include "lanbox/internal/session_constants.h"
#include "platform/eventlog.h"
#include "serial/port_context.h"
#include "serial/serial_defs.h"

namespace portvane::lanbox {

using namespace session;
using eventlog::NumberFormat;
using serial::DeviceNeed;

Session::Session(LanboxEnv env)
    : env_(std::move(env)), cmd_(this, *env_.loop), data_(this, *env_.loop) {}

Session::~Session() {
  stop_.store(true);
  wake_.Set();
  if (thread_.joinable()) thread_.join();
}

void Session::Log(uint32_t id, uint32_t unique, NTSTATUS status, uint32_t number,
                  NumberFormat fmt, std::optional<std::string> text, uint8_t major) const {
  if (env_.log)
    env_.log->Write(env_.dos_name, id, unique, status, number, fmt, std::move(text), major);
}

void Session::SleepMs(int64_t ms) const { env_.clock->Sleep(ms * kMs); }

bool Session::links_healthy() const {
  return cmd_.status.load() == STATUS_SUCCESS && data_.status.load() == STATUS_SUCCESS;
}

RegisterImage Session::command_image() const {
  std::lock_guard<std::mutex> lk(mu_);
  return images_.command.bytes();
}

// ---------------------------------------------------------------------------
// Create and close dispatch

NTSTATUS Session::Open(serial::PortContext& port, serial::Request& create) {
  // A thread of an earlier open has ended or is about to.
  if (thread_.joinable()) thread_.join();
  port_ = &port;
  create_ = &create;
  pid_ = create.process_id;
  stop_.store(false);
  opened_.store(false);
  try {
    thread_ = std::thread([this] { Thread(); });
  } catch (const std::system_error&) {
    Log(MSG_NO_THREAD, 200, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  wake_.Set();
  return STATUS_PENDING;
}

void Session::Close(serial::PortContext&) {
  stop_.store(true);
  wake_.Set();
  if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------------------
// Thread body

void Session::Thread() {
  wake_.Wait();
  const NTSTATUS st = DoOpen();
  create_ = nullptr;
  // The data path ends with the open, while the port is still there.
  auto end_path = [this] {
    tls_rx_.reset();
    std::lock_guard<std::mutex> lk(path_mu_);
    path_ready_ = nullptr;
    path_.reset();
  };
  if (!NT_SUCCESS(st)) {
    end_path();
    port_->FreeBuffers();
    if (env_.delete_opened_by) env_.delete_opened_by();
    // Applications that retry at once are slowed down.
    while (Now() - open_begin_ < 1000 * kMs) SleepMs(100);
    port_->CompleteOpen(st);
    return;
  }
  opened_.store(true);
  port_->CompleteOpen(st);
  while (!stop_.load()) {
    wake_.Wait(WaitTimeout());
    if (stop_.load()) break;
    ServiceCommandLink();
    DataStep();
    ReconnectStep();
  }
  DoClose();
  end_path();
  if (env_.delete_opened_by) env_.delete_opened_by();
}

// ---------------------------------------------------------------------------
// Control requests

serial::ControlDecision Session::OnControl(serial::PortContext&, serial::Request& r) {
  serial::ControlDecision d;
  if (!opened_.load()) return d;
  const bool healthy =
      cmd_.status.load() == STATUS_SUCCESS && reconnect() == ReconnectState::kHealthy;
  std::lock_guard<std::mutex> lk(mu_);
  const ControlChange c = ApplyControlRequest(r, images_.command, images_.status, cfg_, rates_,
                                              ControlLog{&env_.dos_name, env_.log, &marks_});
  if (c.ignored) return d;
  if (c.reject != STATUS_SUCCESS) {
    d.reject = c.reject;
    return d;
  }
  // A purge's request completes once its packet has been sent (and only
  // then empties the local receive buffers, PurgeReceive).
  if (c.purge_transmit) purge_tx_.store(true);  // the transmit ring too (worker)
  // The three status queries answer from the device's status: a stale one
  // waits for the answer to the next poll unless cached answers will do.
  if (c.status_query && healthy && !cls_.CacheAnswers(Now(), cfg_.flags)) {
    want_fresh_ = true;
    d.need = DeviceNeed::kFreshStatus;
  }
  if (c.device && healthy) {
    control_ = static_cast<uint8_t>((control_ | kControlUnsent) & ~kControlSent);
    d.need = DeviceNeed::kDevice;
  } else if (c.device && (cfg_.flags & kFlagReportLinkFailure)) {
    // The change is stored for the next connection, but the application
    // learns that the device has not seen it.
    NTSTATUS link = cmd_.status.load();
    if (NT_SUCCESS(link)) link = data_.status.load();
    d.status = NT_SUCCESS(link) ? STATUS_UNSUCCESSFUL : link;
  }
  if (d.need != DeviceNeed::kNone) wake_.Set();
  return d;
}

// The PURGE request has completed (its packet reached the link): bytes
// received before it are dropped. Plain bytes go at once; with TLS the
// worker drops the plaintext of the records received so far (ReceiveTls),
// as the record stream itself must stay whole.
void Session::PurgeReceive(serial::PortContext&) {
  std::lock_guard<std::mutex> lk(mu_);
  rx_.clear();
  ++rx_purges_;
  rx_purge_ = true;
  rx_purge_raw_ = data_.raw.size();
  wake_.Set();
}

// ---------------------------------------------------------------------------
// The loop

void Session::ServiceCommandLink() {
  const bool failed = cmd_.status.load() != STATUS_SUCCESS;
  DeviceNeed need = DeviceNeed::kNone;
  serial::RequestPtr waiting = port_->WaitingControl(&need);
  if (waiting && need == DeviceNeed::kDevice) {
    bool done, sent;
    {
      std::lock_guard<std::mutex> lk(mu_);
      sent = (control_ & kControlSent) != 0;
      done = sent || failed;
      if (done) control_ = 0;
    }
    // A change the device never got because the link failed first is kept
    // for the reconnect; `Flags` 0x0100 tells the application so.
    NTSTATUS st = STATUS_SUCCESS;
    if (!sent && (cfg_.flags & kFlagReportLinkFailure)) {
      st = cmd_.status.load();
      if (NT_SUCCESS(st)) st = STATUS_UNSUCCESSFUL;
    }
    if (done) port_->CompleteControl(waiting.get(), st);
  } else if (waiting && need == DeviceNeed::kFreshStatus && failed) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      want_fresh_ = false;
    }
    port_->CompleteControl(waiting.get(), STATUS_SUCCESS);
  } else if (waiting && need == DeviceNeed::kFreshStatus) {
    // The wish for a fresh status stands while such a query waits: a query
    // that became the waiting request only after the worker had taken the
    // status its wish brought would otherwise wait for a poll that never
    // comes.
    std::lock_guard<std::mutex> lk(mu_);
    want_fresh_ = true;
  }
  if (failed) return;

  bool arrived = false;
  RegisterImage status{};
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (status_arrived_) {
      arrived = true;
      status_arrived_ = false;
      status = images_.status;
    }
  }
  if (arrived) {
    path_->OnDeviceStatus(TxCount(status));
    const StatusReport rep = InterpretStatus(status, cfg_.msr_fake);
    if (rep.receive_overflow) port_->ReportReceiveOverflow();
    if (rep.line_status) port_->ReportLineStatus(rep.line_status);
    port_->SetModemLines(rep.modem_lines);
    port_->SetDeviceFlowState(rep.tx_held_by_xoff, rep.device_sent_xoff);
    // GET_DTRRTS reports the lines as the device drives them (under DTR or
    // RTS handshake the device, not the application, decides).
    port_->SetDtrRts((rep.dtr ? serial::SERIAL_DTR_STATE : 0u) |
                     (rep.rts ? serial::SERIAL_RTS_STATE : 0u));
    // A fresh status ends the wish for one, also when the query that
    // wanted it was cancelled meanwhile (else every pass would poll).
    {
      std::lock_guard<std::mutex> lk(mu_);
      want_fresh_ = false;
    }
    waiting = port_->WaitingControl(&need);
    if (waiting && need == DeviceNeed::kFreshStatus)
      port_->CompleteControl(waiting.get(), STATUS_SUCCESS);
  }

  FinishTransmitPurge();

  const int64_t now = Now();
  bool due, pending, watchdog;
  {
    std::lock_guard<std::mutex> lk(mu_);
    due = images_.command.changed() || want_fresh_ || path_->FollowPollDue() ||
          (!(cfg_.flags & kFlagNoPeriodicPoll) && now >= next_poll_);
    pending = cls_.reply_pending();
    watchdog = cls_.WatchdogExpired(now);
  }
  if (due && !pending && reconnect() == ReconnectState::kHealthy && !cmd_.send_busy.load()) {
    SendCommand(CommandMode::kNormal);
    next_poll_ = now + (static_cast<int64_t>(cfg_.poll_rate) - 50) * kMs;
  }
  if (watchdog) {
    cmd_.tcp.Abort();
    {
      std::lock_guard<std::mutex> lk(mu_);
      cls_.ClearReplyPending();
    }
    net::RecordLinkFailure(cmd_.status, STATUS_IO_TIMEOUT);
    if (!msg_cmd_) {
      Log(MSG_WATCHDOG, 300, STATUS_IO_TIMEOUT, cfg_.command_timeout, NumberFormat::kDecimal);
      msg_cmd_ = true;
    }
    wake_.Set();
  }
}

// The data step: received bytes go to the port's receive processing (through
// the TLS receive buffers with encryption); the data path moves the bytes of
// writes to the data link and completes them.
void Session::DataStep() {
  // Receive.
  if (data_.tls_on) {
    ReceiveTls();
  } else {
    // The received bytes change places with the empty work buffer (both
    // keep their capacity), so that they reach the port's receive
    // processing without a copy; what the port does not take goes back in
    // front of what came meanwhile.
    uint64_t purges;
    {
      std::lock_guard<std::mutex> lk(mu_);
      rx_work_.clear();
      std::swap(rx_, rx_work_);
      rx_held_ = rx_work_.size();
      purges = rx_purges_;
    }
    if (!rx_work_.empty()) {
      const size_t used = std::min(port_->ReceiveBytes(rx_work_.data(), rx_work_.size()),
                                   rx_work_.size());
      std::lock_guard<std::mutex> lk(mu_);
      // A purge meanwhile dropped them all: what rx_ holds now came after it.
      if (purges == rx_purges_ && used < rx_work_.size())
        rx_.insert(rx_.begin(), rx_work_.begin() + static_cast<std::ptrdiff_t>(used),
                   rx_work_.end());
      rx_held_ = 0;
    }
  }

  const bool up =
      data_.status.load() == STATUS_SUCCESS && reconnect() == ReconnectState::kHealthy;
  if (up) {
    // A receive for bytes the indication left with the transport.
    size_t room;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const size_t fill = data_.tls_on ? data_.raw.size() : rx_.size() + rx_held_;
      room = kRxCapacity > fill ? kRxCapacity - fill : 0;
    }
    const size_t announced = data_.announced.load();
    if (announced && room && !data_.recv_busy.load()) {
      const size_t n = std::min({room, announced, data_.recv_buf.size()});
      data_.announced.store(announced - n);
      data_.recv_chain = {data_.recv_buf.data(), n, nullptr};
      data_.recv_busy.store(true);
      const NTSTATUS st =
          data_.tcp.Receive(&data_.recv_chain, n, &data_.recv_req, &Session::OnRecvDone, &data_);
      if (st != STATUS_PENDING && !NT_SUCCESS(st)) {
        data_.recv_busy.store(false);
        net::RecordLinkFailure(data_.status, st);
      }
    }
  }

  // Send completion of the data path's last send.
  if (path_->send_in_flight() && data_send_done_.exchange(false))
    path_->OnSendComplete(data_send_status_.load());
  if (purge_tx_.exchange(false)) path_->RequestPurgeTransmit();
  while (path_->Step()) {
    if (path_->send_in_flight() && data_send_done_.exchange(false))
      path_->OnSendComplete(data_send_status_.load());
  }
}

// A transmit purge that found bytes in flight ends once
// their send has finished: they may have reached the device after its
// first purge, so it purges once more. The data path starts no send in
// between, so nothing written after the purge is caught by it.
void Session::FinishTransmitPurge() {
  if (path_->purge_state() != DataPath::PurgeState::kAwaitInFlight) return;
  if (path_->send_in_flight() && !data_send_done_.load()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    images_.command.PurgeTransmit();
  }
  path_->FinishPurge();
}

// Moves the TLS bytes of the data link into the receive buffers and hands
// the plaintext of complete records to the port.
void Session::ReceiveTls() {
  if (!data_.tls_ready.load() || !tls_rx_) return;
  for (int round = 0; round < 16; ++round) {
    size_t taken = 0, left = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // A receive purge: checked before any byte leaves the raw queue, so
      // that its first rx_purge_raw_ bytes are still those of before it.
      if (rx_purge_) {
        rx_purge_ = false;
        tls_rx_->DiscardReceived(rx_purge_raw_);
      }
      if (!data_.raw.empty()) {
        taken = tls_rx_->Append(data_.raw.data(), data_.raw.size());
        data_.raw.erase(data_.raw.begin(),
                        data_.raw.begin() + static_cast<std::ptrdiff_t>(taken));
      }
      left = data_.raw.size();
    }
    const TlsReceive::Result r = tls_rx_->Process(*port_, data_.recv_busy.load());
    if (r == TlsReceive::Result::kGrown) continue;
    if (r == TlsReceive::Result::kFailed) {
      // The record stream cannot be followed past a record that does not
      // decrypt: the link is renewed.
      tls_rx_->Clear();
      data_.tcp.Abort();
      net::RecordLinkFailure(data_.status, STATUS_UNEXPECTED_NETWORK_ERROR);
      wake_.Set();
      return;
    }
    // Bytes that waited behind a full buffer go in once records left it.
    if (left == 0 || taken == 0) return;
  }
}

// The loop waits for a wake-up, at most until the next follow-output poll
// and never longer than 100 ms.
int64_t Session::WaitTimeout() const {
  int64_t t = 100 * kMs;
  if (path_ && path_->follow_poll_armed()) {
    const int64_t left = path_->follow_poll_time() - Now();
    // A due poll that cannot go out yet waits for what holds it (the reply,
    // the send completion, the reconnect), each of which wakes the loop;
    // polling for it every millisecond would only burn the processor.
    bool blocked = reconnect() != ReconnectState::kHealthy || cmd_.send_busy.load() ||
                   cmd_.status.load() != STATUS_SUCCESS;
    if (!blocked) {
      std::lock_guard<std::mutex> lk(mu_);
      blocked = cls_.reply_pending();
    }
    if (left > 0 || !blocked) t = std::clamp<int64_t>(left, 1 * kMs, t);
  }
  return t;
}

bool Session::PathSink::Up() const {
  return s_->data_.status.load() == STATUS_SUCCESS &&
         s_->reconnect() == ReconnectState::kHealthy;
}

NTSTATUS Session::PathSink::Send(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  s_->data_send_done_.store(false);
  const NTSTATUS st = s_->SendBytes(s_->data_, first, second);
  if (!NT_SUCCESS(st)) return st;
  return STATUS_PENDING;
}

NTSTATUS Session::AdmitWrite(serial::PortContext&, serial::Request& request) {
  bool tx_empty = false;
  NTSTATUS st = STATUS_PENDING;
  {
    std::lock_guard<std::mutex> lk(path_mu_);
    if (path_ready_) st = path_ready_->AdmitWrite(request, &tx_empty);
  }
  // The event may complete a wait, whose completion may write again.
  if (tx_empty) port_->SignalEvent(serial::kEvTxEmpty);
  return st;
}

void Session::OnBrakeTimer(serial::PortContext&) {
  std::lock_guard<std::mutex> lk(path_mu_);
  if (path_ready_) path_ready_->OnBrakeTimer();
}

}  // namespace portvane::lanbox
