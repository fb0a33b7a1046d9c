// Feeds arbitrary bytes to a modem in command mode: the interpreter must
// never crash, read out of bounds or produce unbounded output per byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "modem/at_interpreter.h"
#include "modem/modem_store.h"

namespace {

using namespace portvane::modem;

class NullCalls : public CallControl {
 public:
  explicit NullCalls(ModemState& m) : m_(m) {}
  void Output(std::string_view bytes) override { total += bytes.size(); }
  bool Dial(std::string_view dial, bool) override {
    // Alternate outcomes so that both paths run.
    if (dial.size() % 2) return false;
    m_.call_state = CallState::kConnected;
    return true;
  }
  void Answer() override { m_.call_state = CallState::kConnected; }
  bool HangUp(DisconnectCause cause) override {
    const bool had = m_.call_state != CallState::kIdle;
    m_.call_state = CallState::kIdle;
    if (had) m_.cause = cause;
    return had;
  }
  void GoOnline() override {}
  void RecomputeStatusLines() override {}
  int64_t Now() const override { return 123456789; }
  size_t total = 0;

 private:
  ModemState& m_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ModemState m;
  m.profile[0] = FactoryProfile(0);
  m.profile[1] = FactoryProfile(1);
  m.s = m.profile[0];
  NullCalls calls(m);
  AtInterpreter at(m, nullptr, calls);
  for (size_t i = 0; i < size; ++i) {
    // The first byte chooses a call state, so that A, O and D see all of them.
    if (i == 0) {
      m.call_state = static_cast<CallState>(data[0] % 5);
      continue;
    }
    at.ConsumeByte(data[i]);
    if (m.line_length > kMaxLineChars) std::abort();
  }
  // The longest single output is a help page or &V0; nothing may grow
  // without bound.
  if (calls.total > (size + 1) * 4096) std::abort();
  return 0;
}
