// A Lanbox port's configuration (`PortConfig`), read from two registry
// areas:
//
// - protected: SYSTEM\CurrentControlSet\Services\Vanelink\Parameters, where
//   values directly in the key are defaults for every port and the port's
//   subkey (its key name, Vanelink0) overrides them;
// - extended: SOFTWARE\Orvane\Lanbox, with `Scramble` in the key itself and
//   one subkey per port named by its DOS name (COM5), written at run time by
//   the target-assignment tool for ports whose protected address is open.
//
// The extended data carry a validity (`Valid`): 0 unlimited, 1 valid for
// one open, 2 valid today (counted from the first open), -1 expired, any
// other value the day number of the one day it is valid on. Validity is
// consumed only by an open: the reading at port creation never writes.
//
// `BaudTable` also decides which baud rates the port can set: BaudRates is
// the table built from it, with the matching of requested rates.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ntstatus.h"

namespace portvane {
class Clock;
namespace eventlog {
class EventLog;
}
namespace reg {
class Key;
}
}  // namespace portvane

namespace portvane::lanbox {

// Registry areas, below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kProtectedKeyPath =
    "SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters";
inline constexpr std::string_view kExtendedKeyPath = "SOFTWARE\\Orvane\\Lanbox";

inline constexpr std::string_view kNoTarget = "0.0.0.0";

// Field limits.
inline constexpr size_t kMaxTargetAddressChars = 79;
inline constexpr size_t kMaxPskIdentityChars = 128;
inline constexpr size_t kPasswordFieldSize = 40;
inline constexpr size_t kPresharedKeyFieldSize = 64;

// `Flags` bits.
inline constexpr uint32_t kFlagNoPeriodicPoll = 0x0001;
inline constexpr uint32_t kFlagNoStatusOnDemand = 0x0002;
inline constexpr uint32_t kFlagWriteDelay = 0x0004;
inline constexpr uint32_t kFlagWriteDelay2 = 0x0008;
inline constexpr uint32_t kFlagNoReconnect = 0x0010;
inline constexpr uint32_t kFlagRestoreAtClose = 0x0020;
inline constexpr uint32_t kFlagAccumulate = 0x0040;
inline constexpr uint32_t kFlagReject = 0x0080;
inline constexpr uint32_t kFlagReportLinkFailure = 0x0100;
inline constexpr uint32_t kFlagStopAtClose = 0x0200;
inline constexpr uint32_t kFlagFollowOutput = 0x0400;
inline constexpr uint32_t kFlagImmediateBypass = 0x0800;
inline constexpr uint32_t kFlagPurgeDeviceTx = 0x1000;
inline constexpr uint32_t kFlagOpenWhenUnreachable = 0x2000;

// `BaudTable` bits.
inline constexpr uint32_t kBaudSet300To57600 = 0x01;
inline constexpr uint32_t kBaudSet50To230400 = 0x02;
inline constexpr uint32_t kBaudRoundToNearest = 0x04;
inline constexpr uint32_t kBaudCustomDivisor = 0x08;

// `MsrFake` bits.
inline constexpr uint32_t kMsrFakeDcd = 0x0010;  // source in bits 0-1
inline constexpr uint32_t kMsrFakeRi = 0x1000;   // source in bits 8-9

// A secret of at most N bytes with its length, held in clear in memory and
// wiped when it goes away.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> bytes{};
  size_t length = 0;

  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { Clear(); }

  std::basic_string_view<uint8_t> view() const { return {bytes.data(), length}; }
  void Clear();
};

struct PortConfig {
  std::string target_address{kNoTarget};  // UTF-8; host name or dotted IPv4
  uint32_t resolved_address = 0;          // filled at open; 0 = not resolved
  uint32_t data_port = 8000;
  uint32_t command_port = 9094;  // always data_port + 1094
  uint32_t baud_table = 0x03;
  uint32_t flags = 0x0E;
  uint32_t msr_fake = 0;
  uint32_t connect_timeout = 2000;  // ms
  uint32_t extended_timeout = 2;    // s
  uint32_t command_timeout = 8;     // s
  uint32_t drain_timeout = 3;       // s
  uint32_t poll_rate = 1000;        // ms
  uint32_t fifo_level = 3;
  uint32_t encryption = 0;
  uint32_t scramble = 0;
  Secret<kPasswordFieldSize> password;  // 8-bit characters, no terminating zero once read
  std::u16string psk_identity;          // as stored (UTF-16)
  Secret<kPresharedKeyFieldSize> preshared_key;

  bool HasTarget() const;  // target_address is not "0.0.0.0"

  // The TLS-PSK identity as it goes on the wire: the UTF-8 form of
  // psk_identity, or "*" when it is empty or not valid UTF-16.
  std::string PskIdentityUtf8() const;
};

// What reading the extended data found.
enum class ExtendedResult : int {
  kValid = 0,
  kNoData = 1,  // the port's extended key or its `IpAddress` is missing
  kExpired = 2,
  kWriteFailed = 3,  // `Valid` had to be rewritten and could not be
};

// Reads the extended data of port dos_name into cfg: address, data port,
// scrambling key, password, pre-shared key and identity, and `Encryption`
// when present. Every other field keeps its value. With may_write, a
// valid-once assignment is marked expired and a valid-today one gets
// today's day number; without it nothing is written. today comes from
// clock.LocalDay(). The password and key stay scrambled.
ExtendedResult ReadExtendedData(const reg::Key& machine, std::string_view dos_name, bool may_write,
                                const Clock& clock, PortConfig* cfg);

// Baud rates a port can set, ascending, each with the device's baud code.
class BaudRates {
 public:
  struct Rate {
    uint32_t rate;
    uint8_t code;
  };

  struct Match {
    bool accepted = false;
    bool keep_device_code = false;  // custom divisor: the device's code stays
    uint8_t code = 0;
  };

  BaudRates() { Build(0x03); }
  explicit BaudRates(uint32_t baud_table) { Build(baud_table); }

  // Every device code whose sets meet baud_table's set bits.
  void Build(uint32_t baud_table);

  // Matches a requested rate. device_code is the code the device reports
  // (status byte 9, bits 0-4). A rate within 5 % (exclusive) of an offered
  // one is that rate; otherwise the request is refused unless the table
  // rounds to the nearest offered rate. An empty table refuses every rate.
  Match Find(uint32_t requested, uint8_t device_code) const;

  // The SettableBaud mask of GET_PROPERTIES: SERIAL_BAUD_USER plus the bit
  // of every standard rate that Find accepts (not counting the custom
  // divisor rule).
  uint32_t SettableMask() const;

  const std::vector<Rate>& rates() const { return rates_; }
  uint32_t baud_table() const { return baud_table_; }

 private:
  std::vector<Rate> rates_;
  uint32_t baud_table_ = 0;
};

// Marks of messages logged once per port until the driver restarts. Kept
// in the port's context; set from any thread.
struct PortLogMarks {
  std::atomic<bool> extended_ignored{false};  // 0xa00400d0
  std::atomic<bool> several_status{false};    // 0xa00400d1
  std::atomic<bool> dcd_handshake{false};     // 0xa00400cc
  std::atomic<bool> transmit_toggle{false};   // 0xa00400cd
  std::atomic<bool> dsr_sensitivity{false};   // 0xa00400ce

  // True the first time for mark m.
  static bool First(std::atomic<bool>& m) { return !m.exchange(true, std::memory_order_acq_rel); }
};

template <size_t N>
void Secret<N>::Clear() {
  // Volatile stores, so that the wipe of a dying object is not optimised away.
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < N; ++i) p[i] = 0;
  length = 0;
}

// Who reads the configuration.
enum class ReadPurpose {
  kCreate,  // port creation at driver start: result ignored, nothing written
  kOpen,    // every open: consumes the validity of the extended data
};

// Where and for whom a configuration is read. machine is required; without
// a clock the system clock gives the day, without a log nothing is logged,
// without marks 0xa00400d0 is logged at every reading.
struct ConfigSource {
  const reg::Key* machine = nullptr;  // HKEY_LOCAL_MACHINE
  std::string port_key;               // Vanelink0
  std::string dos_name;               // COM5
  const Clock* clock = nullptr;
  const eventlog::EventLog* log = nullptr;
  PortLogMarks* marks = nullptr;
};

// Fills cfg from scratch (defaults, protected values, and the extended data
// when the protected address is "0.0.0.0"), unscrambles the password and
// the key, and rebuilds rates from `BaudTable`. Returns STATUS_SUCCESS, or
// STATUS_DEVICE_CONFIGURATION_ERROR after logging why no target can be used
// (0xe0040140 expired, 0xe0040141 `Valid` not writable, 0xe004013f no
// address); after a failure the record holds no secrets. The record is
// rebuilt completely: a caller that keeps the resolved address across
// reconnects of one open keeps it outside.
NTSTATUS ReadConfiguration(const ConfigSource& src, ReadPurpose purpose, PortConfig* cfg,
                           BaudRates* rates);

// XORs every 32-bit little-endian word of a fixed field with key; the same
// call unscrambles.
void ScrambleField(uint8_t* field, size_t size, uint32_t key);

// Data port of a TargetPort / SerialPort letter's UTF-16 unit: "A" 8000,
// "B" 8100, "C" 8200, "D" 8300.
constexpr uint32_t DataPortOfLetter(uint32_t unit) { return ((unit - 1) & 0x1F) * 100 + 8000; }

}  // namespace portvane::lanbox
