/*
 * Gathers a request's bytes, cut to its room, and makes it due at the reload text's length whether
 * or not the bytes match it.
 */
#include "helper/request.h"

#include <algorithm>

namespace portvane::helper {

bool IsReloadRequest(std::string_view received) {
  return received.size() >= kRequestReload.size() &&
         received.substr(0, kRequestReload.size()) == kRequestReload;
}

void PendingRequest::Received(const char* data, size_t size) {
  size = std::min(size, room());
  received_.append(data, size);
  if (received_.size() >= kRequestReload.size()) due_now_ = true;
}

}  // namespace portvane::helper
