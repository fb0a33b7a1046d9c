// The device's UART: the register image it reports, the command images it
// applies, and the serial line behind it, paced at the line rate.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "sim/lanbox/sim_internal.h"

namespace portvane::sim {

using namespace portvane::lanbox;

namespace {
// Most bytes kept of what left on the serial line.
constexpr size_t kCaptureLimit = 4u << 20;
// The data link's send queue is kept below this, so the receive buffer
// (and its overflow bit) stays meaningful when the network stalls.
constexpr size_t kDataQueueLimit = 16384;

speed_t SpeedOf(uint32_t rate) {
  switch (rate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 150: return B150;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
  }
}
}  // namespace

void LanboxSim::Impl::InitPort(PortState& p) {
  RegisterImage& img = p.img;
  img.fill(0);
  // Bytes that belong to the device alone; the driver must send them back
  // unchanged, which ApplyCommand checks.
  for (size_t i : {5, 6, 11, 12, 13, 14, 15, 16, 19, 20, 21, 22, 25, 26})
    img[i] = static_cast<uint8_t>(0x80 | i);
  img[kImgCommandFlags] = 0x01;
  uint8_t code = p.opt.baud_code;
  if (code != kBaudCodeCustom && BaudRateOfCode(code) == 0) code = 3;
  img[kImgBaud] = static_cast<uint8_t>(kFifoLevel0 | code);
  img[kImgLineControl] = 0x03;  // 8N1
  img[kImgXonChar] = 0x11;
  img[kImgXoffChar] = 0x13;
  img[kImgErrorChar] = 0x00;
  img[kImgUpdateFlags] = 0x40;
  img[kImgHandshakeLo] = kHsLoAlways;
  img[kImgHandshakeHi] = kHsHiAlways;
  p.inputs = p.opt.inputs & kModemInputs;
}

uint32_t LanboxSim::Impl::LineRate(const PortState& p) const {
  uint8_t code = p.img[kImgBaud] & kBaudCodeMask;
  if (code == kBaudCodeCustom) return p.opt.custom_baud ? p.opt.custom_baud : 9600;
  uint32_t r = BaudRateOfCode(code);
  return r ? r : 9600;
}

uint8_t LanboxSim::Impl::EffectiveInputs(const PortState& p) const {
  switch (p.opt.mode) {
    case SerialMode::kLoopback: {
      uint8_t in = 0;
      if (p.img[kImgModem] & kModemRts) in |= kModemCts;
      if (p.img[kImgModem] & kModemDtr) in |= kModemDsr | kModemDcd;
      return in;
    }
    case SerialMode::kBridge: {
      int bits = 0;
      if (p.bridge_fd >= 0 && ioctl(p.bridge_fd, TIOCMGET, &bits) == 0) {
        uint8_t in = 0;
        if (bits & TIOCM_CTS) in |= kModemCts;
        if (bits & TIOCM_DSR) in |= kModemDsr;
        if (bits & TIOCM_RI) in |= kModemRi;
        if (bits & TIOCM_CD) in |= kModemDcd;
        return in;
      }
      return p.inputs;
    }
    case SerialMode::kEcho:
    case SerialMode::kDiscard:
    case SerialMode::kSource:
      return p.inputs;
  }
  return p.inputs;
}

RegisterImage LanboxSim::Impl::BuildStatus(PortState& p, bool consume) {
  RegisterImage s = p.img;
  s[kImgZero0] = 0;
  s[kImgZero29] = 0;
  s[kImgLineStatus1] = p.ls1;
  s[kImgLineStatus2] = p.ls2;
  uint8_t modem = static_cast<uint8_t>((p.img[kImgModem] & (kModemDtr | kModemRts)) |
                                       EffectiveInputs(p));
  if (p.held_xoff) modem |= kModemHeldByXoff;
  if (p.sent_xoff) modem |= kModemSentXoff;
  s[kImgModem] = modem;
  SetTxCount(s, static_cast<uint16_t>(std::min<size_t>(p.tx.size(), 0xFFFF)));
  if (consume) {
    // Line status reads clear, as on a UART: each event is reported once.
    p.ls1 = 0;
    p.ls2 = 0;
  }
  return s;
}

void LanboxSim::Impl::ApplyCommand(PortState& p, const uint8_t* c, std::string* notes) {
  auto note = [notes](const char* s) {
    if (!notes->empty()) *notes += ' ';
    *notes += s;
  };
  for (size_t i : {5, 6, 11, 12, 13, 14, 15, 16, 19, 20, 21, 22, 25, 26}) {
    if (c[i] != p.img[i]) {
      note("echo-mismatch");
      break;
    }
  }
  if (c[kImgZero0] != 0 || c[kImgZero29] != 0) note("nonzero-frame-bytes");
  uint8_t flags = c[kImgCommandFlags];
  if (flags & kCmdPurgeReceive) {
    p.rx.clear();
    note("purge-rx");
  }
  if (flags & kCmdPurgeTransmit) {
    p.tx.clear();
    p.tx_credit = 0;
    note("purge-tx");
  }
  if (flags & kCmdApplyDtrRts) {
    p.img[kImgModem] = static_cast<uint8_t>((p.img[kImgModem] & ~(kModemDtr | kModemRts)) |
                                            (c[kImgModem] & (kModemDtr | kModemRts)));
    ApplyBridgeLines(p);
    note("dtr-rts");
  }
  if (flags & kCmdBreakOn) {
    p.break_on = true;
    if (p.opt.mode == SerialMode::kLoopback) p.ls1 |= kLs1BreakReceived;
    if (p.bridge_fd >= 0) ioctl(p.bridge_fd, TIOCSBRK);
    note("break-on");
  }
  if (flags & kCmdBreakOff) {
    if (p.break_on && p.bridge_fd >= 0) ioctl(p.bridge_fd, TIOCCBRK);
    p.break_on = false;
    note("break-off");
  }
  if (c[kImgUpdateFlags] & kUpdApplyLineSettings) {
    uint8_t code = c[kImgBaud] & kBaudCodeMask;
    uint8_t old_code = p.img[kImgBaud] & kBaudCodeMask;
    if (code != kBaudCodeCustom && BaudRateOfCode(code) == 0) {
      note("bad-baud-code");
      code = old_code;
    } else if (code == kBaudCodeCustom && p.opt.custom_baud == 0 && old_code != kBaudCodeCustom) {
      // No custom divisor is set up: keep the rate.
      note("no-custom-divisor");
      code = old_code;
    }
    p.img[kImgBaud] = static_cast<uint8_t>((c[kImgBaud] & kFifoMask) | code);
    p.img[kImgLineControl] = c[kImgLineControl];
    p.img[kImgXonChar] = c[kImgXonChar];
    p.img[kImgXoffChar] = c[kImgXoffChar];
    p.img[kImgErrorChar] = c[kImgErrorChar];
    p.img[kImgHandshakeLo] = c[kImgHandshakeLo];
    p.img[kImgHandshakeHi] = c[kImgHandshakeHi];
    if (!(p.img[kImgHandshakeLo] & kHsLoAutoTransmit)) p.held_xoff = false;
    ApplyBridgeSpeed(p);
    note("apply");
  }
  if (c[kImgUpdateFlags] & kUpdSession) note("session");
}

void LanboxSim::Impl::WireIn(PortState& p, uint8_t b) {
  if (p.img[kImgHandshakeLo] & kHsLoAutoTransmit) {
    if (b == p.img[kImgXoffChar]) {
      p.held_xoff = true;
      return;
    }
    if (b == p.img[kImgXonChar]) {
      p.held_xoff = false;
      return;
    }
  }
  if (p.rx.size() >= opt.rx_buffer_size) {
    p.ls2 |= kLs2ReceiveOverflow;
    return;
  }
  p.rx.push_back(b);
}

void LanboxSim::Impl::WireOut(PortState& p, uint8_t b) {
  int bits = 5 + (p.img[kImgLineControl] & kLcrDataBitsMask);
  b = static_cast<uint8_t>(b & ((1u << bits) - 1));
  if (p.captured.size() < kCaptureLimit) p.captured.push_back(static_cast<char>(b));
  switch (p.opt.mode) {
    case SerialMode::kLoopback:
    case SerialMode::kEcho:
      WireIn(p, b);
      break;
    case SerialMode::kDiscard:
    case SerialMode::kSource:
      break;
    case SerialMode::kBridge:
      if (p.bridge_fd >= 0 && p.bridge_out.size() < kDataQueueLimit * 4)
        p.bridge_out.push_back(static_cast<char>(b));
      break;
  }
}

void LanboxSim::Impl::TickSerial(PortState& p, double dt) {
  double cps = LineRate(p) / 10.0;  // ten bit times per character
  uint8_t hs = p.img[kImgHandshakeLo];
  uint8_t in = EffectiveInputs(p);
  bool can_send = !p.hold && !p.held_xoff && !p.break_on &&
                  (!(hs & kHsLoCtsHandshake) || (in & kModemCts)) &&
                  (!(hs & kHsLoDsrHandshake) || (in & kModemDsr));
  if (p.tx.empty() || !can_send) {
    p.tx_credit = 0;
  } else {
    p.tx_credit += dt * cps;
    size_t n = std::min(static_cast<size_t>(p.tx_credit), p.tx.size());
    p.tx_credit -= static_cast<double>(n);
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = p.tx.front();
      p.tx.pop_front();
      WireOut(p, b);
    }
    if (p.tx.empty()) p.tx_credit = 0;
  }

  if (p.opt.mode == SerialMode::kSource && p.data.open() && !p.opt.source.empty() &&
      p.rx.size() < opt.rx_buffer_size / 2) {
    p.src_credit += dt * cps;
    size_t n = static_cast<size_t>(p.src_credit);
    p.src_credit -= static_cast<double>(n);
    for (size_t i = 0; i < n; ++i) {
      WireIn(p, static_cast<uint8_t>(p.opt.source[p.src_pos]));
      p.src_pos = (p.src_pos + 1) % p.opt.source.size();
    }
  } else {
    p.src_credit = 0;
  }

  if (!p.bridge_out.empty()) {
    ssize_t n = write(p.bridge_fd, p.bridge_out.data(), p.bridge_out.size());
    if (n > 0) p.bridge_out.erase(0, static_cast<size_t>(n));
  }

  // Input flow control: above three quarters of the receive buffer the
  // device sends XOFF (auto receive) and drops DTR or RTS (DTR or RTS
  // handshake); below a quarter it releases them again.
  if (!p.rx_stopped && p.rx.size() > opt.rx_buffer_size * 3 / 4) p.rx_stopped = true;
  if (p.rx_stopped && p.rx.size() < opt.rx_buffer_size / 4) p.rx_stopped = false;
  p.sent_xoff = (hs & kHsLoAutoReceive) && p.rx_stopped;
  uint8_t flow_lines = 0;
  if (hs & kHsLoDtrHandshake) flow_lines |= kModemDtr;
  if (hs & kHsLoRtsHandshake) flow_lines |= kModemRts;
  if (flow_lines) {
    uint8_t want = static_cast<uint8_t>((p.img[kImgModem] & ~flow_lines) |
                                        (p.rx_stopped ? 0 : flow_lines));
    if (want != p.img[kImgModem]) {
      p.img[kImgModem] = want;
      ApplyBridgeLines(p);
    }
  }

  Conn& d = p.data;
  while (d.open() && d.tls_done && !d.half_closed && !p.rx.empty() && d.Queued() < kDataQueueLimit) {
    size_t n = std::min(p.rx.size(), opt.data_record_size);
    std::string chunk(p.rx.begin(), p.rx.begin() + static_cast<long>(n));
    p.rx.erase(p.rx.begin(), p.rx.begin() + static_cast<long>(n));
    Queue(d, std::move(chunk));
  }
}

bool LanboxSim::Impl::OpenBridge(PortState& p, std::string* error) {
  int fd = open(p.opt.bridge_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + p.opt.bridge_path + ": " + std::strerror(errno);
    return false;
  }
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
  }
  p.bridge_fd = fd;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = MakeTag(kTagBridge, p.index);
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  ApplyBridgeSpeed(p);
  return true;
}

void LanboxSim::Impl::OnBridgeReadable(PortState& p) {
  uint8_t buf[1024];
  ssize_t n = read(p.bridge_fd, buf, sizeof buf);
  if (n <= 0) {
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // The other end went away (a pty whose peer closed): stop watching
      // until it is back, rather than spinning.
      epoll_ctl(ep, EPOLL_CTL_DEL, p.bridge_fd, nullptr);
      Log(p.index, "device", "bridge-hangup", p.opt.bridge_path);
    }
    return;
  }
  for (ssize_t i = 0; i < n; ++i) WireIn(p, buf[i]);
}

void LanboxSim::Impl::ApplyBridgeLines(PortState& p) {
  if (p.bridge_fd < 0) return;
  int bits = 0;
  if (ioctl(p.bridge_fd, TIOCMGET, &bits) != 0) return;
  bits &= ~(TIOCM_DTR | TIOCM_RTS);
  if (p.img[kImgModem] & kModemDtr) bits |= TIOCM_DTR;
  if (p.img[kImgModem] & kModemRts) bits |= TIOCM_RTS;
  ioctl(p.bridge_fd, TIOCMSET, &bits);
}

void LanboxSim::Impl::ApplyBridgeSpeed(PortState& p) {
  if (p.bridge_fd < 0) return;
  termios t{};
  if (tcgetattr(p.bridge_fd, &t) != 0) return;
  speed_t s = SpeedOf(LineRate(p));
  if (s) {
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
  }
  uint8_t lcr = p.img[kImgLineControl];
  t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[lcr & kLcrDataBitsMask];
  if (lcr & kLcrTwoStopBits) t.c_cflag |= CSTOPB;
  if (lcr & kLcrParityEnable) {
    t.c_cflag |= PARENB;
    switch ((lcr & kLcrParityTypeMask) >> kLcrParityTypeShift) {
      case 0: t.c_cflag |= PARODD; break;
      case 1: break;
      case 2: t.c_cflag |= CMSPAR | PARODD; break;
      case 3: t.c_cflag |= CMSPAR; break;
    }
  }
  tcsetattr(p.bridge_fd, TCSANOW, &t);
}

}  // namespace portvane::sim
