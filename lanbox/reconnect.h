// The states of a Lanbox port's reconnect machine. The values are the
// numbers the port's events and its observers use (0 healthy, -1 broken
// until the close, 1 to 17 the steps of a reconnect); the worker moves the
// machine one step per loop pass (Session::ReconnectStep in reconnect.cc).
#pragma once

namespace portvane::lanbox {

// Each state's comment says what it does and where it goes next.
enum class ReconnectState : int {
  kBroken = -1,              // failed under `Flags` 0x0010: stays until the close
  kHealthy = 0,              // both links up; a failure -> kBroken or kDropLinks
  kDropLinks = 1,            // abort and close both links -> kResolve
  kResolve = 2,              // the address if not yet known -> kCommandEndpoint
                             // (a failure repeats it after 25 s)
  kFreeCommandEndpoint = 3,  // after a failed connect -> kCommandEndpoint
  kCommandEndpoint = 4,      // 4 to 6 are one step here: the command link's
  kCommandAddress = 5,       // endpoint, local address and handlers
  kCommandHandlers = 6,      // -> kConnectCommand (no resources: repeats)
  kConnectCommand = 7,       // -> kCommandHandshake, or kFreeCommandEndpoint
  kCommandHandshake = 8,     // TLS with `Encryption` -> kSendPassword, or
                             // kDropLinks after 10 s
  kSendPassword = 9,         // -> kFreeDataEndpoint
  kFreeDataEndpoint = 10,    // -> kDataEndpoint
  kDataEndpoint = 11,        // 11 to 14 are one step here: the data link's
  kDataKeepAlive = 12,       // endpoint, keep-alive, local address and
  kDataAddress = 13,         // handlers
  kDataHandlers = 14,        // -> kConnectData (no resources: repeats)
  kConnectData = 15,         // -> kDataHandshake, or kFreeDataEndpoint
  kDataHandshake = 16,       // TLS with `Encryption` -> kAwaitAnswer, or
                             // kFreeDataEndpoint after 5 s
  kAwaitAnswer = 17,         // the answer to the password -> kHealthy, or
                             // kDropLinks after 0.5 s (none) or 10 s (refused)
};

}  // namespace portvane::lanbox
