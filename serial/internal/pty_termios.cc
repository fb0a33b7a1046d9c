// This file talks termios2 to the kernel directly (TCGETS2/TCSETS2), which is
// the only way to read and set an exact speed; it must not see <termios.h>.
#include "serial/internal/pty_termios.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

namespace portvane::serial::internal {

namespace {

// The memcpy calls below move kPtyNccs bytes in both directions, so both arrays must have the same
// size.
static_assert(sizeof(::termios2{}.c_cc) == kPtyNccs);

// Pairs a rate in bits per second with its CBAUD code; a rate without an entry, such as 14400, is
// expressed through BOTHER instead.
struct Speed {
  uint32_t rate;
  uint32_t code;
};
constexpr Speed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

// Fills *out only after the ioctl has succeeded, so on failure the caller's copy is unchanged.
bool GetPtyTermios(int fd, PtyTermios* out) {
  ::termios2 k{};
  if (ioctl(fd, TCGETS2, &k) != 0) return false;
  out->c_iflag = k.c_iflag;
  out->c_oflag = k.c_oflag;
  out->c_cflag = k.c_cflag;
  out->c_lflag = k.c_lflag;
  out->c_line = k.c_line;
  std::memcpy(out->c_cc, k.c_cc, kPtyNccs);
  out->c_ispeed = k.c_ispeed;
  out->c_ospeed = k.c_ospeed;
  return true;
}

// TCSETS2 takes effect at once: it neither waits for pending output nor discards unread input.
bool SetPtyTermios(int fd, const PtyTermios& t) {
  ::termios2 k{};
  k.c_iflag = t.c_iflag;
  k.c_oflag = t.c_oflag;
  k.c_cflag = t.c_cflag;
  k.c_lflag = t.c_lflag;
  k.c_line = t.c_line;
  std::memcpy(k.c_cc, t.c_cc, kPtyNccs);
  k.c_ispeed = t.c_ispeed;
  k.c_ospeed = t.c_ospeed;
  return ioctl(fd, TCSETS2, &k) == 0;
}

// The speed code decides where the rate comes from: B0 gives 0, BOTHER takes the exact number in
// c_ospeed, and a listed code goes through the table.
uint32_t PtyBaud(const PtyTermios& t) {
  const uint32_t code = t.c_cflag & CBAUD;
  if (code == B0) return 0;
  if (code == BOTHER) return t.c_ospeed;
  for (const Speed& s : kSpeeds)
    if (s.code == code) return s.rate;
  return t.c_ospeed;
}

// 9600 is stored as B9600, 14400 as BOTHER with the number in c_ospeed, and 0 as B0, so PtyBaud
// reads each of them back unchanged.
void SetPtyBaud(PtyTermios* t, uint32_t rate) {
  uint32_t code = BOTHER;
  if (rate == 0) code = B0;
  for (const Speed& s : kSpeeds)
    if (s.rate == rate) code = s.code;
  // The input speed follows the output speed (CIBAUD zero).
  t->c_cflag = (t->c_cflag & ~(CBAUD | (CBAUD << IBSHIFT))) | code;
  t->c_ospeed = rate;
  t->c_ispeed = rate;
}

bool PtyHasExtproc(const PtyTermios& t) { return (t.c_lflag & EXTPROC) != 0; }
bool PtyHupcl(const PtyTermios& t) { return (t.c_cflag & HUPCL) != 0; }
bool PtyCanonical(const PtyTermios& t) { return (t.c_lflag & ICANON) != 0; }
bool PtyIxon(const PtyTermios& t) { return (t.c_iflag & IXON) != 0; }

// Keeps EXTPROC set exactly when canonical mode is off. Returns true only if it changed *t, which
// tells the caller whether there is anything to write back.
bool PtyFixExtproc(PtyTermios* t) {
  const bool want = !PtyCanonical(*t);
  if (PtyHasExtproc(*t) == want) return false;
  t->c_lflag = want ? (t->c_lflag | EXTPROC) : (t->c_lflag & ~EXTPROC);
  return true;
}

// Compares field by field, so padding bytes in the structure cannot make equal settings look
// different.
bool SamePtyTermios(const PtyTermios& a, const PtyTermios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
         std::memcmp(a.c_cc, b.c_cc, kPtyNccs) == 0 && a.c_ispeed == b.c_ispeed &&
         a.c_ospeed == b.c_ospeed;
}

// Sets 9600 baud, 8 data bits, no parity, one stop bit and no RTS/CTS. Input flags and control
// characters keep their values, so IXON and IXOFF are not reset here.
void PtySerialDefaults(PtyTermios* t) {
  t->c_cflag = (t->c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS)) | CS8 |
               CREAD | HUPCL | CLOCAL;
  SetPtyBaud(t, 9600);
  // ICANON goes off and EXTPROC on together, which is the state PtyFixExtproc leaves alone.
  t->c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
  t->c_lflag |= EXTPROC;
}

PtyLine PtyLineOf(const PtyTermios& t) {
  PtyLine l;
  l.baud = PtyBaud(t);
  switch (t.c_cflag & CSIZE) {
    case CS5: l.line.WordLength = 5; break;
    case CS6: l.line.WordLength = 6; break;
    case CS7: l.line.WordLength = 7; break;
    default: l.line.WordLength = 8; break;
  }
  // Without PARENB the other parity bits have no effect. With it, CMSPAR turns odd into mark and
  // even into space.
  if (!(t.c_cflag & PARENB)) l.line.Parity = NO_PARITY;
  else if (t.c_cflag & CMSPAR) l.line.Parity = (t.c_cflag & PARODD) ? MARK_PARITY : SPACE_PARITY;
  else l.line.Parity = (t.c_cflag & PARODD) ? ODD_PARITY : EVEN_PARITY;
  // termios has a single flag for more than one stop bit, so the word length set above decides:
  // 1.5 with 5 data bits, otherwise 2.
  if (!(t.c_cflag & CSTOPB)) l.line.StopBits = STOP_BIT_1;
  else l.line.StopBits = l.line.WordLength == 5 ? STOP_BITS_1_5 : STOP_BITS_2;
  l.crtscts = (t.c_cflag & CRTSCTS) != 0;
  l.ixon = (t.c_iflag & IXON) != 0;
  l.ixoff = (t.c_iflag & IXOFF) != 0;
  l.xon = t.c_cc[VSTART];
  l.xoff = t.c_cc[VSTOP];
  return l;
}

// Builds the flags from scratch, so bits in current that a termios cannot express are dropped.
// Only the two limits, which have no termios field, are carried over.
SERIAL_HANDFLOW HandflowFor(const PtyLine& l, const SERIAL_HANDFLOW& current) {
  SERIAL_HANDFLOW h{};
  h.ControlHandShake = SERIAL_DTR_CONTROL | (l.crtscts ? SERIAL_CTS_HANDSHAKE : 0);
  // The single CRTSCTS flag covers both directions: CTS gates output above and RTS throttles input
  // here.
  h.FlowReplace = l.crtscts ? SERIAL_RTS_HANDSHAKE : SERIAL_RTS_CONTROL;
  if (l.ixon) h.FlowReplace |= SERIAL_AUTO_TRANSMIT;
  if (l.ixoff) h.FlowReplace |= SERIAL_AUTO_RECEIVE;
  h.XonLimit = current.XonLimit;
  h.XoffLimit = current.XoffLimit;
  return h;
}

// Starts from current because PtyLine carries only the XON and XOFF characters; the remaining ones
// must survive.
SERIAL_CHARS CharsFor(const PtyLine& l, const SERIAL_CHARS& current) {
  SERIAL_CHARS c = current;
  c.XonChar = l.xon;
  c.XoffChar = l.xoff;
  return c;
}

void PatchPtyBaud(PtyTermios* t, uint32_t rate) { SetPtyBaud(t, rate); }

// The reverse of the decoding in PtyLineOf. It clears only the framing bits, so speed and CRTSCTS
// in c_cflag are kept.
void PatchPtyLine(PtyTermios* t, const SERIAL_LINE_CONTROL& lc) {
  static constexpr uint32_t kSize[] = {CS5, CS6, CS7, CS8};
  uint32_t f = t->c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  // The range check guards the table index: 7 gives kSize[2], which is CS7, and a length outside 5
  // to 8 falls back to CS8.
  if (lc.WordLength >= 5 && lc.WordLength <= 8) f |= kSize[lc.WordLength - 5];
  else f |= CS8;
  switch (lc.Parity) {
    case ODD_PARITY: f |= PARENB | PARODD; break;
    case EVEN_PARITY: f |= PARENB; break;
    case MARK_PARITY: f |= PARENB | CMSPAR | PARODD; break;
    case SPACE_PARITY: f |= PARENB | CMSPAR; break;
    default: break;
  }
  // 1.5 and 2 share one flag, so 1.5 stop bits with 8 data bits read back as 2.
  if (lc.StopBits != STOP_BIT_1) f |= CSTOPB;
  t->c_cflag = f;
}

void PatchPtyHandflow(PtyTermios* t, const SERIAL_HANDFLOW& h) {
  // Either half of the handshake is enough to set CRTSCTS, so a request for CTS alone comes back
  // from HandflowFor as both CTS and RTS.
  const bool rtscts = (h.ControlHandShake & SERIAL_CTS_HANDSHAKE) ||
                      (h.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE;
  t->c_cflag = rtscts ? (t->c_cflag | CRTSCTS) : (t->c_cflag & ~CRTSCTS);
  // Both bits are cleared first, so a direction missing from h is switched off rather than left as
  // it was.
  t->c_iflag &= ~(IXON | IXOFF);
  if (h.FlowReplace & SERIAL_AUTO_TRANSMIT) t->c_iflag |= IXON;
  if (h.FlowReplace & SERIAL_AUTO_RECEIVE) t->c_iflag |= IXOFF;
}

// Touches only these two slots; PtyLineOf reads the same two back.
void PatchPtyChars(PtyTermios* t, const SERIAL_CHARS& c) {
  t->c_cc[VSTART] = c.XonChar;
  t->c_cc[VSTOP] = c.XoffChar;
}

}  // namespace portvane::serial::internal
