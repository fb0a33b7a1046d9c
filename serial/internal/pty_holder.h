// Finds a process that holds a terminal device open, by scanning /proc.
#pragma once

#include <cstdint>
#include <string>

namespace portvane::serial::internal {

// The pid of a process with an open descriptor on path (as /proc/<pid>/fd
// links name it, "/dev/pts/3"), or 0 when none is found (the opener may have
// exited already, or /proc is not readable).
uint32_t FindHolder(const std::string& path);

}  // namespace portvane::serial::internal
