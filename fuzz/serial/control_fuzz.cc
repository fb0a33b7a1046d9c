// Drives a port with a stream of random requests: control codes with random
// input bytes, reads, writes, received bytes, line and modem events, time,
// cancellations and cleanup. After a final cleanup every request must have
// completed exactly once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/timer.h"
#include "serial/loopback_device.h"
#include "serial/port_context.h"

using namespace portvane;
using namespace portvane::serial;

namespace {

// Takes the fuzz input apart from the front and never reads past its end. Once the input is used
// up, Byte gives 0 and Bytes gives an empty vector, so a request begun on the last bytes is still
// built completely.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::vector<uint8_t> Bytes(size_t k) {
    k = std::min(k, n);
    std::vector<uint8_t> v(p, p + k);
    p += k;
    n -= k;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SimulatedClock clock;
  SimulatedTimerService timers(clock);
  LoopbackDevice::Options opt;
  opt.read_ring = 64;
  LoopbackDevice dev(opt);
  // Kept outside the block below, so the requests can still be examined after the port is
  // destroyed. The port in turn goes before the device and the timers it uses.
  std::vector<RequestPtr> all;
  {
    PortContext port(timers);
    port.SetDevice(&dev);
    auto open = Request::Make(IRP_MJ_CREATE);
    port.Dispatch(open);
    all.push_back(open);
    Reader in{data, size};
    // Ends for every input, since each round takes at least the operation byte.
    while (in.n > 0) {
      const uint8_t op = in.Byte() % 12;
      RequestPtr r;
      switch (op) {
        case 0: {
          const uint8_t f = in.Byte();
          // With the top bit set, one byte goes to bits 16 to 23 and another to bits 2 to 9, which
          // also yields unknown codes: 0x1B and 0x01 give 0x001B0004. Otherwise f % 41 picks a
          // number from 0 to 40 for SerialCtlCode.
          const uint32_t code = (f & 0x80) ? (uint32_t{in.Byte()} << 16) | (uint32_t{in.Byte()} << 2)
                                           : SerialCtlCode(f % 41);
          r = Request::Make(IRP_MJ_DEVICE_CONTROL, code);
          // The length byte asks for up to 23 bytes, but Bytes cuts that to what is left.
          r->input = in.Bytes(in.Byte() % 24);
          r->output_length = in.Byte() % 80;
          break;
        }
        case 1:
          r = Request::Make(IRP_MJ_READ);
          r->output_length = in.Byte() % 100;
          break;
        case 2:
          r = Request::Make(IRP_MJ_WRITE);
          r->input = in.Bytes(in.Byte() % 40);
          break;
        case 3: {
          auto b = in.Bytes(in.Byte() % 100);
          port.ReceiveBytes(b.data(), b.size());
          break;
        }
        case 4: port.ReportLineStatus(in.Byte()); break;
        case 5: port.SetModemLines(in.Byte()); break;
        // Steps of 5 ms, so one operation moves the time by at most 255 * 5 = 1275 ms.
        case 6: timers.Advance(int64_t{in.Byte()} * 5 * k100nsPerMs); break;
        case 7:
          dev.set_auto_take(in.Byte() & 1);
          dev.set_control_need(static_cast<DeviceNeed>(in.Byte() % 3));
          dev.Pump(port);
          break;
        case 8:
          // The request picked may have completed long ago, so late cancellations are tried as
          // well.
          if (!all.empty()) all[in.Byte() % all.size()]->Cancel();
          break;
        case 9: r = Request::Make(IRP_MJ_CLEANUP); break;
        case 10: r = Request::Make(IRP_MJ_FLUSH_BUFFERS); break;
        case 11:
          r = Request::Make(in.Byte() & 1 ? IRP_MJ_QUERY_INFORMATION : IRP_MJ_SET_INFORMATION);
          r->info_class = in.Byte() % 24;
          r->output_length = in.Byte() % 32;
          break;
      }
      // Operations that act directly on the port, the device or the timers leave r empty.
      if (r) {
        all.push_back(r);
        port.Dispatch(r);
        // A request that completed at once must not carry more output bytes than it reports in
        // information.
        if (r->completed() && r->output.size() > r->information) std::abort();
      }
    }
    // Has to come while the port still exists; the loop below accepts no request that is still
    // waiting.
    port.Dispatch(Request::Make(IRP_MJ_CLEANUP));
  }
  for (auto& r : all) {
    if (!r->completed()) {
      std::fprintf(stderr, "request left pending: major %u code 0x%08X\n", r->major_function,
                   r->ioctl_code);
      std::abort();
    }
  }
  return 0;
}
