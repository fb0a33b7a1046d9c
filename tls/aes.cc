#include "tls/aes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

namespace {

bool ProcessorHasAesNi() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  constexpr unsigned kSse41 = 1u << 19;
  constexpr unsigned kAes = 1u << 25;
  return (c & kSse41) != 0 && (c & kAes) != 0;
}

}  // namespace

// Defined in aes_ni.cc; callable only when the processor has AES-NI.
const TesselAesVariant& tessel_aes_ni_unchecked();

const TesselAesVariant* tessel_aes_ni() {
  static const bool present = ProcessorHasAesNi();
  return present ? &tessel_aes_ni_unchecked() : nullptr;
}
#else
// Other processors use the portable variant.
const TesselAesVariant* tessel_aes_ni() { return nullptr; }
#endif

const TesselAesVariant& tessel_aes_active() {
  static const TesselAesVariant* const chosen =
      tessel_aes_ni() != nullptr ? tessel_aes_ni() : &tessel_aes_portable();
  return *chosen;
}
