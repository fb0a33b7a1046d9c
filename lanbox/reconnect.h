// The states of a Lanbox port's reconnect machine. The values are the
// numbers the port's events and its observers use (0 healthy, -1 broken
// until the close, 1 to 17 the steps of a reconnect); the worker moves the
// machine one step per loop pass (Session::ReconnectStep in reconnect.cc).
#pragma once

namespace portvane::lanbox {

enum class ReconnectState : int {
  kBroken = -1,              // a failure under `Flags` 0x0010: stays until the close
  kHealthy = 0,              // both links up; a failure starts the machine
  kDropLinks = 1,            // abort and close both links
  kResolve = 2,              // the device's address, if not yet known
  kFreeCommandEndpoint = 3,  // after a failed connect of the command link
  kCommandEndpoint = 4,      // 4 to 6 are one step here: endpoint,
  kCommandAddress = 5,       // local address
  kCommandHandlers = 6,      // and handlers of the command link
  kConnectCommand = 7,
  kCommandHandshake = 8,     // TLS with `Encryption`
  kSendPassword = 9,
  kFreeDataEndpoint = 10,    // also after a failed connect of the data link
  kDataEndpoint = 11,        // 11 to 14 are one step here: endpoint,
  kDataKeepAlive = 12,       // keep-alive,
  kDataAddress = 13,         // local address
  kDataHandlers = 14,        // and handlers of the data link
  kConnectData = 15,
  kDataHandshake = 16,       // TLS with `Encryption`
  kAwaitAnswer = 17,         // the device's answer to the password packet
};

}  // namespace portvane::lanbox
