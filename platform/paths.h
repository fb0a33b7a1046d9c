// The three places the system keeps its files (root, run dir, device dir)
// and the files below them. Each is read from its environment override at
// every call, so a test that sets the variables sees its own folders.
#pragma once

#include <string>

namespace portvane::paths {

// PORTVANE_ROOT, default /var/lib/portvane: registry/, Orvane/, log/, tls/.
std::string Root();
// PORTVANE_RUNDIR, default /run/portvane: sockets, pid files, volatile keys.
std::string RunDir();
// PORTVANE_DEVDIR, default /dev: one link per published port (COM5).
std::string DevDir();
// PORTVANE_RESOLV_CONF, default /etc/resolv.conf.
std::string ResolvConf();

std::string RegistryDir();          // Root()/registry
std::string VolatileRegistryDir();  // RunDir()/registry
std::string LogDir();               // Root()/log
std::string EventLogFile();         // Root()/log/System.evt
std::string OrvaneDir();            // Root()/Orvane
std::string TlsDir();               // Root()/tls

// Creates dir and its parents with the given mode for new folders.
// Returns false (errno set) when it cannot.
bool MakeDirs(const std::string& dir, unsigned mode = 0755);

// The gid of the group "portvane", or -1 when the group does not exist.
long PortvaneGid();

}  // namespace portvane::paths
