#include <iostream>
#include <string>
#include <vector>

#include "tools/config/config_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return portvane::config::RunConfigTool(args, std::cin, std::cout, std::cerr);
}
