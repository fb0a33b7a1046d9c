/*
 * Keeps the test folder's path and offers helpers for files below it and for code run as another
 * user. The path starts empty, so it must be set through MutableTestDir before MakeTempDir is
 * called.
 */
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace portvane::testing {

namespace fs = std::filesystem;

std::string& MutableTestDir() {
  static std::string dir;
  return dir;
}

const std::string& TestDir() { return MutableTestDir(); }

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = TestDir() + "/" + prefix + ".XXXXXX";
  char* made = mkdtemp(tmpl.data());
  // mkdtemp fills in the X's inside tmpl, and made points there; the return copies it into a new
  // string.
  if (!made) std::abort();
  return made;
}

int RunAsUser(int (*fn)(void*), void* arg, uid_t uid, gid_t gid) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // setuid comes last, since it gives up the right to change groups.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(254);
    _exit(fn(arg) & 0xff);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << path;
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace portvane::testing
