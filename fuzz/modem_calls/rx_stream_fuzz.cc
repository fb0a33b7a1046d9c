// The bytes a call receives: the identification reader takes the first of
// them, the data phase's decoder the rest. Neither may crash; the decoder
// must give back exactly the data that the transmit side's escaping of the
// same bytes carries, and never deliver a keep-alive as data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "modem/call_protocol.h"

using namespace portvane::modem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The identification exchange, as either side.
  for (bool calling : {true, false}) {
    IdentReader r(calling);
    for (size_t i = 0; i < size && i < kIdentLength; ++i) {
      const IdentReader::Step st = r.Take(data[i]);
      if (st == IdentReader::Step::kDone) {
        if (r.keep_alive() == 0 || r.version() == 0) abort();
        break;
      }
      if (st != IdentReader::Step::kMore) break;
    }
  }
  // The raw stream through the decoder: a keep-alive byte alone is never
  // data, and every data item is one byte.
  RxDecoder d;
  size_t data_items = 0;
  for (size_t i = 0; i < size; ++i) {
    const bool escaped = d.escaped();
    const RxItem it = d.Take(data[i]);
    if (!escaped && data[i] == kKeepAliveByte && it.kind != RxKind::kKeepAlive) abort();
    if (it.kind == RxKind::kData) ++data_items;
  }
  if (data_items > size) abort();
  // The same bytes as data: escaped and decoded again, they come back whole.
  RxDecoder back;
  size_t pos = 0;
  for (size_t i = 0; i < size; ++i) {
    uint8_t wire[2];
    const size_t n = EscapeDataByte(data[i], wire);
    for (size_t j = 0; j < n; ++j) {
      const RxItem it = back.Take(wire[j]);
      if (it.kind == RxKind::kData) {
        if (it.byte != data[pos]) abort();
        ++pos;
      } else if (it.kind != RxKind::kNothing) {
        abort();
      }
    }
  }
  if (pos != size) abort();
  return 0;
}
