// Replacing a file's contents as a whole: the data goes into a new file
// beside it, which is synced and renamed over the old one, so that a reader
// in any process sees the old contents or the new, and a failure (or a
// crash) leaves the old file as it was.
#pragma once

#include <string>
#include <string_view>

namespace portvane {

// Returns 0, or the errno of the first failure (then path is untouched and
// no temporary file is left). The new file has exactly the given mode; it
// is readable by its owner only until it has it.
int ReplaceFileContents(const std::string& path, std::string_view data, unsigned mode);

}  // namespace portvane
