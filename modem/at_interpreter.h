// The AT command interpreter of a LAN modem port: command-line assembly from
// the bytes an application writes in command mode, execution of every
// command, result codes, and the information displays (ATI, &V, &H).
//
// The interpreter owns no call machinery: dialling, answering, hanging up,
// going on-line and the modem status lines are reached through CallControl,
// which the port's worker implements. All calls come from the worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "modem/modem_state.h"
#include "modem/modem_store.h"

namespace portvane::modem {

class CallControl {
 public:
  virtual ~CallControl() = default;
  // Queues bytes to the application's receive direction.
  virtual void Output(std::string_view bytes) = 0;
  // Starts an outgoing call (dial string without a final ";"). Returns false
  // when the call cannot start (invalid string, unresolvable host): the
  // interpreter then answers "ERROR". Called only in kIdle or kIncoming.
  virtual bool Dial(std::string_view dial_string, bool stay_in_command) = 0;
  // Answers the ringing call; "CONNECT" follows from the worker.
  virtual void Answer() = 0;
  // Ends any call, recording cause; returns whether a call existed.
  virtual bool HangUp(DisconnectCause cause) = 0;
  // Enters on-line mode of the connected call ("CONNECT" already sent).
  virtual void GoOnline() = 0;
  // Recomputes DCD, DSR, CTS and RI from the settings and the call state.
  virtual void RecomputeStatusLines() = 0;
  // Escape detection bookkeeping for one byte consumed in command mode.
  virtual void CountEscapeByte(uint8_t /*byte*/) {}
  // Monotonic time in 100-ns units (for uptime and call durations).
  virtual int64_t Now() const = 0;
};

class AtInterpreter {
 public:
  // store may be null (nothing is persisted; phonebook and custom replies
  // read as empty).
  AtInterpreter(ModemState& m, ModemStore* store, CallControl& calls)
      : m_(m), store_(store), calls_(calls) {}

  // One byte of command-mode input.
  void ConsumeByte(uint8_t byte);
  void Consume(std::string_view bytes) {
    for (char c : bytes) ConsumeByte(static_cast<uint8_t>(c));
  }

  // Executes a normalised command line without its "AT" prefix.
  void ExecuteLine(std::string_view line);

  // Runs the one-time command of the port's store (at worker start), then
  // empties the command buffer.
  void RunOneTimeCommand();

  // Formats and queues a result code as S14 says.
  void SendResult(uint8_t code);

  // Removes bytes below 33 and upper-cases everything before the first "/".
  static std::string Normalise(std::string_view line);

 private:
  enum class Outcome { kContinue, kEndLine, kError };

  Outcome ExecuteCommand(std::string_view line, size_t* pos, bool* hung_up,
                         bool* result_sent);
  Outcome Ampersand(char letter, std::string_view line, size_t* pos, bool* result_sent);

  // Display helpers.
  std::string NewLine() const;
  std::string LeadingNewLine() const;
  void SendFramed(std::string_view text);  // information and register read-outs
  bool Information(unsigned n);
  void ShowProfiles();
  void ShowConnection();
  void ShowHelp(unsigned n);
  std::string ProfileBlock(const Registers& r, bool active) const;
  void StoreProfile(unsigned n);

  ModemState& m_;
  ModemStore* store_;
  CallControl& calls_;
};

// "%02d:%02d:%02d" of a duration in 100-ns units (hours not limited to 23).
std::string FormatDuration(int64_t interval);

}  // namespace portvane::modem
