// The bytes of a request's input structure, as an application sends them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace portvane::test_support {

template <typename T>
std::vector<uint8_t> Bytes(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

}  // namespace portvane::test_support
