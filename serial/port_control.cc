// Serial control requests of a port: buffer rules, the requests answered at
// once, the control queue with its device hook, and the wait mask machinery.
#include <algorithm>
#include <cstring>

#include "serial/port_context.h"

namespace portvane::serial {

namespace {

// Selects the path a request takes: kNow is answered under the lock during dispatch, kControl,
// kMask and kWrite go to the queue of that name, and the last two have dispatch functions of their
// own. A grown queue size ends up on the read queue.
enum class Handling : uint8_t { kNow, kControl, kMask, kWrite, kImmediate, kQueueSize };

struct IoctlRule {
  uint32_t code;
  const char* name;
  // Least lengths in bytes that the dispatcher accepts. Longer buffers pass, and In ignores the
  // excess.
  uint32_t min_in;
  uint32_t min_out;
  Handling handling;
};

// A code added here also needs a case further down: a kNow code without one in HandleNowLocked, or
// a kControl code without one in ValidateControlLocked, is answered with STATUS_INVALID_PARAMETER.
constexpr IoctlRule kRules[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, "IOCTL_SERIAL_SET_BAUD_RATE", 4, 0, Handling::kControl},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, "IOCTL_SERIAL_SET_QUEUE_SIZE", 8, 0, Handling::kQueueSize},
    {IOCTL_SERIAL_SET_LINE_CONTROL, "IOCTL_SERIAL_SET_LINE_CONTROL", 3, 0, Handling::kControl},
    {IOCTL_SERIAL_SET_BREAK_ON, "IOCTL_SERIAL_SET_BREAK_ON", 0, 0, Handling::kControl},
    {IOCTL_SERIAL_SET_BREAK_OFF, "IOCTL_SERIAL_SET_BREAK_OFF", 0, 0, Handling::kControl},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, "IOCTL_SERIAL_IMMEDIATE_CHAR", 1, 0, Handling::kImmediate},
    {IOCTL_SERIAL_SET_TIMEOUTS, "IOCTL_SERIAL_SET_TIMEOUTS", 20, 0, Handling::kNow},
    {IOCTL_SERIAL_GET_TIMEOUTS, "IOCTL_SERIAL_GET_TIMEOUTS", 0, 20, Handling::kNow},
    {IOCTL_SERIAL_SET_DTR, "IOCTL_SERIAL_SET_DTR", 0, 0, Handling::kControl},
    {IOCTL_SERIAL_CLR_DTR, "IOCTL_SERIAL_CLR_DTR", 0, 0, Handling::kControl},
    {IOCTL_SERIAL_RESET_DEVICE, "IOCTL_SERIAL_RESET_DEVICE", 0, 0, Handling::kNow},
    {IOCTL_SERIAL_SET_RTS, "IOCTL_SERIAL_SET_RTS", 0, 0, Handling::kControl},
    {IOCTL_SERIAL_CLR_RTS, "IOCTL_SERIAL_CLR_RTS", 0, 0, Handling::kControl},
    {IOCTL_SERIAL_SET_XOFF, "IOCTL_SERIAL_SET_XOFF", 0, 0, Handling::kNow},
    {IOCTL_SERIAL_SET_XON, "IOCTL_SERIAL_SET_XON", 0, 0, Handling::kNow},
    {IOCTL_SERIAL_GET_WAIT_MASK, "IOCTL_SERIAL_GET_WAIT_MASK", 0, 4, Handling::kNow},
    {IOCTL_SERIAL_SET_WAIT_MASK, "IOCTL_SERIAL_SET_WAIT_MASK", 4, 0, Handling::kMask},
    {IOCTL_SERIAL_WAIT_ON_MASK, "IOCTL_SERIAL_WAIT_ON_MASK", 0, 4, Handling::kMask},
    {IOCTL_SERIAL_PURGE, "IOCTL_SERIAL_PURGE", 4, 0, Handling::kControl},
    {IOCTL_SERIAL_GET_BAUD_RATE, "IOCTL_SERIAL_GET_BAUD_RATE", 0, 4, Handling::kNow},
    {IOCTL_SERIAL_GET_LINE_CONTROL, "IOCTL_SERIAL_GET_LINE_CONTROL", 0, 3, Handling::kNow},
    {IOCTL_SERIAL_GET_CHARS, "IOCTL_SERIAL_GET_CHARS", 0, 6, Handling::kNow},
    {IOCTL_SERIAL_SET_CHARS, "IOCTL_SERIAL_SET_CHARS", 6, 0, Handling::kControl},
    {IOCTL_SERIAL_GET_HANDFLOW, "IOCTL_SERIAL_GET_HANDFLOW", 0, 16, Handling::kNow},
    {IOCTL_SERIAL_SET_HANDFLOW, "IOCTL_SERIAL_SET_HANDFLOW", 16, 0, Handling::kControl},
    {IOCTL_SERIAL_GET_MODEMSTATUS, "IOCTL_SERIAL_GET_MODEMSTATUS", 0, 4, Handling::kControl},
    {IOCTL_SERIAL_GET_COMMSTATUS, "IOCTL_SERIAL_GET_COMMSTATUS", 0, 20, Handling::kControl},
    {IOCTL_SERIAL_XOFF_COUNTER, "IOCTL_SERIAL_XOFF_COUNTER", 12, 0, Handling::kWrite},
    {IOCTL_SERIAL_GET_PROPERTIES, "IOCTL_SERIAL_GET_PROPERTIES", 0, 64, Handling::kNow},
    {IOCTL_SERIAL_GET_DTRRTS, "IOCTL_SERIAL_GET_DTRRTS", 0, 4, Handling::kControl},
    {IOCTL_SERIAL_LSRMST_INSERT, "IOCTL_SERIAL_LSRMST_INSERT", 1, 0, Handling::kNow},
    {IOCTL_SERIAL_CONFIG_SIZE, "IOCTL_SERIAL_CONFIG_SIZE", 0, 4, Handling::kNow},
    {IOCTL_SERIAL_GET_STATS, "IOCTL_SERIAL_GET_STATS", 0, 24, Handling::kNow},
    {IOCTL_SERIAL_CLEAR_STATS, "IOCTL_SERIAL_CLEAR_STATS", 0, 0, Handling::kNow},
};

const IoctlRule* FindRule(uint32_t code) {
  for (const IoctlRule& r : kRules)
    if (r.code == code) return &r;
  return nullptr;
}

// Copies the input into a zeroed T, so the fields a short input does not reach read as 0. The copy
// also avoids any demand on the alignment of the input bytes.
template <typename T>
T In(const Request& r) {
  T v{};
  std::memcpy(&v, r.input.data(), std::min(sizeof v, r.input.size()));
  return v;
}

// Sizes the output to exactly one T and returns that size, which callers pass on as the request's
// information value. The caller's output length was compared with min_out at dispatch, not here.
template <typename T>
uint64_t Out(Request& r, const T& v) {
  r.output.assign(sizeof v, 0);
  std::memcpy(r.output.data(), &v, sizeof v);
  return sizeof v;
}

uint64_t Out32(Request& r, uint32_t v) { return Out(r, v); }

struct StandardRate {
  uint32_t rate;  // 134.5 baud tested as 135
  uint32_t bit;
};
constexpr StandardRate kStandardRates[] = {
    {75, SERIAL_BAUD_075},     {110, SERIAL_BAUD_110},     {135, SERIAL_BAUD_134_5},
    {150, SERIAL_BAUD_150},    {300, SERIAL_BAUD_300},     {600, SERIAL_BAUD_600},
    {1200, SERIAL_BAUD_1200},  {1800, SERIAL_BAUD_1800},   {2400, SERIAL_BAUD_2400},
    {4800, SERIAL_BAUD_4800},  {7200, SERIAL_BAUD_7200},   {9600, SERIAL_BAUD_9600},
    {14400, SERIAL_BAUD_14400}, {19200, SERIAL_BAUD_19200}, {38400, SERIAL_BAUD_38400},
    {56000, SERIAL_BAUD_56K},  {57600, SERIAL_BAUD_57600}, {115200, SERIAL_BAUD_115200},
    {128000, SERIAL_BAUD_128K},
};

}  // namespace

const char* IoctlName(uint32_t code) {
  const IoctlRule* r = FindRule(code);
  return r ? r->name : nullptr;
}

// SERIAL_BAUD_USER is set before any rate is tried, so the mask is nonzero even if accepts refuses
// the whole table. ctx is handed to accepts unchanged.
uint32_t SettableBaudMask(bool (*accepts)(uint32_t, const void*), const void* ctx) {
  uint32_t mask = SERIAL_BAUD_USER;
  for (const StandardRate& s : kStandardRates)
    if (accepts(s.rate, ctx)) mask |= s.bit;
  return mask;
}

void PortContext::DispatchDeviceControl(const RequestPtr& r) {
  const IoctlRule* rule = FindRule(r->ioctl_code);
  if (rule == nullptr) return StartOrQueue(kControl, r);  // answered there as invalid
  // The one length check for requests with a rule. Later code relies on it, for instance when
  // LSRMST_INSERT reads input[0] directly.
  if (r->input.size() < rule->min_in || r->output_length < rule->min_out)
    return r->Complete(STATUS_BUFFER_TOO_SMALL, 0);
  switch (rule->handling) {
    case Handling::kNow: {
      Batch b;
      uint64_t info = 0;
      NTSTATUS st;
      {
        // The lock ends with this block because the work gathered in b is run only after mu_ is
        // released. The other methods that fill a Batch follow the same order.
        std::lock_guard<std::mutex> lk(mu_);
        st = HandleNowLocked(*r, &info, b);
      }
      Run(b);
      return r->Complete(st, NT_SUCCESS(st) ? info : 0);
    }
    case Handling::kControl: return StartOrQueue(kControl, r);
    case Handling::kMask:
      // A mask out of range is refused here without waiting for its turn. kWaitMaskLimit itself is
      // already too large.
      if (r->ioctl_code == IOCTL_SERIAL_SET_WAIT_MASK && In<uint32_t>(*r) >= kWaitMaskLimit)
        return r->Complete(STATUS_INVALID_PARAMETER, 0);
      return StartOrQueue(kMask, r);
    case Handling::kWrite: {
      if (In<SERIAL_XOFF_COUNTER>(*r).Counter <= 0) return r->Complete(STATUS_INVALID_PARAMETER, 0);
      if (PortDevice* d = device()) {
        // The device may settle the request before it is queued. Anything but STATUS_PENDING is
        // final, with information 1 for STATUS_SUCCESS and 0 otherwise; with no device the request
        // goes straight to the write queue.
        NTSTATUS st = d->AdmitWrite(*this, *r);
        if (st != STATUS_PENDING) return r->Complete(st, st == STATUS_SUCCESS ? 1 : 0);
      }
      return StartOrQueue(kWrite, r);
    }
    case Handling::kImmediate: return DispatchImmediateChar(r);
    case Handling::kQueueSize: return DispatchQueueSize(r);
  }
}

// Only InSize matters. With a ring of 4096 bytes, a request for 1024 succeeds and changes nothing,
// so the ring does not shrink this way; one for 8192 gets a new block, if kMaxQueueSize allows it,
// and joins the read queue.
void PortContext::DispatchQueueSize(const RequestPtr& r) {
  const SERIAL_QUEUE_SIZE qs = In<SERIAL_QUEUE_SIZE>(*r);
  bool fits;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fits = qs.InSize <= read_ring_.size();
  }
  if (fits) return r->Complete(STATUS_SUCCESS, 0);
  // Tested before the allocation, so the caller's number cannot ask for a block larger than
  // kMaxQueueSize.
  if (qs.InSize > kMaxQueueSize) return r->Complete(STATUS_INSUFFICIENT_RESOURCES, 0);
  // The new ring is allocated now, on the caller's account; the read queue
  // switches to it when the request's turn comes.
  r->block.reset(new (std::nothrow) uint8_t[qs.InSize]);
  if (!r->block) return r->Complete(STATUS_INSUFFICIENT_RESOURCES, 0);
  r->block_size = qs.InSize;
  StartOrQueue(kRead, r);
}

// Runs with mu_ held and leaves completing the request to the dispatcher. Cases that return data
// set *info; the others leave the caller's 0 in place.
NTSTATUS PortContext::HandleNowLocked(Request& r, uint64_t* info, Batch& b) {
  switch (r.ioctl_code) {
    case IOCTL_SERIAL_GET_BAUD_RATE: *info = Out32(r, baud_rate_); return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_LINE_CONTROL: {
      SERIAL_LINE_CONTROL lc{};
      // Decodes the register image that ApplyControlLocked builds. For 0x1B the low bits 3 give 8
      // data bits, 0x08 is set so parity is 1 + 1 = 2 (even), and 0x04 is clear, meaning one stop
      // bit.
      lc.WordLength = static_cast<uint8_t>((line_control_ & 0x03) + 5);
      lc.Parity = (line_control_ & 0x08) ? static_cast<uint8_t>(((line_control_ >> 4) & 3) + 1)
                                         : NO_PARITY;
      // One bit stands for both longer stop settings, and the word length tells them apart: 1.5
      // with five data bits, 2 with more.
      if (line_control_ & 0x04) lc.StopBits = lc.WordLength == 5 ? STOP_BITS_1_5 : STOP_BITS_2;
      else lc.StopBits = STOP_BIT_1;
      *info = Out(r, lc);
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_SET_XOFF: held_by_xoff_ = true; return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_XON:
      held_by_xoff_ = false;
      // Unlike SET_XOFF, this may let held output move again, so the batch also asks for a wake.
      b.wake = true;
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_TIMEOUTS: {
      const SERIAL_TIMEOUTS t = In<SERIAL_TIMEOUTS>(r);
      // Only the combination of all three at MAXULONG is refused. An interval and multiplier of
      // MAXULONG with a constant of 1000 is accepted.
      if (t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == MAXULONG &&
          t.ReadTotalTimeoutConstant == MAXULONG)
        return STATUS_INVALID_PARAMETER;
      timeouts_ = t;
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_GET_TIMEOUTS: *info = Out(r, timeouts_); return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_CHARS: *info = Out(r, chars_); return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_HANDFLOW: *info = Out(r, handflow_); return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_WAIT_MASK: *info = Out32(r, wait_mask_); return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_PROPERTIES: {
      // Starts zeroed, so fields not set below are reported as 0. Only the settable baud mask and
      // the two queue sizes come from the port's state.
      SERIAL_COMMPROP p{};
      p.PacketLength = sizeof p;
      p.PacketVersion = 2;
      p.ServiceMask = SERIAL_SP_SERIALCOMM;
      p.MaxBaud = SERIAL_BAUD_USER;
      p.ProvSubType = SERIAL_SP_RS232;
      p.ProvCapabilities = 0xFB;  // everything but RLSD
      p.SettableParams = 0x7F;
      p.SettableBaud = settable_baud_;
      p.SettableData = 0x000F;
      p.SettableStopParity = 0x1F07;
      p.CurrentTxQueue = static_cast<uint32_t>(tx_queue_size_);
      p.CurrentRxQueue = static_cast<uint32_t>(read_ring_.size());
      *info = Out(r, p);
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_LSRMST_INSERT: {
      const uint8_t c = r.input[0];
      // The escape character must differ from XON and XOFF and cannot be combined with error
      // character replacement; 0 turns insertion off and always passes. SET_CHARS and SET_HANDFLOW
      // check the same rule from their side, so neither order of requests gets around it.
      if (c != 0 && (c == chars_.XonChar || c == chars_.XoffChar ||
                     (handflow_.FlowReplace & SERIAL_ERROR_CHAR)))
        return STATUS_INVALID_PARAMETER;
      lsrmst_ = c;
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_CONFIG_SIZE: *info = Out32(r, 0); return STATUS_SUCCESS;
    case IOCTL_SERIAL_GET_STATS: *info = Out(r, Stats()); return STATUS_SUCCESS;
    case IOCTL_SERIAL_CLEAR_STATS:
      for (auto& s : stats_) s.exchange(0, std::memory_order_relaxed);
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_RESET_DEVICE: return STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
  }
}

// ------------------------------------------------------------ control queue

NTSTATUS PortContext::ValidateControlLocked(const Request& r) const {
  // Codes without a rule were queued by the dispatcher and are refused here. The checks below run
  // when the request starts, not when it is sent, so they see the settings left by control
  // requests applied before it.
  if (FindRule(r.ioctl_code) == nullptr) return STATUS_INVALID_PARAMETER;
  switch (r.ioctl_code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
      return In<uint32_t>(r) == 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_LINE_CONTROL: {
      const SERIAL_LINE_CONTROL lc = In<SERIAL_LINE_CONTROL>(r);
      // The parity limit also protects ApplyControlLocked, which uses the value as an index into a
      // table of five entries.
      if (lc.WordLength < 5 || lc.WordLength > 8 || lc.Parity > SPACE_PARITY)
        return STATUS_INVALID_PARAMETER;
      // One stop bit goes with any word length, 1.5 only with five data bits, and 2 only with six
      // or more. So 5 data bits with STOP_BITS_2 and 8 with STOP_BITS_1_5 are both refused.
      if (lc.StopBits == STOP_BIT_1) return STATUS_SUCCESS;
      if (lc.StopBits == STOP_BITS_1_5 && lc.WordLength == 5) return STATUS_SUCCESS;
      if (lc.StopBits == STOP_BITS_2 && lc.WordLength >= 6) return STATUS_SUCCESS;
      return STATUS_INVALID_PARAMETER;
    }
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
      // While handshaking drives DTR, a manual change would conflict with it. The RTS cases below
      // apply the same rule and also refuse in transmit toggle mode.
      return (handflow_.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE
                 ? STATUS_INVALID_PARAMETER
                 : STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS: {
      const uint32_t rts = handflow_.FlowReplace & SERIAL_RTS_MASK;
      return rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE ? STATUS_INVALID_PARAMETER
                                                                          : STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_SET_CHARS: {
      const SERIAL_CHARS c = In<SERIAL_CHARS>(r);
      if (lsrmst_ != 0 && (lsrmst_ == c.XonChar || lsrmst_ == c.XoffChar))
        return STATUS_INVALID_PARAMETER;
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_SET_HANDFLOW: {
      const SERIAL_HANDFLOW h = In<SERIAL_HANDFLOW>(r);
      // Besides reserved bits, this refuses the DTR mode with both mode bits set, which is no
      // defined mode, and error character replacement while an LSRMST escape is active.
      if ((h.ControlHandShake & SERIAL_CONTROL_INVALID) ||
          (h.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK ||
          (h.FlowReplace & SERIAL_FLOW_INVALID) ||
          (lsrmst_ != 0 && (h.FlowReplace & SERIAL_ERROR_CHAR)))
        return STATUS_INVALID_PARAMETER;
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_PURGE: {
      const uint32_t m = In<uint32_t>(r);
      // There are four purge flags, so 1 to 15 covers every combination; a purge of nothing is an
      // error.
      return m == 0 || m > 15 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_GET_DTRRTS:
    case IOCTL_SERIAL_GET_MODEMSTATUS:
    case IOCTL_SERIAL_GET_COMMSTATUS:
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// Expects input that ValidateControlLocked has passed. It updates the port's own copy of the
// settings, and for a request that needs the device this happens before the device's work is
// reported complete.
void PortContext::ApplyControlLocked(const Request& r) {
  switch (r.ioctl_code) {
    case IOCTL_SERIAL_SET_BAUD_RATE: {
      baud_rate_ = In<uint32_t>(r);
      // 9600 baud gives 10416 and 115200 gives 868. Validation has excluded a rate of 0, which
      // would divide by zero, and the lower bound keeps the time at 1 for rates above 100000000.
      char_time_ = std::max<uint32_t>(1, 100000000u / baud_rate_);
      break;
    }
    case IOCTL_SERIAL_SET_LINE_CONTROL: {
      const SERIAL_LINE_CONTROL lc = In<SERIAL_LINE_CONTROL>(r);
      // Indexed by the parity value, none to space. Seven data bits, even parity and two stop bits
      // give 0x02 | 0x18 | 0x04 = 0x1E. Bit 0x40 of the old image is carried over, since this
      // request does not set it.
      static constexpr uint8_t kParity[] = {0x00, 0x08, 0x18, 0x28, 0x38};
      uint8_t img = static_cast<uint8_t>((line_control_ & 0x40) | (lc.WordLength - 5) |
                                         kParity[lc.Parity]);
      if (lc.StopBits != STOP_BIT_1) img |= 0x04;
      line_control_ = img;
      // Keeps as many low bits as the word has: 0x1F for five data bits, 0x7F for seven, 0xFF for
      // eight. The receive path applies it to incoming bytes.
      data_mask_ = static_cast<uint8_t>(0xFF >> (8 - lc.WordLength));
      break;
    }
    case IOCTL_SERIAL_SET_BREAK_ON: break_on_ = true; break;
    case IOCTL_SERIAL_SET_BREAK_OFF: break_on_ = false; break;
    case IOCTL_SERIAL_SET_DTR: dtr_rts_ |= SERIAL_DTR_STATE; break;
    case IOCTL_SERIAL_CLR_DTR: dtr_rts_ &= ~SERIAL_DTR_STATE; break;
    case IOCTL_SERIAL_SET_RTS: dtr_rts_ |= SERIAL_RTS_STATE; break;
    case IOCTL_SERIAL_CLR_RTS: dtr_rts_ &= ~SERIAL_RTS_STATE; break;
    case IOCTL_SERIAL_SET_CHARS: chars_ = In<SERIAL_CHARS>(r); break;
    case IOCTL_SERIAL_SET_HANDFLOW:
      handflow_ = In<SERIAL_HANDFLOW>(r);
      // The hold reasons depend on which handshakes are enabled, so they would be stale after this
      // change.
      RecomputeHoldLocked();
      break;
    default: break;
  }
}

// Writes the output of the three control requests that return data and gives its length; for the
// others it returns 0. GET_COMMSTATUS also changes state, so it must be filled just once per
// request.
uint64_t PortContext::FillControlAnswerLocked(Request& r) {
  switch (r.ioctl_code) {
    case IOCTL_SERIAL_GET_DTRRTS: return Out32(r, dtr_rts_);
    case IOCTL_SERIAL_GET_MODEMSTATUS: return Out32(r, modem_status_);
    case IOCTL_SERIAL_GET_COMMSTATUS: {
      SERIAL_STATUS s{};
      s.Errors = errors_;
      // Errors accumulate until they are read here, and reading clears them. Settings() returns
      // the same bits without clearing them.
      errors_ = 0;
      s.HoldReasons = tx_hold_ | rx_hold_;
      if (held_by_xoff_) s.HoldReasons |= SERIAL_TX_WAITING_FOR_XON;
      if (break_on_) s.HoldReasons |= SERIAL_TX_WAITING_ON_BREAK;
      s.AmountInInQueue = static_cast<uint32_t>(read_ring_.Count());
      uint64_t out = bytes_queued_;
      RequestPtr w = queues_[kWrite].current;
      // bytes_queued_ still counts the whole current write, so the part already taken is
      // subtracted. With 100 bytes queued and a current write of 60 that has 20 not taken, 40 come
      // off and 60 are reported. A single-byte write counts as 1 whatever its input length, and
      // the minimum prevents wrapping below zero.
      if (w && write_in_progress_) {
        const uint64_t len = write_single_ ? 1 : w->input.size();
        out -= std::min<uint64_t>(out, len - not_taken_);
      }
      s.AmountInOutQueue = static_cast<uint32_t>(out);
      s.EofReceived = 0;
      s.WaitForImmediate = immediate_ && !imm_taken_ ? 1 : 0;
      return Out(r, s);
    }
    default: return 0;
  }
}

// Rebuilds both hold words from the handshake settings, the modem lines and the device's flow
// state, so it must run after any of them changes. XOFF requests and break are not included;
// readers add those from held_by_xoff_ and break_on_.
void PortContext::RecomputeHoldLocked() {
  tx_hold_ = 0;
  const uint32_t chs = handflow_.ControlHandShake;
  if ((chs & SERIAL_CTS_HANDSHAKE) && !(modem_status_ & 0x10)) tx_hold_ |= SERIAL_TX_WAITING_FOR_CTS;
  if ((chs & SERIAL_DSR_HANDSHAKE) && !(modem_status_ & 0x20)) tx_hold_ |= SERIAL_TX_WAITING_FOR_DSR;
  if ((handflow_.FlowReplace & SERIAL_AUTO_TRANSMIT) && dev_tx_xoff_)
    tx_hold_ |= SERIAL_TX_WAITING_FOR_XON;
  rx_hold_ = 0;
  if ((handflow_.FlowReplace & SERIAL_AUTO_RECEIVE) && dev_rx_xoff_sent_)
    rx_hold_ |= SERIAL_TX_WAITING_XOFF_SENT;
}

PortContext::StartResult PortContext::StartControl(const RequestPtr& r) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    NTSTATUS st = ValidateControlLocked(*r);
    if (!NT_SUCCESS(st)) return {StartKind::kDone, st, 0};
  }
  ControlDecision d;
  // Called without mu_, which is not recursive, so the device can use port methods that take the
  // lock. A rejection leaves the settings untouched, as nothing has been applied yet.
  if (PortDevice* dev = device()) d = dev->OnControl(*this, *r);
  if (!NT_SUCCESS(d.reject)) return {StartKind::kDone, d.reject, 0};
  // The aborts come before the purge itself is answered, and outside the lock. The XOFF counter
  // has a slot of its own, so its pointer is copied under the lock and the request cancelled
  // separately.
  if (r->ioctl_code == IOCTL_SERIAL_PURGE) {
    const uint32_t m = In<uint32_t>(*r);
    if (m & SERIAL_PURGE_TXABORT) {
      KillAll(kWrite);
      RequestPtr x;
      {
        std::lock_guard<std::mutex> lk(mu_);
        x = xoff_counter_;
      }
      CancelSlot(x);
    }
    if (m & SERIAL_PURGE_RXABORT) KillAll(kRead);
  }
  Batch b;
  StartResult res{StartKind::kPending};
  {
    std::lock_guard<std::mutex> lk(mu_);
    ApplyControlLocked(*r);
    if (d.need == DeviceNeed::kNone) {
      uint64_t info = NT_SUCCESS(d.status) ? FillControlAnswerLocked(*r) : 0;
      // The ring is emptied only if the device reports plain success, and the batch then carries
      // the receive purge on to be handled after the lock is released.
      if (d.status == STATUS_SUCCESS && r->ioctl_code == IOCTL_SERIAL_PURGE &&
          (In<uint32_t>(*r) & SERIAL_PURGE_RXCLEAR)) {
        read_ring_.Reset();
        b.purge_receive = true;
      }
      res = {StartKind::kDone, d.status, info};
    } else if (!ArmCancelLocked(*r)) {
      res = {StartKind::kDone, STATUS_CANCELLED, 0};
    } else {
      // The request now waits for the device. The worker bit is what WaitingControl and
      // CompleteControl look for, so a control request that is current but not yet armed stays
      // invisible to them.
      r->holders = kHolderCancel | kHolderWorker;
      control_need_ = d.need;
      b.wake = true;
    }
  }
  Run(b);
  return res;
}

// Returns null if no control request is waiting for the device. need may be null when the caller
// only wants the request.
RequestPtr PortContext::WaitingControl(DeviceNeed* need) {
  std::lock_guard<std::mutex> lk(mu_);
  RequestPtr r = queues_[kControl].current;
  if (!r || !(r->holders & kHolderWorker)) return nullptr;
  if (need) *need = control_need_;
  return r;
}

void PortContext::CompleteControl(const Request* which, NTSTATUS status) {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    RequestPtr r = queues_[kControl].current;
    if (!r || !(r->holders & kHolderWorker)) return;
    // Guards against a late answer: if the named request is no longer the current one, its
    // successor must not be completed in its place. A null which accepts whatever is current.
    if (which && r.get() != which) return;
    TryCompleteCurrentLocked(kControl, kHolderWorker, status, b);
  }
  Run(b);
}

// ------------------------------------------------------------------ events

PortContext::StartResult PortContext::StartMask(const RequestPtr& r) {
  Batch b;
  StartResult res{StartKind::kDone, STATUS_SUCCESS, 0};
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (r->ioctl_code == IOCTL_SERIAL_SET_WAIT_MASK) {
      const uint32_t mask = In<uint32_t>(*r);
      // Taking the cancel routine decides who completes the old wait. If it is already gone,
      // cancellation owns the request and it is left in place; otherwise the wait ends
      // successfully with an event mask of 0.
      if (pending_wait_ && pending_wait_->ExchangeCancelRoutine(nullptr) != nullptr) {
        RequestPtr w = std::move(pending_wait_);
        w->location = kNowhere;
        Out32(*w, 0);
        b.done.push_back({w, STATUS_SUCCESS, 4});
      }
      // Events that the new mask no longer selects are forgotten, while those in both masks stay
      // pending for the next wait. A mask of 0 clears them all.
      pending_events_ &= mask;
      CompactEventsLocked();
      wait_mask_ = mask;
    } else if (wait_mask_ == 0 || pending_wait_) {
      // A wait needs a nonzero mask, and only one may be outstanding at a time.
      res = {StartKind::kDone, STATUS_INVALID_PARAMETER, 0};
    } else if (pending_events_ != 0) {
      // An event that came before the wait answers it at once, so nothing signalled between two
      // waits is missed.
      uint64_t info = Out32(*r, TakeEventsLocked());
      res = {StartKind::kDone, STATUS_SUCCESS, info};
    } else if (!ArmCancelLocked(*r)) {
      res = {StartKind::kDone, STATUS_CANCELLED, 0};
    } else {
      // The wait leaves the mask queue's slot for a slot of its own, so a
      // SET_WAIT_MASK can still reach it.
      pending_wait_ = r;
      r->location = kPendingWait;
      res = {StartKind::kMoved};
    }
  }
  Run(b);
  return res;
}

// Keeps the first queue entry of each pending event, in order, and drops the rest. With entries 0,
// 2, 0, 3 and bits 0 and 3 pending, the queue becomes 0, 3.
void PortContext::CompactEventsLocked() {
  if (pending_events_ == 0) {
    event_count_ = 0;
    return;
  }
  uint32_t seen = 0;
  size_t out = 0;
  for (size_t i = 0; i < event_count_; ++i) {
    const uint32_t bit = 1u << event_queue_[i];
    if ((pending_events_ & bit) && !(seen & bit)) {
      seen |= bit;
      event_queue_[out++] = event_queue_[i];
    }
  }
  event_count_ = out;
  pending_events_ = seen;  // pending events without an entry stop being pending
}

void PortContext::AppendEventLocked(int n) {
  // When the queue is full the event gets no entry and last_queued_ keeps its value.
  if (event_count_ < event_queue_.size()) {
    event_queue_[event_count_++] = static_cast<uint8_t>(n);
    last_queued_ = n;
  }
}

// Ignores events outside the wait mask. A repeated event moves to the end instead of getting a
// second entry: RXCHAR, CTS, RXCHAR leaves CTS, RXCHAR. With defer set, the waiter is left for a
// signal that follows.
void PortContext::SignalEventLocked(int n, bool defer, Batch& b) {
  const uint32_t bit = 1u << n;
  if (!(wait_mask_ & bit)) return;
  if (pending_events_ & bit) {
    if (last_queued_ != n) {
      // Clearing the bit for a moment makes compaction drop the old entry, so the append below
      // leaves just one. If the event is already last, there is nothing to move.
      pending_events_ &= ~bit;
      CompactEventsLocked();
      pending_events_ |= bit;
      AppendEventLocked(n);
    }
  } else {
    pending_events_ |= bit;
    AppendEventLocked(n);
  }
  if (!defer) CompleteWaitLocked(true, b);
}

// Ends the outstanding wait, if there is one, with the next event, or with 0 when take_events is
// false. The completion is only collected in b, as mu_ is held here.
void PortContext::CompleteWaitLocked(bool take_events, Batch& b) {
  if (!pending_wait_) return;
  if (pending_wait_->ExchangeCancelRoutine(nullptr) == nullptr) return;  // cancel wins
  RequestPtr w = std::move(pending_wait_);
  w->location = kNowhere;
  Out32(*w, take_events ? TakeEventsLocked() : 0);
  b.done.push_back({w, STATUS_SUCCESS, 4});
}

// Hands out one event per call, oldest first, except that RXCHAR and RXFLAG go together when both
// are pending. With the queue RXCHAR, CTS, RXFLAG the result is the pair: CTS is taken off and put
// back, and the final compaction drops RXFLAG and leaves CTS.
uint32_t PortContext::TakeEventsLocked() {
  uint32_t result;
  if (event_count_ == 0) {
    result = pending_events_;
  } else {
    const int e = event_queue_[0];
    // Shifts the queue down by one. The ranges overlap, which std::copy permits because the
    // destination begins before the source.
    std::copy(event_queue_.begin() + 1, event_queue_.begin() + event_count_, event_queue_.begin());
    --event_count_;
    const uint32_t pair = SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG;
    if ((pending_events_ & pair) == pair && (e == kEvRxChar || e == kEvRxFlag)) {
      result = pair;
      if (event_count_ > 0) {
        const int e2 = event_queue_[0];
        std::copy(event_queue_.begin() + 1, event_queue_.begin() + event_count_,
                  event_queue_.begin());
        --event_count_;
        if (e2 != kEvRxChar && e2 != kEvRxFlag) {
          // Put back at the end, it is now the most recently queued event.
          AppendEventLocked(e2);
          CompactEventsLocked();
        }
      }
    } else {
      result = 1u << e;
      if (!(pending_events_ & result)) result = pending_events_;
    }
  }
  // The bits must be cleared before compaction, which uses them to discard entries of events just
  // reported.
  pending_events_ &= ~result;
  CompactEventsLocked();
  return result;
}

void PortContext::SignalEvent(int n) {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    SignalEventLocked(n, false, b);
  }
  Run(b);
}

// ------------------------------------------------------------- receive side

void PortContext::RecordErrorLocked(uint32_t error, Batch& b) {
  errors_ |= error;
  // The abort is only noted here, because it has to wait until the lock is released and the batch
  // is run.
  if (handflow_.ControlHandShake & SERIAL_ERROR_ABORT) b.error_abort = true;
}

// Offers the byte to the current read's buffer if that is the target, otherwise to the ring. It
// applies no mask and signals no character event; callers have done that where it is wanted. An
// active XOFF counter counts each byte that passes here, including inserted status bytes and ones
// that then find no room.
void PortContext::DeliverByteLocked(uint8_t c, Batch& b) {
  if (xoff_counter_ && xoff_count_ > 0) {
    if (--xoff_count_ == 0) TryCompleteXoffLocked(kHolderXoff, STATUS_SUCCESS, b);
  }
  if (read_target_is_request_) {
    ++bytes_since_check_;
    read_request_.AppendByte(c);
    if (read_request_.Free() == 0) {
      // The reason code is set before the attempt to complete the read.
      read_code_ = kCodeSatisfied;
      TryCompleteCurrentLocked(kRead, kHolderWorker, STATUS_SUCCESS, b);
    }
    return;
  }
  if (read_ring_.Free() > 0) {
    read_ring_.AppendByte(c);
    // Equality makes the event fire as the level reaches the mark, not for each byte above it. A
    // block append could step over the mark, which is why ReceiveBytes avoids blocks while this
    // event is in the wait mask.
    if (read_ring_.Count() == read_ring_.Mark()) SignalEventLocked(kEvRx80Full, false, b);
    return;
  }
  stats_[4].fetch_add(1, std::memory_order_relaxed);  // buffer overruns
  // The ring is full and c is lost. With error characters enabled, the newest stored byte is
  // overwritten to mark the gap.
  if (handflow_.FlowReplace & SERIAL_ERROR_CHAR) read_ring_.ReplaceNewest(chars_.ErrorChar);
  RecordErrorLocked(SERIAL_ERROR_QUEUEOVERRUN, b);
}

size_t PortContext::BulkReceiveLocked(const uint8_t* data, size_t n, Batch& b) {
  uint8_t masked[512];
  size_t i = 0;
  while (i < n) {
    // Chosen anew on each pass, since completing a read can change the target. One block may thus
    // fill a read and continue elsewhere.
    PortBuffer& target = read_target_is_request_ ? read_request_ : read_ring_;
    const size_t free = target.Free();
    // The ring keeps the one byte of room the byte-wise path keeps.
    const size_t room = read_target_is_request_ ? free : (free >= 2 ? free - 1 : 0);
    size_t k = std::min(n - i, room);
    if (k == 0) break;
    const uint8_t* src = data + i;
    if (data_mask_ != 0xFF) {
      // The caller's data is const, so narrower words are masked in a scratch buffer, at most 512
      // bytes per pass. With eight data bits the source is used directly.
      k = std::min(k, sizeof masked);
      for (size_t j = 0; j < k; ++j) masked[j] = data[i + j] & data_mask_;
      src = masked;
    }
    target.Append(src, k);
    i += k;
    if (read_target_is_request_) {
      bytes_since_check_ += static_cast<uint32_t>(k);
      if (read_request_.Free() == 0) {
        read_code_ = kCodeSatisfied;
        TryCompleteCurrentLocked(kRead, kHolderWorker, STATUS_SUCCESS, b);
      }
    }
  }
  return i;
}

// Returns how many bytes were consumed. A result below n occurs only with input flow control
// enabled, and the remainder then still belongs to the caller.
size_t PortContext::ReceiveBytes(const uint8_t* data, size_t n) {
  Batch b;
  size_t i = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const uint32_t fr = handflow_.FlowReplace;
    // Bytes that need nothing but their data mask (no stripping, no flow
    // characters, no per-byte events, no escapes, no XOFF counter) are
    // stored in blocks; every other case goes byte by byte below.
    const bool plain = !(fr & (SERIAL_NULL_STRIPPING | SERIAL_AUTO_TRANSMIT)) && lsrmst_ == 0 &&
                       !(wait_mask_ & (SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG | SERIAL_EV_RX80FULL)) &&
                       !(xoff_counter_ && xoff_count_ > 0);
    if (plain) {
      i = BulkReceiveLocked(data, n, b);
      stats_[0].fetch_add(i, std::memory_order_relaxed);
    }
    // The ring needs two free bytes because one received byte may be stored as two, when it equals
    // the LSRMST escape and a marker follows it.
    while (!plain && i < n && (read_target_is_request_ || read_ring_.Free() >= 2)) {
      stats_[0].fetch_add(1, std::memory_order_relaxed);
      // Masking comes first, so the comparisons with NUL, the flow characters, the escape and the
      // event character all see the byte as it would be stored.
      uint8_t c = data[i++] & data_mask_;
      if (c == 0 && (fr & SERIAL_NULL_STRIPPING)) continue;
      if (fr & SERIAL_AUTO_TRANSMIT) {
        if (c == chars_.XoffChar) continue;
        if (c == chars_.XonChar) {
          held_by_xoff_ = false;
          continue;
        }
      }
      DeliverByteLocked(c, b);
      // A data byte equal to the escape gets a marker after it, so a reader can tell it from the
      // start of an inserted status report.
      if (lsrmst_ != 0 && c == lsrmst_) DeliverByteLocked(SERIAL_LSRMST_ESCAPE, b);
      if (c == chars_.EventChar) {
        // EV_RXCHAR waits for the EV_RXFLAG that follows, so that a waiter
        // sees both at once; without EV_RXFLAG in the mask nothing would
        // follow, and EV_RXCHAR completes the waiter itself.
        SignalEventLocked(kEvRxChar, (wait_mask_ & SERIAL_EV_RXFLAG) != 0, b);
        SignalEventLocked(kEvRxFlag, false, b);
      } else {
        SignalEventLocked(kEvRxChar, false, b);
      }
    }
    const bool input_flow = (handflow_.ControlHandShake & SERIAL_DTR_HANDSHAKE) ||
                            (fr & SERIAL_RTS_HANDSHAKE) || (fr & SERIAL_AUTO_RECEIVE);
    if (i < n && !input_flow) i = n;  // no flow control: the excess is lost
  }
  Run(b);
  return i;
}

// Adds up what both targets can take: with 100 bytes free in the ring and 20 in the current read,
// the answer is 99 + 20 = 119. It is a snapshot that may be outdated once the lock is released.
size_t PortContext::ReceiveRoom() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Bytes beyond the current read's own buffer go on into the ring.
  const size_t free = read_ring_.Free();
  const size_t ring = free >= 2 ? free - 1 : 0;
  return ring + (read_target_is_request_ ? read_request_.Free() : 0);
}

// Stores bytes as they are, without the mask, NUL stripping, flow characters and character events
// of ReceiveBytes, and without adding to the received count in stats_[0].
void PortContext::DeliverBytes(const uint8_t* data, size_t n) {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t i = 0; i < n; ++i) DeliverByteLocked(data[i], b);
  }
  Run(b);
}

void PortContext::ReportLineStatus(uint8_t lsr) {
  lsr &= kLsrOverrun | kLsrParity | kLsrFraming | kLsrBreak;
  if (lsr == 0) return;
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (lsrmst_ != 0) {
      // Escape, code and status byte are delivered under one hold of the lock, so no received data
      // can come between them.
      DeliverByteLocked(lsrmst_, b);
      DeliverByteLocked(SERIAL_LSRMST_LSR_NODATA, b);
      DeliverByteLocked(lsr, b);
    }
    bool err = false;
    if (lsr & kLsrOverrun) {
      stats_[3].fetch_add(1, std::memory_order_relaxed);
      RecordErrorLocked(SERIAL_ERROR_OVERRUN, b);
      err = true;
    }
    // A break takes precedence over parity and framing. Break with framing records only the break
    // error and signals EV_BREAK, leaving the framing count alone; an overrun reported with it is
    // still counted and adds EV_ERR.
    if (lsr & kLsrBreak) {
      RecordErrorLocked(SERIAL_ERROR_BREAK, b);
      if (handflow_.FlowReplace & SERIAL_BREAK_CHAR) DeliverByteLocked(chars_.BreakChar, b);
    } else {
      if (lsr & kLsrParity) {
        stats_[5].fetch_add(1, std::memory_order_relaxed);
        RecordErrorLocked(SERIAL_ERROR_PARITY, b);
        err = true;
      }
      if (lsr & kLsrFraming) {
        stats_[2].fetch_add(1, std::memory_order_relaxed);
        RecordErrorLocked(SERIAL_ERROR_FRAMING, b);
        err = true;
      }
    }
    // Signalled once, however many of the errors were reported together.
    if (err) SignalEventLocked(kEvErr, false, b);
    if (lsr & kLsrBreak) SignalEventLocked(kEvBreak, false, b);
  }
  Run(b);
}

// Records a loss that the device reports. Here the error character is delivered as an additional
// byte, whereas a full ring in DeliverByteLocked replaces its newest one.
void PortContext::ReportReceiveOverflow() {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stats_[4].fetch_add(1, std::memory_order_relaxed);  // buffer overruns
    if (handflow_.FlowReplace & SERIAL_ERROR_CHAR) DeliverByteLocked(chars_.ErrorChar, b);
    RecordErrorLocked(SERIAL_ERROR_QUEUEOVERRUN, b);
  }
  Run(b);
}

void PortContext::SetModemLines(uint8_t lines) {
  Batch b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    lines &= 0xF0;
    const uint8_t old = modem_status_ & 0xF0;
    // The line states occupy the high four bits and their changes the low four. Going from 0x30 to
    // 0x20 gives 0x10 >> 4 = 0x01, a status of 0x21 and an EV_CTS. The change bits describe this
    // call only and replace the earlier ones.
    uint8_t change = static_cast<uint8_t>((lines ^ old) >> 4);
    if (!((old & 0x40) && !(lines & 0x40))) change &= ~0x04;  // RI: trailing edge only
    modem_status_ = static_cast<uint8_t>(lines | change);
    if (lsrmst_ != 0 && change) {
      DeliverByteLocked(lsrmst_, b);
      DeliverByteLocked(SERIAL_LSRMST_MST, b);
      DeliverByteLocked(modem_status_, b);
    }
    if (change & 0x01) SignalEventLocked(kEvCts, false, b);
    if (change & 0x02) SignalEventLocked(kEvDsr, false, b);
    if (change & 0x08) SignalEventLocked(kEvRlsd, false, b);
    if (change & 0x04) SignalEventLocked(kEvRing, false, b);
    // The CTS and DSR holds are derived from the status just stored, so this has to follow the
    // assignment.
    RecomputeHoldLocked();
  }
  Run(b);
}

void PortContext::SetDtrRts(uint32_t dtr_rts) {
  std::lock_guard<std::mutex> lk(mu_);
  dtr_rts_ = dtr_rts & (SERIAL_DTR_STATE | SERIAL_RTS_STATE);
}

// The two flags are kept as given, but count as hold reasons only while automatic transmit or
// receive flow control is enabled.
void PortContext::SetDeviceFlowState(bool tx_held_by_xoff, bool rx_xoff_sent) {
  std::lock_guard<std::mutex> lk(mu_);
  dev_tx_xoff_ = tx_held_by_xoff;
  dev_rx_xoff_sent_ = rx_xoff_sent;
  RecomputeHoldLocked();
}

// Copies everything under one lock, so the values belong together. tx_hold gets the XOFF and break
// reasons added as in GET_COMMSTATUS, while the receive hold is not included.
LineSettings PortContext::Settings() const {
  std::lock_guard<std::mutex> lk(mu_);
  LineSettings s;
  s.baud_rate = baud_rate_;
  s.char_time = char_time_;
  s.line_control = line_control_;
  s.data_mask = data_mask_;
  s.handflow = handflow_;
  s.chars = chars_;
  s.lsrmst_escape = lsrmst_;
  s.timeouts = timeouts_;
  s.modem_status = modem_status_;
  s.errors = errors_;
  s.held_by_xoff = held_by_xoff_;
  s.tx_hold = tx_hold_;
  if (held_by_xoff_) s.tx_hold |= SERIAL_TX_WAITING_FOR_XON;
  if (break_on_) s.tx_hold |= SERIAL_TX_WAITING_ON_BREAK;
  s.break_on = break_on_;
  s.dtr_rts = dtr_rts_;
  return s;
}

}  // namespace portvane::serial
