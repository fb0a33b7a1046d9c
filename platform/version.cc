/*
 * Builds the version line from values fixed at compile time: the PORTVANE_VERSION macro, the
 * target architecture and whether NDEBUG is defined.
 */
#include "platform/version.h"

#include <cstdio>

namespace portvane {

const char* ProjectVersion() { return PORTVANE_VERSION; }

const char* BuildArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// NDEBUG is tested as this source is compiled, so the answer reflects its own build flags.
bool DebugBuild() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

std::string VersionLine(const char* program) {
  return std::string(program) + " " + ProjectVersion() + " (" + BuildArchitecture() + ", " +
         (DebugBuild() ? "debug" : "release") + ")";
}

void PrintVersion(const char* program) { std::printf("%s\n", VersionLine(program).c_str()); }

}  // namespace portvane
