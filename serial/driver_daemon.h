// The process around a port driver: command line, start, readiness, stay
// up, unload on SIGTERM. Both driver daemons run it with their identity.
#pragma once

#include "serial/driver_host.h"

namespace portvane::serial {

// Exit codes of a driver daemon.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNoPort = 1;       // no port could be created
inline constexpr int kExitUsage = 2;        // bad command line
inline constexpr int kExitRunning = 3;      // another instance of the driver runs
inline constexpr int kExitFailure = 4;      // the process could not be set up

int RunDriverDaemon(const DriverIdentity& id, const char* program, int argc, char** argv);

}  // namespace portvane::serial
