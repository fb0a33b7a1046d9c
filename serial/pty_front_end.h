// PtyFrontEnd: the pty face of one port. Ordinary Linux programs (cat,
// echo, socat, pyserial, minicom) open the pty's slave as if it were a
// serial device; the front end turns what they do into requests on the
// port's PortContext, exactly as an application of the native channel
// would issue them.
//
// What an application sees:
// - The first open of the slave becomes create (the opener's pid found in
//   /proc); then the port is set from the slave's termios (SET_BAUD_RATE,
//   SET_LINE_CONTROL, SET_HANDFLOW, SET_CHARS) and DTR and RTS are raised,
//   as a Linux serial driver does on open (not with B0; RTS not with
//   CRTSCTS). Input left in the slave from an earlier session is discarded,
//   and the slave is made exclusive (TIOCEXCL; root passes it, a limit of
//   Linux ptys).
// - Every tcsetattr becomes the SET_* requests of the fields it changed. A
//   change the port rejects is undone in the slave's termios, so that the
//   application reads back what is in force. B0 drops DTR; leaving B0
//   raises DTR and RTS again.
// - tcflush becomes PURGE (input: RXABORT|RXCLEAR, output: TXABORT|TXCLEAR);
//   writes made after a flush wait until the purge is done.
// - Written bytes become write requests in order (at most max_write bytes
//   each, at most max_outstanding bytes not yet completed; beyond that the
//   application's writes block). Received bytes are delivered into the
//   slave; while the application does not read, no further read is posted,
//   so the port's own buffer and flow control hold the rest (nothing is
//   dropped here).
// - The last close waits (at most drain_timeout_ms) until the write
//   requests made from the application's bytes completed, drops DTR and RTS
//   when HUPCL is set, and then issues cleanup and close; `echo hi > COM5`
//   loses nothing.
// - An open that the port fails (the device is held by the native channel,
//   or the device cannot open) hangs the pty up at once: the application's
//   next read or write fails. A fresh pty takes its place, and the link (if
//   any) is re-pointed to it.
// - The slave is chowned root:portvane with mode 0660 (root:root when the
//   group is missing). A fresh slave starts with the settings of a Linux
//   serial port: 9600 baud, 8N1, HUPCL.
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
    // Bound of the wait at last close for the application's writes.
    int drain_timeout_ms = 30000;
    uint32_t max_write = 4096;
    uint32_t max_outstanding = 64 * 1024;
    uint32_t read_size = 4096;
  };

  enum class State : uint8_t {
    kIdle,     // no session; -> kOpening when the slave is opened
    kOpening,  // create issued; -> kOpen, or kIdle with a fresh pty
    kOpen,     // the port is open for the slave's opener; -> kClosing
    kClosing,  // last close seen: draining, then cleanup and close; -> kIdle
  };

  struct Status {
    State state = State::kIdle;
    std::string slave;            // current slave path
    uint32_t opener_pid = 0;      // of the current or last session
    uint64_t sessions_opened = 0;  // creates that succeeded
    uint64_t sessions_closed = 0;  // closes issued after those
    uint64_t opens_refused = 0;    // creates that failed (pty hung up)
    uint64_t ptys_made = 0;        // 1 after Start, +1 per fresh pty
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
