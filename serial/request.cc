/*
 * Ends requests: one atomic exchange hands an armed cancel routine to one taker, another admits
 * one completion.
 */
#include "serial/request.h"

#include <cstdio>
#include <cstdlib>

namespace portvane::serial {

void Request::Cancel() {
  cancel_requested_.store(true, std::memory_order_release);
  CancelRoutine r = ExchangeCancelRoutine(nullptr);
  if (r != nullptr) r(*this);
}

void Request::Complete(NTSTATUS st, uint64_t info) {
  if (completed_.exchange(true, std::memory_order_acq_rel)) {
    // Two completions of one request would hand one buffer to two owners.
    std::fprintf(stderr, "portvane: request completed twice (major %u, code 0x%08X)\n",
                 major_function, ioctl_code);
    std::abort();
  }
  status = st;
  information = info;
  if (output.size() > info) output.resize(info);
  finished_.store(true, std::memory_order_release);
  if (completion_) {
    // With the callback in a local, its captures go when fn returns, so a captured RequestPtr
    // cannot keep the request alive through itself.
    CompletionFn fn = std::move(completion_);
    completion_ = nullptr;
    fn(*this);
  }
}

}  // namespace portvane::serial
