// The test device's text inputs: control-protocol lines and command-line
// options. Input: lines; each is run as a control command on a device that
// was never started, and the whole input, split at NUL bytes, as options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/lanbox/lanbox_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace portvane::sim;
  std::string text(reinterpret_cast<const char*>(data), size);
  {
    LanboxSim sim{SimOptions{}};
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string answer = sim.Control(std::string_view(text).substr(start, nl - start));
      if (answer.empty() || answer.back() != '\n') __builtin_trap();
      start = nl + 1;
    }
  }
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= text.size()) {
    size_t z = text.find('\0', start);
    if (z == std::string::npos) z = text.size();
    std::string a = text.substr(start, z - start);
    // Options that read files are left out: the fuzzer must not open paths.
    if (a.find("config") == std::string::npos && a.find("-file") == std::string::npos)
      args.push_back(a);
    start = z + 1;
  }
  SimOptions options;
  bool help = false;
  std::string error;
  ParseSimArguments(args, &options, &help, &error);
  return 0;
}
