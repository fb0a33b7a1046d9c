// lanbox-sim: a Lanbox network serial device server for tests, as a library.
//
// One LanboxSim is one device with one to four serial ports. Each port has a
// data link (plain serial bytes) and a command link (password packet, then
// 30-byte register images answered with 30-byte status images), both
// optionally under TLS 1.2 PSK-AES128-CCM. The device also answers the
// device search on UDP and the system-name read on TCP, and it can be told
// to misbehave (refuse, be unreachable, go mute, send broken status packets,
// hold its transmitter, ...) through the API or the control socket.
//
// Device behaviour chosen here: each link takes one client at a time (while
// it is held, its port has no listener, so further connects are refused);
// the data link flows whether or not the command link has given the
// password; a wrong password is answered with "PASSWORD" and its zero byte,
// and the next packet is taken as a new password; line status bits are
// reported once and then cleared; the device's transmit buffer drains at
// ten bit times per character of the current rate; its own bytes (4, 5, 6,
// 11-16, 19-22, 24-26) stay as it set them, and a command whose echo bytes
// differ is marked "echo-mismatch" in its event.
//
// All network activity runs on one internal thread; every public method is
// thread-safe. The device records what it saw (connections, packets, data,
// faults) as events that tests can wait for and assert on; secrets are never
// recorded, only their length and whether they matched.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lanbox/protocol.h"

namespace portvane::sim {

// What the device's serial connector is attached to.
enum class SerialMode {
  kLoopback,  // a loopback plug: TX to RX at the line rate, RTS to CTS, DTR to DSR and DCD
  kEcho,      // a peer that sends back every byte it receives; input lines as configured
  kDiscard,   // a peer that swallows everything
  kSource,    // a peer that sends a fixed byte pattern over and over at the line rate
  kBridge,    // a local tty or pty: the Linux machine becomes a device server
};

std::string_view SerialModeName(SerialMode mode);

struct SimPortOptions {
  SerialMode mode = SerialMode::kLoopback;
  std::string source = "0123456789";  // pattern of kSource
  std::string bridge_path;             // tty/pty of kBridge
  // Data port; 0 = from SimOptions::data_port_base. The command port is
  // always the data port + 1094.
  uint16_t data_port = 0;
  uint8_t baud_code = 3;     // line rate at power-up (3 = 9600)
  uint32_t custom_baud = 0;  // rate used while the baud code is 31 (custom divisor); 0 = 9600
  // Input lines (CTS, DSR, RI, DCD bits of status byte 3) where the mode
  // does not loop them back.
  uint8_t inputs = lanbox::kModemCts | lanbox::kModemDsr | lanbox::kModemDcd;
};

struct SimOptions {
  std::string bind_address = "127.0.0.1";
  int port_count = 1;  // 1 to 4
  // Data port of port A; port i uses base + 100 * i. 0 = ephemeral: each
  // port gets a free data port whose + 1094 partner is free as well.
  uint16_t data_port_base = lanbox::kDataPortBase;
  std::array<SimPortOptions, lanbox::kMaxSerialPorts> ports{};

  // System password (empty = none; then every password packet is accepted).
  std::string password;
  // TLS-PSK on both links of every port when the identity is set.
  std::string psk_identity;
  std::string psk_key;  // raw key bytes

  std::string system_name = "lanbox-sim";
  int name_port = lanbox::kSystemNamePort;  // -1 = off, 0 = ephemeral
  size_t name_reply_size = lanbox::kSystemNameReplySmall;  // 1024 or 2048

  std::string search_bind;  // empty = bind_address; "0.0.0.0" to hear broadcasts
  int search_port = lanbox::kSearchPort;  // -1 = off, 0 = ephemeral
  uint16_t search_layout = lanbox::kSearchLayout0001;
  std::array<uint8_t, 6> mac = {0x02, 0x00, 0x4c, 0x42, 0x00, 0x01};
  std::string advertise_address;  // IPv4 in search replies; empty = where the probe arrived

  // Added to every fixed port above (data ports, name port, search port;
  // ephemeral and switched-off ports stay so), so that a second device can
  // run beside the first with one setting.
  int port_offset = 0;

  std::string control_path;  // Unix socket of the control protocol; empty = none
  std::string log_path;      // events are appended here as text lines; empty = none

  size_t tx_buffer_size = 4096;  // device transmit buffer (network to serial line)
  size_t rx_buffer_size = 4096;  // device receive buffer (serial line to network)
  // Most received bytes the device sends in one data-link write (one TLS
  // record when encrypted).
  size_t data_record_size = 1024;
};

// A device on 127.0.0.1 with ephemeral data and command ports and neither
// search nor name service: how tests and benchmarks run it beside others.
inline SimOptions LocalOptions() {
  SimOptions o;
  o.data_port_base = 0;
  o.name_port = -1;
  o.search_port = -1;
  return o;
}

// Parses command-line arguments (and --config files) into options. Returns
// false with a message in *error for bad input; sets *help when --help was
// given.
bool ParseSimArguments(const std::vector<std::string>& args, SimOptions* options, bool* help,
                       std::string* error);
// The --help text, including the control protocol.
std::string SimUsage();

enum class SimLink { kCommand, kData };

// Ways to break the next status answers of a port.
enum class StatusFault {
  kWrongLength,  // a packet of `length` bytes (the status image cut or padded)
  kByte0,        // byte 0 set
  kByte29,       // byte 29 set
  kDouble,       // two status images in one write (one record with TLS)
};

// One thing the device saw. port is 0-3, or -1 for device-wide links.
struct SimEvent {
  uint64_t seq = 0;
  int port = -1;
  std::string link;  // "command", "data", "name", "search", "control", "device"
  std::string what;  // e.g. "connect", "password-ok", "poll", "command", "data"
  std::string detail;
  std::vector<uint8_t> bytes;  // the packet or data (never a secret)
  std::string ToString() const;
};

class LanboxSim {
 public:
  explicit LanboxSim(SimOptions options);
  ~LanboxSim();
  LanboxSim(const LanboxSim&) = delete;
  LanboxSim& operator=(const LanboxSim&) = delete;

  // Binds every socket and starts the device thread. Sockets are created by
  // the calling thread (so a caller inside another network namespace puts
  // the device there). Returns false with a message in *error.
  bool Start(std::string* error);
  // Closes every connection and socket and ends the thread. Idempotent.
  void Stop();

  const SimOptions& options() const { return options_; }
  uint16_t DataPort(int port) const;
  uint16_t CommandPort(int port) const;
  uint16_t NamePort() const;    // 0 when off
  uint16_t SearchPort() const;  // 0 when off

  // --- observation (the most recent 200000 events / 64 MiB of them)
  std::vector<SimEvent> Events() const;
  // Waits until an event with seq >= from_seq satisfies pred; returns it.
  bool WaitForEvent(const std::function<bool(const SimEvent&)>& pred,
                    std::chrono::milliseconds timeout, SimEvent* found = nullptr,
                    uint64_t from_seq = 0) const;
  uint64_t NextEventSeq() const;
  lanbox::RegisterImage Status(int port) const;  // the image the next answer carries
  std::string SerialOutput(int port) const;      // bytes that left on the serial line
  size_t TxFill(int port) const;
  bool CommandConnected(int port) const;
  bool DataConnected(int port) const;

  // --- the serial side
  void FeedSerialInput(int port, std::string_view bytes);
  void SetInputLines(int port, uint8_t inputs);

  // --- faults (port -1 = every port)
  void RefuseFor(int port, std::chrono::milliseconds duration);
  void SetUnreachable(int port, bool on);
  void SetMute(int port, bool on);
  void DropLink(int port, SimLink link, bool reset);
  void InjectStatusFault(int port, StatusFault fault, int count = 1, size_t length = 29);
  void SetHoldTransmit(int port, bool on);
  // The device stops reading its data link (the network backs up).
  void SetStall(int port, bool on);
  // Answers on the command link (to the password packet too) are kept while
  // on; switching off sends them in order.
  void HoldAnswers(int port, bool on);
  // New connections of the port get a plaintext handshake_failure alert in
  // answer to their first record, and are closed.
  void SetTlsAlert(int port, bool on);
  void SetDemandPassword(bool on);
  // Line status bits latched until the next status answer carries them.
  void InjectLineStatus(int port, uint8_t byte1, uint8_t byte2);

  // Runs one control-protocol line and returns the answer (the same text the
  // control socket sends, ending with "OK\n" or "ERR ...\n").
  std::string Control(std::string_view line);

  struct Impl;

 private:
  SimOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace portvane::sim
