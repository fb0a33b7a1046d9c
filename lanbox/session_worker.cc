#include "lanbox/session_worker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "net/connect_retry.h"
#include "net/resolver.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "serial/port_context.h"
#include "serial/serial_defs.h"

namespace portvane::lanbox {

using eventlog::NumberFormat;
using serial::DeviceNeed;

namespace {

constexpr int64_t kMs = k100nsPerMs;
constexpr size_t kReadRing = 4096;
constexpr size_t kTransmitRing = 512;
constexpr size_t kDataChunk = 512;
constexpr uint32_t kRetryPauseMs = 100;

// Message ids of the worker.
constexpr uint32_t MSG_NO_THREAD = 0xe0040133;
constexpr uint32_t MSG_NOT_RESPONDING = 0xe0040137;
constexpr uint32_t MSG_NO_DATA_LINK = 0xe0040138;
constexpr uint32_t MSG_NO_STATUS = 0xe0040139;
constexpr uint32_t MSG_DATA_LINK_FAILED = 0xe004013b;
constexpr uint32_t MSG_CMD_LINK_FAILED = 0xe004013c;
constexpr uint32_t MSG_WATCHDOG = 0xe004013d;
constexpr uint32_t MSG_RECONNECT_RESOURCES = 0xe004013e;
constexpr uint32_t MSG_PASSWORD_MISSING = 0xe0040142;
constexpr uint32_t MSG_PASSWORD_WRONG = 0xe0040143;
constexpr uint32_t MSG_REFUSED = 0xe0040146;
constexpr uint32_t MSG_BAD_HOST_NAME = 0xe004014b;
constexpr uint32_t MSG_RESOLUTION_FAILED = 0xe004014c;
constexpr uint32_t MSG_TLS_FAILED = 0xe004014f;
constexpr uint32_t MSG_RECONNECTED = 0x60040067;
constexpr uint32_t MSG_DRAIN_DISCARD = 0xa00400cf;
constexpr uint32_t MSG_BYTE_WRITES = 0x60040066;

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

// 16550 line control of the serial interface's line settings.
uint8_t LineControlOf(const serial::SERIAL_LINE_CONTROL& lc) {
  uint8_t v = static_cast<uint8_t>((lc.WordLength - 5) & kLcrDataBitsMask);
  if (lc.StopBits != 0) v |= kLcrTwoStopBits;
  if (lc.Parity != 0) {
    static constexpr uint8_t kType[5] = {0, 0, 1, 2, 3};  // none, odd, even, mark, space
    v |= kLcrParityEnable;
    v |= static_cast<uint8_t>(kType[std::min<uint8_t>(lc.Parity, 4)] << kLcrParityTypeShift);
  }
  return v;
}

template <typename T>
bool InputAs(const serial::Request& r, T* out) {
  if (r.input.size() < sizeof(T)) return false;
  std::memcpy(out, r.input.data(), sizeof(T));
  return true;
}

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

size_t RecordLength(const std::vector<uint8_t>& raw) {
  if (raw.size() < kTesselRecordHeaderSize) return 0;
  const size_t len = kTesselRecordHeaderSize + (static_cast<size_t>(raw[3]) << 8 | raw[4]);
  return raw.size() >= len ? len : 0;
}

}  // namespace

Session::Session(LanboxEnv env)
    : env_(std::move(env)), cmd_(this, *env_.loop, false), data_(this, *env_.loop, true) {}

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

void Session::Close() {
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
// Open

NTSTATUS Session::DoOpen() {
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
  resolved_ = 0;

  port_->AllocateBuffers(kReadRing, kTransmitRing);
  if (!path_) {
    path_ = std::make_unique<DataPath>(*port_, sink_, DataPathConfig{cfg_.flags});
  }
  path_->SetConfig(DataPathConfig{cfg_.flags});
  path_->ResetForOpen();
  tls_rx_ = std::make_unique<TlsReceive>(&data_.tls);
  data_send_done_.store(false);
  purge_tx_.store(false);
  {
    std::lock_guard<std::mutex> lk(path_mu_);
    path_ready_ = path_.get();
  }
  port_->SetSettableBaud(rates_.SettableMask());
  port_->SetImmediateCharDirect((cfg_.flags & kFlagImmediateBypass) != 0);
  for (Link* l : {&cmd_, &data_}) {
    l->send_buf.assign(kDataChunk + kTesselRecordOverhead + 64, 0);
    l->recv_buf.assign(kDataChunk, 0);
    l->tls_on = cfg_.encryption != 0;
    l->tls_ready.store(false);
    l->status.store(STATUS_UNSUCCESSFUL);
    l->send_busy.store(false);
    l->recv_busy.store(false);
    l->announced.store(0);
  }
  for (Link* l : {&cmd_, &data_}) {
    st = MakeEndpoint(*l);
    if (!NT_SUCCESS(st)) {
      CloseLink(cmd_);
      CloseLink(data_);
      return st;
    }
  }

  // Per-open state.
  {
    std::lock_guard<std::mutex> lk(mu_);
    images_ = RegisterImages{};
    cls_.Reset();
    status_arrived_ = want_fresh_ = false;
    control_unsent_ = control_in_send_ = control_sent_ = false;
    device_tx_count_ = 0;
    rx_.clear();
    rx_purge_ = false;
    cmd_.raw.clear();
    data_.raw.clear();
  }
  first_status_seen_ = false;
  msg_data_ = msg_cmd_ = msg_resources_ = false;
  reconnect_.store(0);
  next_step_ = 0;
  next_poll_ = Now() + static_cast<int64_t>(cfg_.poll_rate) * kMs;

  st = Connect();
  if (NT_SUCCESS(st)) {
    cmd_.status.store(STATUS_SUCCESS);
    data_.status.store(STATUS_SUCCESS);
    return st;
  }
  const bool config_or_resources =
      st == STATUS_INSUFFICIENT_RESOURCES || st == STATUS_DEVICE_CONFIGURATION_ERROR;
  if ((cfg_.flags & kFlagOpenWhenUnreachable) && !config_or_resources) {
    // The open succeeds; the reconnect machine takes over.
    AbortLink(cmd_);
    AbortLink(data_);
    cmd_.status.store(STATUS_UNSUCCESSFUL);
    data_.status.store(STATUS_UNSUCCESSFUL);
    msg_data_ = msg_cmd_ = true;  // the open already said why
    reconnect_.store(1);
    return STATUS_SUCCESS;
  }
  AbortLink(cmd_);
  AbortLink(data_);
  CloseLink(cmd_);
  CloseLink(data_);
  return st;
}

NTSTATUS Session::MakeEndpoint(Link& l) {
  net::EventWriter write = [this](const eventlog::EntrySpec& e) {
    if (env_.log) env_.log->Write(e);
  };
  net::RebuildLog log{&write, env_.dos_name};
  l.disconnected.Reset();
  return l.tcp.Rebuild(this, l.data && !(cfg_.flags & kFlagNoPeriodicPoll), &Session::OnReceive,
                       &Session::OnDisconnect, log);
}

void Session::CloseLink(Link& l) {
  l.tcp.Close();
  l.send_busy.store(false);
  l.recv_busy.store(false);
  l.tls_ready.store(false);
  std::lock_guard<std::mutex> lk(mu_);
  l.raw.clear();
  if (l.data) rx_purge_ = false;  // nothing of the old connection is left
}

void Session::AbortLink(Link& l) {
  if (l.tcp.connected()) l.tcp.Abort();
}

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

NTSTATUS Session::ConnectCommandLink(int64_t deadline, uint32_t* address_failures) {
  net::EventWriter write = [this](const eventlog::EntrySpec& e) {
    if (env_.log) env_.log->Write(e);
  };
  net::ConnectRetry rule;
  FillRule(&rule, *env_.loop, env_.clock, deadline, &write, env_.dos_name, 402);
  return net::ConnectWithLocalPortRetry(
      [&] {
        if (create_ && create_->cancel_requested()) return STATUS_CANCELLED;
        return cmd_.tcp.Connect(resolved_, static_cast<uint16_t>(cfg_.command_port),
                                cfg_.connect_timeout);
      },
      [&] { return MakeEndpoint(cmd_); }, rule, address_failures);
}

NTSTATUS Session::ConnectDataLink(int64_t deadline, uint32_t* address_failures) {
  net::EventWriter write = [this](const eventlog::EntrySpec& e) {
    if (env_.log) env_.log->Write(e);
  };
  for (;;) {
    net::ConnectRetry rule;
    // Every failure but a used local port is retried here, not in the rule.
    FillRule(&rule, *env_.loop, env_.clock, 0, &write, env_.dos_name, 405);
    const NTSTATUS st = net::ConnectWithLocalPortRetry(
        [&] {
          if (create_ && create_->cancel_requested()) return STATUS_CANCELLED;
          return data_.tcp.Connect(resolved_, static_cast<uint16_t>(cfg_.data_port),
                                   cfg_.connect_timeout);
        },
        [&] { return MakeEndpoint(data_); }, rule, address_failures);
    if (NT_SUCCESS(st) || st == STATUS_ADDRESS_ALREADY_EXISTS || st == STATUS_CANCELLED) return st;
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
    cls_.ClearAnswerFlags();
  }
  reply_.Reset();
  cmd_.status.store(STATUS_SUCCESS);
  st = SendCommand(2);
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

  reply_.Wait(static_cast<int64_t>(cfg_.connect_timeout) * kMs);
  bool password_requested, status_received;
  {
    std::lock_guard<std::mutex> lk(mu_);
    password_requested = cls_.password_requested();
    status_received = cls_.status_received();
  }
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
    if (NT_SUCCESS(SendCommand(0))) WaitReply(cfg_.connect_timeout);
    return STATUS_SUCCESS;
  }
  Log(MSG_NO_STATUS, 409, STATUS_IO_TIMEOUT);
  return STATUS_IO_TIMEOUT;
}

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
  return reply_.Wait(static_cast<int64_t>(ms) * kMs);
}

// ---------------------------------------------------------------------------
// TLS-PSK handshake on one link, over the link's own indications.

NTSTATUS Session::Handshake(Link& l) {
  const int64_t deadline = Now() + static_cast<int64_t>(cfg_.connect_timeout) * kMs;
  const std::string identity = cfg_.PskIdentityUtf8();
  auto hs = std::make_unique<TlsHandshakeContext>();
  tessel_session_init(&l.tls, TESSEL_ROLE_CLIENT);
  tessel_handshake_init(hs.get(), cfg_.preshared_key.bytes.data(), cfg_.preshared_key.length,
                        reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
  std::vector<uint8_t> out(4096);
  std::vector<uint8_t> in;
  NTSTATUS st = STATUS_SUCCESS;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      in.insert(in.end(), l.raw.begin(), l.raw.end());
      l.raw.clear();
    }
    uint64_t out_len = 0, consumed = 0;
    const TesselResult r = tessel_handshake(hs.get(), &l.tls, out.data(), out.size(), &out_len,
                                            in.data(), in.size(), &consumed);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(consumed, in.size())));
    if (out_len > 0) {
      l.send_done.Reset();
      l.send_busy.store(true);
      l.send_chain = {out.data(), static_cast<size_t>(out_len), nullptr};
      NTSTATUS s = l.tcp.Send(&l.send_chain, out_len, &l.send_req, &Session::OnSendDone, &l);
      if (s == STATUS_PENDING) {
        if (!l.send_done.Wait(std::max<int64_t>(0, deadline - Now()))) s = STATUS_IO_TIMEOUT;
        else s = l.send_req.status;
      } else if (!NT_SUCCESS(s)) {
        l.send_busy.store(false);
      }
      if (!NT_SUCCESS(s)) {
        st = s;
        break;
      }
    }
    if (r < 0) {
      st = r == TESSEL_UNEXPECTED_MESSAGE ? STATUS_LOGON_FAILURE
           : r == TESSEL_INVALID_MESSAGE  ? static_cast<NTSTATUS>(0xC0000442)
                                          : STATUS_UNEXPECTED_NETWORK_ERROR;
      break;
    }
    if (hs->state == tessel_client_hsk_done) {
      std::lock_guard<std::mutex> lk(mu_);
      // Bytes after the handshake are records for the session.
      l.raw.insert(l.raw.begin(), in.begin(), in.end());
      l.tls_ready.store(true);
      break;
    }
    if (r == TESSEL_OK && out_len > 0) continue;
    if (r == TESSEL_OK && consumed > 0) continue;
    const int64_t left = deadline - Now();
    if (left <= 0 || !NT_SUCCESS(l.tcp.last_status()) || l.disconnected.IsSet()) {
      st = left <= 0 ? STATUS_IO_TIMEOUT : STATUS_UNEXPECTED_NETWORK_ERROR;
      break;
    }
    l.rx_event.Wait(std::min<int64_t>(left, 100 * kMs));
  }
  std::memset(hs.get(), 0, sizeof *hs);
  if (!NT_SUCCESS(st)) {
    l.tcp.Abort();
    return st;
  }
  // Records that came with the last handshake flight (the worker's data
  // step takes those of the data link).
  if (l.data) {
    wake_.Set();
    return STATUS_SUCCESS;
  }
  std::lock_guard<std::mutex> lk(mu_);
  TlsRecordsLocked(l);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Sending

NTSTATUS Session::SendBytes(Link& l, const uint8_t* p, size_t n) {
  if (l.send_busy.load()) return STATUS_UNSUCCESSFUL;
  size_t len = n;
  if (l.tls_on) {
    uint64_t out_len = 0, consumed = 0;
    if (l.send_buf.size() < n + kTesselRecordOverhead) l.send_buf.resize(n + kTesselRecordOverhead);
    if (tessel_encrypt(&l.tls, l.send_buf.data(), l.send_buf.size(), &out_len, p, n, &consumed) !=
        TESSEL_OK)
      return STATUS_UNEXPECTED_NETWORK_ERROR;
    len = static_cast<size_t>(out_len);
  } else {
    if (l.send_buf.size() < n) l.send_buf.resize(n);
    std::memcpy(l.send_buf.data(), p, n);
  }
  l.send_chain = {l.send_buf.data(), len, nullptr};
  l.send_plain.store(n);
  l.send_done.Reset();
  l.send_busy.store(true);
  const NTSTATUS st = l.tcp.Send(&l.send_chain, len, &l.send_req, &Session::OnSendDone, &l);
  if (st != STATUS_PENDING && !NT_SUCCESS(st)) {
    l.send_busy.store(false);
    l.send_plain.store(0);
    net::RecordLinkFailure(l.status, st);
    return st;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Session::SendCommand(int mode) {
  if (cmd_.send_busy.load()) return STATUS_UNSUCCESSFUL;
  std::unique_lock<std::mutex> lk(mu_);
  if (!cls_.BeginSend(Now(), cfg_.command_timeout)) return STATUS_UNSUCCESSFUL;
  const CommandPacket packet =
      mode == 2 ? PasswordPacket(cfg_) : images_.command.TakeSend(mode == 1);
  if (packet.kind == CommandPacket::Kind::kFull && control_unsent_) {
    control_unsent_ = false;
    control_in_send_ = true;
  }
  lk.unlock();
  // The password leaves the send buffer once it has been sent.
  cmd_.wipe_after_send.store(mode == 2);
  const NTSTATUS st = SendBytes(cmd_, packet.data(), packet.size);
  if (mode == 2 && !NT_SUCCESS(st)) WipeSendBuffer(cmd_);

  if (!NT_SUCCESS(st)) {
    std::lock_guard<std::mutex> lk(mu_);
    cls_.SendDone();
    cls_.ClearReplyPending();
  }
  return st;
}

void Session::WipeSendBuffer(Link& l) {
  volatile uint8_t* p = l.send_buf.data();
  for (size_t i = 0; i < l.send_buf.size(); ++i) p[i] = 0;
}

// ---------------------------------------------------------------------------
// Transport context

size_t Session::OnReceive(net::TcpLink& link, const uint8_t* data, size_t indicated,
                          size_t available) {
  Session* s = static_cast<Session*>(link.owner());
  Link& l = *s->LinkOf(link);
  std::lock_guard<std::mutex> lk(s->mu_);
  if (!l.data) {
    if (!l.tls_on) {
      s->CommandBytesLocked(data, indicated, available - indicated);
    } else {
      l.raw.insert(l.raw.end(), data, data + indicated);
      if (l.tls_ready.load()) s->TlsRecordsLocked(l);
      l.rx_event.Set();
    }
    return indicated;
  }
  // Data link: take what fits; the rest is fetched later by a posted receive.
  const size_t fill = l.tls_on ? l.raw.size() : s->rx_.size();
  const size_t room = kRxCapacity > fill ? kRxCapacity - fill : 0;
  const size_t n = std::min(indicated, room);
  if (l.tls_on) {
    // The worker decrypts (ReceiveTls).
    l.raw.insert(l.raw.end(), data, data + n);
    l.rx_event.Set();
  } else {
    s->rx_.insert(s->rx_.end(), data, data + n);
  }
  if (n < available) l.announced.store(available - n);
  s->wake_.Set();
  return n;
}

void Session::TlsRecordsLocked(Link& l) {
  for (;;) {
    const size_t len = RecordLength(l.raw);
    if (len == 0) return;
    std::vector<uint8_t> plain(len);
    uint64_t out_len = 0, consumed = 0;
    const TesselResult r =
        tessel_decrypt(&l.tls, plain.data(), plain.size(), &out_len, l.raw.data(), len, &consumed);
    // A record that does not decrypt counts as an empty indication.
    if (r != TESSEL_OK) out_len = 0;
    l.raw.erase(l.raw.begin(), l.raw.begin() + static_cast<std::ptrdiff_t>(len));
    CommandBytesLocked(plain.data(), static_cast<size_t>(out_len), 0);
  }
}

void Session::CommandBytesLocked(const uint8_t* p, size_t n, size_t beyond) {
  const Indication ind = FrameIndication(p, n, beyond);
  if (ind.discarded && env_.log) ReportDiscarded(ind, env_.dos_name, *env_.log, &marks_);
  if (!cls_.OnIndication(Now(), ind)) return;
  if (ind.kind == Indication::Kind::kStatus) {
    images_.status = ind.status;
    device_tx_count_ = TxCount(ind.status);
    status_arrived_ = true;
  }
  reply_.Set();
  wake_.Set();
}

void Session::OnDisconnect(net::TcpLink& link, bool aborted) {
  Session* s = static_cast<Session*>(link.owner());
  Link& l = *s->LinkOf(link);
  net::RecordLinkFailure(l.status, net::DisconnectStatus(aborted));
  l.disconnected.Set();
  l.rx_event.Set();
  s->wake_.Set();
}

void Session::OnSendDone(void* ctx, NTSTATUS status, size_t) {
  Link& l = *static_cast<Link*>(ctx);
  Session* s = l.owner;
  if (!NT_SUCCESS(status)) net::RecordLinkFailure(l.status, status);
  if (!l.data) {
    std::lock_guard<std::mutex> lk(s->mu_);
    s->cls_.SendDone();
    if (s->control_in_send_) {
      s->control_in_send_ = false;
      s->control_sent_ = true;
    }
  }
  if (l.wipe_after_send.exchange(false)) WipeSendBuffer(l);
  l.send_plain.store(0);
  if (l.data) {
    // The worker hands it to the data path.
    s->data_send_status_.store(status);
    s->data_send_done_.store(true);
  }
  l.send_busy.store(false);
  l.send_done.Set();
  s->wake_.Set();
}

void Session::OnRecvDone(void* ctx, NTSTATUS status, size_t bytes) {
  Link& l = *static_cast<Link*>(ctx);
  Session* s = l.owner;
  if (!NT_SUCCESS(status)) {
    net::RecordLinkFailure(l.status, status);
  } else {
    std::lock_guard<std::mutex> lk(s->mu_);
    if (l.tls_on) {
      l.raw.insert(l.raw.end(), l.recv_buf.data(), l.recv_buf.data() + bytes);
      if (l.tls_ready.load() && !l.data) s->TlsRecordsLocked(l);
    } else {
      s->rx_.insert(s->rx_.end(), l.recv_buf.data(), l.recv_buf.data() + bytes);
    }
  }
  l.recv_busy.store(false);
  s->wake_.Set();
}

// ---------------------------------------------------------------------------
// Control requests

serial::ControlDecision Session::OnControl(serial::Request& r) {
  serial::ControlDecision d;
  if (!opened_.load()) return d;
  const bool healthy = cmd_.status.load() == STATUS_SUCCESS && reconnect_.load() == 0;
  std::lock_guard<std::mutex> lk(mu_);
  const RegisterImage& status = images_.status;
  CommandImage& img = images_.command;
  bool device = false;
  switch (r.ioctl_code) {
    case serial::IOCTL_SERIAL_SET_BAUD_RATE: {
      serial::SERIAL_BAUD_RATE b{};
      if (!InputAs(r, &b)) return d;
      const BaudRates::Match m = rates_.Find(b.BaudRate, status[kImgBaud] & kBaudCodeMask);
      if (!m.accepted) {
        d.reject = STATUS_INVALID_PARAMETER;
        return d;
      }
      device = img.SetBaud(m.code, m.keep_device_code, FifoBits(cfg_.fifo_level, b.BaudRate),
                           status);
      break;
    }
    case serial::IOCTL_SERIAL_SET_LINE_CONTROL: {
      serial::SERIAL_LINE_CONTROL lc{};
      if (!InputAs(r, &lc)) return d;
      device = img.SetLineControl(LineControlOf(lc), status);
      break;
    }
    case serial::IOCTL_SERIAL_SET_CHARS: {
      serial::SERIAL_CHARS c{};
      if (!InputAs(r, &c)) return d;
      device = img.SetChars(c.ErrorChar, c.XonChar, c.XoffChar, status);
      break;
    }
    case serial::IOCTL_SERIAL_SET_HANDFLOW: {
      serial::SERIAL_HANDFLOW h{};
      if (!InputAs(r, &h)) return d;
      if (env_.log)
        WarnUnsupportedHandshake(h.ControlHandShake, h.FlowReplace, env_.dos_name, *env_.log,
                                 &marks_);
      device = img.SetHandshake(ComputeHandshake(h.ControlHandShake, h.FlowReplace), status);
      break;
    }
    case serial::IOCTL_SERIAL_SET_DTR: device = img.SetDtr(true, status); break;
    case serial::IOCTL_SERIAL_CLR_DTR: device = img.SetDtr(false, status); break;
    case serial::IOCTL_SERIAL_SET_RTS: device = img.SetRts(true, status); break;
    case serial::IOCTL_SERIAL_CLR_RTS: device = img.SetRts(false, status); break;
    case serial::IOCTL_SERIAL_SET_BREAK_ON: img.BreakOn(); device = true; break;
    case serial::IOCTL_SERIAL_SET_BREAK_OFF: img.BreakOff(); device = true; break;
    case serial::IOCTL_SERIAL_PURGE: {
      // Both purge flags go into the image here, under one lock, so that
      // one command packet carries them; the request completes once it has
      // been sent (and only then empties the local receive buffers,
      // PurgeReceive). The device's transmit buffer is purged only when the
      // port is set up for it.
      uint32_t mask = 0;
      if (!InputAs(r, &mask)) return d;
      if (mask & serial::SERIAL_PURGE_RXCLEAR) {
        img.PurgeReceive();
        device = true;
      }
      if ((mask & serial::SERIAL_PURGE_TXCLEAR) && (cfg_.flags & kFlagPurgeDeviceTx)) {
        img.PurgeTransmit();
        purge_tx_.store(true);  // the transmit ring too (worker)
        device = true;
      }
      break;
    }
    // The three status queries answer from the device's status: a stale one
    // waits for the answer to the next poll unless cached answers will do.
    case serial::IOCTL_SERIAL_GET_MODEMSTATUS:
    case serial::IOCTL_SERIAL_GET_COMMSTATUS:
    case serial::IOCTL_SERIAL_GET_DTRRTS:
      if (healthy && !cls_.CacheAnswers(Now(), cfg_.flags)) {
        want_fresh_ = true;
        d.need = DeviceNeed::kFreshStatus;
      }
      break;
    default: break;
  }
  if (device && healthy) {
    control_unsent_ = true;
    control_sent_ = false;
    d.need = DeviceNeed::kDevice;
  } else if (device && (cfg_.flags & kFlagReportLinkFailure)) {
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
void Session::PurgeReceive() {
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
      sent = control_sent_;
      done = sent || failed;
      if (done) control_sent_ = control_unsent_ = control_in_send_ = false;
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
  if (due && !pending && reconnect_.load() == 0 && !cmd_.send_busy.load()) {
    SendCommand(0);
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
    std::vector<uint8_t>& chunk = rx_work_;  // keeps its capacity between passes
    uint64_t purges;
    {
      std::lock_guard<std::mutex> lk(mu_);
      chunk.assign(rx_.begin(), rx_.end());
      purges = rx_purges_;
    }
    if (!chunk.empty()) {
      const size_t used = port_->ReceiveBytes(chunk.data(), chunk.size());
      std::lock_guard<std::mutex> lk(mu_);
      // A purge meanwhile emptied rx_: what it holds now came after it.
      if (purges == rx_purges_)
        rx_.erase(rx_.begin(),
                  rx_.begin() + static_cast<std::ptrdiff_t>(std::min(used, rx_.size())));
    }
  }

  const bool up = data_.status.load() == STATUS_SUCCESS && reconnect_.load() == 0;
  if (up) {
    // A receive for bytes the indication left with the transport.
    size_t room;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const size_t fill = data_.tls_on ? data_.raw.size() : rx_.size();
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

// A transmit purge that found bytes in flight (purge state 1) ends once
// their send has finished: they may have reached the device after its
// first purge, so it purges once more. The data path starts no send in
// between, so nothing written after the purge is caught by it.
void Session::FinishTransmitPurge() {
  if (path_->purge_state() != 1) return;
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
    bool blocked = reconnect_.load() != 0 || cmd_.send_busy.load() ||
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
  return s_->data_.status.load() == STATUS_SUCCESS && s_->reconnect_.load() == 0;
}

NTSTATUS Session::PathSink::Send(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  // SendBytes copies into the link's send buffer: a ring that wraps is
  // joined here first, a contiguous run goes as it is.
  std::span<const uint8_t> bytes = first;
  if (!second.empty()) {
    buf_.assign(first.begin(), first.end());
    buf_.insert(buf_.end(), second.begin(), second.end());
    bytes = buf_;
  }
  s_->data_send_done_.store(false);
  const NTSTATUS st = s_->SendBytes(s_->data_, bytes.data(), bytes.size());
  if (!NT_SUCCESS(st)) return st;
  return STATUS_PENDING;
}

NTSTATUS Session::AdmitWrite(serial::Request& request) {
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

void Session::OnBrakeTimer() {
  std::lock_guard<std::mutex> lk(path_mu_);
  if (path_ready_) path_ready_->OnBrakeTimer();
}

void Session::WaitStep(int64_t ms) { next_step_ = Now() + ms * kMs; }

void Session::ReconnectStep() {
  int state = reconnect_.load();
  if (state == -1) return;
  if (Now() < next_step_) return;
  const uint32_t timeout = cfg_.connect_timeout;
  auto next = [&](int s) {
    reconnect_.store(s);
    wake_.Set();
  };
  // Goes back to state s after a pause. The pause is set before the state
  // shows it: whoever sees state s sees the pause running.
  auto retry = [&](int s, int64_t ms) {
    WaitStep(ms);
    reconnect_.store(s);
  };
  auto resources = [&](int s, NTSTATUS st) {
    if (!msg_resources_) {
      Log(MSG_RECONNECT_RESOURCES, 320 + static_cast<uint32_t>(s), st);
      msg_resources_ = true;
    }
    WaitStep(500);
  };
  switch (state) {
    case 0: {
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
        reconnect_.store(-1);
        return;
      }
      next(1);
      return;
    }
    case 1:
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
        control_in_send_ = false;
      }
      next(2);
      return;
    case 2:
      if (!NT_SUCCESS(Resolve())) {
        resolved_ = 0;
        WaitStep(25000);
        return;
      }
      next(4);
      return;
    case 3:
      CloseLink(cmd_);
      next(4);
      return;
    case 4:
    case 5:
    case 6: {
      // Connection endpoint, address and association in one step.
      const NTSTATUS st = MakeEndpoint(cmd_);
      if (!NT_SUCCESS(st)) return resources(state, st);
      next(7);
      return;
    }
    case 7: {
      const NTSTATUS st =
          cmd_.tcp.Connect(resolved_, static_cast<uint16_t>(cfg_.command_port), timeout);
      if (!NT_SUCCESS(st)) {
        CloseLink(cmd_);
        retry(3, kRetryPauseMs);
        return;
      }
      next(8);
      return;
    }
    case 8:
      if (cmd_.tls_on && !NT_SUCCESS(Handshake(cmd_))) {
        retry(1, 10000);
        return;
      }
      next(9);
      return;
    case 9: {
      {
        std::lock_guard<std::mutex> lk(mu_);
        cls_.ClearAnswerFlags();
      }
      reply_.Reset();
      SendCommand(2);
      next(10);
      return;
    }
    case 10:
      CloseLink(data_);
      next(11);
      return;
    case 11:
    case 12:
    case 13:
    case 14: {
      const NTSTATUS st = MakeEndpoint(data_);
      if (!NT_SUCCESS(st)) return resources(state, st);
      next(15);
      return;
    }
    case 15: {
      const NTSTATUS st =
          data_.tcp.Connect(resolved_, static_cast<uint16_t>(cfg_.data_port), timeout);
      if (!NT_SUCCESS(st)) {
        CloseLink(data_);
        retry(10, kRetryPauseMs);
        return;
      }
      next(16);
      return;
    }
    case 16:
      if (data_.tls_on && !NT_SUCCESS(Handshake(data_))) {
        retry(10, 5000);
        return;
      }
      next(17);
      return;
    case 17: {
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
        retry(1, 500);
        return;
      }
      if (password) {
        if (cmd_.tcp.connected()) cmd_.tcp.Disconnect(timeout);
        if (data_.tcp.connected()) data_.tcp.Disconnect(timeout);
        retry(1, 10000);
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
      SendCommand(1);
      msg_data_ = msg_cmd_ = msg_resources_ = false;
      data_.send_plain.store(0);
      // What was in flight on the old data link is gone.
      data_send_done_.store(false);
      path_->OnLinkRestored();
      reconnect_.store(0);
      // Announced once writes are admitted again: a write that follows the
      // message never meets the link-down rules.
      Log(MSG_RECONNECTED, 311, STATUS_SUCCESS);
      WaitStep(10000);
      wake_.Set();
      return;
    }
    default: return;
  }
}

// ---------------------------------------------------------------------------
// Close

void Session::DoClose() {
  const uint32_t timeout = cfg_.connect_timeout;
  // An application that wrote byte by byte in a mode that waits for the
  // device is told once why its throughput suffers.
  if (path_->ByteByByteWarning() && !byte_writes_logged_) {
    Log(MSG_BYTE_WRITES, 410, STATUS_SUCCESS);
    byte_writes_logged_ = true;
  }
  if (cmd_.status.load() != STATUS_SUCCESS || data_.status.load() != STATUS_SUCCESS ||
      reconnect_.load() != 0) {
    AbortLink(cmd_);
    AbortLink(data_);
    CloseLink(cmd_);
    CloseLink(data_);
    port_->FreeBuffers();
    return;
  }

  // Drain: what the driver still holds plus what the device still holds.
  reply_.Reset();
  if (NT_SUCCESS(SendCommand(0))) WaitReply(timeout);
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
      if (NT_SUCCESS(SendCommand(0))) last_poll = now;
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
    data_.send_done.Wait(static_cast<int64_t>(timeout) * kMs);
    uint8_t alert[64];
    uint64_t n = 0;
    if (tessel_close_notify(&data_.tls, alert, sizeof alert, &n) == TESSEL_OK && n) {
      data_.send_chain = {data_.send_buf.data(), static_cast<size_t>(n), nullptr};
      std::memcpy(data_.send_buf.data(), alert, n);
      data_.send_done.Reset();
      data_.send_busy.store(true);
      if (data_.tcp.Send(&data_.send_chain, n, &data_.send_req, &Session::OnSendDone, &data_) ==
          STATUS_PENDING)
        data_.send_done.Wait(static_cast<int64_t>(timeout) * kMs);
      else
        data_.send_busy.store(false);
    }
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
    if (NT_SUCCESS(SendCommand(0))) WaitReply(timeout);
  }
  if (cmd_.tls_on && cmd_.tls_ready.load() && cmd_.status.load() == STATUS_SUCCESS) {
    cmd_.send_done.Wait(static_cast<int64_t>(timeout) * kMs);
    uint8_t alert[64];
    uint64_t n = 0;
    if (tessel_close_notify(&cmd_.tls, alert, sizeof alert, &n) == TESSEL_OK && n) {
      std::memcpy(cmd_.send_buf.data(), alert, n);
      cmd_.send_chain = {cmd_.send_buf.data(), static_cast<size_t>(n), nullptr};
      cmd_.send_done.Reset();
      cmd_.send_busy.store(true);
      if (cmd_.tcp.Send(&cmd_.send_chain, n, &cmd_.send_req, &Session::OnSendDone, &cmd_) ==
          STATUS_PENDING)
        cmd_.send_done.Wait(static_cast<int64_t>(timeout) * kMs);
      else
        cmd_.send_busy.store(false);
    }
  }
  if (cmd_.tcp.connected()) {
    cmd_.tcp.Disconnect(timeout);
    cmd_.disconnected.Wait(static_cast<int64_t>(timeout) * kMs);
  }
  CloseLink(cmd_);
  port_->FreeBuffers();
}

}  // namespace portvane::lanbox
