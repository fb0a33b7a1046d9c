// The device side of a LAN modem port: the modem's worker, which runs from
// the port's creation to its withdrawal whether or not an application holds
// the port open, with the port's modem state, its stored settings and its AT
// interpreter.
//
// The worker wakes on its event or every 100 ms. In command mode it feeds
// the bytes the application writes (a pending immediate character first) to
// the interpreter one at a time, completes writes whose bytes are all
// consumed, and delivers the interpreter's output through the port's receive
// processing, so that the data-bit mask, null stripping and the event
// character apply to it as to any received byte.
//
// Threads: all modem state belongs to the worker. The serial core changes
// only the application line state (DTR, RTS, break) and the open state,
// through Open, Close and OnControl, under the device's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "modem/at_interpreter.h"
#include "modem/modem_state.h"
#include "modem/modem_store.h"
#include "platform/event.h"
#include "platform/eventlog.h"
#include "serial/driver_host.h"
#include "serial/port_context.h"
#include "serial/port_device.h"

namespace portvane::modem {

// Buffer sizes of a modem port, allocated once at creation.
inline constexpr size_t kModemReadRing = 4096;
inline constexpr size_t kModemTransmitRing = 512;
// Longest wait of the worker for its event.
inline constexpr int64_t kModemWorkerPeriod = 100 * k100nsPerMs;
// Bytes the worker takes from the application in one pass; more input makes
// it run the next pass at once.
inline constexpr size_t kModemInputPerPass = 4096;

// The registry key of a modem port's settings below HKLM.
std::string ModemPortKey(const std::string& key_name);

class ModemDevice final : public serial::PortDevice, private CallControl {
 public:
  struct Config {
    std::string key_name;  // the port's subkey, for example Vanedial0
    std::string dos_name;  // COM7, the port name of event-log entries
    const eventlog::EventLog* log = nullptr;
    // The opened-by marker of the port, written at open with the opener's
    // process id and deleted at close (either may be empty).
    std::function<void(uint32_t pid)> mark_opened;
    std::function<void()> unmark_opened;
    // true: the worker runs on a thread of its own (the driver). false: the
    // owner runs the worker's passes with RunPass (tests on simulated time).
    bool threaded = true;
  };

  // Creates the modem of a port: buffers, settings loaded from the
  // registry, status lines. The worker then runs the one-time command before
  // its loop (at once, without a thread).
  ModemDevice(serial::PortContext& port, Config config);
  // Stops the worker (stop flag, wake, join).
  ~ModemDevice() override;
  ModemDevice(const ModemDevice&) = delete;
  ModemDevice& operator=(const ModemDevice&) = delete;

  // The device of a driver host's port, with the host's opened-by marker.
  static std::unique_ptr<serial::PortDevice> ForHost(const serial::DriverHost& host,
                                                     serial::DriverHost::Port& port,
                                                     bool threaded = true);

  // PortDevice.
  NTSTATUS Open(serial::PortContext& port, serial::Request& create) override;
  void Close(serial::PortContext& port) override;
  void Wake(serial::PortContext& port) override;
  serial::ControlDecision OnControl(serial::PortContext& port, serial::Request& request) override;
  void PurgeReceive(serial::PortContext& port) override;

  // Stops the worker; idempotent. Afterwards the device no longer touches
  // the port.
  void Stop();

  // One pass of the worker loop (only without a thread).
  void RunPass();

  // The modem state; only without a thread, or after Stop.
  const ModemState& state() const { return m_; }

  // The application's line state (bits 0 to 2 set DTR, RTS and break, bits
  // 4 to 6 clear them). Opening clears break, closing clears DTR and RTS.
  void SetApplicationLines(uint8_t bits);
  static constexpr uint8_t kSetDtr = 0x01, kSetRts = 0x02, kSetBreak = 0x04;
  static constexpr uint8_t kClearDtr = 0x10, kClearRts = 0x20, kClearBreak = 0x40;

 private:
  struct AppLines {
    bool dtr = false;
    bool rts = false;
    bool brk = false;
    bool drop_pending = false;
    int64_t drop_time = 0;
  };

  void WorkerMain();
  void CallStep(int64_t now);
  void ApplicationInput(int64_t now);
  void EscapeGuard(int64_t now);
  bool TransmitHeld() const;
  // Takes a DTR drop that has lasted longer than S25: true once per drop.
  bool TakeLongDtrDrop(int64_t now);
  // Power-on profile from memory, command buffer emptied.
  void DtrReset();
  void EnterState(CallState state, ModemMode mode);
  // Delivers held-back output; true when none is left.
  bool FlushOutput();
  uint8_t DtrMode() const;

  // CallControl.
  void Output(std::string_view bytes) override;
  bool Dial(std::string_view dial_string, bool stay_in_command) override;
  void Answer() override;
  bool HangUp(DisconnectCause cause) override;
  void GoOnline() override;
  void RecomputeStatusLines() override;
  void CountEscapeByte(uint8_t byte) override;
  int64_t Now() const override;

  serial::PortContext& port_;
  const Config config_;
  ModemState m_;
  ModemStore store_;
  AtInterpreter at_;

  mutable std::mutex lines_mu_;
  AppLines lines_;  // guarded by lines_mu_

  // Interpreter output that the read ring could not take yet (input flow
  // control holds it); the worker takes no input while any is left. Worker
  // only; an open or a receive purge asks the worker to drop it.
  std::deque<uint8_t> pending_out_;
  std::atomic<bool> discard_pending_{false};

  Event wake_;
  std::atomic<bool> stop_{false};
  bool stopped_ = false;  // Stop has run (owner thread only)
  std::thread thread_;    // last: started when everything else exists
};

}  // namespace portvane::modem
