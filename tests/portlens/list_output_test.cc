// portlens --list: the same table as text and as JSON, and --help.
#include "apps/portlens/list_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "tests/portlens/portlens_fixture.h"

namespace portvane::portlens {
namespace {

using testing::PortlensMachine;

// Runs the program with the test's paths; returns its standard output.
std::string RunPortlens(const PortlensMachine& m, const std::string& args, int* status) {
  // The assignments in front of the command reach that one process only. The quotes keep blanks in
  // the paths together, but a path must not contain a single quote. args stays unquoted so that it
  // can hold several options and a redirection.
  const std::string cmd = "PORTVANE_SYSFS_TTY='" + m.sources().sysfs_tty_dir +
                          "' PORTVANE_CUPS_PRINTERS='" + m.sources().cups_printers + "' '" +
                          PORTLENS_BINARY + "' " + args;
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(ListOutput, TextAndJsonOfTheSameRows) {
  PortlensMachine m;
  m.PresentLanboxPort("Vanelink0", 5);
  m.Reserve({5, 12});
  m.SetDefaults("COM20:", "19200,e,7,1");
  // Gives the table its fourth row: ttyS0 is COM1, beside COM5, COM12 and COM20.
  m.SysfsTty("ttyS0", 4, "serial8250");
  int status = 0;
  const std::string text = RunPortlens(m, "--list", &status);
  EXPECT_EQ(status, 0);
  // The same sources are scanned and formatted in this process, so the program must print exactly
  // what the library functions return.
  EXPECT_EQ(text, FormatListText(ScanPorts(NodeScanMode::kSetupClass, m.sources())));
  EXPECT_THAT(text, ::testing::StartsWith("Port   Registry DeviceMap  Symbolic Link "));
  EXPECT_THAT(text, ::testing::HasSubstr("\nCOM12 "));

  const std::string json = RunPortlens(m, "--list --format json", &status);
  EXPECT_EQ(status, 0);
  // In the check below a registry backslash is written eight times: the C++ literal leaves four,
  // the shell's double quotes two, and Python's string one.
  const std::string file = testing::TestDir() + "/list.json";
  testing::WriteFile(file, json);
  // Python's own parser reads it back: four rows, every column named.
  const std::string check =
      "/usr/bin/python3 -c \"import json,sys; rows=json.load(open(sys.argv[1])); "
      "assert [r['Port'] for r in rows]==['COM1','COM5','COM12','COM20'], rows; "
      "assert rows[1]['Registry DeviceMap']=='\\\\\\\\Device\\\\\\\\Vanelink0', rows[1]; "
      "assert rows[1]['ComDB Flag']=='reserved'; assert rows[0]['Service']=='serial8250'; "
      "assert len(rows[0])==14\" " + file;
  EXPECT_EQ(std::system(check.c_str()), 0) << json;
}

TEST(ListOutput, EmptyListAndBadArguments) {
  PortlensMachine m;
  int status = 0;
  EXPECT_EQ(RunPortlens(m, "--list --format json", &status), "[]\n");
  EXPECT_EQ(status, 0);
  RunPortlens(m, "--list --format xml 2>/dev/null", &status);
  // pclose() gives a wait status, so the exit code has to be extracted; a plain 0 elsewhere means
  // a normal exit with code 0.
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_THAT(RunPortlens(m, "--help", &status), ::testing::HasSubstr("--list"));
  EXPECT_EQ(status, 0);
}

TEST(ListOutput, JsonEscapes) {
  PortRow r;
  r.number = 3;
  r.name = "COM3";
  r.friendly_name = "a \"quoted\"\tname\x01";
  EXPECT_THAT(FormatListJson({r}), ::testing::HasSubstr("\"a \\\"quoted\\\"\\tname\\u0001\""));
}

}  // namespace
}  // namespace portvane::portlens
