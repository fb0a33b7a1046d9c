// What portvane-setup tells: progress lines and failures, on stderr and in
// syslog (identity "portvane-setup").
//
// A failure names the operation that failed and the system's text for the
// code: "Setup: RegCreateKeyEx: [5]  Access is denied."; codes from 0x8000
// on are written in hexadecimal, and a code without a text is written as
// "Win32 error <code>".
#pragma once

#include <string>
#include <string_view>

#include "platform/win32_error.h"

namespace portvane::setup {

// "[5]  Access is denied." or "Win32 error 0x1234", without trailing blanks
// or line ends.
std::string FailureText(Win32Error code);

class Reporter {
 public:
  // use_syslog: also send every line to syslog.
  explicit Reporter(bool use_syslog = true);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // One progress line.
  void Progress(std::string_view text);
  // A failed operation: "Setup: <operation>: <FailureText>".
  void Failure(std::string_view operation, Win32Error code);
  // A failed operation with a text of its own (for example OpenSSL's).
  void Failure(std::string_view operation, std::string_view text);

  int failures() const { return failures_; }

 private:
  void Emit(int priority, const std::string& line);

  bool syslog_;
  int failures_ = 0;
};

}  // namespace portvane::setup
