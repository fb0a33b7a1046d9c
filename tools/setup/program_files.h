// Where the programs that portvane-setup installs come from, and where it
// puts its own copies.
//
// Installed layout (the Debian package, or cmake --install): the daemons lie
// beside portvane-setup in the same folder (usr/sbin) and portvane-events
// in the neighbouring bin folder. Those files belong to the package manager:
// setup runs them where they are and never copies or deletes them.
//
// Source tree: portvane-setup runs from the build folder, and the programs
// are the ones built beside it. Setup copies the daemons and the helper
// service into the program folder (root/bin) and runs the copies, so that a
// later build does not change the installed programs; /Uninstall deletes
// those copies again.
#pragma once

#include <string>

namespace portvane::setup {

struct ProgramFiles {
  bool installed = false;  // the installed layout (above)
  std::string vanelink;    // the programs as found; empty when missing
  std::string vanedial;
  std::string helper;      // vaneweave-aux
  std::string events;      // portvane-events, whose tables hold both drivers' messages
};

// Finds the programs for the running portvane-setup.
ProgramFiles LocatePrograms();

// root/bin: setup's copies of the programs of a source tree.
std::string ProgramFolder();

// The path a program runs from once installed: the found file in the
// installed layout, the copy in the program folder otherwise.
std::string InstalledPath(const ProgramFiles& files, const std::string& found,
                          const char* file_name);

}  // namespace portvane::setup
