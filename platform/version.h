// The version line every program of the project prints for --version:
// "<program> <version> (<architecture>, debug|release)", for example
// "vanelink 0.1.0 (x86_64, release)". Tools that show other programs'
// versions parse this form.
#pragma once

#include <string>

namespace portvane {

// The project's version number ("0.1.0").
const char* ProjectVersion();
// The machine architecture the program was built for ("x86_64").
const char* BuildArchitecture();
// True for a build with assertions (no NDEBUG).
bool DebugBuild();

std::string VersionLine(const char* program);
// Prints VersionLine(program) and a line break to stdout.
void PrintVersion(const char* program);

}  // namespace portvane
