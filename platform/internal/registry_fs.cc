/*
 * Gives the registry carrier its locking, whole-file reads and replacements, temporary folders,
 * tree removal and a permission check. WriteAtomic and MakeTempDir create an entry under a
 * TempName, flock it, and then check that it still has a link. SweepTree tries the same lock
 * without waiting, so it leaves alone a temporary entry that is locked and removes one that is
 * not. Both creators therefore start over when a sweep got in between their create and their lock.
 * KeyLock is separate: it serialises its holders on one key and plays no part in the sweep.
 */
#include "platform/internal/registry_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/random.h"

namespace portvane::reg::internal {
namespace {

int FlockRetry(int fd, int op) {
  while (flock(fd, op) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool StartsWith(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

KeyLock::~KeyLock() {
  // Unlocked explicitly: a child forked meanwhile shares the descriptor, and
  // its copy must not keep the key locked.
  if (fd_.ok()) flock(fd_.get(), LOCK_UN);
}

int KeyLock::Acquire(int key_dirfd) {
  // O_CREAT on an existing file needs only read permission, so a reader that
  // may also write (group member) can always take the lock.
  int fd = openat(key_dirfd, ".lock", O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return errno;
  // Stored before the wait, so that the descriptor is closed with this object even when flock
  // fails.
  fd_ = Fd(fd);
  return FlockRetry(fd, LOCK_EX);
}

std::string TempName() {
  static std::atomic<uint64_t> counter{0};
  uint64_t rnd = 0;
  // If no random bytes can be had, the name still differs by process id and by a counter that each
  // call advances.
  if (!SecureRandom(&rnd, sizeof rnd)) rnd = 0;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s%d-%llu-%016llx", kTempPrefix, static_cast<int>(getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)),
                static_cast<unsigned long long>(rnd));
  return buf;
}

int ReadAll(int at, const std::string& name, std::string* out) {
  int fd = openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  Fd guard(fd);
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return 0;
}

int WriteAtomic(int at, const std::string& name, const std::string& data, mode_t mode) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmp = TempName();
    int fd = openat(at, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    mode & 0666);
    if (fd < 0) return errno;
    Fd guard(fd);
    if (int e = FlockRetry(fd, LOCK_EX)) {
      unlinkat(at, tmp.c_str(), 0);
      return e;
    }
    struct stat st;
    // A sweep that ran between our create and our lock has removed the file:
    // start again with a new one.
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) continue;
    int err = 0;
    // The file belongs to the key's owner and group, like the key itself
    // (not root: it stays the creator's, with the group a set-group-id
    // folder gives it).
    struct stat dst;
    if (geteuid() == 0 && fstat(at, &dst) == 0) (void)!fchown(fd, dst.st_uid, dst.st_gid);
    // The umask may have cut the mode given to openat. This sets it in full, less any execute or
    // set-id bits, so 0750 becomes 0640.
    if (fchmod(fd, mode & 0666) != 0) err = errno;
    size_t done = 0;
    while (!err && done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (!err && fsync(fd) != 0) err = errno;
    if (!err && renameat(at, tmp.c_str(), at, name.c_str()) != 0) err = errno;
    if (err) unlinkat(at, tmp.c_str(), 0);
    return err;
  }
  return EAGAIN;
}

std::string MakeTempDir(int at, Fd* lock_fd) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmp = TempName();
    if (mkdirat(at, tmp.c_str(), 0700) != 0) return std::string();
    int fd = openat(at, tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    // Another process's sweep may remove the empty folder before it is
    // locked: start again with a new one.
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) {
      int e = errno;
      unlinkat(at, tmp.c_str(), AT_REMOVEDIR);
      errno = e;
      return std::string();
    }
    Fd guard(fd);
    if (int e = FlockRetry(fd, LOCK_EX)) {
      RemoveTree(at, tmp);
      errno = e;
      return std::string();
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) continue;
    *lock_fd = std::move(guard);
    // The caller must keep *lock_fd open while the folder has its temporary name; once the lock is
    // gone, a sweep may remove the folder.
    return tmp;
  }
  errno = EAGAIN;
  return std::string();
}

int RemoveTree(int at, const std::string& name) {
  // A plain unlink handles files and symbolic links, which are removed and not followed. EISDIR or
  // EPERM suggests a directory, and O_DIRECTORY below settles it: after EPERM on a regular file,
  // that open fails with ENOTDIR.
  if (unlinkat(at, name.c_str(), 0) == 0) return 0;
  if (errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    return e;
  }
  // Names are collected before anything is removed, because POSIX leaves open what readdir returns
  // for entries changed during the scan.
  std::vector<std::string> names;
  while (dirent* de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  int err = 0;
  for (const auto& n : names) {
    if (int e = RemoveTree(::dirfd(d), n)) err = e;
  }
  closedir(d);
  if (unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return err;
}

void SweepTree(int at) {
  // Opened anew because the recursion below passes an O_PATH descriptor, which cannot be read. It
  // also means closedir leaves the caller's descriptor open.
  int fd = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  std::vector<std::string> temps, trash, keys;
  while (dirent* de = readdir(d)) {
    if (StartsWith(de->d_name, kTempPrefix)) {
      temps.emplace_back(de->d_name);
    } else if (StartsWith(de->d_name, kTrashPrefix)) {
      trash.emplace_back(de->d_name);
    } else if (de->d_name[0] == 'k' && (de->d_name[1] == '_' || de->d_name[1] == '#')) {
      keys.emplace_back(de->d_name);
    }
  }
  int self = ::dirfd(d);
  for (const auto& t : temps) {
    int tf = openat(self, t.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (tf < 0) continue;
    Fd guard(tf);
    // A live writer holds its temporary entry locked until it renamed it.
    if (flock(tf, LOCK_EX | LOCK_NB) != 0) continue;
    // Removed while guard holds the lock: a writer waiting in FlockRetry then wakes to a link
    // count of 0 and starts over.
    RemoveTree(self, t);
  }
  for (const auto& t : trash) RemoveTree(self, t);
  for (const auto& k : keys) {
    int kf = openat(self, k.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (kf < 0) continue;
    Fd guard(kf);
    SweepTree(kf);
  }
  closedir(d);
}

// Just one class of bits counts, so an owner refused by the owner bits is refused even if the
// group bits would allow it. For mode 0640 and want 6 (read and write), a group member has 4; 4 &
// 6 is 4, not 6, so the answer is false.
bool MayAccess(const struct stat& st, int want) {
  uid_t euid = geteuid();
  if (euid == 0) return true;
  int bits;
  if (st.st_uid == euid) {
    bits = (st.st_mode >> 6) & 7;
  } else {
    bool in_group = st.st_gid == getegid();
    if (!in_group) {
      int n = getgroups(0, nullptr);
      if (n > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(n));
        n = getgroups(n, groups.data());
        for (int i = 0; i < n && !in_group; ++i) in_group = groups[static_cast<size_t>(i)] == st.st_gid;
      }
    }
    bits = in_group ? (st.st_mode >> 3) & 7 : st.st_mode & 7;
  }
  return (bits & want) == want;
}

}  // namespace portvane::reg::internal
