/*
 * Finds the programs to install, either beside the running portvane-setup or at the paths compiled
 * in from its build, and says where each will run from. LocatePrograms decides the layout once;
 * InstalledPath then follows its installed flag.
 */
#include "tools/setup/program_files.h"

#include <unistd.h>

#include <climits>

#include "platform/paths.h"
#include "tools/setup/files.h"

namespace portvane::setup {
namespace {

std::string SelfPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no closing zero, so the length it returns marks the end.
  return std::string(buf, static_cast<size_t>(n));
}

// The order of the candidates is their rank; an empty result means that none is a regular file.
std::string FirstExisting(std::initializer_list<std::string> candidates) {
  for (const std::string& c : candidates)
    if (!c.empty() && IsRegularFile(c)) return c;
  return {};
}

// The programs of the build this portvane-setup was built in (empty when the
// build had no such target).
#ifndef PORTVANE_BUILT_VANELINK
#define PORTVANE_BUILT_VANELINK ""
#endif
#ifndef PORTVANE_BUILT_VANEDIAL
#define PORTVANE_BUILT_VANEDIAL ""
#endif
#ifndef PORTVANE_BUILT_HELPER
#define PORTVANE_BUILT_HELPER ""
#endif
#ifndef PORTVANE_BUILT_EVENTS
#define PORTVANE_BUILT_EVENTS ""
#endif

}  // namespace

std::string ProgramFolder() { return paths::Root() + "/bin"; }

ProgramFiles LocatePrograms() {
  ProgramFiles f;
  const std::string dir = DirName(SelfPath());
  // Both daemons must be there; with just one, the build's paths are used for all four programs.
  if (IsRegularFile(dir + "/vanelink") && IsRegularFile(dir + "/vanedial")) {
    f.installed = true;
    f.vanelink = dir + "/vanelink";
    f.vanedial = dir + "/vanedial";
    f.helper = FirstExisting({dir + "/vaneweave-aux"});
    f.events = FirstExisting({DirName(dir) + "/bin/portvane-events", dir + "/portvane-events"});
    return f;
  }
  f.vanelink = FirstExisting({PORTVANE_BUILT_VANELINK});
  f.vanedial = FirstExisting({PORTVANE_BUILT_VANEDIAL});
  f.helper = FirstExisting({PORTVANE_BUILT_HELPER});
  f.events = FirstExisting({PORTVANE_BUILT_EVENTS});
  return f;
}

std::string InstalledPath(const ProgramFiles& files, const std::string& found,
                          const char* file_name) {
  if (files.installed) return found;
  return ProgramFolder() + "/" + file_name;
}

}  // namespace portvane::setup
