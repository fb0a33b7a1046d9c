// The slave's terminal settings as the pty master reads and writes them,
// with the exact speed (any rate, not only the B* table), and their
// translation into the port's settings and back.
//
// The record is our own plain copy of the kernel's termios2, so that callers
// need neither <termios.h> nor the kernel headers (the two clash). Flag bits
// are the kernel's, which <termios.h> spells the same.
#pragma once

#include <cstdint>

#include "serial/serial_defs.h"

namespace portvane::serial::internal {

inline constexpr int kPtyNccs = 19;

struct PtyTermios {
  uint32_t c_iflag = 0;
  uint32_t c_oflag = 0;
  uint32_t c_cflag = 0;
  uint32_t c_lflag = 0;
  uint8_t c_line = 0;
  uint8_t c_cc[kPtyNccs] = {};
  uint32_t c_ispeed = 0;
  uint32_t c_ospeed = 0;
};

// Reads or writes the slave's settings through fd (a master or slave).
// False with errno set on failure.
bool GetPtyTermios(int fd, PtyTermios* out);
bool SetPtyTermios(int fd, const PtyTermios& t);

// The output speed in baud; 0 for B0 (hang up).
uint32_t PtyBaud(const PtyTermios& t);
// Sets both speeds: the B* code when rate is a standard one, else BOTHER
// with the exact rate. rate 0 is B0.
void SetPtyBaud(PtyTermios* t, uint32_t rate);

bool PtyHasExtproc(const PtyTermios& t);
bool PtyHupcl(const PtyTermios& t);
bool PtyCanonical(const PtyTermios& t);
bool PtyIxon(const PtyTermios& t);
// EXTPROC exactly while the slave is non-canonical: then every tcsetattr
// notifies the master, and the line discipline leaves input alone; in
// canonical mode the line discipline edits lines (EXTPROC would turn that
// off). Returns true when t had to change.
bool PtyFixExtproc(PtyTermios* t);
// Every field equal.
bool SamePtyTermios(const PtyTermios& a, const PtyTermios& b);

// The settings a Linux serial port has when first opened: 9600 baud, 8N1,
// HUPCL and CLOCAL, on top of the pty defaults; non-canonical without echo
// (what applications got before they chose a mode), EXTPROC set.
void PtySerialDefaults(PtyTermios* t);

// What the port gets from a termios (see SET_* below).
struct PtyLine {
  uint32_t baud = 0;  // 0: B0
  SERIAL_LINE_CONTROL line{};
  bool crtscts = false;
  bool ixon = false;
  bool ixoff = false;
  uint8_t xon = 0;
  uint8_t xoff = 0;
};
PtyLine PtyLineOf(const PtyTermios& t);

// The port's flow record for a line: DTR control, CTS/RTS handshake with
// CRTSCTS, XON/XOFF in either direction; limits taken from current.
SERIAL_HANDFLOW HandflowFor(const PtyLine& l, const SERIAL_HANDFLOW& current);
// The port's characters with the line's XON/XOFF, others from current.
SERIAL_CHARS CharsFor(const PtyLine& l, const SERIAL_CHARS& current);

// Writes what the port has in force back into a termios, one group at a
// time (the fields the matching SET_* request came from).
void PatchPtyBaud(PtyTermios* t, uint32_t rate);
void PatchPtyLine(PtyTermios* t, const SERIAL_LINE_CONTROL& lc);
void PatchPtyHandflow(PtyTermios* t, const SERIAL_HANDFLOW& h);
void PatchPtyChars(PtyTermios* t, const SERIAL_CHARS& c);

}  // namespace portvane::serial::internal
