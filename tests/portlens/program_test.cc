// The real program: its window under Xvfb, saved as a screenshot in the
// build folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/portlens/portlens_fixture.h"
#include "tests/support/child_process.h"

namespace portvane::portlens {
namespace {

using testing::PortlensMachine;

// Sets up a machine with a present port, a stale modem port, reserved numbers and a sysfs tty,
// points the program at it through environment variables set before the launch, and passes when
// the program exits with 0 and leaves a PNG.
TEST(PortlensProgram, WindowUnderXvfb) {
  PortlensMachine m;
  m.PresentLanboxPort("Vanelink0", 5);
  m.StaleModemPort("Vanedial3", 9);
  m.Reserve({5, 12});
  m.SetDefaults("COM20:", "19200,e,7,1");
  m.SysfsTty("ttyS0", 4, "serial8250");
  setenv("PORTVANE_SYSFS_TTY", m.sources().sysfs_tty_dir.c_str(), 1);
  setenv("PORTVANE_CUPS_PRINTERS", m.sources().cups_printers.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (testing::TestDir() + "/config").c_str(), 1);
  unsetenv("QT_QPA_PLATFORM");  // the X server's platform, not offscreen
  const std::string shot = std::string(PORTLENS_SCREENSHOT_DIR) + "/portlens_xvfb.png";
  paths::MakeDirs(PORTLENS_SCREENSHOT_DIR);
  // A picture left by an earlier run would pass the check below even if this run saved none.
  unlink(shot.c_str());
  testing::ChildProcess program(
      "/usr/bin/xvfb-run", {"-a", "-s", "-screen 0 1280x800x24", PORTLENS_BINARY, "--screenshot", shot});
  EXPECT_EQ(program.Wait(90000), 0);
  std::ifstream png(shot, std::ios::binary);
  char magic[8] = {};
  png.read(magic, sizeof magic);
  // The buffer starts zeroed, so a missing or short file compares unequal.
  EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << shot;
}

}  // namespace
}  // namespace portvane::portlens
