// The main of every test program: see test_env.h for what it sets up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include "tests/support/test_env.h"

namespace portvane::testing {
std::string& MutableTestDir();
}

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
    std::error_code ec;
    fs::remove_all(tmpl, ec);
  }
  return rc;
}
