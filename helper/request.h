// One request on the helper's socket. A stream has no message boundaries:
// a request is judged once 8 bytes have arrived, at the client's end of
// stream, or when its window (kRequestWindowMs after the connection) is
// over, whichever comes first; at most kMaxRequestBytes are ever taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "helper/aux_identity.h"

namespace portvane::helper {

// A request of at least 8 bytes that begins with "RELOAD\r\n" asks for a
// reload; anything else is answered "ERROR\r\n".
bool IsReloadRequest(std::string_view received);

// The answer to what was received: ERROR for a malformed request; for a
// reload, OK when accepted and BUSY when an earlier reload still runs.
// accept is asked only for a well-formed request.
template <typename Accept>
std::string_view AnswerRequest(std::string_view received, Accept&& accept) {
  if (!IsReloadRequest(received)) return kAnswerError;
  return accept() ? kAnswerOk : kAnswerBusy;
}

// The bytes of one connection and when they are to be judged. Times are
// milliseconds of any monotonic clock.
class PendingRequest {
 public:
  explicit PendingRequest(int64_t connected_ms) : deadline_ms_(connected_ms + kRequestWindowMs) {}

  // How many more bytes may be read (0 once the request is due).
  size_t room() const { return due_now_ ? 0 : kMaxRequestBytes - received_.size(); }
  // Takes at most room() bytes of data; the rest is never looked at.
  void Received(const char* data, size_t size);
  void EndOfStream() { due_now_ = true; }
  // Whether the request is to be judged at now_ms.
  bool Due(int64_t now_ms) const { return due_now_ || now_ms >= deadline_ms_; }
  int64_t deadline_ms() const { return deadline_ms_; }
  std::string_view received() const { return received_; }

 private:
  std::string received_;
  int64_t deadline_ms_;
  bool due_now_ = false;
};

}  // namespace portvane::helper
