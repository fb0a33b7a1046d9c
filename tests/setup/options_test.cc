/*
 * Checks how the setup program reads its command word and words its failures. A table of texts
 * goes through ParseCommand, and a few error codes go through FailureText; the two tests share no
 * state.
 */
#include "tools/setup/options.h"

#include <gtest/gtest.h>

#include "tools/setup/report.h"

namespace portvane::setup {
namespace {

TEST(SetupOptions, WordsMatchWithoutCaseOverTheirLength) {
  struct Case {
    const char* text;
    Command command;
  };
  // Only the length of the known word is compared, so "/Installer" is still an install, while
  // "/Inst" is too short and a leading space or "-" breaks the match.
  const Case cases[] = {
      {"/Install", Command::kInstall},     {"/install", Command::kInstall},
      {"/INSTALL", Command::kInstall},     {"/Installer", Command::kInstall},
      {"/Install /quiet", Command::kInstall}, {"/Uninstall", Command::kUninstall},
      {"/uninstall", Command::kUninstall}, {"/1903", Command::kWithdraw},
      {"/19031", Command::kWithdraw},      {"/Reload", Command::kReload},
      {"/RELOADnow", Command::kReload},    {"/Inst", Command::kNone},
      {"Install", Command::kNone},         {" /Install", Command::kNone},
      {"/Un", Command::kNone},             {"/190", Command::kNone},
      {"", Command::kNone},                {"-Install", Command::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCommand(c.text), c.command) << '"' << c.text << '"';
}

TEST(SetupOptions, FailureTextsCarryTheCodeAndTheSystemsText) {
  EXPECT_EQ(FailureText(5), "[5]  Access is denied.");
  EXPECT_EQ(FailureText(1060), "[1060]  The specified service does not exist as an installed service.");
  // From 0x8000 on the code is hexadecimal; without a text only the code.
  EXPECT_EQ(FailureText(0x8000abcd), "Win32 error 0x8000abcd");
  // 7777 lies below 0x8000, so it stays decimal even without a text.
  EXPECT_EQ(FailureText(7777), "Win32 error 7777");
}

}  // namespace
}  // namespace portvane::setup
