// portvane-config: the administrators' command line for the port list in
// Weaveport.ini. It writes Weaveport.ini only, never the drivers' registry
// data: the helper service or setup applies the file.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace portvane::config {

// Runs one command (args without the program name). Returns the exit code:
// 0 success, 1 failure, 2 bad usage. in supplies secrets given as "-".
int RunConfigTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                  std::ostream& err);

}  // namespace portvane::config
