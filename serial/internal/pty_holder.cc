/*
 * Walks the numeric entries of /proc and compares the descriptor links of each process with the
 * wanted path, stopping at the first match.
 */
#include "serial/internal/pty_holder.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace portvane::serial::internal {

namespace {

bool HoldsPath(const std::string& fd_dir, const std::string& path) {
  DIR* d = opendir(fd_dir.c_str());
  // A process that has exited or whose descriptors may not be listed counts as not holding the
  // path.
  if (d == nullptr) return false;
  bool found = false;
  char target[256];
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = fd_dir + "/" + e->d_name;
    // readlink writes no terminator, so one byte is kept free for it.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (path == target) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

uint32_t FindHolder(const std::string& path) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  uint32_t pid = 0;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    unsigned long v = std::strtoul(e->d_name, &end, 10);
    // Keeps only names that are numbers throughout: "1234" passes, "self" does not.
    if (end == e->d_name || *end != '\0' || v == 0) continue;
    if (HoldsPath(std::string("/proc/") + e->d_name + "/fd", path)) {
      pid = static_cast<uint32_t>(v);
      break;
    }
  }
  closedir(proc);
  return pid;
}

}  // namespace portvane::serial::internal
