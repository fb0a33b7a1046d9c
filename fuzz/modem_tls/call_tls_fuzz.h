// The input layout of call_tls_fuzz, shared with its seed maker.
//
//   byte 0   control: bits 0-3 the piece size the bytes are fed in (0 = all
//            at once), bit 4 first completes a real handshake with a
//            calling CallTls, so the bytes arrive as records of an
//            established call; bit 5 writes to the peer after every piece;
//            bit 6 (with bit 4) makes the bytes plaintext that the calling
//            side writes, piece by piece, so that valid records arrive
//            split at every place
//   rest     the bytes the answering side receives
#pragma once

#include <cstdint>

namespace portvane::modem::fuzz {

inline constexpr uint8_t kPieceMask = 0x0f;
inline constexpr uint8_t kAfterHandshake = 0x10;
inline constexpr uint8_t kWriteBack = 0x20;
inline constexpr uint8_t kClientWrites = 0x40;

}  // namespace portvane::modem::fuzz
