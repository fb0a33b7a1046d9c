/*
 * Formats error codes and sends each message to standard error and, when asked, to the system log
 * as well. Both forms of Failure end in the one that counts, and setup's exit code depends on that
 * count.
 */
#include "tools/setup/report.h"

#include <syslog.h>

#include <cstdio>

namespace portvane::setup {

std::string FailureText(Win32Error code) {
  char number[24];
  // Small codes are shown in decimal and those from 0x8000 up in hexadecimal: 5 gives [5], 0x8000
  // gives [0x8000].
  if (code < 0x8000)
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(code));
  else
    std::snprintf(number, sizeof number, "0x%x", static_cast<unsigned>(code));
  std::string text = Win32ErrorText(code);
  // The table's answer for a code it does not know is no system text.
  if (text.rfind("Unknown error", 0) == 0) return std::string("Win32 error ") + number;
  std::string out = std::string("[") + number + "]  " + text;
  while (!out.empty() && (out.back() == ' ' || out.back() == '\r' || out.back() == '\n'))
    out.pop_back();
  return out;
}

Reporter::Reporter(bool use_syslog) : syslog_(use_syslog) {
  if (syslog_) openlog("portvane-setup", LOG_PID, LOG_USER);
}

Reporter::~Reporter() {
  if (syslog_) closelog();
}

void Reporter::Emit(int priority, const std::string& line) {
  std::fprintf(stderr, "portvane-setup: %s\n", line.c_str());
  std::fflush(stderr);
  // The line is an argument, not the format, so a percent sign in a path is logged as it stands.
  if (syslog_) syslog(priority, "%s", line.c_str());
}

void Reporter::Progress(std::string_view text) { Emit(LOG_INFO, std::string(text)); }

void Reporter::Failure(std::string_view operation, Win32Error code) {
  Failure(operation, FailureText(code));
}

void Reporter::Failure(std::string_view operation, std::string_view text) {
  ++failures_;
  Emit(LOG_ERR, "Setup: " + std::string(operation) + ": " + std::string(text));
}

}  // namespace portvane::setup
