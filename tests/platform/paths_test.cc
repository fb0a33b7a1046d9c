/*
 * Checks that the platform paths follow the environment at each call, that directories can be made
 * repeatedly but not over a file, and that random buffers get filled.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "platform/paths.h"
#include "platform/random.h"
#include "tests/support/test_env.h"

namespace portvane {
namespace {

TEST(Paths, FollowTheEnvironment) {
  const std::string dir = testing::TestDir();
  EXPECT_EQ(paths::Root(), dir + "/root");
  EXPECT_EQ(paths::RegistryDir(), dir + "/root/registry");
  EXPECT_EQ(paths::VolatileRegistryDir(), dir + "/run/registry");
  EXPECT_EQ(paths::EventLogFile(), dir + "/root/log/System.evt");
  EXPECT_EQ(paths::DevDir(), dir + "/dev");
  setenv("PORTVANE_ROOT", "", 1);  // empty counts as unset
  EXPECT_EQ(paths::Root(), "/var/lib/portvane");
  // The environment belongs to the whole process, so the override must not outlast this test.
  setenv("PORTVANE_ROOT", (dir + "/root").c_str(), 1);
}

TEST(Paths, MakeDirsCreatesParentsAndRefusesFiles) {
  const std::string base = testing::MakeTempDir("mk");
  EXPECT_TRUE(paths::MakeDirs(base + "/a/b/c"));
  // A path that already exists as directories counts as success.
  EXPECT_TRUE(paths::MakeDirs(base + "/a/b/c"));
  testing::WriteFile(base + "/file", "x");
  EXPECT_FALSE(paths::MakeDirs(base + "/file"));
}

TEST(Random, FillsAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string buf(32, '\0');
    ASSERT_TRUE(SecureRandom(buf.data(), buf.size()));
    seen.insert(buf);
  }
  // A repeated 32-byte buffer would mean the bytes were not random.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace portvane
