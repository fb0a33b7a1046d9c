// The byte protocol of a modem call, as transforms that never touch a
// socket: the 5-byte identification message both sides send first, and the
// data phase's escaping, line signalling and keep-alive bytes.
//
// Data phase on the wire: 219 is the escape byte. A data byte 3 travels as
// 219 252, 128 as 219 255, 219 as 219 221; every other data byte unchanged.
// 128 alone is a keep-alive. 219 followed by 208/209 (remote DTR off/on),
// 253/254 (RTS off/on) or 250/251 (break off/on) is line signalling; any
// other byte after 219 is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modem/modem_state.h"

namespace portvane::modem {

inline constexpr uint8_t kEscapeByte = 219;
inline constexpr uint8_t kKeepAliveByte = 128;
inline constexpr uint8_t kAnswerByte = 'O';
inline constexpr uint8_t kCallerLetter = 'M';
inline constexpr uint8_t kAnswererLetter = 'W';
inline constexpr uint8_t kProtocolVersion = '2';
inline constexpr size_t kIdentLength = 5;

inline constexpr uint8_t kSigDtrOff = 208, kSigDtrOn = 209;
inline constexpr uint8_t kSigRtsOff = 253, kSigRtsOn = 254;
inline constexpr uint8_t kSigBreakOff = 250, kSigBreakOn = 251;

// The own identification: role letter ("M" calling, "W" answering), the
// version digit "2", S10 as three decimal digits.
void MakeIdentification(bool calling, uint8_t s10, uint8_t out[kIdentLength]);

// The other side's identification, read one byte at a time.
class IdentReader {
 public:
  enum class Step : uint8_t {
    kMore,  // byte taken, more needed
    kDone,  // the message is complete: version() and keep_alive() hold
    kBad,   // DisconnectCause::kBadModemId
    kIncompatible,  // DisconnectCause::kIncompatibleProtocol (version "0")
  };
  // calling: this side called, so the peer's letter must be "W".
  explicit IdentReader(bool calling) : expect_(calling ? kAnswererLetter : kCallerLetter) {}

  Step Take(uint8_t byte);
  // Bytes taken so far (0 to 5).
  size_t taken() const { return taken_; }
  // The peer's version digit as a number (valid after byte 2).
  uint8_t version() const { return version_; }
  // The keep-alive interval this side uses: max(1, 2 x peer's S10 / 5) in
  // tenths of a second, with the peer's S10 taken modulo 256.
  uint8_t keep_alive() const;

 private:
  uint8_t expect_;
  size_t taken_ = 0;
  uint8_t version_ = 0;
  uint8_t s9_ = 0;
};

// Escapes one data byte into out (room for 2); returns the bytes written.
inline size_t EscapeDataByte(uint8_t byte, uint8_t out[2]) {
  switch (byte) {
    case 3: out[0] = kEscapeByte; out[1] = 252; return 2;
    case kKeepAliveByte: out[0] = kEscapeByte; out[1] = 255; return 2;
    case kEscapeByte: out[0] = kEscapeByte; out[1] = 221; return 2;
    default: out[0] = byte; return 1;
  }
}

// What one received byte of the data phase means.
enum class RxKind : uint8_t {
  kNothing,    // the escape byte, or a dropped byte after it
  kData,       // deliver `byte`
  kKeepAlive,  // a keep-alive
  kDtrOff, kDtrOn, kRtsOff, kRtsOn, kBreakOff, kBreakOn,
};
struct RxItem {
  RxKind kind;
  uint8_t byte;
};

// The receive side of the data phase: one flag of state (the previous byte
// was the escape byte).
class RxDecoder {
 public:
  RxItem Take(uint8_t byte);
  bool escaped() const { return escaped_; }
  void Reset() { escaped_ = false; }

 private:
  bool escaped_ = false;
};

}  // namespace portvane::modem
