/*
 * Prints the version when --version is the sole argument; otherwise hands the arguments and
 * standard streams to RunConfigTool and exits with its result.
 */
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/version.h"
#include "tools/config/config_tool.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    portvane::PrintVersion("portvane-config");
    return 0;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return portvane::config::RunConfigTool(args, std::cin, std::cout, std::cerr);
}
