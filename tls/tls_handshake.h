// The programs' TLS-PSK handshake over a connected non-blocking socket, with
// a time limit measured from the start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"
#include "tls/tessel.h"

// Bytes that arrived behind the server's Finished (the peer may send right
// away); they belong to the record layer and are handed back, not dropped.
struct TlsHandshakeRest {
  uint8_t bytes[4096];
  size_t length;
};

// Initialises session as a client and runs the handshake with psk and
// identity (UTF-8; an empty identity is sent as "*"). Returns TESSEL_OK with
// the session ready for tessel_encrypt/tessel_decrypt, a library result code
// when the handshake fails, TESSEL_TIMEOUT when timeLimitSeconds run out, and
// TESSEL_UNSPECIFIED_ERROR (-1) for a socket error or a peer that closes.
// A receive that would block sleeps 1 ms and tries again.
int32_t TlsHandshake(int socket, TlsSession* session, const uint8_t* psk, size_t pskLength,
                     const uint8_t* identity, size_t identityLength, int timeLimitSeconds,
                     TlsHandshakeRest* rest = nullptr,
                     const portvane::Clock& clock = portvane::SystemClock());
