// Several processes and threads on one store at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "tests/support/test_env.h"

namespace portvane::reg {
namespace {

namespace fs = std::filesystem;

// A value whose every byte follows from its first four: a reader can tell a
// whole value from a mix of two.
std::vector<uint8_t> Pattern(uint32_t seed) {
  // Lengths run from 1000 to 30999 bytes and change with the seed: seed 1 gives 1000 + 7919 =
  // 8919, seed 4 gives 1000 + 1676 = 2676. A mix of two values can thus fail on its length as well
  // as on its content.
  std::vector<uint8_t> v(1000 + (seed * 7919) % 30000);
  for (int i = 0; i < 4; ++i) v[i] = static_cast<uint8_t>(seed >> (8 * i));
  for (size_t i = 4; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed * 31 + i);
  return v;
}

bool Whole(const std::vector<uint8_t>& v) {
  if (v.size() < 4) return false;
  // The cast on the last byte keeps that shift unsigned; as a plain int, a byte of 0x80 or more
  // would run into the sign bit.
  uint32_t seed = v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<uint32_t>(v[3]) << 24);
  return v == Pattern(seed);
}

// Writes and reads the shared values; returns the number of bad reads, or
// 1000 + error code on an unexpected failure.
int Hammer(const Key& root, uint32_t seed_base, int rounds) {
  Key k;
  if (Win32Error e = root.Create("Shared\\Values", &k)) return 1000 + static_cast<int>(e);
  int bad = 0;
  for (int i = 0; i < rounds; ++i) {
    uint32_t seed = seed_base + static_cast<uint32_t>(i);
    if (Win32Error e = k.SetBinary("Blob", Pattern(seed))) return 1000 + static_cast<int>(e);
    // Both spellings name one value, so the two processes keep hitting a single entry.
    if (Win32Error e = k.SetDword(i % 2 ? "Counter" : "COUNTER", seed))
      return 1000 + static_cast<int>(e);
    std::vector<uint8_t> got;
    if (Win32Error e = k.QueryBinary("blob", &got)) return 1000 + static_cast<int>(e);
    // The value read may be the other process's, so the check is for wholeness, not for the seed
    // just written.
    if (!Whole(got)) ++bad;
  }
  return bad;
}

// Kills and reaps the child when a failed assertion leaves the test early. The pid > 0 test
// matters: kill with 0 or -1 would signal a whole process group or every process this user may
// signal.
struct ChildGuard {
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  int Wait() {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // The child is reaped, so the destructor must not signal a number the system may have given to
    // another process.
    pid = -1;
    // A child ended by a signal yields -1, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

class RegistryConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = portvane::testing::MakeTempDir("regc");
    pdir_ = dir_ + "/p";
    vdir_ = dir_ + "/v";
    root_ = Store::OpenRoot(pdir_, vdir_);
    ASSERT_TRUE(root_.valid());
  }
  std::string dir_, pdir_, vdir_;
  Key root_;
};

TEST_F(RegistryConcurrencyTest, TwoProcessesNeverSeeATornValue) {
  constexpr int kRounds = 150;
  ChildGuard child;
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    Key own = Store::OpenRoot(pdir_, vdir_);
    int bad = Hammer(own, 1000000, kRounds);
    // An exit status keeps eight bits only: an uncapped 1024 would arrive as 0 and pass for
    // success. _exit also keeps the child out of the test framework's own shutdown.
    _exit(bad > 255 ? 255 : bad);
  }
  EXPECT_EQ(Hammer(root_, 2000000, kRounds), 0);
  EXPECT_EQ(child.Wait(), 0);
  Key k;
  ASSERT_EQ(root_.Open("shared\\values", &k), ERROR_SUCCESS);
  std::string name;
  std::set<std::string> names;
  for (uint32_t i = 0; k.EnumValue(i, &name) == ERROR_SUCCESS; ++i) names.insert(name);
  EXPECT_EQ(names.size(), 2u);  // "Counter" in either spelling, once
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().rfind(".tmp-", 0), std::string::npos) << e.path();
  }
}

TEST_F(RegistryConcurrencyTest, ThreadsCreatingTheSameKeysGetOneEach) {
  constexpr int kThreads = 4;
  Key params_made;
  // Missing parents take the volatile option of the key being created. Port0 is volatile, so
  // without this step Parameters would become volatile too and the persistent Port1 would be
  // refused.
  ASSERT_EQ(root_.Create("Services\\Vanelink\\Parameters", &params_made), ERROR_SUCCESS);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Key k;
        std::string path = "Services\\Vanelink\\Parameters\\Port" + std::to_string(i);
        // Some volatile, some not: both kinds race through the same lock.
        if (root_.Create(path, &k, i % 3 == 0 ? REG_OPTION_VOLATILE : 0) != ERROR_SUCCESS) {
          ++failures;
          continue;
        }
        // Each thread adds a value under its own name. Had two threads ended up with different
        // keys for one path, their values would be split and the count of four below would fail.
        if (k.SetDword("Thread" + std::to_string(t), static_cast<uint32_t>(i)) != ERROR_SUCCESS)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Key params;
  ASSERT_EQ(root_.Open("Services\\Vanelink\\Parameters", &params), ERROR_SUCCESS);
  std::vector<std::string> keys;
  std::string name;
  for (uint32_t i = 0; params.EnumKey(i, &name) == ERROR_SUCCESS; ++i) keys.push_back(name);
  ASSERT_EQ(keys.size(), 20u);
  for (const auto& kname : keys) {
    Key k;
    ASSERT_EQ(params.Open(kname, &k), ERROR_SUCCESS);
    KeyInfo info;
    ASSERT_EQ(k.QueryInfo(&info), ERROR_SUCCESS);
    EXPECT_EQ(info.values, static_cast<uint32_t>(kThreads)) << kname;
  }
}

TEST_F(RegistryConcurrencyTest, DeletingWhileOthersWriteLosesNothingElse) {
  Key stable;
  ASSERT_EQ(root_.Create("Stable", &stable), ERROR_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::thread churn([&] {
    for (int i = 0; i < 60; ++i) {
      Key k;
      if (root_.Create("Churn\\Sub", &k) != ERROR_SUCCESS) ++unexpected;
      Win32Error e = root_.DeleteTree("Churn");
      if (e != ERROR_SUCCESS) ++unexpected;
    }
    stop = true;
  });
  std::thread writer([&] {
    uint32_t n = 0;
    while (!stop) {
      Key k;
      Win32Error e = root_.Open("Churn\\Sub", &k, KEY_ALL_ACCESS);
      if (e == ERROR_SUCCESS) {
        e = k.SetDword("V", n);
        // The tree can vanish between the open and the write, so a deleted key here and a missing
        // path below are normal answers; other errors count.
        if (e != ERROR_SUCCESS && e != ERROR_KEY_DELETED) ++unexpected;
      } else if (e != ERROR_FILE_NOT_FOUND) {
        ++unexpected;
      }
      if (stable.SetDword("N", ++n) != ERROR_SUCCESS) ++unexpected;
    }
  });
  churn.join();
  writer.join();
  EXPECT_EQ(unexpected.load(), 0);
  Key gone;
  EXPECT_EQ(root_.Open("Churn", &gone), ERROR_FILE_NOT_FOUND);
  uint32_t v = 0;
  EXPECT_EQ(stable.QueryDword("N", &v), ERROR_SUCCESS);
  EXPECT_GT(v, 0u);
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    std::string f = e.path().filename().string();
    EXPECT_TRUE(f.rfind(".tmp-", 0) != 0 && f.rfind(".del-", 0) != 0) << e.path();
  }
}

TEST_F(RegistryConcurrencyTest, AWriterKilledMidWriteLeavesAWholeValue) {
  Key k;
  ASSERT_EQ(root_.Create("Killed", &k), ERROR_SUCCESS);
  ASSERT_EQ(k.SetBinary("Blob", Pattern(1)), ERROR_SUCCESS);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  ChildGuard writer;
  writer.pid = fork();
  ASSERT_GE(writer.pid, 0);
  if (writer.pid == 0) {
    Key own = Store::OpenRoot(pdir_, vdir_);
    Key target;
    if (own.Open("Killed", &target, KEY_ALL_ACCESS) != ERROR_SUCCESS) _exit(1);
    for (uint32_t i = 2;; ++i) {
      if (target.SetBinary("Blob", Pattern(i)) != ERROR_SUCCESS) _exit(2);
      if (i == 4) {
        char c = 'x';
        if (write(ready[1], &c, 1) != 1) _exit(3);
      }
    }
  }
  // With the parent's write end closed, a child that exits early gives end of file, and the read
  // returns 0 instead of blocking.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // Twenty more milliseconds let the writer go on past the value it signalled, so the kill comes
  // at an arbitrary point of its loop.
  usleep(20000);
  kill(writer.pid, SIGKILL);
  // -1 confirms death by signal; a failed open, value write or pipe write would have shown up as
  // 1, 2 or 3.
  EXPECT_EQ(writer.Wait(), -1);

  std::vector<uint8_t> got;
  ASSERT_EQ(k.QueryBinary("Blob", &got), ERROR_SUCCESS);
  EXPECT_TRUE(Whole(got));
  // The next process to open the store removes what the writer left.
  ChildGuard opener;
  opener.pid = fork();
  ASSERT_GE(opener.pid, 0);
  if (opener.pid == 0) _exit(Store::OpenRoot(pdir_, vdir_).valid() ? 0 : 1);
  EXPECT_EQ(opener.Wait(), 0);
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().rfind(".tmp-", 0), std::string::npos) << e.path();
  }
  ASSERT_EQ(k.SetBinary("Blob", Pattern(7)), ERROR_SUCCESS);
  ASSERT_EQ(k.QueryBinary("Blob", &got), ERROR_SUCCESS);
  EXPECT_EQ(got, Pattern(7));
}

}  // namespace
}  // namespace portvane::reg
