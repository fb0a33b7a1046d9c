/*
 * Translates one control request of the serial interface into edits of the port's command image.
 * ApplyControlRequest copies the request's input into a local structure, hands the values to the
 * image and returns a ControlChange that tells the caller what remains to be done. For the line
 * settings the image's setter compares with the status image and its result says whether the
 * device must see the change.
 */
#include "lanbox/control_request.h"

#include <algorithm>
#include <cstring>

#include "serial/serial_defs.h"

namespace portvane::lanbox {

namespace {

// The input is a byte buffer with no promised alignment, so it is copied out, not cast. Longer
// input is accepted and its tail ignored; on short input out stays untouched.
template <typename T>
bool InputAs(const serial::Request& r, T* out) {
  if (r.input.size() < sizeof(T)) return false;
  std::memcpy(out, r.input.data(), sizeof(T));
  return true;
}

}  // namespace

// Eight data bits, even parity and one stop bit give data bits 3 (8 - 5), the parity enable bit
// and type 1 (kType[2]). Stop settings 1.5 and 2 share one bit.
uint8_t LineControlOf(const serial::SERIAL_LINE_CONTROL& lc) {
  uint8_t v = static_cast<uint8_t>((lc.WordLength - 5) & kLcrDataBitsMask);
  if (lc.StopBits != 0) v |= kLcrTwoStopBits;
  if (lc.Parity != 0) {
    static constexpr uint8_t kType[5] = {0, 0, 1, 2, 3};  // none, odd, even, mark, space
    v |= kLcrParityEnable;
    // Parity values above 4 are read as 4, space, which keeps the index inside the table.
    v |= static_cast<uint8_t>(kType[std::min<uint8_t>(lc.Parity, 4)] << kLcrParityTypeShift);
  }
  return v;
}

ControlChange ApplyControlRequest(const serial::Request& r, CommandImage& img,
                                  const RegisterImage& status, const PortConfig& cfg,
                                  const BaudRates& rates, const ControlLog& log) {
  ControlChange c;
  auto ignore = [&c] {
    c.ignored = true;
    return c;
  };
  switch (r.ioctl_code) {
    case serial::IOCTL_SERIAL_SET_BAUD_RATE: {
      serial::SERIAL_BAUD_RATE b{};
      if (!InputAs(r, &b)) return ignore();
      const BaudRates::Match m = rates.Find(b.BaudRate, status[kImgBaud] & kBaudCodeMask);
      // A refused rate returns before SetBaud, so the image keeps its old rate.
      if (!m.accepted) {
        c.reject = STATUS_INVALID_PARAMETER;
        return c;
      }
      c.device = img.SetBaud(m.code, m.keep_device_code, FifoBits(cfg.fifo_level, b.BaudRate),
                             status);
      break;
    }
    case serial::IOCTL_SERIAL_SET_LINE_CONTROL: {
      serial::SERIAL_LINE_CONTROL lc{};
      if (!InputAs(r, &lc)) return ignore();
      c.device = img.SetLineControl(LineControlOf(lc), status);
      break;
    }
    case serial::IOCTL_SERIAL_SET_CHARS: {
      serial::SERIAL_CHARS ch{};
      if (!InputAs(r, &ch)) return ignore();
      c.device = img.SetChars(ch.ErrorChar, ch.XonChar, ch.XoffChar, status);
      break;
    }
    case serial::IOCTL_SERIAL_SET_HANDFLOW: {
      serial::SERIAL_HANDFLOW h{};
      if (!InputAs(r, &h)) return ignore();
      // The port name is dereferenced only when a log is given, so a caller that sets log must set
      // port too. The request goes on after the warning.
      if (log.log)
        WarnUnsupportedHandshake(h.ControlHandShake, h.FlowReplace, *log.port, *log.log,
                                 log.marks);
      c.device = img.SetHandshake(ComputeHandshake(h.ControlHandShake, h.FlowReplace), status);
      break;
    }
    case serial::IOCTL_SERIAL_SET_DTR: c.device = img.SetDtr(true, status); break;
    case serial::IOCTL_SERIAL_CLR_DTR: c.device = img.SetDtr(false, status); break;
    case serial::IOCTL_SERIAL_SET_RTS: c.device = img.SetRts(true, status); break;
    case serial::IOCTL_SERIAL_CLR_RTS: c.device = img.SetRts(false, status); break;
    case serial::IOCTL_SERIAL_SET_BREAK_ON: img.BreakOn(); c.device = true; break;
    case serial::IOCTL_SERIAL_SET_BREAK_OFF: img.BreakOff(); c.device = true; break;
    case serial::IOCTL_SERIAL_PURGE: {
      // Both purge flags go into the image in one call, so that one command
      // packet carries them. The device's transmit buffer is purged only
      // when the port is set up for it.
      uint32_t mask = 0;
      if (!InputAs(r, &mask)) return ignore();
      if (mask & serial::SERIAL_PURGE_RXCLEAR) {
        img.PurgeReceive();
        c.device = true;
      }
      // Without the flag a transmit purge changes neither image nor result; a receive purge needs
      // no flag.
      if ((mask & serial::SERIAL_PURGE_TXCLEAR) && (cfg.flags & kFlagPurgeDeviceTx)) {
        img.PurgeTransmit();
        c.purge_transmit = true;
        c.device = true;
      }
      break;
    }
    case serial::IOCTL_SERIAL_GET_MODEMSTATUS:
    case serial::IOCTL_SERIAL_GET_COMMSTATUS:
    case serial::IOCTL_SERIAL_GET_DTRRTS: c.status_query = true; break;
    default: break;
  }
  return c;
}

}  // namespace portvane::lanbox
