/*
 * Builds and checks the identification that opens a call, then sorts received data-phase bytes
 * into data, signals and keep-alives. Both readers take one byte per call and keep their state
 * between calls, so a message or an escape pair may be split across receives at any point.
 */
#include "modem/call_protocol.h"

#include <algorithm>

namespace portvane::modem {

void MakeIdentification(bool calling, uint8_t s10, uint8_t out[kIdentLength]) {
  out[0] = calling ? kCallerLetter : kAnswererLetter;
  out[1] = kProtocolVersion;
  out[2] = static_cast<uint8_t>('0' + s10 / 100);
  out[3] = static_cast<uint8_t>('0' + s10 / 10 % 10);
  out[4] = static_cast<uint8_t>('0' + s10 % 10);
}

IdentReader::Step IdentReader::Take(uint8_t byte) {
  const bool digit = byte >= '0' && byte <= '9';
  switch (taken_) {
    case 0:
      if (byte != expect_) return Step::kBad;
      break;
    case 1:
      if (!digit) return Step::kBad;
      if (byte == '0') return Step::kIncompatible;
      version_ = static_cast<uint8_t>(byte - '0');
      s9_ = 0;
      break;
    case 2:
    case 3:
    case 4:
      if (!digit) return Step::kBad;
      // Digits "050" give 0, 5, then 50.
      s9_ = static_cast<uint8_t>(s9_ * 10 + (byte - '0'));
      break;
    default:
      // Once five bytes are in, further bytes change nothing.
      return Step::kDone;
  }
  ++taken_;
  return taken_ == kIdentLength ? Step::kDone : Step::kMore;
}

uint8_t IdentReader::keep_alive() const {
  // Integer division: 50 gives 100 / 5 = 20, while 0 to 2 give 0 and are raised to 1. The largest
  // value, 255, gives 102, so the cast loses nothing.
  return static_cast<uint8_t>(std::max(1, 2 * s9_ / 5));
}

RxItem RxDecoder::Take(uint8_t byte) {
  if (escaped_) {
    // Cleared before the switch, so an escape covers exactly one byte, even a dropped one.
    escaped_ = false;
    switch (byte) {
      case 221: return {RxKind::kData, kEscapeByte};
      case 252: return {RxKind::kData, 3};
      case 255: return {RxKind::kData, kKeepAliveByte};
      case kSigDtrOff: return {RxKind::kDtrOff, byte};
      case kSigDtrOn: return {RxKind::kDtrOn, byte};
      case kSigRtsOff: return {RxKind::kRtsOff, byte};
      case kSigRtsOn: return {RxKind::kRtsOn, byte};
      case kSigBreakOff: return {RxKind::kBreakOff, byte};
      case kSigBreakOn: return {RxKind::kBreakOn, byte};
      default: return {RxKind::kNothing, byte};
    }
  }
  if (byte == kEscapeByte) {
    escaped_ = true;
    return {RxKind::kNothing, byte};
  }
  if (byte == kKeepAliveByte) return {RxKind::kKeepAlive, byte};
  return {RxKind::kData, byte};
}

}  // namespace portvane::modem
