// Fuzz target for the two entry points that parse what a peer sends:
// tessel_handshake and tessel_decrypt.
//
// Input: one control byte, then
//   control bit 0 clear: the server's side of a handshake, fed to a client
//     that has sent its ClientHello;
//   control bit 0 set: a 40-byte key block, then records fed to
//     tessel_decrypt on a client session keyed with it.
// The other seven control bits give the size of the pieces in which the
// input arrives (0: all at once), so partial records are exercised too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tls/tessel.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool IsResult(TesselResult r) {
  return r == TESSEL_OK || r == TESSEL_INCOMPLETE_MESSAGE || (r <= -1 && r >= -8);
}

void FuzzHandshake(const uint8_t* data, size_t size, size_t piece) {
  static const uint8_t kPsk[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  static const uint8_t kIdentity[] = {'l', 'a', 'n', 'b', 'o', 'x'};
  TlsSession session;
  TlsHandshakeContext hs;
  tessel_session_init(&session, TESSEL_ROLE_CLIENT);
  tessel_handshake_init(&hs, kPsk, sizeof kPsk, kIdentity, sizeof kIdentity);
  uint8_t out[1024];
  std::vector<uint8_t> in;
  size_t fed = 0;
  for (int steps = 0; steps < 10000; ++steps) {
    uint64_t written = 0, consumed = 0;
    int32_t before = hs.state;
    TesselResult r = tessel_handshake(&hs, &session, out, sizeof out, &written, in.data(),
                                      in.size(), &consumed);
    Check(IsResult(r) && consumed <= in.size() && written <= sizeof out);
    if (r != TESSEL_OK && r != TESSEL_INCOMPLETE_MESSAGE) {
      Check(hs.state == before && consumed == 0);
      return;
    }
    in.erase(in.begin(), in.begin() + static_cast<long>(consumed));
    if (hs.state == tessel_client_hsk_done) break;
    if (r == TESSEL_INCOMPLETE_MESSAGE) {
      if (fed == size) return;
      size_t n = piece == 0 ? size - fed : std::min(piece, size - fed);
      in.insert(in.end(), data + fed, data + fed + n);
      fed += n;
    }
  }
}

void FuzzDecrypt(const uint8_t* data, size_t size, size_t piece) {
  if (size < 40) return;
  TlsSession session;
  tessel_session_init(&session, TESSEL_ROLE_CLIENT);
  tessel_session_set_keys(&session, data);
  tessel_session_activate_read(&session);
  tessel_session_activate_write(&session);
  data += 40;
  size -= 40;
  std::vector<uint8_t> in, out;
  size_t fed = 0;
  for (;;) {
    out.resize(in.size());
    uint64_t n = 0, consumed = 0;
    std::vector<uint8_t> before = in;
    TesselResult r = tessel_decrypt(&session, out.data(), out.size(), &n, in.data(), in.size(),
                                    &consumed);
    Check(IsResult(r) && consumed <= in.size() && n <= consumed);
    if (r == TESSEL_OK) {
      Check(consumed >= 5);
      in.erase(in.begin(), in.begin() + static_cast<long>(consumed));
      continue;
    }
    Check(consumed == 0);
    if (r == TESSEL_UNSPECIFIED_ERROR) {
      // Only the plaintext area of the refused record may have changed.
      Check(std::memcmp(before.data(), in.data(), 13) == 0);
      return;
    }
    if (r != TESSEL_INCOMPLETE_MESSAGE || fed == size) return;
    size_t k = piece == 0 ? size - fed : std::min(piece, size - fed);
    in.insert(in.end(), data + fed, data + fed + k);
    fed += k;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t control = data[0];
  size_t piece = control >> 1;
  if (control & 1) {
    FuzzDecrypt(data + 1, size - 1, piece);
  } else {
    FuzzHandshake(data + 1, size - 1, piece);
  }
  return 0;
}
