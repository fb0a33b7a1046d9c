/*
 * Reads whole files with a size limit and replaces files by staging a synced temporary file beside
 * the target and renaming it over. StageFile and CommitFile are the two steps; WriteFileAtomic
 * runs them in turn, and CopyProgram feeds it a file read into memory. Each staged path must go to
 * CommitFile once, either to take effect or to be removed.
 */
#include "tools/setup/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/random.h"

namespace portvane::setup {
namespace {

// write may take only part of the data, so the loop moves on by what was taken and repeats a call
// that a signal interrupted.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// "/a" gives "/" and "a" gives ".", so the result is never empty.
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ReadWholeFile(const std::string& path, std::string* data, size_t limit) {
  data->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, and callers turn errno into their error.
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    // Checked before appending, so data never exceeds limit; a file of exactly limit bytes is
    // accepted.
    if (data->size() + static_cast<size_t>(n) > limit) {
      close(fd);
      errno = EFBIG;
      return false;
    }
    data->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

Win32Error StageFile(const std::string& path, std::string_view data, unsigned mode, uid_t owner,
                     gid_t group, std::string* staged) {
  unsigned nonce = 0;
  if (!SecureRandom(&nonce, sizeof nonce)) nonce = static_cast<unsigned>(getpid());
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp%08x", nonce);
  const std::string tmp = path + suffix;
  // O_EXCL makes a name that already exists an error, so an existing file is not overwritten. Mode
  // 0600 applies until fchmod.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  // Ownership comes before the mode because changing it can clear set-id bits. After a failure the
  // later steps are skipped, which keeps errno for the line that saves it.
  bool ok = (owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1)) ||
            fchown(fd, owner, group) == 0;
  ok = ok && fchmod(fd, mode) == 0;
  ok = ok && WriteAll(fd, data.data(), data.size());
  ok = ok && fsync(fd) == 0;
  int e = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return Win32ErrorFromErrno(e ? e : EIO);
  }
  *staged = tmp;
  return ERROR_SUCCESS;
}

// The staged file is gone afterwards in every case, unless unlink itself fails.
Win32Error CommitFile(const std::string& staged, const std::string& path, bool commit) {
  if (commit && rename(staged.c_str(), path.c_str()) == 0) return ERROR_SUCCESS;
  int e = commit ? errno : 0;
  unlink(staged.c_str());
  return commit ? Win32ErrorFromErrno(e) : ERROR_SUCCESS;
}

Win32Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                           uid_t owner, gid_t group) {
  std::string staged;
  Win32Error e = StageFile(path, data, mode, owner, group, &staged);
  if (e != ERROR_SUCCESS) return e;
  return CommitFile(staged, path);
}

Win32Error CopyProgram(const std::string& from, const std::string& path) {
  std::string data;
  // Raises the default limit to 1 GiB.
  if (!ReadWholeFile(from, &data, 1u << 30)) return Win32ErrorFromErrno(errno);
  return WriteFileAtomic(path, data, 0755);
}

}  // namespace portvane::setup
