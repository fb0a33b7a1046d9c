// A modem interpreter on fake call machinery that records what the
// application would receive.
#pragma once

#include <string>
#include <vector>

#include "modem/at_interpreter.h"
#include "modem/modem_store.h"

namespace portvane::modem::testing {

// Dial and HangUp write straight into the ModemState passed in, so an interpreter working on the
// same state sees a call begin or end at once. The object keeps only a reference, so that state
// must outlive it.
class FakeCalls : public CallControl {
 public:
  explicit FakeCalls(ModemState& m) : m_(m) {}
  void Output(std::string_view bytes) override { out.append(bytes); }
  bool Dial(std::string_view dial, bool stay) override {
    dials.emplace_back(dial);
    stay_in_command = stay;
    // A refused dial is still recorded in dials, but call_state stays as it was.
    if (!dial_ok) return false;
    m_.call_state = CallState::kDialing;
    return true;
  }
  void Answer() override { ++answers; }
  bool HangUp(DisconnectCause cause) override {
    // With no call there is nothing to end: the result is false and the earlier cause is kept.
    if (m_.call_state == CallState::kIdle) return false;
    m_.call_state = CallState::kIdle;
    m_.cause = cause;
    return true;
  }
  void GoOnline() override { ++online; }
  void RecomputeStatusLines() override { ++recomputes; }
  int64_t Now() const override { return now; }

  // Returns and clears what was output.
  std::string Take() {
    std::string s;
    s.swap(out);
    return s;
  }

  std::string out;
  std::vector<std::string> dials;
  bool stay_in_command = false;
  bool dial_ok = true;
  int answers = 0;
  int online = 0;
  int recomputes = 0;
  int64_t now = 0;

 private:
  ModemState& m_;
};

}  // namespace portvane::modem::testing
