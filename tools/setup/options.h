// The command words of portvane-setup and how the command line picks one.
#pragma once

#include <string_view>

namespace portvane::setup {

enum class Command {
  kNone,       // anything else: nothing is done
  kInstall,    // "/Install": install or update
  kUninstall,  // "/Uninstall": remove
  kWithdraw,   // "/1903": withdraw the drivers before a system upgrade
  kReload,     // "/Reload": nothing
};

// Compares the command text (everything after the program name) with each
// command word without regard to case, over the word's length: "/install",
// "/INSTALL" and "/Installer" all install, "/Inst" does nothing.
Command ParseCommand(std::string_view text);

// The word as the table writes it ("/Install"), "" for kNone.
const char* CommandWord(Command command);

}  // namespace portvane::setup
