// The main of every test program: see test_env.h for what it sets up.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <system_error>
#include <sys/mount.h>
#include <unistd.h>

#include "tests/support/test_env.h"

namespace portvane::testing {
std::string& MutableTestDir();
}

namespace {

// Detaches what is still mounted below the test's folder (the pty instance
// of a driver that a test killed, or that a test ran in-process without its
// orderly stop), so that the folder can be removed. Only mounts inside the
// folder are touched, deepest first.
void DetachMountsBelow(const std::string& dir) {
  std::ifstream mounts("/proc/self/mounts");
  std::vector<std::string> points;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, point;
    if (fields >> device >> point && point.rfind(dir + "/", 0) == 0) points.push_back(point);
  }
  std::sort(points.begin(), points.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& p : points) umount2(p.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  namespace fs = std::filesystem;
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/portvane-test.XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  // The folder must be traversable by the unprivileged users that access
  // tests run as; what lies below keeps its own modes.
  chmod(tmpl.c_str(), 0755);
  portvane::testing::MutableTestDir() = tmpl;
  for (const char* sub : {"root", "run", "dev"}) fs::create_directories(tmpl + "/" + sub);
  std::string resolv = tmpl + "/resolv.conf";
  std::FILE* f = std::fopen(resolv.c_str(), "w");
  if (f) std::fclose(f);
  setenv("PORTVANE_ROOT", (tmpl + "/root").c_str(), 1);
  setenv("PORTVANE_RUNDIR", (tmpl + "/run").c_str(), 1);
  setenv("PORTVANE_DEVDIR", (tmpl + "/dev").c_str(), 1);
  setenv("PORTVANE_RESOLV_CONF", resolv.c_str(), 1);
  int rc = RUN_ALL_TESTS();
  if (!std::getenv("PORTVANE_KEEP_TEST_DIR")) {
    DetachMountsBelow(tmpl);
    std::error_code ec;
    fs::remove_all(tmpl, ec);
  }
  return rc;
}
