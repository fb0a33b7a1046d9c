/*
 * Mounts a devpts instance at a folder of its own and opens pty masters from it, or from the
 * system's /dev/ptmx when no folder is given. Mount clears devpts mounts already stacked at the
 * folder, mounts a new one and keeps the resolved path in dir_. A non-empty dir_ marks an instance
 * the object must unmount; moving empties the source, so one object holds that duty.
 */
#include "serial/pty_instance.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace portvane::serial {
namespace {

// A mount point as /proc/self/mountinfo writes it: blank, tab, newline and
// backslash as octal escapes.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape takes four characters, so three must follow the backslash: \040 gives 32, a blank,
    // and i skips the digits.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
      out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether a devpts file system is mounted exactly at dir.
bool DevptsMountedAt(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    // A varying number of optional fields precedes " - ", so the type is found from that
    // separator, not by counting.
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string fstype;
    rest >> fstype;
    if (fstype == "devpts" && Unescape(point) == dir) return true;
  }
  return false;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

PtyInstance& PtyInstance::operator=(PtyInstance&& o) noexcept {
  if (this != &o) {
    Unmount();
    dir_ = o.dir_;
    o.dir_.clear();
  }
  return *this;
}

bool UnmountInstancesAt(const std::string& dir) {
  // Mounts may be stacked (several dead instances): each pass takes the top.
  for (int i = 0; i < 16 && DevptsMountedAt(dir); ++i) {
    // MNT_DETACH lets the unmount succeed while ptys there are still open.
    if (umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) return false;
  }
  return !DevptsMountedAt(dir);
}

PtyInstance PtyInstance::Mount(const std::string& dir, std::string* note) {
  PtyInstance out;
  auto refuse = [&](const char* what) {
    if (note) *note = std::string(what) + " " + dir + ": " + std::strerror(errno);
    return std::move(out);
  };
  const std::string parent = dir.substr(0, dir.rfind('/'));
  if (!parent.empty() && !paths::MakeDirs(parent)) return refuse("cannot create the folder of");
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return refuse("cannot create");
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // lstat may have succeeded on a non-folder, leaving errno without a reason for the note.
    errno = ENOTDIR;
    return refuse("cannot use");
  }
  // mountinfo lists resolved paths, so a dir reached through a symbolic link would never match.
  const std::string real = RealPath(dir);
  if (!UnmountInstancesAt(real)) return refuse("cannot unmount the stale pty instance at");
  if (mount("devpts", real.c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
            "newinstance,ptmxmode=0600,mode=0600") != 0)
    return refuse("cannot mount a pty instance at");
  out.dir_ = real;
  return out;
}

void PtyInstance::Unmount() {
  if (dir_.empty()) return;
  UnmountInstancesAt(dir_);
  rmdir(dir_.c_str());
  dir_.clear();
}

int OpenPtyMaster(const std::string& dir, int flags, std::string* slave) {
  const std::string ptmx = dir.empty() ? std::string("/dev/ptmx") : dir + "/ptmx";
  const int m = open(ptmx.c_str(), flags);
  if (m < 0) return -1;
  int unlock = 0;
  unsigned number = 0;
  if (ioctl(m, TIOCSPTLCK, &unlock) != 0 || ioctl(m, TIOCGPTN, &number) != 0) {
    // close may overwrite errno, which the caller needs from the failed ioctl.
    const int e = errno;
    close(m);
    errno = e;
    return -1;
  }
  *slave = (dir.empty() ? std::string("/dev/pts") : dir) + "/" + std::to_string(number);
  return m;
}

}  // namespace portvane::serial
