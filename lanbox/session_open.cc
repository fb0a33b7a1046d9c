/*
 * Brings a session up on the worker thread: it loads the settings, resets what an earlier open
 * left, makes both endpoints, then resolves the target and connects. The command link comes first
 * and carries the password command; the data link follows, and only then is the device's answer
 * awaited. That answer decides between a wrong password, a timeout and a usable status, from which
 * the first command image is built. The links share resolved_ and one deadline, while register
 * images, answer flags and raw receive queues are touched under mu_.
 */
#include "lanbox/session_worker.h"

#include <arpa/inet.h>

#include "lanbox/internal/session_constants.h"
#include "net/connect_retry.h"
#include "net/resolver.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "serial/port_context.h"

namespace portvane::lanbox {

using namespace session;
using eventlog::NumberFormat;

namespace {

// The rule keeps the clock and writer as pointers, so both must outlive its use; ConnectLink holds
// the writer in its own frame for the whole call.
[[gnu::noinline]] void FillRule(net::ConnectRetry* rule, const net::TransportLoop& loop,
                                const Clock* clock, int64_t deadline,
                                const net::EventWriter* write, const std::string& port,
                                uint32_t unique) {
  rule->min_local_port = loop.min_local_port();
  rule->max_local_port = loop.max_local_port();
  rule->clock = clock;
  rule->deadline = deadline;
  rule->write = write;
  rule->port = port;
  rule->unique_value = unique;
}

}  // namespace

// ---------------------------------------------------------------------------
// Open

NTSTATUS Session::DoOpen() {
  // Thread measures from here when it holds back a failed open for 1000 ms: a failure after 300 ms
  // is reported about 700 ms later.
  open_begin_ = Now();
  if (env_.write_opened_by) env_.write_opened_by(pid_);

  reg::Key machine = reg::Key::LocalMachine();
  ConfigSource src;
  src.machine = &machine;
  src.port_key = env_.port_key;
  src.dos_name = env_.dos_name;
  src.clock = env_.clock;
  src.log = env_.log;
  src.marks = &marks_;
  NTSTATUS st = ReadConfiguration(src, ReadPurpose::kOpen, &cfg_, &rates_);
  if (!NT_SUCCESS(st)) return st;
  // Zero means not resolved yet, so each open looks the target up again, while later connects
  // within the same open reuse the address.
  resolved_ = 0;

  // A failure further down does not free these buffers here; Thread does so when it sees the
  // failing status.
  port_->AllocateBuffers(kReadRing, kTransmitRingSize);  // the data path's ring
  if (!path_) {
    path_ = std::make_unique<DataPath>(*port_, sink_, DataPathConfig{cfg_.flags});
  }
  path_->SetConfig(DataPathConfig{cfg_.flags});
  path_->ResetForOpen();
  tls_rx_ = std::make_unique<TlsReceive>(&data_.tls);
  data_send_done_.store(false);
  // A purge request left over from an earlier open would make the first DataStep purge the new
  // open's transmit data.
  purge_tx_.store(false);
  {
    // AdmitWrite and OnBrakeTimer reach the path through this pointer under the same lock, so it
    // is published only once the path has been configured and reset.
    std::lock_guard<std::mutex> lk(path_mu_);
    path_ready_ = path_.get();
  }
  port_->SetSettableBaud(rates_.SettableMask());
  port_->SetImmediateCharDirect((cfg_.flags & kFlagImmediateBypass) != 0);
  for (Link* l : {static_cast<Link*>(&cmd_), static_cast<Link*>(&data_)}) {
    l->send_buf.assign(kDataChunk + kTesselRecordOverhead + 64, 0);
    l->tls_on = cfg_.encryption != 0;
    l->tls_ready.store(false);
    // Both links start out as failed, so links_healthy and PathSink::Up stay false until Connect
    // has stored success.
    l->status.store(STATUS_UNSUCCESSFUL);
    l->send_busy.store(false);
  }
  data_.recv_buf.assign(kDataChunk, 0);
  data_.recv_busy.store(false);
  data_.announced.store(0);
  st = MakeEndpoint(cmd_);
  if (NT_SUCCESS(st)) st = MakeEndpoint(data_);
  if (!NT_SUCCESS(st)) {
    CloseLink(cmd_);
    CloseLink(data_);
    return st;
  }

  // Per-open state.
  {
    std::lock_guard<std::mutex> lk(mu_);
    images_ = RegisterImages{};
    cls_.Reset();
    status_arrived_ = want_fresh_ = false;
    control_ = 0;
    device_tx_count_ = 0;
    rx_.clear();
    rx_purge_ = false;
    cmd_.raw.clear();
    data_.raw.clear();
  }
  first_status_seen_ = false;
  msg_data_ = msg_cmd_ = msg_resources_ = false;
  SetReconnect(ReconnectState::kHealthy);
  next_step_ = 0;
  // The first poll is a full poll_rate away; ServiceCommandLink sets later ones 50 ms shorter. A
  // rate of 1000 gives 1000 ms, then 950.
  next_poll_ = Now() + static_cast<int64_t>(cfg_.poll_rate) * kMs;

  st = Connect();
  if (NT_SUCCESS(st)) {
    cmd_.status.store(STATUS_SUCCESS);
    data_.status.store(STATUS_SUCCESS);
    return st;
  }
  // These two failures end the open even when kFlagOpenWhenUnreachable is set. Any other one, a
  // wrong password included, is left to the reconnect machine under that flag.
  const bool config_or_resources =
      st == STATUS_INSUFFICIENT_RESOURCES || st == STATUS_DEVICE_CONFIGURATION_ERROR;
  if ((cfg_.flags & kFlagOpenWhenUnreachable) && !config_or_resources) {
    // The open succeeds; the reconnect machine takes over.
    AbortLink(cmd_);
    AbortLink(data_);
    // Connect may have stored success for a link before a later step failed, so both are marked as
    // failed again.
    cmd_.status.store(STATUS_UNSUCCESSFUL);
    data_.status.store(STATUS_UNSUCCESSFUL);
    msg_data_ = msg_cmd_ = true;  // the open already said why
    SetReconnect(ReconnectState::kDropLinks);
    return STATUS_SUCCESS;
  }
  AbortLink(cmd_);
  AbortLink(data_);
  CloseLink(cmd_);
  CloseLink(data_);
  return st;
}

// Numeric IPv4 text is taken directly, without a lookup. With no resolver in env_, a host name
// fails with STATUS_UNSUCCESSFUL and entry 400.
NTSTATUS Session::Resolve() {
  if (resolved_ != 0) return STATUS_SUCCESS;
  in_addr a{};
  if (inet_pton(AF_INET, cfg_.target_address.c_str(), &a) == 1) {
    resolved_ = a.s_addr;
    return STATUS_SUCCESS;
  }
  // Every name goes to the servers as it is; what they answer decides.
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  uint32_t address = 0;
  if (env_.dns)
    st = env_.dns->ResolveHost(env_.dos_name, eventlog::Utf8ToUtf16(cfg_.target_address),
                               &address, cfg_.connect_timeout);
  if (!NT_SUCCESS(st) || address == 0) {
    // An answer of address 0 counts as a failure, because 0 in resolved_ stands for no address.
    if (NT_SUCCESS(st)) st = STATUS_UNSUCCESSFUL;
    if (st == STATUS_NO_MATCH) {
      // No such host: the name is wrong, and the entry names it (%4, after
      // the number 0 as %3).
      Log(MSG_BAD_HOST_NAME, 401, st, 0, NumberFormat::kDecimal, cfg_.target_address);
    } else {
      Log(MSG_RESOLUTION_FAILED, 400, st);
    }
    return st;
  }
  resolved_ = address;
  return STATUS_SUCCESS;
}

template <typename L>
NTSTATUS Session::ConnectLink(L& l, uint32_t remote_port, int64_t deadline, uint32_t unique,
                              uint32_t* address_failures) {
  net::EventWriter write = [this](const eventlog::EntrySpec& e) {
    if (env_.log) env_.log->Write(e);
  };
  net::ConnectRetry rule;
  FillRule(&rule, *env_.loop, env_.clock, deadline, &write, env_.dos_name, unique);
  return net::ConnectWithLocalPortRetry(
      [&] {
        // Cancellation is noticed between attempts, not during one. Thread clears create_ once
        // DoOpen returns, so connects made after the open skip this test.
        if (create_ && create_->cancel_requested()) return STATUS_CANCELLED;
        return l.tcp.Connect(resolved_, static_cast<uint16_t>(remote_port), cfg_.connect_timeout);
      },
      [&] { return MakeEndpoint(l); }, rule, address_failures);
}

NTSTATUS Session::ConnectCommandLink(int64_t deadline, uint32_t* address_failures) {
  return ConnectLink(cmd_, cfg_.command_port, deadline, 402, address_failures);
}

// Every failure but a used local port is retried here, not in the rule.
NTSTATUS Session::ConnectDataLink(int64_t deadline, uint32_t* address_failures) {
  for (;;) {
    const NTSTATUS st = ConnectLink(data_, cfg_.data_port, 0, 405, address_failures);
    if (NT_SUCCESS(st) || st == STATUS_ADDRESS_ALREADY_EXISTS || st == STATUS_CANCELLED) return st;
    // The coming pause is counted in: with 300 ms left and a pause of 500, the loop gives up now.
    // The deadline limits when a retry may start, not how long an attempt runs, and the first
    // attempt is made even if the deadline has passed.
    if (Now() + kRetryPauseMs * kMs >= deadline) {
      Log(MSG_NO_DATA_LINK, 406, st);
      return st;
    }
    SleepMs(kRetryPauseMs);
    MakeEndpoint(data_);
  }
}

NTSTATUS Session::Connect() {
  const int64_t t0 = Now();
  // The timeout is in seconds, so 30 becomes 30,000 ms. The clock starts before the name lookup,
  // whose time therefore counts against both links.
  const int64_t deadline = t0 + static_cast<int64_t>(cfg_.extended_timeout) * 1000 * kMs;
  NTSTATUS st = Resolve();
  if (!NT_SUCCESS(st)) {
    resolved_ = 0;
    return st;
  }
  uint32_t address_failures = 0;
  st = ConnectCommandLink(deadline, &address_failures);
  if (!NT_SUCCESS(st)) {
    if (st == STATUS_CONNECTION_REFUSED)
      Log(MSG_REFUSED, 403, st, resolved_, NumberFormat::kIpv4);
    else if (st != STATUS_ADDRESS_ALREADY_EXISTS && st != STATUS_CANCELLED)
      Log(MSG_NOT_RESPONDING, 404, st, resolved_, NumberFormat::kIpv4);
    return st;
  }
  if (cmd_.tls_on) {
    st = Handshake(cmd_);
    if (!NT_SUCCESS(st)) {
      Log(MSG_TLS_FAILED, 411, st);
      return st;
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Flags and event are cleared before the password goes out; clearing them afterwards could
    // wipe out a quick answer.
    cls_.ClearAnswerFlags();
  }
  reply_.Reset();
  cmd_.status.store(STATUS_SUCCESS);
  st = SendCommand(CommandMode::kPassword);
  if (!NT_SUCCESS(st)) {
    Log(MSG_NOT_RESPONDING, 404, st, resolved_, NumberFormat::kIpv4);
    return st;
  }

  st = ConnectDataLink(deadline, &address_failures);
  if (!NT_SUCCESS(st)) return st;
  if (data_.tls_on) {
    st = Handshake(data_);
    if (!NT_SUCCESS(st)) {
      Log(MSG_TLS_FAILED, 412, st);
      return st;
    }
  }
  data_.status.store(STATUS_SUCCESS);

  // The result of the wait is not used, as the flags decide: if neither is set, the connect ends
  // as a timeout.
  reply_.Wait(static_cast<int64_t>(cfg_.connect_timeout) * kMs);
  bool password_requested, status_received;
  {
    std::lock_guard<std::mutex> lk(mu_);
    password_requested = cls_.password_requested();
    status_received = cls_.status_received();
  }
  // Tested before the status, so a password request wins when both flags are set.
  if (password_requested) {
    if (cfg_.password.length == 0)
      Log(MSG_PASSWORD_MISSING, 408, STATUS_WRONG_PASSWORD, resolved_, NumberFormat::kIpv4);
    else
      Log(MSG_PASSWORD_WRONG, 407, STATUS_WRONG_PASSWORD);
    return STATUS_WRONG_PASSWORD;
  }
  if (status_received) {
    InitImagesFromStatus();
    reply_.Reset();
    // Neither a failed send nor a missing reply to this command fails the connect; the status
    // received above is enough.
    if (NT_SUCCESS(SendCommand(CommandMode::kNormal))) WaitReply(cfg_.connect_timeout);
    return STATUS_SUCCESS;
  }
  Log(MSG_NO_STATUS, 409, STATUS_IO_TIMEOUT);
  return STATUS_IO_TIMEOUT;
}

// Needs a device status in images_.status, which Connect checks first. The caller must not hold
// mu_, since it is locked here after the port settings have been read.
void Session::InitImagesFromStatus() {
  const serial::LineSettings ls = port_->Settings();
  PortSettings ps;
  ps.baud_rate = ls.baud_rate;
  ps.line_control = ls.line_control;
  ps.control_handshake = ls.handflow.ControlHandShake;
  ps.flow_replace = ls.handflow.FlowReplace;
  ps.xon_char = ls.chars.XonChar;
  ps.xoff_char = ls.chars.XoffChar;
  ps.error_char = ls.chars.ErrorChar;
  WarnUnsupportedHandshake(ps.control_handshake, ps.flow_replace, env_.dos_name, *env_.log,
                           &marks_);
  std::lock_guard<std::mutex> lk(mu_);
  images_.saved = images_.status;
  images_.command.Initialize(images_.status, ps, cfg_, rates_);
  first_status_seen_ = true;
}

bool Session::WaitReply(uint32_t ms) {
  // Widened before the multiplication, so that a long timeout cannot overflow 32 bits.
  return reply_.Wait(static_cast<int64_t>(ms) * kMs);
}

}  // namespace portvane::lanbox
