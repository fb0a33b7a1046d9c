// File steps of portvane-setup that must never leave a half-written file:
// everything is written to a temporary file in the same folder, synced and
// renamed over the target, so a reader (or a running daemon) sees the old
// file or the new one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/win32_error.h"

namespace portvane::setup {

// Writes data as path with the given mode, owner and group (-1 keeps the
// caller's). The mode is in force before the first byte is written.
[[nodiscard]] Win32Error WriteFileAtomic(const std::string& path, std::string_view data,
                                         unsigned mode, uid_t owner = static_cast<uid_t>(-1),
                                         gid_t group = static_cast<gid_t>(-1));

// The two halves of WriteFileAtomic, for steps that replace several files
// together: StageFile writes the temporary file and returns its path in
// *staged; CommitFile renames it over path (or, with commit false, removes
// it).
[[nodiscard]] Win32Error StageFile(const std::string& path, std::string_view data, unsigned mode,
                                   uid_t owner, gid_t group, std::string* staged);
[[nodiscard]] Win32Error CommitFile(const std::string& staged, const std::string& path,
                                    bool commit = true);

// Copies a program file to path, mode 0755.
[[nodiscard]] Win32Error CopyProgram(const std::string& from, const std::string& path);

// Reads a whole file; false (errno set) when it cannot.
bool ReadWholeFile(const std::string& path, std::string* data, size_t limit = 64u << 20);

bool IsRegularFile(const std::string& path);

// The folder part of a path ("/a/b" for "/a/b/c").
std::string DirName(const std::string& path);

}  // namespace portvane::setup
