// The process around a port driver: command line, start, readiness, stay
// up, unload on SIGTERM. Both driver daemons run it with their identity.
#pragma once

#include <functional>
#include <memory>

#include "serial/driver_host.h"

namespace portvane::serial {

// Exit codes of a driver daemon.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNoPort = 1;       // no port could be created
inline constexpr int kExitUsage = 2;        // bad command line
inline constexpr int kExitRunning = 3;      // another instance of the driver runs
inline constexpr int kExitFailure = 4;      // the process could not be set up

// Makes the device side of a port of the started host (the host gives the
// device its event log and the port's opened-by marker).
using HostDeviceFactory =
    std::function<std::unique_ptr<PortDevice>(const DriverHost& host, DriverHost::Port& port)>;

// devices: the driver's own device side of every port, replaced by the
// loopback device under --loopback-device; empty: ports without a device.
int RunDriverDaemon(const DriverIdentity& id, const char* program, int argc, char** argv,
                    HostDeviceFactory devices = nullptr);

}  // namespace portvane::serial
