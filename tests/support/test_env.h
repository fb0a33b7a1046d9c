// Test environment shared by every suite.
//
// The test main gives each test process its own temporary root, run dir and
// device dir (PORTVANE_ROOT, PORTVANE_RUNDIR, PORTVANE_DEVDIR) and its own
// empty resolver configuration (PORTVANE_RESOLV_CONF), so that tests never
// share state, never touch the machine's real paths and can never resolve a
// name through the system's DNS server. ctest runs every test case in a
// process of its own, so this holds per test.
#pragma once

#include <string>
#include <sys/types.h>

namespace portvane::testing {

// The per-process temporary folder that holds root/, run/, dev/.
const std::string& TestDir();

// A fresh empty folder below TestDir(), for tests that need more than one.
std::string MakeTempDir(const std::string& prefix);

// Runs fn in a forked child with the given uid/gid (default: nobody), so that
// access-right tests see the mode checks that root passes. Returns the
// child's exit status (0..255), or -1 when the child died by a signal.
// fn's return value becomes the exit status.
int RunAsUser(int (*fn)(void*), void* arg, uid_t uid = 65534, gid_t gid = 65534);

// Writes text to a file, creating folders; aborts the test on failure.
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

}  // namespace portvane::testing
