// The machine store's access rights: who may read and write which keys.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/internal/registry_access.h"
#include "platform/internal/registry_fs.h"
#include "platform/internal/registry_names.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace portvane::reg {

using internal::Fd;

namespace {

// The one key (with everything below it) that the group may write: the
// target-assignment tool stores its per-port data there.
constexpr const char* kGroupWritable[] = {"Software", "Orvane", "Lanbox"};

std::string GroupWritableRel() {
  std::string rel;
  for (const char* name : kGroupWritable) {
    if (!rel.empty()) rel += '/';
    rel += internal::EntryName(internal::kKeyPrefix, name);
  }
  return rel;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

gid_t AccessGroup() {
  const long gid = paths::PortvaneGid();
  return gid >= 0 ? static_cast<gid_t>(gid) : 0;
}

struct Walk {
  gid_t group;
  std::string writable_rel;
  int first_error = 0;

  void Note(int e) {
    if (e && !first_error) first_error = e;
  }

  // dirfd: a read descriptor of the key directory at rel ("" for the root).
  void Key(int dirfd, const std::string& rel) {
    const bool writable = !writable_rel.empty() &&
                          (rel == writable_rel || StartsWith(rel, (writable_rel + "/").c_str()));
    // The group-writable keys carry the set-group-id bit, so that what a
    // member creates there belongs to the group as well.
    const mode_t dir_mode = writable ? 02770 : 0750;
    const mode_t file_mode = writable ? 0660 : 0640;
    if (fchown(dirfd, 0, group) != 0) Note(errno);
    if (fchmod(dirfd, dir_mode) != 0) Note(errno);
    int listing = dup(dirfd);
    if (listing < 0) {
      Note(errno);
      return;
    }
    DIR* d = fdopendir(listing);
    if (!d) {
      Note(errno);
      close(listing);
      return;
    }
    std::vector<std::string> names;
    while (dirent* de = readdir(d)) {
      if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
        names.emplace_back(de->d_name);
    }
    closedir(d);
    for (const auto& name : names) {
      // A live writer's temporary entry gets its final rights from the
      // writer; trash is on its way out.
      if (StartsWith(name, internal::kTempPrefix) || StartsWith(name, internal::kTrashPrefix))
        continue;
      struct stat st;
      if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (sub < 0) {
          Note(errno);
          continue;
        }
        Fd guard(sub);
        Key(sub, rel.empty() ? name : rel + "/" + name);
      } else if (S_ISREG(st.st_mode)) {
        if (fchownat(dirfd, name.c_str(), 0, group, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
          Note(errno);
        if (fchmodat(dirfd, name.c_str(), file_mode, 0) != 0 && errno != ENOENT) Note(errno);
      }
      // Anything else (a link, a socket) is not the store's and is left alone.
    }
  }
};

// Creates a missing tree root with the machine's rights.
void PrepareRoot(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return;
  const std::string parent = dir.substr(0, dir.rfind('/'));
  if (!parent.empty()) paths::MakeDirs(parent, 0755);
  if (mkdir(dir.c_str(), 0700) != 0) return;
  if (geteuid() == 0) (void)!chown(dir.c_str(), 0, AccessGroup());
  chmod(dir.c_str(), 0750);
}

}  // namespace

Win32Error Store::RepairAccess(const std::string& persistent_dir,
                               const std::string& volatile_dir, gid_t group) {
  Walk walk{group, GroupWritableRel()};
  for (const auto& dir : {persistent_dir, volatile_dir}) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) walk.Note(errno);
      continue;
    }
    Fd guard(fd);
    walk.Key(fd, "");
  }
  return walk.first_error ? Win32ErrorFromErrno(walk.first_error) : ERROR_SUCCESS;
}

Win32Error RepairMachineAccess() {
  return Store::RepairAccess(paths::RegistryDir(), paths::VolatileRegistryDir(), AccessGroup());
}

void internal::PrepareMachineStore() {
  PrepareRoot(paths::RegistryDir());
  PrepareRoot(paths::VolatileRegistryDir());
}

}  // namespace portvane::reg
