// Scrambling of the stored password and pre-shared key.
//
// This is obfuscation, not encryption: the key is stored beside the data.
// The drivers read the same format, so it stays; the protection of the
// secrets at rest is the access right of the registry keys and files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace portvane::config {

// XORs every little-endian 32-bit word of buf with key. size must be a
// multiple of 4. The same call unscrambles.
void Scramble(uint8_t* buf, size_t size, uint32_t key);

}  // namespace portvane::config
