// Driver files of any content: the PE headers, the certificate table and
// the walk through its DER never read outside the file, and the class is
// one of the four or none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/setup/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto c = portvane::setup::ClassifySignature(bytes);
  if (c && (*c < portvane::setup::kSignatureUnsigned || *c > portvane::setup::kSignatureWhql))
    __builtin_trap();
  if (portvane::setup::ClassifySignature(bytes) != c) __builtin_trap();
  return 0;
}
