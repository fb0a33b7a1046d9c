/*
 * Emulates a modem on a serial port, carrying its calls over TCP. A worker repeats passes: each
 * takes received network data, advances the call's state machine, reads what the application
 * wrote, and transmits. A call goes from idle through dialing, or through incoming and ringing, to
 * connected, and EnterState makes these moves. Requests from the application side do not touch the
 * call; they leave line states and atomic flags and set wake_, and the worker acts on them.
 * Written bytes reach the AT interpreter in command mode and the remote end, escaped, when
 * on-line.
 */
#include "modem/modem_device.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "modem/modem_network.h"

namespace portvane::modem {

namespace {

constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;
constexpr uint8_t kXon = 17;
constexpr uint8_t kXoff = 19;
// The transparent bit counts only together with this one: OnlineInput then still obeys XON and
// XOFF but also passes them on to the remote end.
constexpr uint8_t kS39XonXoff = 0x04;
constexpr uint8_t kS39Transparent = 0x01;

}  // namespace

std::string ModemPortKey(const std::string& key_name) {
  return serial::ParametersPath(serial::ModemDriver()) + "\\" + key_name;
}

ModemDevice::ModemDevice(serial::PortContext& port, Config config)
    : port_(port),
      config_(std::move(config)),
      store_(ModemPortKey(config_.key_name), config_.dos_name, config_.log),
      at_(m_, &store_, *this),
      wake_(Event::Kind::kAutoReset, port.timers().clock()) {
  port_.AllocateBuffers(kModemReadRing, kModemTransmitRing);
  store_.LoadAtCreation(m_);
  m_.driver_start_time = Now();
  m_.state_time = m_.driver_start_time;
  soft_link_ = SoftLink();
  for (SendSlot& s : slots_) s.device = this;
  if (config_.net) {
    tls_port_ = MakeCallCipherPort(config_.net->tls_files, config_.log, config_.dos_name);
    SetUpListening();
  }
  RecomputeStatusLines();
  // The one-time command runs before the first open can look at the
  // profile it sets.
  at_.RunOneTimeCommand();
  // The command may have changed what SoftLink answers, so the copy that Open tests is taken
  // again.
  soft_link_ = SoftLink();
  // The worker starts last because its first pass uses everything set up above. Without
  // config_.threaded no worker is started, and a pass happens only when RunPass is called.
  if (config_.threaded) thread_ = std::thread([this] { WorkerMain(); });
}

ModemDevice::~ModemDevice() { Stop(); }

std::unique_ptr<serial::PortDevice> ModemDevice::ForHost(const serial::DriverHost& host,
                                                         serial::DriverHost::Port& port,
                                                         ModemNetwork* net, bool threaded) {
  Config c;
  c.key_name = port.entry.key_name;
  c.dos_name = port.entry.dos_name;
  c.log = &host.log();
  c.threaded = threaded;
  c.net = net;
  // A port entry without a listening port is passed on as 0.
  c.listen_port = port.entry.listen_port.value_or(0);
  c.listen_port_ssl = port.entry.listen_port_ssl.value_or(0);
  // The two callbacks below keep raw pointers to the host and the port, so both must outlive the
  // device.
  const serial::DriverHost* h = &host;
  const serial::DriverHost::Port* p = &port;
  c.mark_opened = [h, p](uint32_t pid) { h->WriteOpenedBy(*p, pid); };
  c.unmark_opened = [h, p] { h->DeleteOpenedBy(*p); };
  auto dev = std::make_unique<ModemDevice>(*port.context, std::move(c));
  if (!dev->ok()) return nullptr;
  return dev;
}

// The order matters: stop_ is set before wake_, so the woken worker sees it and returns, and the
// cipher and links go only after the join, when no pass can still be using them. A second call
// does nothing, so the destructor may follow an explicit Stop.
void ModemDevice::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_.store(true, std::memory_order_release);
  wake_.Set();
  if (thread_.joinable()) thread_.join();
  cipher_.reset();
  for (auto& l : listen_) {
    if (!l) continue;
    if (config_.net) config_.net->RemoveListener(l.get());
    l->Close();
  }
  if (dial_) dial_->Close();
}

// Index 1 of listen_ is the TLS listener and 0 the plain one, as in AcceptCall. The result is 0
// when that listener does not exist.
uint16_t ModemDevice::ListeningPort(bool tls) const {
  const auto& l = listen_[tls ? 1 : 0];
  return l ? l->LocalPort() : 0;
}

// ------------------------------------------------------------ serial core

NTSTATUS ModemDevice::Open(serial::PortContext& port, serial::Request& create) {
  // The open empties the receive side; output held back for a full read
  // ring belongs to the previous opener.
  discard_pending_.store(true, std::memory_order_release);
  if (config_.mark_opened) config_.mark_opened(create.process_id);
  // An open raises DTR and RTS as the handshake settings ask, as a UART's
  // driver does, and clears break.
  const serial::SERIAL_HANDFLOW hf = port.Settings().handflow;
  // All changes go into one SetApplicationLines call, so the worker sees them together. A
  // handshake field of zero adds no bit, which leaves that line as it was rather than lowering it.
  uint8_t bits = kClearBreak;
  if (hf.ControlHandShake & serial::SERIAL_DTR_MASK) bits |= kSetDtr;
  if (hf.FlowReplace & serial::SERIAL_RTS_MASK) bits |= kSetRts;
  SetApplicationLines(bits);
  app_open_.store(true, std::memory_order_release);
  if (soft_link_.load(std::memory_order_acquire)) {
    // The open completes when the call is on-line, or after the wait: the
    // worker completes it, no thread of the front end waits here.
    open_waiting_.store(true, std::memory_order_release);
    // This ends the worker's current wait; on its next round WorkerMain sees open_waiting_ and
    // waits with the open poll period instead.
    wake_.Set();
    return STATUS_PENDING;
  }
  wake_.Set();
  return STATUS_SUCCESS;
}

// Lowering DTR starts the drop time that TakeLongDtrDrop measures, so a closed port acts on a call
// as the DTR option says. On a soft link ConnectedStep ends the call as soon as it sees app_open_
// false.
void ModemDevice::Close(serial::PortContext& port) {
  app_open_.store(false, std::memory_order_release);
  if (config_.unmark_opened) config_.unmark_opened();
  SetApplicationLines(kClearDtr | kClearRts);
  port.SetDtrRts(0);
}

void ModemDevice::Wake(serial::PortContext&) { wake_.Set(); }

// DTR, RTS and break requests are recorded in lines_ as well, so that the worker can time a DTR
// drop and tell the remote end about changes.
serial::ControlDecision ModemDevice::OnControl(serial::PortContext&, serial::Request& request) {
  switch (request.ioctl_code) {
    case serial::IOCTL_SERIAL_SET_DTR: SetApplicationLines(kSetDtr); break;
    case serial::IOCTL_SERIAL_CLR_DTR: SetApplicationLines(kClearDtr); break;
    case serial::IOCTL_SERIAL_SET_RTS: SetApplicationLines(kSetRts); break;
    case serial::IOCTL_SERIAL_CLR_RTS: SetApplicationLines(kClearRts); break;
    case serial::IOCTL_SERIAL_SET_BREAK_ON: SetApplicationLines(kSetBreak); break;
    case serial::IOCTL_SERIAL_SET_BREAK_OFF: SetApplicationLines(kClearBreak); break;
    default: break;
  }
  // Every setting is taken as it is: the modem has no hardware to wait for.
  return {};
}

// Only sets a flag, because pending_out_ is handled by the worker's side without a lock;
// FlushOutput does the clearing.
void ModemDevice::PurgeReceive(serial::PortContext&) {
  discard_pending_.store(true, std::memory_order_release);
}

void ModemDevice::SetApplicationLines(uint8_t bits) {
  const int64_t now = Now();
  {
    std::lock_guard<std::mutex> lk(lines_mu_);
    const AppLines before = lines_;
    if (bits & kSetDtr) lines_.dtr = true;
    if (bits & kClearDtr) lines_.dtr = false;
    if (bits & kSetRts) lines_.rts = true;
    if (bits & kClearRts) lines_.rts = false;
    if (bits & kSetBreak) lines_.brk = true;
    if (bits & kClearBreak) lines_.brk = false;
    // Only a change from on to off starts the drop time, so clearing DTR again while it is low
    // does not extend it. Raising DTR before the worker has taken the drop cancels it.
    if (before.dtr && !lines_.dtr) {
      lines_.drop_pending = true;
      lines_.drop_time = now;
    } else if (lines_.dtr) {
      lines_.drop_pending = false;
    }
    // The flags add up until LineSignalling clears them. If DTR goes off and on again between two
    // passes, the remote end gets one signal with the final state.
    lines_.send_dtr |= before.dtr != lines_.dtr;
    lines_.send_rts |= before.rts != lines_.rts;
    lines_.send_break |= before.brk != lines_.brk;
  }
  wake_.Set();
}

// ----------------------------------------------------------------- worker

void ModemDevice::WorkerMain() {
  for (;;) {
    const bool quick = open_waiting_.load(std::memory_order_acquire);
    // The wait also ends by time, so rings, time limits and keep-alives go on when nobody sets
    // wake_. The stop flag is tested after the wait, so no pass runs once Stop has set it.
    wake_.Wait(quick ? kSoftLinkOpenPoll : kModemWorkerPeriod);
    if (stop_.load(std::memory_order_acquire)) return;
    RunPass();
  }
}

void ModemDevice::RunPass() {
  // One time serves most steps of a pass. Reception comes first so that CallStep finds the bytes
  // it waits for, and NetworkTransmit comes after the steps that queue output, so that their bytes
  // can leave in the same pass.
  const int64_t now = Now();
  TakeReception(now);
  CallStep(now);
  NetworkInput(now);
  PostReceive();
  ApplicationInput(now);
  LineSignalling();
  EscapeGuard(now);
  port_.CompleteImmediateChar();
  port_.CompleteWriteIfTaken();
  KeepAlive(now);
  NetworkTransmit();
  SoftLinkOpen(now);
  soft_link_.store(SoftLink(), std::memory_order_release);
  // More to send and room for it: the next pass at once.
  if (m_.mode == ModemMode::kOnline && TxFree() >= 2 && port_.WritePending()) wake_.Set();
}

// In ConnectedStep, 0 ignores a DTR drop, 1 returns to command mode, 2 hangs up and 3 also
// restores the profile. While dialing, 1 ends the attempt as well.
uint8_t ModemDevice::DtrMode() const {
  return static_cast<uint8_t>((m_.s[sreg::kOptions21] & sreg::kS21DtrMask) >> sreg::kS21DtrShift);
}

// The register counts in units of 10 ms: a value of 5 means DTR must have been low for more than
// 50 ms. A drop is reported once and then forgotten, so a caller that gets true must deal with it
// there.
bool ModemDevice::TakeLongDtrDrop(int64_t now) {
  const int64_t limit = int64_t{m_.s[sreg::kDtrDropout]} * 10 * k100nsPerMs;
  std::lock_guard<std::mutex> lk(lines_mu_);
  if (!lines_.drop_pending || now - lines_.drop_time <= limit) return false;
  lines_.drop_pending = false;
  return true;
}

bool ModemDevice::DtrOn() const {
  std::lock_guard<std::mutex> lk(lines_mu_);
  return lines_.dtr;
}

void ModemDevice::CallStep(int64_t now) {
  for (;;) {
    const CallState state = m_.call_state;
    // Each identification byte taken raises exchange_step_ by one, so the loop uses up all bytes
    // already received in one pass and stops when a step finds nothing to do.
    const int step = exchange_step_;
    switch (state) {
      case CallState::kIdle: IdleStep(now); return;
      case CallState::kDialing: DialingStep(now); break;
      case CallState::kIncoming: IncomingStep(now); break;
      case CallState::kRinging: RingingStep(now); break;
      case CallState::kConnected: ConnectedStep(now); return;
    }
    // The set-up runs on as long as it advances within one state; a new
    // state takes its first step in the next pass, which runs at once.
    if (m_.call_state != state) {
      wake_.Set();
      return;
    }
    if (exchange_step_ == step) return;
  }
}

void ModemDevice::IdleStep(int64_t now) {
  for (int which = 0; which < 2; ++which) {
    net::TcpLink* l = listen_[which].get();
    if (!l || !listen_posted_[which] || l->pending()) continue;
    listen_posted_[which] = false;
    if (NT_SUCCESS(l->last_status()) && l->connected()) {
      AcceptCall(which, now);
      return;
    }
    // A listen that ended otherwise is posted again.
    PostListens();
  }
  // The drop is taken whatever the DTR mode is, so a long drop seen while idle is not left over to
  // end the next call.
  const bool long_drop = TakeLongDtrDrop(now);
  if (long_drop && DtrMode() == 3) {
    DtrReset();
    at_.SendResult(kResultOk);
  }
  // DTR dialing: phonebook entry 0, S8 seconds after the last change.
  if ((m_.s[sreg::kOptions27] & sreg::kS27DtrDialMask) == 2 &&
      now - m_.state_time >= Seconds(m_.s[8]) &&
      (SoftLink() ? app_open_.load(std::memory_order_acquire) : DtrOn())) {
    // The quiet bit is forced on so that the automatic dialing command gives no result text.
    // Afterwards only that bit is put back, which keeps any other change the command made to S14.
    uint8_t& s14 = m_.s[sreg::kOptions14];
    const uint8_t saved = s14 & sreg::kS14Quiet;
    s14 |= sreg::kS14Quiet;
    at_.ExecuteLine("DS=0");
    s14 = static_cast<uint8_t>((s14 & ~sreg::kS14Quiet) | saved);
  }
}

void ModemDevice::AcceptCall(int which, int64_t now) {
  (void)now;
  net::TcpLink* l = listen_[which].get();
  net::TcpLink* other = listen_[1 - which].get();
  // One call at a time: the other listener is reset and marked as not posted, so IdleStep will not
  // take a stale completion from it.
  if (other) {
    other->ResetAfterCall(false);
    listen_posted_[1 - which] = false;
  }
  ResetDataPath();
  {
    // active_ changes under the network loop's lock, so code holding that lock sees either the old
    // link or the new one.
    std::lock_guard<std::recursive_mutex> lk(config_.net->loop().lock());
    active_ = l;
  }
  connection_up_ = true;
  EnterState(CallState::kIncoming, ModemMode::kCommand);
  m_.stats.cipher_suite = 0;
  m_.stats.cipher_name.clear();
  if (which == 1) {
    cipher_ = tls_port_ ? tls_port_->Server() : nullptr;
    if (!cipher_) {
      m_.cause = DisconnectCause::kOutOfMemoryForSsl;
      EndCall();
    }
  }
}

void ModemDevice::DialingStep(int64_t now) {
  // Before the connection is up there is nothing to break. From kStepAwaitAnswer on, the
  // identification was complete, so a lost link means the other side did not answer.
  if (exchange_step_ > kStepConnect && Broken()) {
    Fail(exchange_step_ >= kStepAwaitAnswer ? DisconnectCause::kNotAnswered
                                            : DisconnectCause::kClosedDuringHandshake);
    return;
  }
  if (TakeLongDtrDrop(now)) {
    switch (DtrMode()) {
      case 1:
      case 2: Fail(DisconnectCause::kInterruptedByDtr); return;
      case 3:
        DtrReset();
        Fail(DisconnectCause::kInterruptedByDtr);
        return;
      default: break;
    }
  }
  // For the first 125 ms after dialing, typed bytes do not abort the call, which lets through what
  // trails the dial command. In dumb mode they stay ignored for the whole attempt.
  if (ignore_keys_ && !m_.dumb() && now - dial_time_ >= 125 * k100nsPerMs) ignore_keys_ = false;
  if (key_pressed_) {
    Fail(DisconnectCause::kInterruptedFromKeyboard);
    return;
  }
  switch (exchange_step_) {
    case kStepConnect: {
      if (!connection_up_) {
        if (dial_->pending()) return;
        if (!NT_SUCCESS(dial_->last_status()) || !dial_->connected()) {
          Fail(DisconnectCause::kNoTcpConnection, kResultBusy);
          return;
        }
        connection_up_ = true;
        m_.stats.tcp_connect_ms = static_cast<int32_t>((now - dial_time_) / k100nsPerMs);
        // Time spent on the TCP connection does not count against S6; the limit starts afresh
        // here, and again after a TLS handshake.
        m_.state_time = now;
        if (m_.s[13] != 0 && tls_port_) {
          cipher_ = tls_port_->Client(net::Ipv4Text(last_dial_.address) + ":" +
                                      std::to_string(last_dial_.port));
          if (!cipher_) {
            Fail(DisconnectCause::kOutOfMemoryForSsl);
            return;
          }
        }
      }
      if (cipher_) {
        // The handshake is bounded by S6: a silent answering side would
        // otherwise hold the port for ever.
        const int hs = TlsHandshakeStep();
        if (hs == static_cast<int>(CallCipher::Step::kFailed) || Broken() ||
            (hs == static_cast<int>(CallCipher::Step::kWantInput) &&
             now - m_.state_time > Seconds(m_.s[6]))) {
          Fail(DisconnectCause::kSslHandshakeFailed);
          return;
        }
        if (hs != static_cast<int>(CallCipher::Step::kDone)) return;
        m_.state_time = now;
      }
      // The changed step makes CallStep call again, so the identification is queued in this same
      // pass.
      exchange_step_ = kStepSendIdent;
      return;
    }
    case kStepAwaitAnswer: {
      // S7 is counted from the moment IdentStep finished, not from the start of dialing.
      if (now - m_.state_time > Seconds(m_.s[7])) {
        Fail(DisconnectCause::kNotAnswered);
        return;
      }
      uint8_t b;
      if (!ReadByte(&b)) return;
      if (b != kAnswerByte) {
        Fail(DisconnectCause::kBadModemId);
        return;
      }
      exchange_step_ = kStepConnectResult;
      return;
    }
    case kStepConnectResult:
      at_.SendResult(kResultConnect);
      if (stay_in_command_) {
        at_.SendResult(kResultOk);
        EnterState(CallState::kConnected, ModemMode::kCommand);
      } else {
        EnterState(CallState::kConnected, ModemMode::kOnline);
      }
      return;
    default: {
      if (now - m_.state_time > Seconds(m_.s[6])) {
        Fail(DisconnectCause::kNoModemIdentification);
        return;
      }
      // IdentStep sets the cause only when it returns false, so it must not be read otherwise.
      DisconnectCause cause;
      if (!IdentStep(true, &cause)) Fail(cause);
      return;
    }
  }
}

// Runs the exchange for both directions: the first call queues our own identification, and each
// later one takes at most one byte of the peer's. True also covers "no byte yet"; the step then
// stays the same and CallStep waits for the next pass.
bool ModemDevice::IdentStep(bool calling, DisconnectCause* cause) {
  if (exchange_step_ == kStepSendIdent) {
    uint8_t ident[kIdentLength];
    MakeIdentification(calling, m_.s[10], ident);
    for (uint8_t b : ident) TxPut(b);
    ident_ = std::make_unique<IdentReader>(calling);
    exchange_step_ = kStepReadIdent;
    return true;
  }
  uint8_t b;
  if (!ReadByte(&b)) return true;
  switch (ident_->Take(b)) {
    case IdentReader::Step::kMore:
      // These step numbers count received bytes, so kStepAwaitAnswer must lie above the whole
      // range, or a half-read identification would pass for a finished one.
      exchange_step_ = kStepReadIdent + static_cast<int>(ident_->taken());
      return true;
    case IdentReader::Step::kDone:
      peer_version_ = ident_->version();
      m_.s[9] = ident_->keep_alive();
      exchange_step_ = kStepAwaitAnswer;
      // Restarts the clock for the caller's S7 wait for the answer.
      m_.state_time = Now();
      return true;
    case IdentReader::Step::kBad:
      *cause = DisconnectCause::kBadModemId;
      return false;
    case IdentReader::Step::kIncompatible:
      *cause = DisconnectCause::kIncompatibleProtocol;
      return false;
  }
  return true;
}

int ModemDevice::TlsHandshakeStep() {
  // Received ciphertext goes in first; the flights it produces go out with
  // the pass's transmit step.
  if (rx_pos_ < rx_len_) rx_pos_ += cipher_->FeedNetwork(rx_buf_ + rx_pos_, rx_len_ - rx_pos_);
  const CallCipher::Step st = cipher_->Handshake();
  // The suite is stored before the call counts as connected; EnterState carries it over when it
  // resets the statistics.
  if (st == CallCipher::Step::kDone) {
    m_.stats.cipher_suite = cipher_->suite();
    m_.stats.cipher_name = CipherDisplayName(m_.stats.cipher_suite);
    if (config_.net) {
      const std::string path = config_.net->KeyLogPath();
      if (!path.empty()) cipher_->WriteKeyLog(path);
    }
  }
  return static_cast<int>(st);
}

// Failures go to EndCall instead of Fail, since no RING has been reported for this call yet. S6
// covers the TLS handshake and the identification together, because the clock is not restarted
// between them.
void ModemDevice::IncomingStep(int64_t now) {
  if (exchange_step_ > kStepConnect && Broken()) {
    EndCall();
    return;
  }
  if (TakeLongDtrDrop(now)) {
    if (DtrMode() == 2) {
      EndCall();
      return;
    }
    if (DtrMode() == 3) {
      DtrReset();
      at_.SendResult(kResultOk);
      EndCall();
      return;
    }
  }
  if (now - m_.state_time > Seconds(m_.s[6])) {
    EndCall();
    return;
  }
  if (exchange_step_ == kStepConnect) {
    if (cipher_) {
      const int hs = TlsHandshakeStep();
      if (hs == static_cast<int>(CallCipher::Step::kFailed) || Broken()) {
        EndCall();
        return;
      }
      if (hs != static_cast<int>(CallCipher::Step::kDone)) return;
    }
    exchange_step_ = kStepSendIdent;
    return;
  }
  // Here this step only means that the identification is complete; the caller now waits for the
  // answer byte that DoAnswer sends.
  if (exchange_step_ == kStepAwaitAnswer) {
    m_.s[sreg::kRingCounter] = 0;
    EnterState(CallState::kRinging, ModemMode::kCommand);
    ring_base_ = now;
    ring_time_ = now;
    answer_due_ = 0;
    return;
  }
  DisconnectCause cause;
  if (!IdentStep(false, &cause)) EndCall();
}

void ModemDevice::RingingStep(int64_t now) {
  if (Broken()) {
    EndCall();
    return;
  }
  if (TakeLongDtrDrop(now)) {
    if (DtrMode() == 2) {
      EndCall();
      return;
    }
    if (DtrMode() == 3) {
      DtrReset();
      at_.SendResult(kResultOk);
      EndCall();
      return;
    }
  }
  uint8_t& s1 = m_.s[sreg::kRingCounter];
  // With S1 as the ring count this gives the seconds since the last ring was due. At 0 s and S1 =
  // 0 it is 5, so the first ring comes at once; S1 becomes 1 and the next is due at 5 s. RI goes
  // off when the value reaches 1, one second into the ring.
  int64_t r = (now - ring_base_) / k100nsPerSecond - 5 * int64_t{s1} + 5;
  if (r >= 5) {
    ri_on_ = true;
    RecomputeStatusLines();
    at_.SendResult(kResultRing);
    ring_time_ = now;
    if (++s1 == 0) ring_base_ = now;
    r -= 5;
  }
  if (ri_on_ && r >= 1) {
    ri_on_ = false;
    RecomputeStatusLines();
  }
  // Zero means no answer is scheduled. A scheduled answer bypasses the automatic answering rules
  // below.
  if (answer_due_ != 0) {
    if (now >= answer_due_) DoAnswer();
    return;
  }
  const uint8_t s0 = m_.s[sreg::kAutoAnswerRings];
  const bool soft = SoftLink();
  if (soft && !app_open_.load(std::memory_order_acquire)) return;
  if ((DtrMode() == 2 || DtrMode() == 3) && !DtrOn()) return;
  if (s0 == 0 || s1 < s0) return;
  // Except on a soft link, the answer comes at least 2 s after the latest ring: with S0 = 2 the
  // rings come at 0 and 5 s and the answer at about 7 s.
  if (!soft && now - ring_time_ < 2 * k100nsPerSecond) return;
  DoAnswer();
}

void ModemDevice::DoAnswer() {
  answer_due_ = 0;
  ri_on_ = false;
  TxPut(kAnswerByte);
  at_.SendResult(kResultConnect);
  EnterState(CallState::kConnected, ModemMode::kOnline);
  // Must follow EnterState, which carries the old connect time into the new statistics. An
  // incoming call has none, hence -1.
  m_.stats.tcp_connect_ms = -1;
}

void ModemDevice::ConnectedStep(int64_t now) {
  // Silence counts as a lost carrier only while a receive is posted; without one, missing data
  // says nothing about the remote end.
  if (now > carrier_deadline_ && rx_posted_) {
    Fail(DisconnectCause::kCarrierLost);
    return;
  }
  if (Broken()) {
    Fail(DisconnectCause::kRemoteHungUp);
    return;
  }
  if (SoftLink() && !app_open_.load(std::memory_order_acquire)) {
    Fail(DisconnectCause::kPortWasClosed);
    return;
  }
  if (TakeLongDtrDrop(now)) {
    switch (DtrMode()) {
      case 1:
        if (m_.mode == ModemMode::kOnline) {
          EnterState(CallState::kConnected, ModemMode::kCommand);
          at_.SendResult(kResultOk);
        }
        break;
      case 2: Fail(DisconnectCause::kDtrDropped); break;
      case 3:
        DtrReset();
        Fail(DisconnectCause::kDtrDropped);
        break;
      default: break;
    }
  }
}

// Replaces all S registers with the power-on profile and drops a half-typed command. The DTR mode
// may change with them, so callers test DtrMode before calling.
void ModemDevice::DtrReset() {
  m_.s = m_.profile[m_.power_on_profile != 0 ? 1 : 0];
  m_.command[0] = '\0';
  m_.line_length = 0;
  m_.collecting = false;
  m_.previous_byte = 0;
  last_dial_ = LastDial{};
  RecomputeStatusLines();
}

// The lines tested are those RecomputeStatusLines set. If CTS follows the remote RTS, an RTS-off
// from the remote end therefore stops the application's data here.
bool ModemDevice::TransmitHeld() const {
  const serial::LineSettings s = port_.Settings();
  const uint32_t chs = s.handflow.ControlHandShake;
  if ((chs & serial::SERIAL_CTS_HANDSHAKE) && !(s.modem_status & kMsrCts)) return true;
  if ((chs & serial::SERIAL_DSR_HANDSHAKE) && !(s.modem_status & kMsrDsr)) return true;
  return s.break_on;
}

void ModemDevice::ApplicationInput(int64_t now) {
  if (m_.mode == ModemMode::kOnline) return OnlineInput(now);
  if (m_.mode == ModemMode::kDial) {
    // Bytes written while dialing are discarded, but they still count for the escape sequence, and
    // any of them aborts the call once ignore_keys_ is off.
    uint8_t scratch[64];
    size_t taken = 0, n;
    while ((n = port_.TakeWriteBytes(scratch, sizeof scratch)) > 0) {
      taken += n;
      for (size_t i = 0; i < n; ++i) CountEscapeByte(scratch[i]);
    }
    if (taken == 0) return;
    m_.last_byte_time = now;
    if (!ignore_keys_) key_pressed_ = true;
    return;
  }
  // Output the application has not made room for yet holds its input, so
  // that nothing the modem answers is lost.
  if (!FlushOutput() || TransmitHeld()) return;
  size_t taken = 0;
  // Bytes are taken one at a time because any of them may finish a command that changes the mode;
  // the rest must stay in the port for the on-line or dial handling.
  while (taken < kModemInputPerPass && m_.mode == ModemMode::kCommand && pending_out_.empty()) {
    uint8_t byte;
    if (port_.TakeWriteBytes(&byte, 1) != 1) break;
    ++taken;
    at_.ConsumeByte(byte);
  }
  if (taken == 0) return;
  m_.last_byte_time = now;
  if (taken == kModemInputPerPass) wake_.Set();  // more may wait: next pass at once
}

void ModemDevice::OnlineInput(int64_t now) {
  if (TransmitHeld()) return;
  const uint8_t mask = port_.Settings().data_mask;
  const uint8_t s39 = m_.s[sreg::kFlowControl];
  const bool xonxoff = s39 & kS39XonXoff;
  const bool transparent = xonxoff && (s39 & kS39Transparent);
  uint8_t chunk[kCallTxRing / 2];
  size_t taken = 0;
  while (TxFree() >= 2 && taken < kModemInputPerPass) {
    // Escaping can turn one byte into two, so only half the free space is filled: with 7 bytes
    // free at most 3 are taken, which need no more than 6.
    const size_t n = port_.TakeWriteBytes(chunk, TxFree() / 2);
    if (n == 0) break;
    taken += n;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = chunk[i] & mask;
      if (xonxoff && (b == kXoff || b == kXon)) {
        // XOFF from the application holds the receive direction and XON releases it. Unless
        // transparent, these bytes are neither sent nor counted.
        rx_held_by_xoff_ = b == kXoff;
        if (!transparent) continue;
      }
      CountEscapeByte(b);
      uint8_t out[2];
      const size_t k = EscapeDataByte(b, out);
      for (size_t j = 0; j < k; ++j) TxPut(out[j]);
      ++m_.stats.chars_sent;
    }
  }
  if (taken == 0) return;
  m_.last_byte_time = now;
  if (port_.WritePending() && TxFree() >= 2) wake_.Set();
}

void ModemDevice::LineSignalling() {
  if (m_.mode != ModemMode::kOnline || m_.call_state != CallState::kConnected ||
      peer_version_ < 2)
    return;
  // Each signal takes two bytes and is sent only if both fit; otherwise its flag stays set for a
  // later pass. The lock keeps a change made meanwhile from being lost between clearing the flag
  // and reading the line.
  std::lock_guard<std::mutex> lk(lines_mu_);
  if (lines_.send_break && TxFree() >= 2) {
    lines_.send_break = false;
    TxPut(kEscapeByte);
    TxPut(lines_.brk ? kSigBreakOn : kSigBreakOff);
  }
  if (lines_.send_rts && TxFree() >= 2) {
    lines_.send_rts = false;
    TxPut(kEscapeByte);
    TxPut(lines_.rts ? kSigRtsOn : kSigRtsOff);
  }
  if (lines_.send_dtr && TxFree() >= 2) {
    lines_.send_dtr = false;
    TxPut(kEscapeByte);
    TxPut(lines_.dtr ? kSigDtrOn : kSigDtrOff);
  }
}

void ModemDevice::EscapeGuard(int64_t now) {
  if (escape_pending_) {
    // The switch waits until TLS holds no more received data, so that
    // nothing decrypted is left behind when the modem stops reading.
    if (plain_pos_ < plain_len_ || (cipher_ && cipher_->ReadReady())) return;
    escape_pending_ = false;
    if (m_.mode == ModemMode::kOnline) {
      EnterState(CallState::kConnected, ModemMode::kCommand);
      at_.SendResult(kResultOk);
    }
    return;
  }
  // The register counts in units of 20 ms, so 50 gives a guard time of one second. Silence first
  // turns a count of -1 into 0, then exactly three escape characters and another silence trigger
  // the switch; a fourth character makes the count 4, and silence resets it.
  const int64_t guard = int64_t{m_.s[sreg::kEscapeGuard]} * 20 * k100nsPerMs;
  if (now - m_.last_byte_time <= guard) return;
  if (m_.escape_count != 3) {
    m_.escape_count = 0;
    return;
  }
  m_.escape_count = -1;
  // Read before the bit is cleared, so that OK is also sent when the escape sequence only ended
  // dumb mode.
  const bool was_dumb = m_.dumb();
  m_.s[sreg::kOptions27] &= static_cast<uint8_t>(~sreg::kS27DumbMode);
  if (m_.mode == ModemMode::kOnline) {
    if (cipher_ && (plain_pos_ < plain_len_ || cipher_->ReadReady())) {
      escape_pending_ = true;
      return;
    }
    EnterState(CallState::kConnected, ModemMode::kCommand);
    at_.SendResult(kResultOk);
  } else if (was_dumb) {
    at_.SendResult(kResultOk);
  }
}

void ModemDevice::KeepAlive(int64_t now) {
  if (m_.call_state != CallState::kConnected || now < next_keep_alive_) return;
  // Data under way already shows the remote end that the line is alive, so a keep-alive goes out
  // only when nothing is queued or being sent.
  if (tx_count_ != 0 || !SendsIdle()) return;
  TxPut(kKeepAliveByte);
  next_keep_alive_ = now + Tenths(m_.s[9]);
}

void ModemDevice::SoftLinkOpen(int64_t now) {
  if (!open_waiting_.load(std::memory_order_acquire)) {
    open_deadline_ = 0;
    return;
  }
  // Zero means the wait has not begun; the first pass that sees the waiting open sets the limit.
  if (open_deadline_ == 0) open_deadline_ = now + kSoftLinkOpenWait;
  if (m_.mode != ModemMode::kOnline && now < open_deadline_) return;
  // Cleared before the open completes, as a following Open could otherwise set the flag and lose
  // it to this store.
  open_waiting_.store(false, std::memory_order_release);
  open_deadline_ = 0;
  // The open succeeds either way.
  port_.CompleteOpen(STATUS_SUCCESS);
}

void ModemDevice::EnterState(CallState state, ModemMode mode) {
  const int64_t now = Now();
  const bool was_connected = m_.call_state == CallState::kConnected;
  if (was_connected && state != CallState::kConnected)
    m_.stats.duration = now - m_.stats.start_time;
  if (!was_connected && state == CallState::kConnected) {
    ConnectionStats& st = m_.stats;
    // The connect time and the cipher were recorded during set-up and must survive the reset of
    // the statistics.
    const int32_t connect_ms = st.tcp_connect_ms;
    const uint16_t suite = st.cipher_suite;
    std::string name = std::move(st.cipher_name);
    st = ConnectionStats{};
    st.start_time = now;
    st.tcp_connect_ms = connect_ms;
    st.cipher_suite = suite;
    st.cipher_name = std::move(name);
    st.carrier_min_ms = INT32_MAX;
    st.carrier_max_ms = 0;
    m_.cause = DisconnectCause::kNone;
    carrier_deadline_ = now + Tenths(m_.s[10]);
    next_keep_alive_ = now + Tenths(m_.s[9]);
    m_.remote_dtr = true;
    m_.remote_rts = true;
    remote_break_ = false;
    chain_clean_ = false;
    chain_time_ = 0;
    std::lock_guard<std::mutex> lk(lines_mu_);
    // Marks all three lines as changed, so that LineSignalling tells the new peer their current
    // state.
    lines_.send_dtr = lines_.send_rts = lines_.send_break = true;
  }
  m_.call_state = state;
  m_.mode = mode;
  // Every state starts at step 0 with a fresh state_time, from which limits such as S6 are
  // measured.
  exchange_step_ = 0;
  m_.state_time = now;
  // A break the remote end began during command mode is reported when the application goes back
  // on-line.
  if (mode == ModemMode::kOnline && remote_break_) port_.ReportLineStatus(serial::kLsrBreak);
  RecomputeStatusLines();
}

// Returns true only when nothing is held back any more. The port may take part of the data: of 10
// bytes it might accept 4, and the loop offers the other 6 until it takes none.
bool ModemDevice::FlushOutput() {
  if (discard_pending_.exchange(false, std::memory_order_acq_rel)) pending_out_.clear();
  while (!pending_out_.empty()) {
    const std::vector<uint8_t> chunk(pending_out_.begin(), pending_out_.end());
    const size_t used = port_.ReceiveBytes(chunk.data(), chunk.size());
    if (used == 0) return false;
    pending_out_.erase(pending_out_.begin(),
                       pending_out_.begin() + static_cast<std::ptrdiff_t>(used));
  }
  return true;
}

// ----------------------------------------------------------- call control

void ModemDevice::Output(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t used = 0;
  // New bytes go straight to the port only when the backlog is gone, or they would overtake it.
  // What the port does not take is appended, and ApplicationInput then stops reading commands.
  if (FlushOutput()) used = port_.ReceiveBytes(data, bytes.size());
  pending_out_.insert(pending_out_.end(), data + used, data + bytes.size());
}

// DCD, DSR and CTS are on unless an option ties them to the call or the remote end. It must run
// after any change to the mode, the call state, S21, S39, the remote lines or ri_on_, or the
// application sees old line states.
void ModemDevice::RecomputeStatusLines() {
  const uint8_t s21 = m_.s[sreg::kOptions21];
  const uint8_t s39 = m_.s[sreg::kFlowControl];
  const bool online = m_.mode == ModemMode::kOnline;
  const bool dcd = !(s21 & sreg::kS21DcdShowsConnection) || m_.call_state == CallState::kConnected;
  const bool dsr = !(s21 & sreg::kS21DsrFollowsRemote) || (online && m_.remote_dtr);
  const bool cts = (s39 & sreg::kS39Hardware) || (s21 & sreg::kS21CtsAlwaysOn) ||
                   (online && m_.remote_rts);
  port_.SetModemLines(static_cast<uint8_t>((dcd ? kMsrDcd : 0) | (dsr ? kMsrDsr : 0) |
                                           (cts ? kMsrCts : 0) | (ri_on_ ? kMsrRi : 0)));
}

void ModemDevice::CountEscapeByte(uint8_t byte) {
  const uint8_t s2 = m_.s[sreg::kEscapeChar];
  // An escape character of 128 or above never matches, which turns the escape sequence off. Any
  // other byte sets the count to -1, where it stays until EscapeGuard sees a silence, so escape
  // characters directly after data do not count.
  if (byte == s2 && s2 < 128) {
    if (m_.escape_count >= 0 && m_.escape_count < 255) ++m_.escape_count;
  } else {
    m_.escape_count = -1;
  }
}

int64_t ModemDevice::Now() const { return port_.timers().clock().Now(); }

}  // namespace portvane::modem
