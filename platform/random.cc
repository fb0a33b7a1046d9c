/*
 * Fills a buffer with random bytes from the kernel, looping because getrandom can be interrupted
 * or deliver fewer than asked.
 */
#include "platform/random.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace portvane {

bool SecureRandom(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace portvane
