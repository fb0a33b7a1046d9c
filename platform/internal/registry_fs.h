// File-system steps of the registry carrier, all relative to directory
// descriptors so that an open key keeps meaning the directory it was opened
// on, whatever happens to the names around it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace portvane::reg::internal {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Holds an exclusive flock on a key's lock file (".lock" in its directory).
// Every change of a key's entries happens under it; readers never take it.
class KeyLock {
 public:
  KeyLock() = default;
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  ~KeyLock();
  // Returns 0 or an errno value.
  int Acquire(int key_dirfd);

 private:
  Fd fd_;
};

// A name for a temporary entry that no other writer can pick. Temporary
// entries start with ".tmp-" and are held under flock while in use, so that
// the sweep at start-up tells a live writer's file from a dead one's.
std::string TempName();
inline constexpr char kTempPrefix[] = ".tmp-";
inline constexpr char kTrashPrefix[] = ".del-";

// Reads a whole file below dirfd. Returns 0 or an errno value.
int ReadAll(int dirfd, const std::string& name, std::string* out);

// Replaces dirfd/name by a file holding data: temporary file, fsync, rename.
// The file gets the given mode (not reduced by the umask). Returns 0 or an
// errno value; on failure nothing changed.
int WriteAtomic(int dirfd, const std::string& name, const std::string& data, mode_t mode);

// Creates a temporary directory below dirfd, locked against the sweep.
// Returns its name, or an empty string with errno set; *lock_fd receives a
// read descriptor holding the flock.
std::string MakeTempDir(int dirfd, Fd* lock_fd);

// Removes dirfd/name with everything below it. Missing entries are fine.
int RemoveTree(int dirfd, const std::string& name);

// Removes temporary entries left by writers that died and trash left by
// interrupted deletions, in the whole tree below dirfd.
void SweepTree(int dirfd);

// Whether the caller's effective ids get the wanted permission bits
// (R_OK, W_OK, X_OK) on a file with this stat. Root passes every check.
bool MayAccess(const struct stat& st, int want);

}  // namespace portvane::reg::internal
