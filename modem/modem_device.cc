#include "modem/modem_device.h"

#include <vector>

namespace portvane::modem {

namespace {

constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;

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
  RecomputeStatusLines();
  if (config_.threaded) {
    thread_ = std::thread([this] { WorkerMain(); });
  } else {
    at_.RunOneTimeCommand();
  }
}

ModemDevice::~ModemDevice() { Stop(); }

std::unique_ptr<serial::PortDevice> ModemDevice::ForHost(const serial::DriverHost& host,
                                                         serial::DriverHost::Port& port,
                                                         bool threaded) {
  Config c;
  c.key_name = port.entry.key_name;
  c.dos_name = port.entry.dos_name;
  c.log = &host.log();
  c.threaded = threaded;
  const serial::DriverHost* h = &host;
  const serial::DriverHost::Port* p = &port;
  c.mark_opened = [h, p](uint32_t pid) { h->WriteOpenedBy(*p, pid); };
  c.unmark_opened = [h, p] { h->DeleteOpenedBy(*p); };
  return std::make_unique<ModemDevice>(*port.context, std::move(c));
}

void ModemDevice::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_.store(true, std::memory_order_release);
  wake_.Set();
  if (thread_.joinable()) thread_.join();
}

// ------------------------------------------------------------ serial core

NTSTATUS ModemDevice::Open(serial::PortContext&, serial::Request& create) {
  // The open empties the receive side; output held back for a full read
  // ring belongs to the previous opener.
  discard_pending_.store(true, std::memory_order_release);
  if (config_.mark_opened) config_.mark_opened(create.process_id);
  SetApplicationLines(kClearBreak);
  return STATUS_SUCCESS;
}

void ModemDevice::Close(serial::PortContext& port) {
  if (config_.unmark_opened) config_.unmark_opened();
  SetApplicationLines(kClearDtr | kClearRts);
  port.SetDtrRts(0);
}

void ModemDevice::Wake(serial::PortContext&) { wake_.Set(); }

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

void ModemDevice::PurgeReceive(serial::PortContext&) {
  discard_pending_.store(true, std::memory_order_release);
}

void ModemDevice::SetApplicationLines(uint8_t bits) {
  const int64_t now = Now();
  {
    std::lock_guard<std::mutex> lk(lines_mu_);
    const bool had_dtr = lines_.dtr;
    if (bits & kSetDtr) lines_.dtr = true;
    if (bits & kClearDtr) lines_.dtr = false;
    if (bits & kSetRts) lines_.rts = true;
    if (bits & kClearRts) lines_.rts = false;
    if (bits & kSetBreak) lines_.brk = true;
    if (bits & kClearBreak) lines_.brk = false;
    if (had_dtr && !lines_.dtr) {
      lines_.drop_pending = true;
      lines_.drop_time = now;
    } else if (lines_.dtr) {
      lines_.drop_pending = false;
    }
  }
  wake_.Set();
}

// ----------------------------------------------------------------- worker

void ModemDevice::WorkerMain() {
  at_.RunOneTimeCommand();
  for (;;) {
    wake_.Wait(kModemWorkerPeriod);
    if (stop_.load(std::memory_order_acquire)) return;
    RunPass();
  }
}

void ModemDevice::RunPass() {
  const int64_t now = Now();
  CallStep(now);
  ApplicationInput(now);
  EscapeGuard(now);
  port_.CompleteImmediateChar();
  port_.CompleteWriteIfTaken();
}

uint8_t ModemDevice::DtrMode() const {
  return static_cast<uint8_t>((m_.s[sreg::kOptions21] & sreg::kS21DtrMask) >> sreg::kS21DtrShift);
}

bool ModemDevice::TakeLongDtrDrop(int64_t now) {
  const int64_t limit = int64_t{m_.s[sreg::kDtrDropout]} * 10 * k100nsPerMs;
  std::lock_guard<std::mutex> lk(lines_mu_);
  if (!lines_.drop_pending || now - lines_.drop_time <= limit) return false;
  lines_.drop_pending = false;
  return true;
}

void ModemDevice::CallStep(int64_t now) {
  switch (m_.call_state) {
    case CallState::kIdle:
      // DTR held off longer than S25 with &D3 resets the modem; the other
      // settings ignore a drop while no call exists.
      if (TakeLongDtrDrop(now) && DtrMode() == 3) {
        DtrReset();
        at_.SendResult(kResultOk);
      }
      break;
    default:
      // No call reaches another state in this modem yet.
      break;
  }
}

void ModemDevice::DtrReset() {
  m_.s = m_.profile[m_.power_on_profile != 0 ? 1 : 0];
  m_.command[0] = '\0';
  m_.line_length = 0;
  m_.collecting = false;
  m_.previous_byte = 0;
  RecomputeStatusLines();
}

bool ModemDevice::TransmitHeld() const {
  const serial::LineSettings s = port_.Settings();
  const uint32_t chs = s.handflow.ControlHandShake;
  if ((chs & serial::SERIAL_CTS_HANDSHAKE) && !(s.modem_status & kMsrCts)) return true;
  if ((chs & serial::SERIAL_DSR_HANDSHAKE) && !(s.modem_status & kMsrDsr)) return true;
  return s.break_on;
}

void ModemDevice::ApplicationInput(int64_t now) {
  if (m_.mode != ModemMode::kCommand) return;  // dial and on-line input come with calls
  // Output the application has not made room for yet holds its input, so
  // that nothing the modem answers is lost.
  if (!FlushOutput() || TransmitHeld()) return;
  size_t taken = 0;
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

void ModemDevice::EscapeGuard(int64_t now) {
  const int64_t guard = int64_t{m_.s[sreg::kEscapeGuard]} * 20 * k100nsPerMs;
  if (now - m_.last_byte_time <= guard) return;
  if (m_.escape_count != 3) {
    m_.escape_count = 0;
    return;
  }
  m_.escape_count = -1;
  const bool was_dumb = m_.dumb();
  m_.s[sreg::kOptions27] &= static_cast<uint8_t>(~sreg::kS27DumbMode);
  if (m_.mode == ModemMode::kOnline) {
    EnterState(CallState::kConnected, ModemMode::kCommand);
    at_.SendResult(kResultOk);
  } else if (was_dumb) {
    at_.SendResult(kResultOk);
  }
}

void ModemDevice::EnterState(CallState state, ModemMode mode) {
  const int64_t now = Now();
  if (m_.call_state == CallState::kConnected && state != CallState::kConnected)
    m_.stats.duration = now - m_.stats.start_time;
  m_.call_state = state;
  m_.mode = mode;
  m_.state_time = now;
  RecomputeStatusLines();
}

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
  if (FlushOutput()) used = port_.ReceiveBytes(data, bytes.size());
  pending_out_.insert(pending_out_.end(), data + used, data + bytes.size());
}

bool ModemDevice::Dial(std::string_view, bool) {
  // This modem places no outgoing calls yet: every dial answers "ERROR".
  return false;
}

void ModemDevice::Answer() {
  // Only a ringing call can be answered, and no call rings yet.
}

bool ModemDevice::HangUp(DisconnectCause cause) {
  if (m_.call_state == CallState::kIdle) return false;
  m_.cause = cause;
  EnterState(CallState::kIdle, ModemMode::kCommand);
  return true;
}

void ModemDevice::GoOnline() {
  // Only a connected call goes on-line, and no call connects yet.
}

void ModemDevice::RecomputeStatusLines() {
  const uint8_t s21 = m_.s[sreg::kOptions21];
  const uint8_t s39 = m_.s[sreg::kFlowControl];
  const bool online = m_.mode == ModemMode::kOnline;
  const bool dcd = !(s21 & sreg::kS21DcdShowsConnection) || m_.call_state == CallState::kConnected;
  const bool dsr = !(s21 & sreg::kS21DsrFollowsRemote) || (online && m_.remote_dtr);
  const bool cts = (s39 & sreg::kS39Hardware) || (s21 & sreg::kS21CtsAlwaysOn) ||
                   (online && m_.remote_rts);
  const bool ri = false;  // only ringing switches it on
  port_.SetModemLines(static_cast<uint8_t>((dcd ? kMsrDcd : 0) | (dsr ? kMsrDsr : 0) |
                                           (cts ? kMsrCts : 0) | (ri ? kMsrRi : 0)));
}

void ModemDevice::CountEscapeByte(uint8_t byte) {
  const uint8_t s2 = m_.s[sreg::kEscapeChar];
  if (byte == s2 && s2 < 128) {
    if (m_.escape_count >= 0 && m_.escape_count < 255) ++m_.escape_count;
  } else {
    m_.escape_count = -1;
  }
}

int64_t ModemDevice::Now() const { return port_.timers().clock().Now(); }

}  // namespace portvane::modem
