/*
 * Runs the client handshake of the tessel library over a socket. The library turns received bytes
 * into bytes to send, and the loop here carries both until the handshake reaches its final state.
 * Input gathers in one buffer, and the bytes a step consumed are dropped from its front before the
 * next step. One deadline, taken at the start, covers sending and receiving. Input still unread at
 * success goes to the caller, and the context and the input buffer are wiped after the loop.
 */
#include "tls/tls_handshake.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "tls/util.h"

namespace {

constexpr size_t kOutSize = 1024;
constexpr size_t kInSize = 4096;

// Sends all of buf, waiting 1 ms whenever the socket's buffer is full.
int32_t SendAll(int socket, const uint8_t* buf, size_t length, int64_t deadline,
                const portvane::Clock& clock) {
  while (length > 0) {
    ssize_t n = ::send(socket, buf, length, MSG_NOSIGNAL);
    if (n > 0) {
      buf += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Checked only when the socket is full, so data the kernel keeps accepting is sent even past
      // the deadline.
      if (clock.Now() >= deadline) return TESSEL_TIMEOUT;
      clock.Sleep(portvane::k100nsPerMs);
      continue;
    }
    return TESSEL_UNSPECIFIED_ERROR;
  }
  return TESSEL_OK;
}

}  // namespace

int32_t TlsHandshake(int socket, TlsSession* session, const uint8_t* psk, size_t pskLength,
                     const uint8_t* identity, size_t identityLength, int timeLimitSeconds,
                     TlsHandshakeRest* rest, const portvane::Clock& clock) {
  const int64_t deadline = clock.Now() + int64_t{timeLimitSeconds} * portvane::k100nsPerSecond;
  static constexpr uint8_t kAnyIdentity[] = {'*'};
  if (identity == nullptr || identityLength == 0) {
    identity = kAnyIdentity;
    identityLength = sizeof kAnyIdentity;
  }
  if (rest != nullptr) rest->length = 0;
  TesselResult r = tessel_session_init(session, TESSEL_ROLE_CLIENT);
  if (r != TESSEL_OK) return r;
  TlsHandshakeContext hs;
  (void)tessel_handshake_init(&hs, psk, pskLength, identity, identityLength);

  uint8_t out[kOutSize];
  uint8_t in[kInSize];
  size_t inLength = 0;
  int32_t result = TESSEL_OK;
  while (hs.state != tessel_client_hsk_done) {
    if (clock.Now() >= deadline) {
      result = TESSEL_TIMEOUT;
      break;
    }
    uint64_t written = 0, consumed = 0;
    r = tessel_handshake(&hs, session, out, sizeof out, &written, in, inLength, &consumed);
    if (r != TESSEL_OK && r != TESSEL_INCOMPLETE_MESSAGE) {
      result = r;
      break;
    }
    std::memmove(in, in + consumed, inLength - consumed);
    inLength -= consumed;
    // A step can write records and still report an incomplete message. They must go out before the
    // receive below, because the peer's answer depends on them.
    if (written > 0) {
      result = SendAll(socket, out, written, deadline, clock);
      if (result != TESSEL_OK) break;
    }
    // The buffer may already hold the next record, so receiving waits until the library asks for
    // more input.
    if (r != TESSEL_INCOMPLETE_MESSAGE) continue;
    if (inLength == sizeof in) {  // a record longer than we can ever hold
      result = TESSEL_UNSPECIFIED_ERROR;
      break;
    }
    ssize_t n = ::recv(socket, in + inLength, sizeof in - inLength, 0);
    if (n > 0) {
      inLength += static_cast<size_t>(n);
    } else if (n == 0) {
      result = TESSEL_UNSPECIFIED_ERROR;  // the peer closed the connection
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      clock.Sleep(portvane::k100nsPerMs);
    } else if (errno != EINTR) {
      result = TESSEL_UNSPECIFIED_ERROR;
      break;
    }
  }
  if (result == TESSEL_OK && rest != nullptr) {
    // Fits because kInSize equals the 4096 bytes of rest->bytes.
    std::memcpy(rest->bytes, in, inLength);
    rest->length = inLength;
  }
  tessel_secure_zero(&hs, sizeof hs);
  tessel_secure_zero(in, sizeof in);
  return result;
}
