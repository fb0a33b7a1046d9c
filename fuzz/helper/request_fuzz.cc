// Drives the helper's request handling with arbitrary connections: pieces
// of bytes, passing time and ends of stream in any order. Every connection
// must be judged by its window at the latest, take at most 20 bytes, and
// get one of the three answers, "OK" or "BUSY" only for a request that
// begins with "RELOAD\r\n".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helper/request.h"

using namespace portvane::helper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t i = 0;
  int64_t now = 0;
  bool accept = true;
  while (i < size) {
    PendingRequest req(now);
    std::string fed;  // everything offered to this connection, in order
    while (!req.Due(now)) {
      if (i >= size) {
        now = req.deadline_ms();  // the window runs out
        break;
      }
      const uint8_t op = data[i++];
      switch (op & 3) {
        case 0: {  // a piece of bytes, as one recv may return it
          size_t n = i < size ? data[i++] % 32 : 0;
          if (n > size - i) n = size - i;
          const size_t take = req.room() < n ? req.room() : n;
          fed.append(reinterpret_cast<const char*>(data + i), take);
          req.Received(reinterpret_cast<const char*>(data + i), take);
          i += n;
          break;
        }
        case 1:
          now += (op >> 2) * 10;
          break;
        case 2:
          req.EndOfStream();
          break;
        case 3:
          accept = !accept;
          break;
      }
    }
    const std::string_view got = req.received();
    if (got.size() > kMaxRequestBytes || got != fed) std::abort();
    if (!req.Due(now) || !req.Due(req.deadline_ms())) std::abort();
    bool asked = false;
    std::string_view answer = AnswerRequest(got, [&] {
      asked = true;
      return accept;
    });
    const bool reload = got.size() >= 8 && got.substr(0, 8) == "RELOAD\r\n";
    if (answer == kAnswerError) {
      if (reload || asked) std::abort();
    } else if (answer == kAnswerOk || answer == kAnswerBusy) {
      if (!reload || !asked || (answer == kAnswerOk) != accept) std::abort();
    } else {
      std::abort();
    }
  }
  return 0;
}
