// The calls of a modem port: listening endpoints and pools, the outgoing
// call set-up, hang-up, and the network side of the data path (receptions,
// decoding and delivery, the send buffer's two halves).
#include <algorithm>
#include <climits>

#include "modem/modem_device.h"
#include "modem/modem_network.h"

namespace portvane::modem {

namespace {

// A cause without a case of its own counts as a missing reply.
DisconnectCause DnsCause(uint8_t cause) {
  switch (cause) {
    case net::kCauseNoDnsServer: return DisconnectCause::kNoDnsServers;
    case net::kCauseDnsSendFailed: return DisconnectCause::kCouldNotSendDnsQuery;
    case net::kCauseDnsBadQuery: return DisconnectCause::kDnsError1;
    case net::kCauseDnsServerFailure: return DisconnectCause::kDnsError2;
    case net::kCauseDnsNoSuchHost: return DisconnectCause::kDnsError3;
    case net::kCauseDnsBadQueryType: return DisconnectCause::kDnsError4;
    case net::kCauseDnsRefusedByPolicy: return DisconnectCause::kDnsError5;
    case net::kCauseDnsUnexpectedCode: return DisconnectCause::kUnexpectedDnsError;
    case net::kCauseDnsGarbled: return DisconnectCause::kGarbledDnsReply;
    default: return DisconnectCause::kNoDnsReply;
  }
}

}  // namespace

// ------------------------------------------------------------------ calls

void ModemDevice::SetUpListening() {
  // Index 0 is the plain port and index 1 the TLS port, here and in listen_, listen_shared_ and
  // listen_posted_. A number above 65535 becomes 0, which means no listening, instead of being cut
  // to 16 bits: 70000 would otherwise listen on 4464.
  uint32_t numbers[2] = {config_.listen_port, config_.listen_port_ssl};
  for (uint32_t& n : numbers)
    if (n > 65535) n = 0;
  // With equal numbers the plain endpoint wins and the TLS one is dropped.
  if (numbers[1] == numbers[0]) numbers[1] = 0;
  net::TransportLoop& loop = config_.net->loop();
  for (int which = 0; which < 2; ++which) {
    if (numbers[which] == 0) continue;
    const uint16_t number = static_cast<uint16_t>(numbers[which]);
    auto link = std::make_unique<net::TcpLink>(loop, net::LinkDriver::kModem);
    NTSTATUS st;
    // When a listener for the same number and kind is already registered, this endpoint shares its
    // address instead of opening the number a second time.
    if (net::TcpLink* other = config_.net->FindListener(number, which == 1)) {
      st = link->ShareAddress(*other);
      listen_shared_[which] = true;
    } else {
      st = link->OpenAddress(this, number, true);
    }
    // A failure to get the address costs this endpoint alone: the loop goes on with the other one
    // and ok_ stays as it is. The event's unique value tells which endpoint it was, 300 for plain
    // and 301 for TLS.
    if (st == STATUS_SHARING_VIOLATION) {
      if (config_.log)
        config_.log->Write(config_.dos_name, MSG_LISTEN_PORT_IN_USE, 300 + which, st, number,
                           eventlog::NumberFormat::kDecimal);
      continue;
    }
    if (!NT_SUCCESS(st)) {
      if (config_.log) config_.log->Write(config_.dos_name, MSG_NO_NETWORK_RESOURCES, 310 + which, st);
      continue;
    }
    st = link->SetHandlers(&OnReceiveIndication, &OnDisconnectIndication);
    if (NT_SUCCESS(st)) st = link->OpenConnection(this);
    if (NT_SUCCESS(st)) st = link->SetNoDelay(true);
    if (NT_SUCCESS(st)) st = link->Associate();
    if (!NT_SUCCESS(st)) {
      if (config_.log) config_.log->Write(config_.dos_name, MSG_NO_NETWORK_RESOURCES, 320 + which, st);
      ok_ = false;
      link->Close();
      continue;
    }
    // The registry gets a bare pointer; listen_ keeps the ownership, so the link must not be
    // replaced while it is registered.
    config_.net->AddListener(number, which == 1, link.get());
    listen_[which] = std::move(link);
  }
  dial_ = std::make_unique<net::TcpLink>(loop, net::LinkDriver::kModem);
  PostListens();
}

void ModemDevice::PostListens() {
  for (int which = 0; which < 2; ++which) {
    net::TcpLink* l = listen_[which].get();
    // Repeated calls do not post a second listen on the same endpoint. Whoever resets an endpoint
    // must clear its flag, or it is skipped here and takes no more calls. A listen that fails
    // leaves the flag false, so the next call tries again.
    if (!l || listen_posted_[which]) continue;
    l->SetNoDelay(true);
    const NTSTATUS st = l->StartListen(&wake_);
    listen_posted_[which] = st == STATUS_PENDING || NT_SUCCESS(st);
  }
}

bool ModemDevice::Dial(std::string_view dial_string, bool stay_in_command) {
  if (!config_.net || !dial_) return false;
  DialInput in;
  in.last = last_dial_;
  in.phonebook = [this](unsigned n) { return store_.ReadPhone(n); };
  in.tls_default = m_.s[13] != 0 && tls_port_ != nullptr;
  std::optional<DialTarget> t = ParseDialString(dial_string, in);
  if (!t) return false;
  uint32_t address = t->address;
  if (!t->host.empty()) {
    uint8_t cause = 0;
    // S6 times 1000 is passed here and again to StartConnect, so time spent on the lookup is not
    // taken off the figure for the connection. S6 = 50 gives 50000 both times.
    if (!config_.net->dns().ResolveHost(t->host, &address,
                                        static_cast<uint32_t>(m_.s[6]) * 1000, &cause)) {
      m_.cause = DnsCause(cause);
      return false;
    }
  }
  // Stored after the lookup, so a dial that fails to parse or resolve leaves the earlier redial
  // target alone. For a host name it is the resolved address that is kept, and a redial does no
  // new lookup.
  last_dial_ = {address, t->port, t->port_defaulted};
  StartOutgoingCall(address, t->port, stay_in_command);
  return true;
}

void ModemDevice::StartOutgoingCall(uint32_t address, uint16_t port, bool stay) {
  {
    // With active_ cleared first, a late disconnect of the previous endpoint is ignored and a
    // queued send is freed instead of issued. The loop lock guards active_ against the transport's
    // callbacks.
    std::lock_guard<std::recursive_mutex> lk(config_.net->loop().lock());
    active_ = nullptr;
  }
  // Listening is withdrawn for the length of the outgoing call; EndCall posts it again.
  for (int which = 0; which < 2; ++which) {
    if (!listen_[which]) continue;
    listen_[which]->ResetAfterCall(false);
    listen_posted_[which] = false;
  }
  cipher_.reset();
  dial_->Disassociate();
  dial_->Close();
  // The dial endpoint is built anew for this call. The first step that fails makes the later ones
  // and the connect be skipped.
  NTSTATUS st = dial_->OpenConnection(this);
  if (NT_SUCCESS(st)) st = dial_->SetNoDelay(true);
  if (NT_SUCCESS(st)) st = dial_->OpenAddress(this, 0, true);
  if (NT_SUCCESS(st)) st = dial_->Associate();
  if (NT_SUCCESS(st)) st = dial_->SetHandlers(&OnReceiveIndication, &OnDisconnectIndication);
  // Runs while active_ is still null. If the new endpoint were already active, the reset could
  // wipe out a disconnect it had just reported.
  ResetDataPath();
  {
    std::lock_guard<std::recursive_mutex> lk(config_.net->loop().lock());
    active_ = dial_.get();
  }
  m_.stats.cipher_suite = 0;
  m_.stats.cipher_name.clear();
  EnterState(CallState::kDialing, ModemMode::kDial);
  dial_time_ = Now();
  ignore_keys_ = true;
  key_pressed_ = false;
  stay_in_command_ = stay;
  if (NT_SUCCESS(st)) dial_->StartConnect(address, port, static_cast<uint32_t>(m_.s[6]) * 1000, &wake_);
}

void ModemDevice::Answer() {
  if (m_.call_state != CallState::kRinging) return;
  // The register counts in units of 10 ms, so 20 gives 200 ms. The worker is woken to take up the
  // new deadline.
  answer_due_ = Now() + int64_t{m_.s[sreg::kAnswerDelay]} * 10 * k100nsPerMs;
  // 0 stands for no answer due, so a computed time of 0 is moved to 1.
  if (answer_due_ == 0) answer_due_ = 1;
  wake_.Set();
}

bool ModemDevice::HangUp(DisconnectCause cause) {
  if (m_.call_state == CallState::kIdle) return false;
  m_.cause = cause;
  EndCall();
  return true;
}

void ModemDevice::GoOnline() {
  if (m_.call_state != CallState::kConnected) return;
  // Keep-alive timing restarts after a stay in command mode. With skip_ at 2, the first reception
  // brings it to 1 and is ignored, the second brings it to 0 and becomes the starting point, and
  // the third gives the first interval.
  skip_ = 2;
  chain_clean_ = false;
  EnterState(CallState::kConnected, ModemMode::kOnline);
}

void ModemDevice::Fail(DisconnectCause cause, uint8_t result) {
  m_.cause = cause;
  // The call is torn down before the result is sent, so the modem is already idle and in command
  // mode when the DTE reads it.
  EndCall();
  at_.SendResult(result);
}

void ModemDevice::EndCall() {
  cipher_.reset();
  if (config_.net) {
    std::lock_guard<std::recursive_mutex> lk(config_.net->loop().lock());
    // Must come before the Abort below: a disconnect indication that the abort causes then no
    // longer matches active_ and cannot mark the next call as broken.
    active_ = nullptr;
  }
  if (dial_) dial_->Abort();
  for (int which = 0; which < 2; ++which) {
    if (!listen_[which]) continue;
    listen_[which]->ResetAfterCall(false);
    listen_posted_[which] = false;
  }
  ResetDataPath();
  connection_up_ = false;
  answer_due_ = 0;
  ri_on_ = false;
  EnterState(CallState::kIdle, ModemMode::kCommand);
  // Last, because the endpoints were reset above and new calls are wanted only once the data path
  // is clear and the state is idle.
  PostListens();
}

void ModemDevice::ResetDataPath() {
  tx_head_ = tx_count_ = 0;
  rx_len_ = rx_pos_ = 0;
  plain_len_ = plain_pos_ = 0;
  lookahead_valid_ = false;
  escape_pending_ = false;
  deferred_writes_ = 0;
  decoder_.Reset();
  ident_.reset();
  peer_version_ = 0;
  rx_posted_ = false;
  pass_open_ = false;
  last_was_keep_alive_ = false;
  rx_held_by_xoff_ = false;
  skip_ = 0;
  if (config_.net) {
    // These fields are shared with ReceiveDone and SendDone, which take no lock of their own, so
    // the worker changes them under the loop lock.
    std::lock_guard<std::recursive_mutex> lk(config_.net->loop().lock());
    // Requests still out on an endpoint end with its abort or re-creation;
    // what they report afterwards is no longer looked at.
    rx_done_ = false;
    rx_out_ = false;
    for (SendSlot& s : slots_) s.state = SendSlot::State::kFree;
  }
  broken_.store(false, std::memory_order_release);
  peer_closed_.store(false, std::memory_order_release);
}

bool ModemDevice::Broken() const {
  // A reset or a failed transfer counts at once, even with received bytes still unread.
  if (broken_.load(std::memory_order_acquire)) return true;
  // A peer that closed in order is gone once nothing more can be read: no
  // receive is out and every byte already received has been taken, except
  // in on-line command mode, where what waits is not read until ATO.
  const bool waiting_offline =
      m_.call_state == CallState::kConnected && m_.mode != ModemMode::kOnline;
  return peer_closed_.load(std::memory_order_acquire) && !rx_posted_ &&
         (rx_pos_ >= rx_len_ || waiting_offline);
}

// -------------------------------------------------------- network data path

size_t ModemDevice::OnReceiveIndication(net::TcpLink& link, const uint8_t*, size_t, size_t) {
  // The bytes stay with the transport until the worker's receive takes them.
  auto* self = static_cast<ModemDevice*>(link.owner());
  if (self) self->wake_.Set();
  return 0;
}

void ModemDevice::OnDisconnectIndication(net::TcpLink& link, bool aborted) {
  auto* self = static_cast<ModemDevice*>(link.owner());
  // Indications from an endpoint that does not carry the current call are dropped, such as a late
  // one from a call already ended.
  if (!self || self->active_ != &link) return;
  if (aborted)
    self->broken_.store(true, std::memory_order_release);
  else
    self->peer_closed_.store(true, std::memory_order_release);
  self->wake_.Set();
}

void ModemDevice::ReceiveDone(void* context, NTSTATUS status, size_t bytes) {
  auto* self = static_cast<ModemDevice*>(context);
  // Two flags follow a receive: rx_out_ says the transport still holds rx_buf_, rx_posted_ that
  // the worker has not yet taken the result. This callback clears the first alone and leaves the
  // second to TakeReception.
  self->rx_out_ = false;
  self->rx_done_ = true;
  self->rx_status_ = status;
  self->rx_bytes_ = bytes;
  // The arrival time is taken here, so a worker that wakes late does not distort the carrier
  // deadline or the keep-alive intervals.
  self->rx_time_ = self->Now();
  self->wake_.Set();
}

void ModemDevice::SendDone(void* context, NTSTATUS status, size_t) {
  auto* slot = static_cast<SendSlot*>(context);
  ModemDevice* self = slot->device;
  slot->state = SendSlot::State::kFree;
  // Cancelled sends come from tearing an endpoint down and do not count as a broken connection;
  // nor is a queued slot sent after one.
  if (!NT_SUCCESS(status) && status != STATUS_CANCELLED)
    self->broken_.store(true, std::memory_order_release);
  // The queued half goes out next.
  SendSlot* next = nullptr;
  // The lowest order number goes first, since the slots are reused and their position says nothing
  // about the order of the stream.
  for (SendSlot& s : self->slots_)
    if (s.state == SendSlot::State::kQueued && (!next || s.order < next->order)) next = &s;
  if (next && status != STATUS_CANCELLED) self->IssueLocked(*next);
  self->wake_.Set();
}

// The caller holds the loop lock. Without an active endpoint the slot is freed and its data
// dropped.
void ModemDevice::IssueLocked(SendSlot& slot) {
  if (!active_) {
    slot.state = SendSlot::State::kFree;
    return;
  }
  // Set before Send, because the completion may run inside that call and free the slot. Set
  // afterwards, it would mark a finished slot as outstanding for good.
  slot.state = SendSlot::State::kOutstanding;
  slot.chain = {slot.data, slot.length, nullptr};
  const NTSTATUS st = active_->Send(&slot.chain, slot.length, &slot.request, &SendDone, &slot);
  // A send that completed at once has freed its slot already; one refused
  // before it started runs no completion.
  if (st != STATUS_PENDING && slot.state == SendSlot::State::kOutstanding) {
    slot.state = SendSlot::State::kFree;
    broken_.store(true, std::memory_order_release);
  }
}

// Looks at the slots alone: bytes still in the transmit ring or ciphertext waiting in the TLS
// layer do not count.
bool ModemDevice::SendsIdle() {
  if (!config_.net) return true;
  std::lock_guard<std::recursive_mutex> lk(config_.net->loop().lock());
  for (const SendSlot& s : slots_)
    if (s.state != SendSlot::State::kFree) return false;
  return true;
}

void ModemDevice::TxPut(uint8_t b) {
  // A byte offered to a full ring is dropped without notice, so callers have to watch tx_count_
  // themselves.
  if (tx_count_ >= kCallTxRing) return;
  tx_ring_[(tx_head_ + tx_count_) % kCallTxRing] = b;
  ++tx_count_;
}

void ModemDevice::TakeReception(int64_t now) {
  (void)now;
  if (!config_.net || !rx_posted_) return;
  bool done;
  NTSTATUS status;
  size_t bytes;
  int64_t when;
  {
    // The result is copied out under the lock and rx_done_ cleared with it, so one completion is
    // handled once.
    std::lock_guard<std::recursive_mutex> lk(config_.net->loop().lock());
    done = rx_done_;
    status = rx_status_;
    bytes = rx_bytes_;
    when = rx_time_;
    rx_done_ = false;
  }
  if (!done) return;
  rx_posted_ = false;
  if (!NT_SUCCESS(status) || bytes == 0) {
    // A reception that fails ends the connection (also the orderly end of
    // the stream, once every byte before it has been received).
    broken_.store(true, std::memory_order_release);
    return;
  }
  rx_len_ = bytes;
  rx_pos_ = 0;
  last_reception_ = when;
  // Any reception, not just a keep-alive, pushes the carrier deadline out by S10 tenths of a
  // second, counted from its arrival.
  carrier_deadline_ = when + Tenths(m_.s[10]);
  // A pass covers one reception from its arrival until its last byte has been used up; EndOfPass
  // then judges it as a whole.
  pass_open_ = true;
  pass_time_ = when;
  if (skip_ > 0) --skip_;
}

void ModemDevice::PostReceive() {
  // One receive is out at a time, and none is posted while rx_buf_ holds unread bytes, since the
  // next reception overwrites the buffer from its start.
  if (!connection_up_ || rx_posted_ || rx_pos_ < rx_len_ || Broken()) return;
  // A TLS call in command mode reads nothing: its data waits in the TLS
  // layer and the network until the modem goes on-line again.
  if (cipher_ && cipher_->ReadReady() && m_.mode != ModemMode::kOnline &&
      m_.call_state == CallState::kConnected)
    return;
  // Four deferred writes in a row stop reading, so that pending output gets its turn;
  // NetworkTransmit sets the count back once a write has succeeded.
  if (cipher_ && deferred_writes_ >= 4) return;
  std::lock_guard<std::recursive_mutex> lk(config_.net->loop().lock());
  if (!active_ || rx_out_) return;
  rx_len_ = rx_pos_ = 0;
  rx_chain_ = {rx_buf_, kCallReceiveBuffer, nullptr};
  // The flags are set before Receive, which may complete inside the call. ReceiveDone clears
  // rx_out_, so finding it still set with a status other than pending means that no completion
  // will come.
  rx_out_ = true;
  rx_done_ = false;
  rx_posted_ = true;
  const NTSTATUS st = active_->Receive(&rx_chain_, kCallReceiveBuffer, &rx_req_, &ReceiveDone, this);
  if (st != STATUS_PENDING && rx_out_) {
    // Refused before it started: no completion runs.
    rx_out_ = false;
    rx_posted_ = false;
    broken_.store(true, std::memory_order_release);
  }
}

size_t ModemDevice::InputAvailable() const {
  // On a TLS call this counts decrypted bytes alone, not ciphertext waiting in rx_buf_. A byte
  // held in the look-ahead is not included for either kind of call.
  return cipher_ ? plain_len_ - plain_pos_ : rx_len_ - rx_pos_;
}

bool ModemDevice::FillInput(bool allow_read) {
  if (!cipher_) return rx_pos_ < rx_len_;
  if (plain_pos_ < plain_len_) return true;
  // Without allow_read the answer covers just what is already decrypted; nothing is fed or read.
  if (!allow_read || deferred_writes_ >= 4) return false;
  // FeedNetwork may take less than it is offered. The second round feeds the rest after the first
  // read has made room; when all is fed and no plaintext came out, more network input is needed.
  for (int round = 0; round < 2; ++round) {
    if (rx_pos_ < rx_len_) rx_pos_ += cipher_->FeedNetwork(rx_buf_ + rx_pos_, rx_len_ - rx_pos_);
    const CallCipher::Result r = cipher_->Read(plain_buf_, sizeof plain_buf_);
    if (r.status == CallCipher::Io::kOk && r.count > 0) {
      plain_len_ = r.count;
      plain_pos_ = 0;
      return true;
    }
    if (r.status == CallCipher::Io::kClosed || r.status == CallCipher::Io::kFailed) {
      // The TLS layer failed: the connection counts as reset.
      broken_.store(true, std::memory_order_release);
      return false;
    }
    if (rx_pos_ >= rx_len_) return false;
  }
  return false;
}

bool ModemDevice::ReadByte(uint8_t* out) {
  // The look-ahead byte arrived before everything still in the buffers, so it goes first.
  if (lookahead_valid_) {
    lookahead_valid_ = false;
    *out = lookahead_;
    return true;
  }
  if (!FillInput(true)) return false;
  if (cipher_) {
    *out = plain_buf_[plain_pos_++];
  } else {
    *out = rx_buf_[rx_pos_++];
  }
  return true;
}

void ModemDevice::NetworkInput(int64_t now) {
  if (!connection_up_ || m_.call_state != CallState::kConnected) return;
  if (m_.mode == ModemMode::kOnline) {
    DecodeOnline(now);
  } else {
    LookAhead();
  }
}

void ModemDevice::LookAhead() {
  // Connected in command mode on a plain call: keep-alives are taken one at
  // a time, the first other byte waits in the look-ahead.
  if (cipher_) return;
  // Once a byte is held, the rest of the reception stays in rx_buf_, keep-alives included.
  // PostReceive then asks for nothing more, and further data waits in the transport.
  while (!lookahead_valid_ && rx_pos_ < rx_len_) {
    const uint8_t b = rx_buf_[rx_pos_++];
    if (b == kKeepAliveByte) continue;
    lookahead_ = b;
    lookahead_valid_ = true;
  }
  // The pass is closed without EndOfPass, so receptions used up in command mode do not enter the
  // keep-alive statistics.
  if (rx_pos_ >= rx_len_) pass_open_ = false;
}

void ModemDevice::DecodeOnline(int64_t now) {
  (void)now;
  bool held = rx_held_by_xoff_;
  if (!held && (m_.s[sreg::kFlowControl] & sreg::kS39Hardware)) {
    std::lock_guard<std::mutex> lk(lines_mu_);
    held = !lines_.rts;
  }
  // A plain call stops here and leaves its bytes in rx_buf_. A TLS call goes on, but below it
  // takes just what is already decrypted.
  if (held && !cipher_) return;
  size_t room = port_.ReceiveRoom();
  if (room < 2) {
    port_.WantReceiveRoom();
    room = port_.ReceiveRoom();
  }
  size_t produced = 0;
  bool lines_changed = false;
  for (;;) {
    // Checked before the next byte is taken, so a batch ends one byte short of the room: with room
    // for 10, it goes out at 9 bytes unless deliver_buf_ fills first.
    if (produced == sizeof deliver_buf_ || produced + 2 > room) {
      if (produced > 0) {
        const size_t used = port_.ReceiveBytes(deliver_buf_, produced);
        m_.stats.chars_received += used;
        produced = 0;
      }
      room = port_.ReceiveRoom();
      if (room < 2) {
        port_.WantReceiveRoom();
        room = port_.ReceiveRoom();  // a read may have come in between
        if (room < 2) break;
      }
    }
    uint8_t b;
    if (lookahead_valid_) {
      b = lookahead_;
      lookahead_valid_ = false;
    } else if (cipher_) {
      // Data TLS has decrypted is delivered also while delivery is held.
      if (plain_pos_ >= plain_len_ && (held || escape_pending_ || !FillInput(true))) break;
      b = plain_buf_[plain_pos_++];
    } else {
      if (rx_pos_ >= rx_len_) break;
      b = rx_buf_[rx_pos_++];
    }
    const RxItem item = decoder_.Take(b);
    last_was_keep_alive_ = item.kind == RxKind::kKeepAlive;
    // Data or a line signal breaks the run of keep-alives even when a keep-alive follows it in the
    // same reception.
    if (!last_was_keep_alive_ && item.kind != RxKind::kNothing) chain_clean_ = false;
    switch (item.kind) {
      case RxKind::kNothing:
      case RxKind::kKeepAlive: break;
      case RxKind::kData: deliver_buf_[produced++] = item.byte; break;
      case RxKind::kDtrOff: m_.remote_dtr = false; lines_changed = true; break;
      case RxKind::kDtrOn: m_.remote_dtr = true; lines_changed = true; break;
      case RxKind::kRtsOff: m_.remote_rts = false; lines_changed = true; break;
      case RxKind::kRtsOn: m_.remote_rts = true; lines_changed = true; break;
      case RxKind::kBreakOff: remote_break_ = false; break;
      case RxKind::kBreakOn:
        remote_break_ = true;
        // Data received before the break is handed over first, so that the application sees the
        // break at its place in the stream.
        if (produced > 0) {
          m_.stats.chars_received += port_.ReceiveBytes(deliver_buf_, produced);
          produced = 0;
        }
        port_.ReportLineStatus(serial::kLsrBreak);
        break;
    }
    if (lines_changed) {
      RecomputeStatusLines();
      lines_changed = false;
    }
  }
  if (produced > 0) m_.stats.chars_received += port_.ReceiveBytes(deliver_buf_, produced);
  // When the loop stopped for lack of room, bytes are left over and the pass stays open; a later
  // call finishes it.
  const bool exhausted = rx_pos_ >= rx_len_ && (!cipher_ || (plain_pos_ >= plain_len_));
  if (exhausted) EndOfPass();
}

// Measures the time between successive receptions that carried keep-alives and nothing else. One
// that does not end in a keep-alive breaks the run, and the next good one becomes a new starting
// point.
void ModemDevice::EndOfPass() {
  if (!pass_open_) return;
  pass_open_ = false;
  if (!last_was_keep_alive_) {
    chain_clean_ = false;
    return;
  }
  if (skip_ > 0) {
    chain_clean_ = false;
    return;
  }
  if (chain_clean_ && chain_time_ != 0) {
    // Both times are arrival times in 100 ns units: a difference of 100000000 is 10000 ms. Results
    // of 0 or below are left out of the minimum and maximum.
    const int64_t ms = (pass_time_ - chain_time_) / k100nsPerMs;
    if (ms > 0) {
      ConnectionStats& st = m_.stats;
      const uint32_t v = static_cast<uint32_t>(std::min<int64_t>(ms, INT32_MAX));
      st.carrier_measured = true;
      st.carrier_min_ms = std::min(st.carrier_min_ms, v);
      st.carrier_max_ms = std::max(st.carrier_max_ms, v);
    }
  }
  chain_time_ = pass_time_;
  chain_clean_ = true;
}

void ModemDevice::NetworkTransmit() {
  if (!connection_up_ || !config_.net || broken_.load(std::memory_order_acquire)) return;
  // Held to the end, because SendDone changes the slots and IssueLocked relies on the lock.
  std::lock_guard<std::recursive_mutex> lk(config_.net->loop().lock());
  if (!active_) return;
  if (cipher_) {
    // Writing waits while a received record is only partly read; after
    // four such waits in a row reading stops until a write has gone out.
    while (tx_count_ > 0) {
      if (plain_pos_ < plain_len_) {
        if (deferred_writes_ < 4) ++deferred_writes_;
        break;
      }
      // Write needs contiguous bytes, so a run that wraps is split. With the head 3 bytes before
      // the end of the ring and 10 bytes waiting, 3 are offered first and the other 7 on the next
      // turn.
      const size_t first = std::min(tx_count_, kCallTxRing - tx_head_);
      const CallCipher::Result r = cipher_->Write(tx_ring_ + tx_head_, first);
      if (r.status == CallCipher::Io::kFailed) {
        broken_.store(true, std::memory_order_release);
        return;
      }
      // The TLS layer takes nothing more for now. The bytes stay in the ring, and ciphertext it
      // already holds can still go out below.
      if (r.status != CallCipher::Io::kOk || r.count == 0) break;
      tx_head_ = (tx_head_ + r.count) % kCallTxRing;
      tx_count_ -= r.count;
      deferred_writes_ = 0;
    }
  }
  for (;;) {
    size_t outstanding = 0, in_flight = 0;
    SendSlot* free_slot = nullptr;
    for (SendSlot& s : slots_) {
      if (s.state == SendSlot::State::kFree) {
        if (!free_slot) free_slot = &s;
      } else {
        ++outstanding;
        in_flight += s.length;
      }
    }
    // in_flight includes queued slots, so this bounds all data handed over but not yet completed.
    if (!free_slot || in_flight >= kCallSendBuffer) return;
    const size_t waiting = cipher_ ? cipher_->NetworkPending() : tx_count_;
    if (waiting == 0) return;
    // While a send is under way, small amounts wait until kCallSendBatch bytes have gathered. With
    // nothing under way even one byte goes out at once, so single keystrokes are not held up.
    if (outstanding > 0 && waiting < kCallSendBatch) return;
    size_t n = 0;
    if (cipher_) {
      n = cipher_->TakeNetwork(free_slot->data, sizeof free_slot->data);
    } else {
      while (n < sizeof free_slot->data && tx_count_ > 0) {
        const size_t first = std::min({tx_count_, kCallTxRing - tx_head_, sizeof free_slot->data - n});
        std::copy(tx_ring_ + tx_head_, tx_ring_ + tx_head_ + first, free_slot->data + n);
        n += first;
        tx_head_ = (tx_head_ + first) % kCallTxRing;
        tx_count_ -= first;
      }
    }
    if (n == 0) return;
    free_slot->length = n;
    // SendDone uses this number to pick the oldest queued slot.
    free_slot->order = ++slot_order_;
    if (outstanding == 0) {
      IssueLocked(*free_slot);
    } else {
      // The transport gets one send at a time; SendDone issues this slot when the one before it
      // completes.
      free_slot->state = SendSlot::State::kQueued;
    }
  }
}

}  // namespace portvane::modem
