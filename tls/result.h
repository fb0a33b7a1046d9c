// Result codes of every tessel operation (32-bit signed).
#pragma once

#include <cstdint>

enum TesselResult : int32_t {
  TESSEL_OK = 0,
  // The input does not yet hold a whole record: call again with more input.
  TESSEL_INCOMPLETE_MESSAGE = 1,
  // Internal inconsistency (bad role or state), no room for the ClientHello,
  // or a record whose authentication tag does not verify.
  TESSEL_UNSPECIFIED_ERROR = -1,
  // An output buffer is too small, or a state has no step.
  TESSEL_BUFFER_TOO_SMALL = -2,
  // A required pointer is missing, a record is too short to be protected, or
  // the caller's buffer contract is broken.
  TESSEL_INVALID_PARAMETER = -3,
  // Empty PSK identity, plaintext longer than 65535 bytes, or a session role
  // other than client or server.
  TESSEL_INVALID_CONFIGURATION = -4,
  // Malformed record or handshake message.
  TESSEL_INVALID_MESSAGE = -5,
  // A record or message of another type than the state expects; typically the
  // device's alert when it refuses the credentials.
  TESSEL_UNEXPECTED_MESSAGE = -6,
  // The server's Finished does not match.
  TESSEL_BAD_ENCRYPTION = -7,
  // Handshake asked for in the server role.
  TESSEL_NOT_IMPLEMENTED = -8,
  // Never produced by the library: the programs' TlsHandshake returns it when
  // its time limit runs out.
  TESSEL_TIMEOUT = -88,
};
