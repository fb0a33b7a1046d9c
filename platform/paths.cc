/*
 * Answers where the program keeps its files, creates folders and looks up a group id. The root
 * folders come from the environment at call time, with a fixed path when the variable is unset or
 * empty. The other paths are built on these, so one override moves everything below it.
 */
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <sys/stat.h>
#include <vector>

namespace portvane::paths {
namespace {

std::string FromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string Root() { return FromEnv("PORTVANE_ROOT", "/var/lib/portvane"); }
std::string RunDir() { return FromEnv("PORTVANE_RUNDIR", "/run/portvane"); }
std::string DevDir() { return FromEnv("PORTVANE_DEVDIR", "/dev"); }
std::string ResolvConf() { return FromEnv("PORTVANE_RESOLV_CONF", "/etc/resolv.conf"); }

std::string RegistryDir() { return Root() + "/registry"; }
std::string VolatileRegistryDir() { return RunDir() + "/registry"; }
std::string LogDir() { return Root() + "/log"; }
std::string EventLogFile() { return LogDir() + "/System.evt"; }
std::string OrvaneDir() { return Root() + "/Orvane"; }
std::string TlsDir() { return Root() + "/tls"; }

bool MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return false;
  std::string path;
  for (size_t i = 0; i <= dir.size(); ++i) {
    // For /a/b, i = 2 makes /a and i = 4 makes /a/b. The i > 0 test passes over the leading slash,
    // which would give an empty path.
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      path = dir.substr(0, i);
      if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
  }
  // EEXIST is also the answer for a plain file, so the end result is checked.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

long PortvaneGid() {
  struct group grp;
  struct group* found = nullptr;
  std::vector<char> buf(4096);
  if (getgrnam_r("portvane", &grp, buf.data(), buf.size(), &found) != 0 || !found) return -1;
  return static_cast<long>(found->gr_gid);
}

}  // namespace portvane::paths
