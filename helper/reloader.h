// The reload of Weaveport.ini into the registry and the restart of the
// drivers whose configuration changed. Runs on one thread (the reload
// thread); only Accept() is called from the request thread.
//
// A reload: state 1; the driver-wide options as they are in memory are
// remembered (all 0 before the first reload); LoadFromRegistry, then the
// import of Weaveport.ini; the restart decision; SaveToRegistry and the
// export of Weaveport.ini; then either state 0 or the first restart step.
//
// A restart step (once a second while restarts are due):
//  1. Before any stop: while a port of a driver to restart is open, the
//     step ends (state 1, the open ports named in WeaveportAuxOpenPorts).
//     Otherwise state 2 and a stop of each driver to restart.
//  2. While a stopped driver has not ended, the step ends. A stop that
//     stays pending because a port was opened after the check shows state
//     1 with that port until it closes; a driver that was still starting
//     when it was told to stop is told again.
//  3. Each restarted driver that has ports is started.
//  4. State 0, or 3 with the code of the failed start.
// A driver service that does not exist (or cannot be queried) counts as
// stopped: nothing waits for it, and starting it reports its code. A reload
// never ends with a driver stopped that has ports and was to be restarted:
// the steps go on until it has stopped and been started again.
//
// Failures end the reload in state 3 with their code and restart nothing:
// a Weaveport.ini that cannot be read, is too large or is no configuration
// (ERROR_FILE_TOO_LARGE, ERROR_INVALID_DATA, ...), and a registry save
// that failed (its write's code; the next reload saves the file's content
// again). A missing Weaveport.ini is a configuration without ports: every
// port of the registry is deleted. A failed export of Weaveport.ini is
// reported (state 3) after the restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "config/config_data.h"
#include "helper/aux_state.h"
#include "platform/service.h"

namespace portvane::helper {

// Restart flags.
inline constexpr uint16_t kRestartLanbox = 0x01;
inline constexpr uint16_t kRestartModem = 0x02;
inline constexpr uint16_t kStopLanboxIssued = 0x04;
inline constexpr uint16_t kStopModemIssued = 0x08;

class Reloader {
 public:
  explicit Reloader(svc::ServiceControl& services);

  // Request thread: takes the busy flag and shows state 1. False while a
  // reload (with its restarts) is still running.
  bool Accept();

  // Reload thread.
  void Reload();
  void RestartStep();
  uint16_t restart_flags() const { return flags_; }
  bool busy() const { return busy_.load(); }

  config::CConfigData& config() { return cfg_; }

 private:
  struct Remembered {
    uint32_t lanbox_debug_level = 0, lanbox_logging = 0;
    uint32_t modem_flags = 0, modem_debug_level = 0, modem_logging = 0;
  };
  uint16_t DecideRestarts(const Remembered& before, const int had_ports[2]);
  // The open ports of driver d while its service runs, for the state text.
  std::string OpenPorts(int driver);
  std::string OpenPortsOfFlaggedDrivers();
  bool ServiceStopped(int driver, uint32_t* state);
  void Show(uint32_t busy, uint32_t more_info = 0, const std::string& open_ports = {});
  void Finish(Win32Error error);

  svc::ServiceControl& services_;
  config::CConfigData cfg_;
  // Taken by Accept and by the end of a reload: the final state and the
  // clearing of the flag are one step for the request thread.
  std::mutex busy_mu_;
  std::atomic<bool> busy_{false};
  uint16_t flags_ = 0;
  Win32Error start_error_ = ERROR_SUCCESS;
  Win32Error export_error_ = ERROR_SUCCESS;
  std::optional<AuxStatus> shown_;  // what the values hold now
};

// "COM5 held by pid 1234 (minicom)" for an open port.
std::string DescribeOpenPort(const std::string& port_name, uint32_t pid);

}  // namespace portvane::helper
