// Command-link indications of any content and length: framing, the reply
// bookkeeping and the interpretation of whatever passes as a status.
#include <cstddef>
#include <cstdint>

#include "lanbox/register_image.h"

using namespace portvane::lanbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the MsrFake bits and how much of the rest counts
  // as lying beyond a TLS record.
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  ++data;
  --size;
  const uint32_t msr_fake = (selector & 0x1F) | (selector & 0x60) << 3 | (selector & 0x80) << 5;
  const size_t beyond = selector & 1 ? size / 2 : 0;
  const size_t n = size - beyond;

  Indication ind = FrameIndication(data, n, beyond);
  CommandLinkState st;
  if (!st.BeginSend(0, 8)) __builtin_trap();
  bool answered = st.OnIndication(1, ind);
  if (answered == (ind.kind == Indication::Kind::kNothing)) __builtin_trap();
  if (ind.kind == Indication::Kind::kStatus) {
    if (ind.status[kImgZero0] != 0 || ind.status[kImgZero29] != 0) __builtin_trap();
    StatusReport r = InterpretStatus(ind.status, msr_fake);
    uint8_t msr = NextModemStatus(0, r.modem_lines);
    msr = NextModemStatus(msr, r.modem_lines);
    if (msr & 0x0F) __builtin_trap();  // no change without a change
    (void)DeviceHoldReasons(r, 0xFFFFFFFF, 0xFFFFFFFF);
  }
  return 0;
}
