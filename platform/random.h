// The system's secure random source (getrandom(2), blocking until the kernel
// pool is initialised). Never falls back to a weaker source.
#pragma once

#include <cstddef>

namespace portvane {

// Fills buf with len random bytes. Returns false only when the kernel cannot
// supply them (then buf is unspecified and must not be used).
[[nodiscard]] bool SecureRandom(void* buf, size_t len);

}  // namespace portvane
