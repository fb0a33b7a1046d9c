// The device side of a LAN modem port: the modem's worker, which runs from
// the port's creation to its withdrawal whether or not an application holds
// the port open, with the port's modem state, its stored settings, its AT
// interpreter and its calls.
//
// The worker wakes on its event or every 100 ms. In command mode it feeds
// the bytes the application writes (a pending immediate character first) to
// the interpreter one at a time; the interpreter's output goes through the
// port's receive processing, so that the data-bit mask, null stripping and
// the event character apply to it as to any received byte.
//
// Calls are TCP connections (net::TcpLink on the driver's ModemNetwork): a
// plain and a TLS listening endpoint, either possibly shared with other
// ports as a pool, and an outgoing endpoint re-created for every dial. The
// call state machine, the identification exchange, the data phase (escaping,
// line signalling, keep-alive) and the modem status lines all run in the
// worker; the transport's completions and indications only store statuses
// and counts (under the transport lock) and set the worker's event.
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
#include "modem/call_cipher.h"
#include "modem/call_protocol.h"
#include "modem/dial_string.h"
#include "modem/modem_state.h"
#include "modem/modem_store.h"
#include "platform/event.h"
#include "net/tcp_link.h"
#include "platform/eventlog.h"
#include "serial/driver_host.h"
#include "serial/port_context.h"
#include "serial/port_device.h"

namespace portvane::modem {

class ModemNetwork;

// Buffer sizes of a modem port, allocated once at creation.
inline constexpr size_t kModemReadRing = 4096;
inline constexpr size_t kModemTransmitRing = 512;
// The call's own buffers: escaped bytes waiting for the network, the
// network send buffer (two sends of at most half of it) and the receive
// buffer.
inline constexpr size_t kCallTxRing = 512;
inline constexpr size_t kCallSendBuffer = 1024;
inline constexpr size_t kCallReceiveBuffer = 512;
// While one send is outstanding the next waits for this many bytes.
inline constexpr size_t kCallSendBatch = 384;
// Longest wait of the worker for its event.
inline constexpr int64_t kModemWorkerPeriod = 100 * k100nsPerMs;
// Bytes the worker takes from the application in one pass; more input makes
// it run the next pass at once.
inline constexpr size_t kModemInputPerPass = 4096;
// A soft-link open waits this long for the call to go on-line.
inline constexpr int64_t kSoftLinkOpenWait = 3 * k100nsPerSecond;
inline constexpr int64_t kSoftLinkOpenPoll = 50 * k100nsPerMs;

// The registry key of a modem port's settings below HKLM.
std::string ModemPortKey(const std::string& key_name);

// Event ids of the listening set-up.
inline constexpr uint32_t MSG_LISTEN_PORT_IN_USE = 0xa00400ce;
inline constexpr uint32_t MSG_NO_NETWORK_RESOURCES = 0xe0040133;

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
    // The driver's network (nullptr: the modem places and takes no calls,
    // every dial answers "ERROR").
    ModemNetwork* net = nullptr;
    // `ListenPort` and `ListenPortSSL` as configured (0: none; above 65535
    // counts as 0; a TLS number equal to the plain one counts as 0).
    uint32_t listen_port = 0;
    uint32_t listen_port_ssl = 0;
  };

  // Creates the modem of a port: buffers, settings loaded from the
  // registry, status lines, listening endpoints. The worker then runs the
  // one-time command before its loop (at once, without a thread).
  ModemDevice(serial::PortContext& port, Config config);
  // Stops the worker (stop flag, wake, join) and closes every endpoint.
  ~ModemDevice() override;
  ModemDevice(const ModemDevice&) = delete;
  ModemDevice& operator=(const ModemDevice&) = delete;

  // False when an endpoint the port needs could not be made (the event is
  // logged): the driver does not create the port.
  bool ok() const { return ok_; }

  // The device of a driver host's port, with the host's opened-by marker
  // and its listening numbers; nullptr when the port cannot be created.
  static std::unique_ptr<serial::PortDevice> ForHost(const serial::DriverHost& host,
                                                     serial::DriverHost::Port& port,
                                                     ModemNetwork* net, bool threaded = true);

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
  // The local TCP port of a listening endpoint (0: none), for tests and the
  // demo.
  uint16_t ListeningPort(bool tls) const;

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
    // Changes still to be signalled to the peer.
    bool send_dtr = false, send_rts = false, send_break = false;
  };

  // One half of the network send buffer. Guarded by the transport lock.
  struct SendSlot {
    enum class State : uint8_t { kFree, kQueued, kOutstanding };
    ModemDevice* device = nullptr;
    State state = State::kFree;
    size_t length = 0;
    uint64_t order = 0;  // queued slots go out in this order
    uint8_t data[kCallSendBuffer / 2];
    net::BufferChain chain;
    net::IoRequest request;
  };

  // Exchange steps of the connection set-up.
  static constexpr int kStepConnect = 0;      // TCP connect, then TLS
  static constexpr int kStepSendIdent = 1;    // own identification queued
  static constexpr int kStepReadIdent = 2;    // 2 to 6: the peer's five bytes
  static constexpr int kStepAwaitAnswer = 99;  // identification done
  static constexpr int kStepConnectResult = 100;

  // Register values in tenths of a second and in seconds, as clock units.
  static constexpr int64_t Tenths(uint8_t v) { return int64_t{v} * 100 * k100nsPerMs; }
  static constexpr int64_t Seconds(uint8_t v) { return int64_t{v} * k100nsPerSecond; }

  void WorkerMain();
  void CallStep(int64_t now);
  void IdleStep(int64_t now);
  void DialingStep(int64_t now);
  void IncomingStep(int64_t now);
  void RingingStep(int64_t now);
  void ConnectedStep(int64_t now);
  // One identification step; false with *cause on error.
  bool IdentStep(bool calling, DisconnectCause* cause);
  // Drives a TLS handshake; returns kDone, kWantInput or kFailed.
  int TlsHandshakeStep();
  void ApplicationInput(int64_t now);
  void OnlineInput(int64_t now);
  void LineSignalling();
  void EscapeGuard(int64_t now);
  void KeepAlive(int64_t now);
  void SoftLinkOpen(int64_t now);
  bool TransmitHeld() const;
  // Takes a DTR drop that has lasted longer than S25: true once per drop.
  bool TakeLongDtrDrop(int64_t now);
  bool DtrOn() const;
  // Power-on profile from memory, command buffer emptied.
  void DtrReset();
  void EnterState(CallState state, ModemMode mode);
  // Delivers held-back output; true when none is left.
  bool FlushOutput();
  uint8_t DtrMode() const;
  bool SoftLink() const { return m_.s[sreg::kOptions27] & sreg::kS27SoftLink; }

  // Calls.
  void SetUpListening();
  void PostListens();
  void StartOutgoingCall(uint32_t address, uint16_t port, bool stay);
  void AcceptCall(int which, int64_t now);
  void DoAnswer();
  // Ends the call (Hang up): endpoints aborted, listens posted again.
  void EndCall();
  // Records cause, ends the call and sends "NO CARRIER" (or BUSY).
  void Fail(DisconnectCause cause, uint8_t result = kResultNoCarrier);
  void ResetDataPath();
  bool Broken() const;

  // Network data path.
  void TakeReception(int64_t now);
  void PostReceive();
  void NetworkInput(int64_t now);
  void DecodeOnline(int64_t now);
  void LookAhead();
  void EndOfPass();
  // Next plaintext byte of the call; false when none is there now.
  bool ReadByte(uint8_t* out);
  bool FillInput(bool allow_read);
  size_t InputAvailable() const;
  void NetworkTransmit();
  void IssueLocked(SendSlot& slot);
  static void SendDone(void* context, NTSTATUS status, size_t bytes);
  static void ReceiveDone(void* context, NTSTATUS status, size_t bytes);
  static size_t OnReceiveIndication(net::TcpLink& link, const uint8_t*, size_t, size_t);
  static void OnDisconnectIndication(net::TcpLink& link, bool aborted);
  size_t TxFree() const { return kCallTxRing - tx_count_; }
  void TxPut(uint8_t b);
  bool SendsIdle();  // nothing queued or outstanding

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
  bool ok_ = true;

  mutable std::mutex lines_mu_;
  AppLines lines_;  // guarded by lines_mu_

  // Interpreter output that the read ring could not take yet (input flow
  // control holds it); the worker takes no input while any is left. Worker
  // only; an open or a receive purge asks the worker to drop it.
  std::deque<uint8_t> pending_out_;
  std::atomic<bool> discard_pending_{false};

  // Open state as the front end sets it (soft-link mode reads it), and the
  // open that waits for the call.
  std::atomic<bool> app_open_{false};
  std::atomic<bool> open_waiting_{false};
  std::atomic<bool> soft_link_{false};  // mirror of S27 bit 6 for Open
  int64_t open_deadline_ = 0;            // worker only

  // ---- Worker only: call set-up ----
  std::unique_ptr<CallCipherPort> tls_port_;
  std::unique_ptr<CallCipher> cipher_;
  LastDial last_dial_;
  int exchange_step_ = 0;
  bool stay_in_command_ = false;
  bool ignore_keys_ = false;
  bool key_pressed_ = false;
  bool connection_up_ = false;
  bool listen_posted_[2] = {false, false};
  bool listen_shared_[2] = {false, false};
  int64_t dial_time_ = 0;
  int64_t ring_time_ = 0;     // the last ring (automatic answer waits 2 s)
  int64_t ring_base_ = 0;     // time base of the ring cadence
  int64_t answer_due_ = 0;    // ATA: when the answer goes out (0: none)
  bool ri_on_ = false;
  uint8_t peer_version_ = 0;
  std::unique_ptr<IdentReader> ident_;
  uint8_t lookahead_ = 0;
  bool lookahead_valid_ = false;
  bool escape_pending_ = false;
  int deferred_writes_ = 0;
  bool remote_break_ = false;
  bool rx_held_by_xoff_ = false;

  // ---- Worker only: data phase ----
  uint8_t tx_ring_[kCallTxRing];
  size_t tx_head_ = 0, tx_count_ = 0;
  uint8_t rx_buf_[kCallReceiveBuffer];
  size_t rx_len_ = 0, rx_pos_ = 0;
  uint8_t plain_buf_[kCallReceiveBuffer];  // decrypted bytes of a TLS call
  size_t plain_len_ = 0, plain_pos_ = 0;
  uint8_t deliver_buf_[kCallReceiveBuffer];
  RxDecoder decoder_;
  int64_t next_keep_alive_ = 0;
  int64_t carrier_deadline_ = 0;
  int64_t last_reception_ = 0;
  bool rx_posted_ = false;  // the worker's view: a receive is out
  // Carrier-interval statistics: the current pass, the chain of passes
  // that ended with a keep-alive.
  bool pass_open_ = false;
  int64_t pass_time_ = 0;
  bool last_was_keep_alive_ = false;
  bool chain_clean_ = false;
  int64_t chain_time_ = 0;
  int skip_ = 0;

  // ---- Guarded by the transport lock ----
  // Which endpoint carries the call (nullptr: none), so that indications of
  // the others are ignored.
  net::TcpLink* active_ = nullptr;
  SendSlot slots_[2];
  uint64_t slot_order_ = 0;
  net::IoRequest rx_req_;
  net::BufferChain rx_chain_;
  bool rx_out_ = false;
  bool rx_done_ = false;
  NTSTATUS rx_status_ = STATUS_SUCCESS;
  size_t rx_bytes_ = 0;
  int64_t rx_time_ = 0;
  // Set by the transport: the connection has broken, or the peer closed.
  std::atomic<bool> broken_{false};
  std::atomic<bool> peer_closed_{false};

  Event wake_;
  std::atomic<bool> stop_{false};
  bool stopped_ = false;  // Stop has run (owner thread only)
  // Endpoints after the event their completions set: they go first.
  std::unique_ptr<net::TcpLink> listen_[2];  // 0 plain, 1 TLS
  std::unique_ptr<net::TcpLink> dial_;
  std::thread thread_;  // last: started when everything else exists
};

}  // namespace portvane::modem
