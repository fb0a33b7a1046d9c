/*
 * Maps the command text to a Command and back through one table, so both directions use the same
 * spelling.
 */
#include "tools/setup/options.h"

#include <cctype>

namespace portvane::setup {
namespace {

struct Word {
  const char* text;
  Command command;
};

// The first match wins, so a word that begins with another one would have to stand before it.
constexpr Word kWords[] = {
    {"/Install", Command::kInstall},
    {"/Uninstall", Command::kUninstall},
    {"/1903", Command::kWithdraw},
    {"/Reload", Command::kReload},
};

bool StartsWithNoCase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  return true;
}

}  // namespace

Command ParseCommand(std::string_view text) {
  for (const Word& w : kWords)
    if (StartsWithNoCase(text, w.text)) return w.command;
  return Command::kNone;
}

const char* CommandWord(Command command) {
  for (const Word& w : kWords)
    if (w.command == command) return w.text;
  return "";
}

}  // namespace portvane::setup
