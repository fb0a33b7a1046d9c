// The per-port state of a LAN modem: the S registers, the stored profiles,
// the command-line assembly, the call state and the connection statistics.
// All of it belongs to the port's worker thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace portvane::modem {

inline constexpr size_t kRegisterCount = 41;
using Registers = std::array<uint8_t, kRegisterCount>;

// Longest command line kept, without its terminating zero.
inline constexpr size_t kMaxLineChars = 79;
// Longest phonebook entry, in characters.
inline constexpr size_t kMaxPhoneChars = 60;

enum class CallState : uint8_t {
  kIdle,       // no call; may move to kDialing, kIncoming
  kDialing,    // outgoing set-up; may move to kConnected, kIdle
  kIncoming,   // accepted connection in its identification exchange; to kRinging, kIdle
  kRinging,    // identified caller, ringing; to kConnected, kIdle
  kConnected,  // call established; to kIdle
};

enum class ModemMode : uint8_t {
  kCommand,  // written bytes go to the AT interpreter
  kDial,     // a call is being set up; written bytes abort it
  kOnline,   // written bytes are data for the remote modem
};

// The numbered causes of the last disconnect, in this order; kNone means
// that no cause has been recorded.
enum class DisconnectCause : uint8_t {
  kNone,
  kLocalAtCommand,
  kDtrDropped,
  kPortWasClosed,
  kCarrierLost,
  kRemoteHungUp,
  kInterruptedFromKeyboard,
  kInterruptedByDtr,
  kNoTcpConnection,
  kClosedDuringHandshake,
  kNoModemIdentification,
  kBadModemId,
  kIncompatibleProtocol,
  kNotAnswered,
  kNoDnsServers,
  kCouldNotSendDnsQuery,
  kDnsError1,
  kDnsError2,
  kDnsError3,
  kDnsError4,
  kDnsError5,
  kUnexpectedDnsError,
  kGarbledDnsReply,
  kNoDnsReply,
  kOutOfMemoryForSsl,
  kSslHandshakeFailed,
};

// The text &V1 shows for a cause ("" for kNone).
const char* DisconnectCauseText(DisconnectCause cause);

// True for the causes that end an established call (as opposed to a call
// that failed before it was established).
bool EndsEstablishedCall(DisconnectCause cause);

// Numbered result codes.
enum ResultCode : uint8_t {
  kResultOk = 0,
  kResultConnect = 1,
  kResultRing = 2,
  kResultNoCarrier = 3,
  kResultError = 4,
  kResultBusy = 7,
};
const char* ResultText(uint8_t code);

// Statistics of the current or last connection, shown by &V1.
struct ConnectionStats {
  int64_t start_time = 0;  // 100-ns units, when the call reached kConnected
  int64_t duration = 0;    // 100-ns units, set when the call ended
  uint64_t chars_received = 0;
  uint64_t chars_sent = 0;
  int32_t tcp_connect_ms = -1;  // -1 for an answered call
  bool carrier_measured = false;
  uint32_t carrier_min_ms = 0;
  uint32_t carrier_max_ms = 0;
  uint16_t cipher_suite = 0;  // 0: plain call
  // The suite's name as &V1 shows it, set with the suite by the TLS layer
  // (empty: the four names the display knows, "???" for others).
  std::string cipher_name;
};

// Register numbers and bits that the interpreter and the worker use.
namespace sreg {
inline constexpr size_t kAutoAnswerRings = 0;
inline constexpr size_t kRingCounter = 1;
inline constexpr size_t kEscapeChar = 2;
inline constexpr size_t kEnterChar = 3;
inline constexpr size_t kLineFeedChar = 4;
inline constexpr size_t kBackspaceChar = 5;
inline constexpr size_t kEscapeGuard = 12;  // fiftieths of a second
inline constexpr size_t kOptions14 = 14;
inline constexpr size_t kOptions21 = 21;
inline constexpr size_t kDtrDropout = 25;  // hundredths of a second
inline constexpr size_t kOptions27 = 27;
inline constexpr size_t kAnswerDelay = 29;
inline constexpr size_t kFlowControl = 39;

inline constexpr uint8_t kS14Echo = 0x02;
inline constexpr uint8_t kS14Quiet = 0x04;
inline constexpr uint8_t kS14Verbose = 0x08;
inline constexpr uint8_t kS21CtsAlwaysOn = 0x04;
inline constexpr uint8_t kS21DtrMask = 0x18;
inline constexpr int kS21DtrShift = 3;
inline constexpr uint8_t kS21DcdShowsConnection = 0x20;
inline constexpr uint8_t kS21DsrFollowsRemote = 0x40;
inline constexpr uint8_t kS27DtrDialMask = 0x03;
inline constexpr uint8_t kS27DumbMode = 0x04;
inline constexpr uint8_t kS27SoftLink = 0x40;
inline constexpr uint8_t kS39FlowMask = 0x07;
inline constexpr uint8_t kS39Hardware = 0x02;
}  // namespace sreg

struct ModemState {
  // Worker only: active registers, stored profiles and their bookkeeping.
  Registers s{};
  std::array<Registers, 2> profile{};
  uint32_t power_on_profile = 0;  // 0 selects profile 0, anything else 1
  uint32_t flash_cycles = 0;
  uint32_t cfg_version = 2;
  uint32_t cfg_revision = 0;

  // Worker only: command-line assembly.
  char command[kMaxLineChars + 1] = {};
  size_t line_length = 0;
  bool collecting = false;
  uint8_t previous_byte = 0;

  // Worker only: call state and statistics.
  CallState call_state = CallState::kIdle;
  ModemMode mode = ModemMode::kCommand;
  DisconnectCause cause = DisconnectCause::kNone;
  ConnectionStats stats;
  int64_t driver_start_time = 0;  // 100-ns units
  int64_t state_time = 0;         // 100-ns units, the last change of call state or mode

  // Worker only: remote line state as last signalled by the peer.
  bool remote_dtr = false;
  bool remote_rts = false;

  // Worker only: escape sequence. The counter counts escape characters in a
  // row (-1: the sequence is broken); the time is that of the last byte
  // consumed from the application.
  int escape_count = 0;
  int64_t last_byte_time = 0;  // 100-ns units

  bool echo() const { return s[sreg::kOptions14] & sreg::kS14Echo; }
  bool quiet() const { return s[sreg::kOptions14] & sreg::kS14Quiet; }
  bool verbose() const { return s[sreg::kOptions14] & sreg::kS14Verbose; }
  bool dumb() const { return s[sreg::kOptions27] & sreg::kS27DumbMode; }
};

}  // namespace portvane::modem
