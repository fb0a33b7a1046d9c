// Where a driver's ptys come from.
//
// A driver makes its ptys in a devpts instance of its own, mounted at
// run dir/pts-<driver> ("newinstance", master device mode 0600): no other
// program can get a pty of that instance, so a link that a dead driver left
// behind names a slave that is gone, never the pty the kernel hands the next
// program under the same number. Where the mount is refused (no right to
// mount, a container), the system's /dev/ptmx serves; then the dead
// driver's links are removed instead, at the next start and by whoever finds
// the driver gone (RemoveDeadDriverLinks in driver_host.h).
#pragma once

#include <string>

namespace portvane::serial {

class PtyInstance {
 public:
  // The system's instance (/dev/ptmx).
  PtyInstance() = default;
  ~PtyInstance() { Unmount(); }
  PtyInstance(const PtyInstance&) = delete;
  PtyInstance& operator=(const PtyInstance&) = delete;
  PtyInstance(PtyInstance&& o) noexcept : dir_(o.dir_) { o.dir_.clear(); }
  PtyInstance& operator=(PtyInstance&& o) noexcept;

  // Mounts a private instance at dir (created when missing). Whatever
  // devpts instance is still mounted there (left by a driver that died) is
  // unmounted first: its ptys ended with their masters. On failure the
  // result is the system's instance and *note says why.
  static PtyInstance Mount(const std::string& dir, std::string* note);

  // The mount folder of a private instance; empty for the system's.
  const std::string& dir() const { return dir_; }
  bool is_private() const { return !dir_.empty(); }

  // Unmounts a private instance (detached: a slave an application still
  // holds keeps working until it is closed) and removes its folder; the
  // instance is the system's afterwards. Idempotent.
  void Unmount();

 private:
  std::string dir_;
};

// Opens a new, unlocked pty master of the instance mounted at dir (empty:
// the system's /dev/ptmx) with open flags as for posix_openpt, and names its
// slave in *slave. -1 with errno set on failure.
int OpenPtyMaster(const std::string& dir, int flags, std::string* slave);

// Unmounts every devpts instance mounted at dir; true when none is left.
bool UnmountInstancesAt(const std::string& dir);

}  // namespace portvane::serial
