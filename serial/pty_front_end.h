// PtyFrontEnd: the pty face of one port. Ordinary Linux programs (cat,
// echo, socat, pyserial, minicom) open the pty's slave as if it were a
// serial device; the front end turns what they do into requests on the
// port's PortContext, exactly as an application of the native channel
// would issue them.
//
// What an application sees:
// - Every session has a pty of its own. The first open of the slave the
//   link names becomes create (the opener's pid found in /proc), and the
//   link moves at once to a fresh pty that carries the same settings: bytes
//   the opener writes can never reach the next session, however soon the
//   next program opens the link. The next opener is served once this
//   session is closed; an opener that arrives while this session's program
//   still holds the port is hung up, as an open the port refuses (the port
//   is exclusive). Then the port is set from the slave's termios
//   (SET_BAUD_RATE, SET_LINE_CONTROL, SET_HANDFLOW, SET_CHARS) and DTR and
//   RTS are raised, as a Linux serial driver does on open (not with B0; RTS
//   not with CRTSCTS). The slave is made exclusive (TIOCEXCL; root passes
//   it, a limit of Linux ptys).
// - Every tcsetattr becomes the SET_* requests of the fields it changed. A
//   change the port rejects is undone in the slave's termios, so that the
//   application reads back what is in force; a refused baud rate is also
//   reported in one log line per session. B0 drops DTR; leaving B0 raises
//   DTR and RTS again.
// - In non-canonical mode the slave runs with EXTPROC, so every tcsetattr
//   notifies the front end and the line discipline leaves input alone. In
//   canonical mode (ICANON) the line discipline works as on any tty (line
//   editing, echo, ICRNL); the front end then looks at the settings every
//   kSettingsPollMs and before it passes on what the application wrote.
// - tcflush becomes PURGE (input: RXABORT|RXCLEAR, output: TXABORT|TXCLEAR);
//   writes made after a flush wait until the purge is done.
// - Written bytes become write requests in order (at most max_write bytes
//   each, at most max_outstanding bytes not yet completed, what a serial
//   port's driver holds; beyond that the bytes wait in the pty and the
//   application's writes block once its buffer is full). While the port's
//   transmit side is held (XOFF, handshake lines) and the slave has IXON
//   set, the slave's output is stopped as the line discipline stops it for
//   a received STOP character: write() blocks at once. Received bytes are
//   delivered into the slave; while the application does not read, no
//   further read is posted, so the port's own buffer and flow control hold
//   the rest (nothing is dropped here).
// - The last close reads the settings once more (a tcsetattr just before
//   the close reaches the port), waits until the write requests made from
//   the application's bytes and the setting changes completed (giving up
//   after drain_timeout_ms without progress), drops DTR and RTS when HUPCL
//   is set, and then issues cleanup and close; `echo hi > COM5` loses
//   nothing.
// - An open that the port fails (the device is held by the native channel,
//   or the device cannot open) hangs the pty up at once: the application's
//   next read or write fails. A fresh pty takes its place.
// - The slave is chowned root:portvane with mode 0660 (root:root when the
//   group is missing). The first slave starts with the settings of a Linux
//   serial port: 9600 baud, 8N1, HUPCL, CLOCAL, non-canonical without echo;
//   each later one with the settings in force when it was made.
// Limits of Linux ptys: 8 data bits and no parity always, no modem lines
// (TIOCM* fail with ENOTTY), break ignored, tcdrain returns at once.
//
// Threads: each front end runs one thread of its own with an epoll loop over
// the master, an inotify watch on the slave and a wake descriptor; every
// request is dispatched from it, and completions (from any thread) are
// handed back to it through a queue, so that the front end's state has one
// owner and needs no lock. The few values readable from outside (status())
// are copied under a small lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ntstatus.h"
#include "serial/port_context.h"

namespace portvane::serial {

class PtyFrontEnd {
 public:
  struct Options {
    // A symbolic link that always names the current slave; re-pointed
    // atomically when a fresh pty replaces a hung-up one. Empty: none.
    std::string link_path;
    // The mount folder of the devpts instance the ptys are made in
    // (PtyInstance, pty_instance.h); empty: the system's /dev/ptmx.
    std::string pty_dir;
    // Called whenever the slave changed, with the new slave's path: for the
    // first one on the thread that calls Start, later on the front end's.
    std::function<void(const std::string& slave)> on_slave_changed;
    // Longest wait without progress at last close for the application's
    // writes (as the port's own DrainTimeout counts).
    int drain_timeout_ms = 3000;
    uint32_t max_write = 1024;
    // The transmit buffer of a Linux serial port's driver.
    uint32_t max_outstanding = 4096;
    uint32_t read_size = 4096;
    // Receives the front end's log lines (a refused baud rate); unset: they
    // go to syslog.
    std::function<void(const std::string& line)> log;
  };

  // How often the settings of a canonical slave, and the hold state of the
  // port while the slave has IXON, are looked at.
  static constexpr int kSettingsPollMs = 100;

  enum class State : uint8_t {
    kIdle,     // no session; -> kOpening when the slave is opened
    kOpening,  // create issued; -> kOpen, or kIdle with a fresh pty
    kOpen,     // the port is open for the slave's opener; -> kClosing
    kClosing,  // last close seen: draining, then cleanup and close; -> kIdle
  };

  struct Status {
    State state = State::kIdle;
    std::string slave;            // the slave the link names (the next opener's)
    std::string session_slave;    // the slave of the session in progress, if any
    uint32_t opener_pid = 0;      // of the current or last session
    uint64_t sessions_opened = 0;  // creates that succeeded
    uint64_t sessions_closed = 0;  // closes issued after those
    uint64_t opens_refused = 0;    // creates that failed (pty hung up)
    uint64_t ptys_made = 0;        // 1 after Start, +1 per fresh pty (one per session)
    uint64_t openers_refused = 0;  // openers hung up while a session held the port
    bool output_stopped = false;   // the slave's output stopped: the port holds its transmitter
    NTSTATUS last_create_status = STATUS_SUCCESS;
  };

  PtyFrontEnd(PortContext& port, Options options);
  explicit PtyFrontEnd(PortContext& port) : PtyFrontEnd(port, Options{}) {}
  ~PtyFrontEnd();
  PtyFrontEnd(const PtyFrontEnd&) = delete;
  PtyFrontEnd& operator=(const PtyFrontEnd&) = delete;

  // Makes the first pty and starts the thread. False with a message when
  // no pty could be made.
  [[nodiscard]] bool Start(std::string* error);
  // Ends a session in progress (cleanup and close, without the drain wait),
  // hangs the pty up, removes the link and joins the thread. Idempotent.
  void Stop();

  // Hangs the current pty up and replaces it with a fresh one (the host's
  // way to throw an opener out). Asynchronous.
  void RequestFreshPty();

  std::string slave_path() const;
  Status status() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace portvane::serial
