// On disk, a key is a directory holding:
//   .key      its name as written and whether it is volatile
//   .lock     the flock every change of its entries is made under
//   .order    entry names in order of creation (enumeration order)
//   .deleted  present once the key is deleted (open handles see it)
//   k_...     subkeys, v_... values (see registry_names.h for the encoding)
// A persistent key may have a shadow directory at the same relative place in
// the volatile tree; it holds the key's volatile subkeys (directories with a
// .key file) and shadows of its persistent subkeys (directories without).
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <set>

#include "platform/internal/registry_access.h"
#include "platform/internal/registry_faults.h"
#include "platform/internal/registry_fs.h"
#include "platform/internal/registry_names.h"
#include "platform/paths.h"

namespace portvane::reg {

using internal::EntryName;
using internal::Fd;
using internal::FoldName;
using internal::KeyLock;

struct StoreImpl {
  std::string pdir;
  std::string vdir;
};

// One open key. fd reaches the key's own directory, even after that has been renamed; rel locates
// its shadow; path names the key to callers and to the fault checks. The parent link keeps the
// ancestors' descriptors open and lets DeleteKey with an empty subkey lock the parent.
struct Key::Node {
  std::shared_ptr<StoreImpl> store;
  std::shared_ptr<Node> parent;  // null for the root
  std::string entry;             // entry name in the parent ("" for the root)
  std::string rel;               // entries from the root, joined by '/'
  std::string path;              // names as the caller wrote them, joined by '\'
  Fd fd;                         // O_PATH descriptor of the key's own directory
  bool is_volatile = false;
  uint32_t access = KEY_ALL_ACCESS;
};

namespace {

using Node = Key::Node;
using NodePtr = std::shared_ptr<Node>;

constexpr char kKeyMagic[4] = {'P', 'V', 'R', 'K'};
constexpr char kValueMagic[4] = {'P', 'V', 'R', 'V'};
constexpr uint32_t kKeyVolatileFlag = 1;
constexpr uint32_t kMaxKnownType = 11;
// A value file holds the magic at 0, the type at 4, the name length at 8, then the name, then the
// data up to the end of the file. A DWORD named Port takes 12 + 4 + 4 = 20 bytes.
constexpr size_t kValueHeader = 12;

Win32Error FromErrno(int e) {
  // Opening a plain file or a symbolic link with O_DIRECTORY and O_NOFOLLOW fails with one of
  // these. Such a thing in a key's place counts as no key.
  if (e == ENOTDIR || e == ELOOP) return ERROR_FILE_NOT_FOUND;
  return Win32ErrorFromErrno(e);
}

void PutU32(std::string* out, uint32_t v) {
  // Low byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01. GetU32 reads it
  // back and needs four bytes from its offset on, which DecodeValue checks beforehand.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetU32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

std::string EncodeKeyMeta(std::string_view name, bool is_volatile) {
  std::string out(kKeyMagic, 4);
  PutU32(&out, is_volatile ? kKeyVolatileFlag : 0);
  out.append(name);
  return out;
}

bool ReadKeyName(int keyfd, std::string* name) {
  std::string raw;
  if (internal::ReadAll(keyfd, ".key", &raw) != 0) return false;
  // Eight bytes stand before the name: the magic and the flags. The flags are not looked at, as
  // callers learn whether a key is volatile from the tree it was found in.
  if (raw.size() < 8 || std::memcmp(raw.data(), kKeyMagic, 4) != 0) return false;
  *name = raw.substr(8);
  return true;
}

struct ValueRec {
  uint32_t type = REG_NONE;
  std::string name;
  std::string data;
};

std::string EncodeValue(const ValueRec& v) {
  std::string out(kValueMagic, 4);
  PutU32(&out, v.type);
  PutU32(&out, static_cast<uint32_t>(v.name.size()));
  out += v.name;
  out += v.data;
  return out;
}

bool DecodeValue(const std::string& raw, ValueRec* v) {
  if (raw.size() < kValueHeader || std::memcmp(raw.data(), kValueMagic, 4) != 0) return false;
  uint32_t name_len = GetU32(raw, 8);
  // The subtraction cannot wrap, because the size was checked against the header above. In a
  // 20-byte file a name length of up to 8 passes, and what follows the name is data.
  if (name_len > raw.size() - kValueHeader) return false;
  v->type = GetU32(raw, 4);
  v->name = raw.substr(kValueHeader, name_len);
  v->data = raw.substr(kValueHeader + name_len);
  return true;
}

// Splits a key path at '\'. Empty parts (doubled, leading or trailing
// separators) are skipped.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // In \A\\B the empty parts before positions 0 and 3 are skipped, which leaves A and B. The views
  // point into path, so its text must outlive them.
  while (start <= path.size()) {
    size_t sep = path.find('\\', start);
    if (sep == std::string_view::npos) sep = path.size();
    if (sep > start) parts.push_back(path.substr(start, sep - start));
    start = sep + 1;
  }
  return parts;
}

bool KeyNameOk(std::string_view name) {
  return internal::Utf16Length(name) <= kMaxKeyNameChars;
}

bool ValueNameOk(std::string_view name) {
  return internal::Utf16Length(name) <= kMaxValueNameChars;
}

std::string JoinPath(const std::string& base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out = base;
  out += '\\';
  out.append(name);
  return out;
}


// Whether a key's directory still stands: not removed, not marked deleted.
bool Alive(int fd, struct stat* st_out = nullptr) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_nlink == 0) return false;
  struct stat marker;
  if (fstatat(fd, ".deleted", &marker, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (st_out) *st_out = st;
  return true;
}

bool IsEntryOf(char prefix, const std::string& name) {
  return name.size() >= 2 && name[0] == prefix && (name[1] == '_' || name[1] == '#');
}

// Names in the directory below at (which may be an O_PATH descriptor).
int ReadDirNames(int at, std::vector<std::string>* names) {
  // An O_PATH descriptor cannot be read from, so the directory is opened anew, and this needs read
  // permission, which the O_PATH open did not. fdopendir takes fd over; from then on closedir
  // closes it. The result includes "." and ".." and the key's own dot files.
  int fd = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    return e;
  }
  while (dirent* de = readdir(d)) names->emplace_back(de->d_name);
  closedir(d);
  return 0;
}

// A key as the helpers below need it: its directory and where its shadow is.
struct KeyRef {
  // store and fd are borrowed: a KeyRef must not outlive the node or the Fd it was made from.
  const StoreImpl* store;
  int fd;
  bool is_volatile;
  std::string rel;
};

KeyRef Ref(const Node& n) { return KeyRef{n.store.get(), n.fd.get(), n.is_volatile, n.rel}; }

// The same entries below the volatile root: rel k_a/k_b gives vdir/k_a/k_b, and the root key gives
// vdir itself. Callers ask this for persistent keys, since a volatile key already lives in that
// tree.
std::string ShadowPath(const KeyRef& k) {
  return k.rel.empty() ? k.store->vdir : k.store->vdir + "/" + k.rel;
}

// O_PATH descriptor of a persistent key's shadow directory; invalid when the
// key has none.
Fd OpenShadow(const KeyRef& k) {
  return Fd(open(ShadowPath(k).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

struct Child {
  std::string entry;
  bool is_volatile = false;
};

std::string ChildRel(const KeyRef& k, const std::string& entry) {
  return k.rel.empty() ? entry : k.rel + "/" + entry;
}

// Descriptor of a listed child's directory.
Fd OpenChild(const KeyRef& k, const Child& c) {
  Fd shadow;
  int base = k.fd;
  // Only a volatile child of a persistent key lies in the shadow; any other child is in its
  // parent's own directory.
  if (c.is_volatile && !k.is_volatile) {
    shadow = OpenShadow(k);
    if (!shadow.ok()) return Fd();
    base = shadow.get();
  }
  return Fd(openat(base, c.entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

std::vector<std::string> ReadOrder(int fd) {
  std::string raw;
  std::vector<std::string> lines;
  // An order file that cannot be read counts as empty, and InOrder then falls back to name order.
  if (internal::ReadAll(fd, ".order", &raw) != 0) return lines;
  size_t start = 0;
  while (start < raw.size()) {
    size_t nl = raw.find('\n', start);
    if (nl == std::string::npos) break;  // a line still being appended
    if (nl > start) lines.push_back(raw.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Puts entries into creation order: those the order file knows first, in its
// order, then any it missed (a writer that died between its two steps), by
// name. Deleted entries simply do not appear.
template <typename T>
std::vector<T> InOrder(int fd, std::map<std::string, T> present) {
  std::vector<T> out;
  out.reserve(present.size());
  // With the lines k_b, k_x, k_a and the entries k_a, k_b, k_c present, the result is k_b, k_a,
  // k_c. An entry leaves the map once taken, so a line that stands twice counts once, and the
  // map's sorting puts the rest in name order.
  for (const auto& line : ReadOrder(fd)) {
    auto it = present.find(line);
    if (it == present.end()) continue;
    out.push_back(std::move(it->second));
    present.erase(it);
  }
  for (auto& [name, item] : present) out.push_back(std::move(item));
  return out;
}

Win32Error ListSubkeys(const KeyRef& k, std::vector<Child>* out) {
  std::vector<std::string> names;
  if (int e = ReadDirNames(k.fd, &names)) return FromErrno(e);
  std::map<std::string, Child> present;
  struct stat st;
  for (const auto& n : names) {
    if (!IsEntryOf(internal::kKeyPrefix, n)) continue;
    // Hides a key that is marked deleted but whose directory has not been removed yet.
    if (fstatat(k.fd, (n + "/.deleted").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    present.emplace(n, Child{n, k.is_volatile});
  }
  // Adds the volatile subkeys from the shadow. An entry found in both trees counts once, as the
  // persistent key, and a directory without .key is a mere shadow. A shadow that is missing or
  // cannot be read adds nothing and is no error.
  if (!k.is_volatile) {
    Fd shadow = OpenShadow(k);
    std::vector<std::string> vnames;
    if (shadow.ok() && ReadDirNames(shadow.get(), &vnames) == 0) {
      for (const auto& n : vnames) {
        if (!IsEntryOf(internal::kKeyPrefix, n) || present.count(n)) continue;
        if (fstatat(shadow.get(), (n + "/.key").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (fstatat(shadow.get(), (n + "/.deleted").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        present.emplace(n, Child{n, true});
      }
    }
  }
  *out = InOrder(k.fd, std::move(present));
  return ERROR_SUCCESS;
}

Win32Error ListValues(const KeyRef& k, std::vector<std::string>* out) {
  std::vector<std::string> names;
  if (int e = ReadDirNames(k.fd, &names)) return FromErrno(e);
  std::map<std::string, std::string> present;
  for (const auto& n : names) {
    if (IsEntryOf(internal::kValuePrefix, n)) present.emplace(n, n);
  }
  *out = InOrder(k.fd, std::move(present));
  return ERROR_SUCCESS;
}

// Order-file bookkeeping; the caller holds the key's lock. Failures here
// never fail the change itself: enumeration copes with a stale order file.
void AddOrder(int fd, const std::string& entry, mode_t mode) {
  // Read besides the lines because ReadOrder drops an unfinished last line; only the raw text
  // shows that there is one.
  std::string raw;
  internal::ReadAll(fd, ".order", &raw);
  std::vector<std::string> lines = ReadOrder(fd);
  if (std::find(lines.begin(), lines.end(), entry) == lines.end()) {
    int of = openat(fd, ".order", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (of < 0) return;
    Fd guard(of);
    struct stat ost;
    // A new order file gets the key's owner, group and file mode whatever
    // the umask says.
    if (fstat(of, &ost) == 0 && ost.st_size == 0) {
      struct stat kst;
      if (geteuid() == 0 && fstat(fd, &kst) == 0) (void)!fchown(of, kst.st_uid, kst.st_gid);
      (void)fchmod(of, mode);
    }
    // If a writer died in the middle of a line, the leading line break closes its fragment: after
    // k_a and a torn k_ne, adding k_b gives the lines k_a, k_ne, k_b. Without it the last would
    // read k_nek_b and the new entry would lose its place. InOrder passes over a fragment that
    // matches no entry.
    std::string line = (!raw.empty() && raw.back() != '\n') ? "\n" : "";
    line += entry + "\n";
    ssize_t n = write(of, line.data(), line.size());
    (void)n;
    return;
  }
  // Listed already: a leftover of an entry that is gone. The new entry is
  // the newest, so it moves to the end.
  std::string text;
  for (const auto& l : lines) {
    if (l != entry) text += l + "\n";
  }
  text += entry + "\n";
  internal::WriteAtomic(fd, ".order", text, mode);
}

void RemoveOrder(int fd, const std::string& entry, mode_t mode) {
  std::string text;
  struct stat st;
  for (const auto& l : ReadOrder(fd)) {
    if (l == entry) continue;
    // Prune what no longer exists here (volatile subkeys live elsewhere and
    // are kept).
    if (IsEntryOf(internal::kValuePrefix, l) && fstatat(fd, l.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    text += l + "\n";
  }
  internal::WriteAtomic(fd, ".order", text, mode);
}

// Looks up subkey name of k: a persistent subkey in k's own directory, else
// a volatile one in its shadow (or, for a volatile k, in its own directory).
Win32Error FindChild(const KeyRef& k, std::string_view name, Child* c, Fd* fd) {
  std::string entry = EntryName(internal::kKeyPrefix, name);
  bool hashed = internal::IsHashedEntry(entry);
  auto try_at = [&](int base, bool vol) -> int {
    int f = openat(base, entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (f < 0) return errno;
    Fd guard(f);
    if (!Alive(f)) return ENOENT;
    struct stat st;
    // In a shadow, a directory without .key only shadows a persistent key.
    if (vol && fstatat(f, ".key", &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // A hashed entry can stand for more than one name, so the name stored in .key decides whether
    // this is the key asked for.
    if (hashed) {
      std::string stored;
      if (!ReadKeyName(f, &stored) || FoldName(stored) != FoldName(name)) return ENOENT;
    }
    *fd = std::move(guard);
    c->entry = entry;
    c->is_volatile = vol;
    return 0;
  };
  if (k.is_volatile) {
    int r = try_at(k.fd, true);
    return r ? FromErrno(r) : ERROR_SUCCESS;
  }
  int r = try_at(k.fd, false);
  if (r == 0) return ERROR_SUCCESS;
  // Only plain absence leads on to the shadow. Any other failure, such as missing permission, is
  // reported at once, so that a volatile key of the same name does not hide it and Create does not
  // take the key for missing.
  if (r != ENOENT) return FromErrno(r);
  Fd shadow = OpenShadow(k);
  if (!shadow.ok()) return ERROR_FILE_NOT_FOUND;
  r = try_at(shadow.get(), true);
  return r ? FromErrno(r) : ERROR_SUCCESS;
}

// Creates (when missing) the shadow directories from the volatile root down
// to persistent key k, each with its persistent counterpart's owner, group
// and mode, and returns the innermost.
Win32Error EnsureShadow(const KeyRef& k, Fd* out) {
  if (!paths::MakeDirs(k.store->vdir, 0750)) return FromErrno(errno);
  Fd v(open(k.store->vdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  Fd p(open(k.store->pdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!v.ok() || !p.ok()) return FromErrno(errno);
  size_t start = 0;
  // Walks both trees in step, one entry of rel at a time: p supplies the owner and mode for the
  // directory made under v. For the root key rel is empty, the loop does not run, and the volatile
  // root itself is returned.
  while (start < k.rel.size()) {
    size_t slash = k.rel.find('/', start);
    if (slash == std::string::npos) slash = k.rel.size();
    std::string comp = k.rel.substr(start, slash - start);
    start = slash + 1;
    Fd np(openat(p.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!np.ok()) return FromErrno(errno);
    struct stat st;
    if (fstat(np.get(), &st) != 0) return FromErrno(errno);
    // Made with 0700 and opened up only after the owner is set. The chmod gives the exact mode
    // whatever the umask, and follows the chown because that can clear set-id bits. A directory
    // that exists already keeps its owner and mode.
    if (mkdirat(v.get(), comp.c_str(), 0700) == 0) {
      if (fchownat(v.get(), comp.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        // Not root: the shadow stays the creator's.
      }
      fchmodat(v.get(), comp.c_str(), st.st_mode & 07777, 0);
    } else if (errno != EEXIST) {
      return FromErrno(errno);
    }
    Fd nv(openat(v.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!nv.ok()) return FromErrno(errno);
    v = std::move(nv);
    p = std::move(np);
  }
  *out = std::move(v);
  return ERROR_SUCCESS;
}

// Writes one small file into a directory that nobody else sees yet.
int WritePlain(int dirfd, const char* name, const std::string& data, const struct stat& owner) {
  int f = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f < 0) return errno;
  Fd guard(f);
  if (!data.empty() && write(f, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    return errno ? errno : EIO;
  if (fchown(f, owner.st_uid, owner.st_gid) != 0) {
    // Not root: the file stays the creator's.
  }
  // The key directory's mode without the execute bits: 0750 gives 0640, 0755 gives 0644.
  if (fchmod(f, owner.st_mode & 0666) != 0) return errno;
  return 0;
}

// Creates subkey name of k, which the caller has locked and found missing.
// The key is built under a temporary name and renamed into place, so other
// processes see it complete or not at all.
Win32Error CreateChildLocked(const KeyRef& k, std::string_view name, bool vol, Child* c, Fd* fd) {
  struct stat pst;
  if (fstat(k.fd, &pst) != 0) return FromErrno(errno);
  std::string entry = EntryName(internal::kKeyPrefix, name);
  Fd shadow;
  int base = k.fd;
  // A volatile subkey of a persistent key goes into the shadow, which may have to be made first.
  // Its owner and mode still come from k's own directory.
  if (vol && !k.is_volatile) {
    if (Win32Error e = EnsureShadow(k, &shadow)) return e;
    base = shadow.get();
  }
  if (internal::IsHashedEntry(entry)) {
    // A long name whose hash another live key's name shares, in either tree:
    // refused, never mistaken for a leftover.
    auto live_key_at = [&entry](int dir) {
      Fd other(openat(dir, entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      std::string stored;
      return other.ok() && Alive(other.get()) && ReadKeyName(other.get(), &stored);
    };
    if (live_key_at(k.fd)) return ERROR_INVALID_PARAMETER;
    if (!k.is_volatile) {
      Fd sh = OpenShadow(k);
      if (sh.ok() && live_key_at(sh.get())) return ERROR_INVALID_PARAMETER;
    }
  }
  // Whatever else stands at the new key's place is a leftover (a stale
  // shadow, a key a crashed deletion marked): the lookup under the lock
  // found no key.
  if (int e = internal::RemoveTree(base, entry)) return FromErrno(e);
  // A new persistent key must not take over the shadow of an earlier key of that name, or the
  // volatile subkeys of that one would show up below it.
  if (!vol && !k.is_volatile) {
    Fd old_shadow = OpenShadow(k);
    if (old_shadow.ok()) internal::RemoveTree(old_shadow.get(), entry);
  }
  Fd tmp_fd;
  // Built beside its final place, so that the rename stays within one directory and needs no copy.
  std::string tmp = internal::MakeTempDir(base, &tmp_fd);
  if (tmp.empty()) return FromErrno(errno);
  int t = tmp_fd.get();
  // Both files are in place before the rename, so whoever finds the key can read its name and take
  // its lock.
  int err = WritePlain(t, ".key", EncodeKeyMeta(name, vol), pst);
  if (!err) err = WritePlain(t, ".lock", std::string(), pst);
  if (!err) {
    if (fchown(t, pst.st_uid, pst.st_gid) != 0) {
      // Not root: the key stays the creator's.
    }
    if (fchmod(t, pst.st_mode & 07777) != 0) err = errno;
  }
  if (!err && renameat(base, tmp.c_str(), base, entry.c_str()) != 0) err = errno;
  if (err) {
    internal::RemoveTree(base, tmp);
    return FromErrno(err);
  }
  // Comes after the rename; a process that dies between the two leaves a key without a line, which
  // InOrder puts last. The line goes into k's own order file even when the key lies in the shadow,
  // so persistent and volatile subkeys share one order.
  AddOrder(k.fd, entry, pst.st_mode & 0666);
  Fd made(openat(base, entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!made.ok()) return FromErrno(errno);
  *fd = std::move(made);
  c->entry = entry;
  c->is_volatile = vol;
  return ERROR_SUCCESS;
}

// Only the presence of the file counts. Marking a key twice is no error, since O_EXCL is not
// given.
int MarkDeleted(int keyfd) {
  int f = openat(keyfd, ".deleted", O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (f < 0) return errno;
  close(f);
  return 0;
}

// Marks every key below k deleted, top down. A marked key takes no new
// entries (every change checks the mark under the key's lock), so each
// listing is final.
void MarkSubtree(const KeyRef& k) {
  std::vector<Child> children;
  if (ListSubkeys(k, &children) != ERROR_SUCCESS) return;
  for (const auto& c : children) {
    Fd cfd = OpenChild(k, c);
    if (!cfd.ok()) continue;
    {
      // The lock is held for the mark alone and given up before going deeper, so locks do not pile
      // up with the depth of the tree. The child is marked first and listed after that, by the
      // recursive call.
      KeyLock lock;
      if (lock.Acquire(cfd.get()) == 0) MarkDeleted(cfd.get());
    }
    MarkSubtree(KeyRef{k.store, cfd.get(), c.is_volatile, ChildRel(k, c.entry)});
  }
}

// Deletes child c of k (with everything below it when recursive); the
// caller holds k's lock. The key is marked deleted first, so that handles
// open on it answer ERROR_KEY_DELETED, then moved aside in one rename and
// removed.
Win32Error DeleteChildLocked(const KeyRef& k, const Child& c, bool recursive) {
  Fd shadow;
  int base = k.fd;
  if (c.is_volatile && !k.is_volatile) {
    shadow = OpenShadow(k);
    if (!shadow.ok()) return ERROR_FILE_NOT_FOUND;
    base = shadow.get();
  }
  Fd cfd(openat(base, c.entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!cfd.ok()) return FromErrno(errno);
  struct stat bst, cst;
  if (fstat(base, &bst) != 0 || fstat(cfd.get(), &cst) != 0) return FromErrno(errno);
  // Removing an entry takes write access to the directory that holds it; access to the key itself
  // is asked for too, because its content goes with it.
  if (!internal::MayAccess(bst, W_OK | X_OK) || !internal::MayAccess(cst, W_OK | X_OK))
    return ERROR_ACCESS_DENIED;
  KeyRef child{k.store, cfd.get(), c.is_volatile, ChildRel(k, c.entry)};
  {
    // Waits for a change in progress in the child. The test for subkeys and the mark happen under
    // one hold of this lock, so no subkey can be added between them.
    KeyLock lock;
    if (int e = lock.Acquire(cfd.get())) return FromErrno(e);
    if (!Alive(cfd.get())) return ERROR_FILE_NOT_FOUND;
    if (!recursive) {
      std::vector<Child> grandchildren;
      if (Win32Error e = ListSubkeys(child, &grandchildren)) return e;
      if (!grandchildren.empty()) return ERROR_ACCESS_DENIED;
    }
    if (int e = MarkDeleted(cfd.get())) return FromErrno(e);
  }
  if (recursive) MarkSubtree(child);
  std::string trash = internal::kTrashPrefix + internal::TempName().substr(5);
  // If the move fails, the key is removed where it stands. It carries its mark already, so lookups
  // pass over it meanwhile.
  if (renameat(base, c.entry.c_str(), base, trash.c_str()) != 0) trash = c.entry;
  internal::RemoveTree(base, trash);
  // The shadow of a persistent child holds its volatile subkeys, and they go with it.
  if (!c.is_volatile && !k.is_volatile) {
    Fd child_shadow = OpenShadow(k);
    if (child_shadow.ok()) internal::RemoveTree(child_shadow.get(), c.entry);
  }
  struct stat kst;
  if (fstat(k.fd, &kst) == 0) RemoveOrder(k.fd, c.entry, kst.st_mode & 0666);
  return ERROR_SUCCESS;
}

// Takes the lock of a key a handle refers to; a key deleted meanwhile
// answers ERROR_KEY_DELETED (its directory, and with it the lock file, may
// be gone already).
Win32Error LockLiveKey(KeyLock* lock, int fd, struct stat* st = nullptr) {
  if (int e = lock->Acquire(fd)) return Alive(fd) ? FromErrno(e) : ERROR_KEY_DELETED;
  // Must follow the lock: a deletion sets its mark while holding it, so a key found alive here
  // stays unmarked until the caller lets go.
  if (!Alive(fd, st)) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

uint32_t GrantedAccess(const struct stat& st) {
  // Either right also needs search permission, as entries are reached through the directory. Write
  // without read gives KEY_WRITE alone; neither gives 0, which Create answers with
  // ERROR_ACCESS_DENIED.
  uint32_t mask = 0;
  if (internal::MayAccess(st, R_OK | X_OK)) mask |= KEY_READ;
  if (internal::MayAccess(st, W_OK | X_OK)) mask |= KEY_WRITE;
  return mask == (KEY_READ | KEY_WRITE) ? KEY_ALL_ACCESS : mask;
}

bool AccessAllows(const struct stat& st, uint32_t access) {
  // Turns the requested rights into the permissions they need and answers for the request as a
  // whole, where GrantedAccess reports what is there. A request with none of the bits below needs
  // search permission only.
  int want = X_OK;
  if (access & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | 0x0010)) want |= R_OK;
  if (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x0020)) want |= W_OK;
  return internal::MayAccess(st, want);
}

Win32Error ReadValue(int fd, std::string_view name, ValueRec* v) {
  std::string entry = EntryName(internal::kValuePrefix, name);
  std::string raw;
  // QueryValue gets here without holding the key's lock and counts on WriteAtomic replacing a
  // value file as a whole.
  if (int e = internal::ReadAll(fd, entry, &raw)) return FromErrno(e);
  if (!DecodeValue(raw, v)) return ERROR_REGISTRY_CORRUPT;
  if (internal::IsHashedEntry(entry) && FoldName(v->name) != FoldName(name))
    return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

bool ValidSetType(uint32_t type, size_t size) {
  if (type > kMaxKnownType) return false;
  if ((type == REG_DWORD || type == 5) && size != 4) return false;  // 5: big-endian dword
  if (type == REG_QWORD && size != 8) return false;
  return true;
}

std::mutex& SweepMutex() {
  static std::mutex m;
  return m;
}

// Removes what killed writers left behind, once per process and store.
void SweepOnce(const std::string& pdir, const std::string& vdir) {
  static std::set<std::pair<std::string, std::string>> swept;
  static pid_t swept_by = 0;
  std::lock_guard<std::mutex> lock(SweepMutex());
  if (swept_by != getpid()) {  // a forked child is a process of its own
    swept.clear();
    swept_by = getpid();
  }
  // Noted before the sweep, so a folder that cannot be opened is not tried again. The pair is
  // compared as text: another spelling of the same folders sweeps once more.
  if (!swept.insert({pdir, vdir}).second) return;
  for (const auto& dir : {pdir, vdir}) {
    Fd fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.ok()) internal::SweepTree(fd.get());
  }
}

}  // namespace

namespace {

NodePtr MakeChild(const NodePtr& parent, std::string_view name, const Child& c, Fd fd,
                  uint32_t access) {
  auto n = std::make_shared<Node>();
  n->store = parent->store;
  n->parent = parent;
  n->entry = c.entry;
  n->rel = ChildRel(Ref(*parent), c.entry);
  n->path = JoinPath(parent->path, name);
  n->fd = std::move(fd);
  n->is_volatile = c.is_volatile;
  n->access = access;
  return n;
}

NodePtr CloneNode(const Node& n, uint32_t access) {
  auto c = std::make_shared<Node>();
  c->store = n.store;
  c->parent = n.parent;
  c->entry = n.entry;
  c->rel = n.rel;
  c->path = n.path;
  // Duplicated, so that each node closes a descriptor of its own. The parent is copied as well,
  // which lets the clone be deleted through an empty subkey just like the original.
  c->fd = Fd(fcntl(n.fd.get(), F_DUPFD_CLOEXEC, 0));
  c->is_volatile = n.is_volatile;
  c->access = access;
  return c->fd.ok() ? c : nullptr;
}

Win32Error SplitKeyPath(std::string_view subkey, std::vector<std::string_view>* parts) {
  *parts = SplitPath(subkey);
  for (auto p : *parts) {
    if (!KeyNameOk(p)) return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

std::string FullPath(const std::string& base, const std::vector<std::string_view>& parts) {
  std::string out = base;
  for (auto p : parts) out = JoinPath(out, p);
  return out;
}

std::string ValuePath(const Node& n, std::string_view name) {
  std::string out = n.path;
  out += '\\';
  out.append(name);
  return out;
}

// Walks parts down from start; every step needs search permission only.
Win32Error Walk(NodePtr start, const std::vector<std::string_view>& parts, size_t count,
                NodePtr* out) {
  NodePtr cur = std::move(start);
  // count may stop short of the end: the delete calls pass parts.size() - 1 to reach the parent,
  // which for a single part is start itself. Open replaces the KEY_READ of the last node with the
  // access it was asked for.
  for (size_t i = 0; i < count; ++i) {
    Child c;
    Fd fd;
    if (Win32Error e = FindChild(Ref(*cur), parts[i], &c, &fd)) return e;
    cur = MakeChild(cur, parts[i], c, std::move(fd), KEY_READ);
  }
  *out = std::move(cur);
  return ERROR_SUCCESS;
}

}  // namespace

std::string Key::Path() const { return node_ ? node_->path : std::string(); }

Win32Error Key::Open(std::string_view subkey, Key* out, uint32_t access) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  if (!out) return ERROR_INVALID_PARAMETER;
  std::vector<std::string_view> parts;
  if (Win32Error e = SplitKeyPath(subkey, &parts)) return e;
  if (Win32Error e = internal::CheckFault("open", FullPath(node_->path, parts))) return e;
  if (!Alive(node_->fd.get())) return ERROR_KEY_DELETED;
  NodePtr target;
  // A copy is needed because the access is set on target below; otherwise the rights of this
  // handle would change along with it.
  if (parts.empty()) {
    target = CloneNode(*node_, access);
    if (!target) return FromErrno(errno);
  } else {
    if (Win32Error e = Walk(node_, parts, parts.size(), &target)) return e;
  }
  struct stat st;
  if (fstat(target->fd.get(), &st) != 0) return FromErrno(errno);
  // All or nothing, and judged by the target alone. out is assigned last, so after a failure it
  // still holds what it held before.
  if (!AccessAllows(st, access)) return ERROR_ACCESS_DENIED;
  target->access = access;
  out->node_ = std::move(target);
  return ERROR_SUCCESS;
}

Win32Error Key::Create(std::string_view subkey, Key* out, uint32_t options, bool* created) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  if (!out || (options & ~REG_OPTION_VOLATILE) != 0) return ERROR_INVALID_PARAMETER;
  std::vector<std::string_view> parts;
  if (Win32Error e = SplitKeyPath(subkey, &parts)) return e;
  if (Win32Error e = internal::CheckFault("create", FullPath(node_->path, parts))) return e;
  if (!Alive(node_->fd.get())) return ERROR_KEY_DELETED;
  bool vol = (options & REG_OPTION_VOLATILE) != 0;
  bool made = false;
  NodePtr cur = node_;
  if (parts.empty()) {
    cur = CloneNode(*node_, KEY_READ);
    if (!cur) return FromErrno(errno);
  }
  for (auto part : parts) {
    Child c;
    Fd fd;
    // Looks without the lock first. Only when the key is missing is the parent locked and the
    // lookup repeated, since another process may have created it in between. Keys that exist are
    // thus opened without locking.
    Win32Error e = FindChild(Ref(*cur), part, &c, &fd);
    // Reset for each part, so created speaks of the last one only. If just A exists, creating
    // A\B\C makes B and C and reports true; if only C was there to be opened, it reports false.
    made = false;
    if (e == ERROR_FILE_NOT_FOUND) {
      KeyLock lock;
      if (Win32Error le = LockLiveKey(&lock, cur->fd.get())) return le;
      e = FindChild(Ref(*cur), part, &c, &fd);
      if (e == ERROR_FILE_NOT_FOUND) {
        // Below a volatile key there is no place in the persistent tree where a persistent key
        // could be stored.
        if (!vol && cur->is_volatile) return ERROR_CHILD_MUST_BE_VOLATILE;
        e = CreateChildLocked(Ref(*cur), part, vol, &c, &fd);
        made = (e == ERROR_SUCCESS);
      }
    }
    if (e) return e;
    cur = MakeChild(cur, part, c, std::move(fd), KEY_READ);
  }
  struct stat st;
  if (fstat(cur->fd.get(), &st) != 0) return FromErrno(errno);
  uint32_t granted = GrantedAccess(st);
  if (granted == 0) return ERROR_ACCESS_DENIED;
  cur->access = granted;
  out->node_ = std::move(cur);
  if (created) *created = made;
  return ERROR_SUCCESS;
}

Win32Error Key::DeleteKey(std::string_view subkey) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  std::vector<std::string_view> parts;
  if (Win32Error e = SplitKeyPath(subkey, &parts)) return e;
  if (Win32Error e = internal::CheckFault("deletekey", FullPath(node_->path, parts))) return e;
  if (!Alive(node_->fd.get())) return ERROR_KEY_DELETED;
  NodePtr parent;
  if (parts.empty()) {
    // The key itself: its parent deletes it, if it is still the same key.
    if (!node_->parent) return ERROR_ACCESS_DENIED;
    parent = node_->parent;
  } else if (Win32Error e = Walk(node_, parts, parts.size() - 1, &parent)) {
    return e;
  }
  KeyLock lock;
  // It is the parent that gets locked, because the entry and the order line to be removed are
  // there. If the parent is gone, a handle deleting itself answers ERROR_KEY_DELETED, while a
  // named subkey is simply not found.
  if (Win32Error le = LockLiveKey(&lock, parent->fd.get()))
    return (le == ERROR_KEY_DELETED && !parts.empty()) ? ERROR_FILE_NOT_FOUND : le;
  Child c;
  if (parts.empty()) {
    c.entry = node_->entry;
    c.is_volatile = node_->is_volatile;
    // The entry may hold a new key of the same name by now. Inode and device tell whether it is
    // still the directory this handle has open; if not, nothing is deleted.
    Fd now = OpenChild(Ref(*parent), c);
    struct stat a, b;
    if (!now.ok() || fstat(now.get(), &a) != 0 || fstat(node_->fd.get(), &b) != 0 ||
        a.st_ino != b.st_ino || a.st_dev != b.st_dev)
      return ERROR_KEY_DELETED;
  } else {
    Fd fd;
    if (Win32Error e = FindChild(Ref(*parent), parts.back(), &c, &fd)) return e;
  }
  return DeleteChildLocked(Ref(*parent), c, false);
}

Win32Error Key::DeleteTree(std::string_view subkey) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  std::vector<std::string_view> parts;
  if (Win32Error e = SplitKeyPath(subkey, &parts)) return e;
  if (Win32Error e = internal::CheckFault("deletekey", FullPath(node_->path, parts))) return e;
  if (!Alive(node_->fd.get())) return ERROR_KEY_DELETED;
  if (!parts.empty()) {
    NodePtr parent;
    if (Win32Error e = Walk(node_, parts, parts.size() - 1, &parent)) return e;
    KeyLock lock;
    if (Win32Error le = LockLiveKey(&lock, parent->fd.get()))
      return le == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : le;
    Child c;
    Fd fd;
    if (Win32Error e = FindChild(Ref(*parent), parts.back(), &c, &fd)) return e;
    return DeleteChildLocked(Ref(*parent), c, true);
  }
  // Empty subkey: everything below this key goes, the key stays.
  KeyLock lock;
  struct stat st;
  if (Win32Error le = LockLiveKey(&lock, node_->fd.get(), &st)) return le;
  if (!internal::MayAccess(st, W_OK | X_OK)) return ERROR_ACCESS_DENIED;
  KeyRef self = Ref(*node_);
  std::vector<Child> children;
  if (Win32Error e = ListSubkeys(self, &children)) return e;
  // Subkeys go one at a time and the first error ends the call: those before it are gone, and the
  // values and the order file have not been touched.
  for (const auto& c : children) {
    if (Win32Error e = DeleteChildLocked(self, c, true)) return e;
  }
  std::vector<std::string> values;
  if (Win32Error e = ListValues(self, &values)) return e;
  for (const auto& v : values) {
    if (unlinkat(node_->fd.get(), v.c_str(), 0) != 0 && errno != ENOENT) return FromErrno(errno);
  }
  internal::WriteAtomic(node_->fd.get(), ".order", std::string(), st.st_mode & 0666);
  return ERROR_SUCCESS;
}

Win32Error Key::SetValue(std::string_view name, uint32_t type, const void* data,
                         size_t size) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  // A null pointer is accepted with size 0, which stores an empty value. The upper limit exists
  // because QueryValue reports sizes in 32 bits.
  if (!ValueNameOk(name) || (!data && size != 0) || size > UINT32_MAX || !ValidSetType(type, size))
    return ERROR_INVALID_PARAMETER;
  // What counts is the access the handle got when it was opened; a later SetKeyAccess does not
  // change it, though the file system still applies its own permissions to the write.
  if (!(node_->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (Win32Error e = internal::CheckFault("setvalue", ValuePath(*node_, name))) return e;
  int fd = node_->fd.get();
  KeyLock lock;
  struct stat st;
  if (Win32Error le = LockLiveKey(&lock, fd, &st)) return le;
  std::string entry = EntryName(internal::kValuePrefix, name);
  ValueRec rec;
  rec.type = type;
  if (size) rec.data.assign(static_cast<const char*>(data), size);
  std::string old;
  // The old file is read for its name and to learn whether a new order line is needed. One that
  // cannot be decoded is overwritten under the caller's spelling and gets no new line, as the
  // entry existed.
  int r = internal::ReadAll(fd, entry, &old);
  bool exists = (r == 0);
  ValueRec prev;
  // A name that merely shares the hash of the stored one is refused instead of overwriting the
  // other value.
  if (exists && DecodeValue(old, &prev)) {
    // The name keeps the spelling it was created with.
    if (internal::IsHashedEntry(entry) && FoldName(prev.name) != FoldName(name))
      return ERROR_INVALID_PARAMETER;
    rec.name = prev.name;
  } else if (r != 0 && r != ENOENT) {
    return FromErrno(r);
  } else {
    rec.name = std::string(name);
  }
  if (int w = internal::WriteAtomic(fd, entry, EncodeValue(rec), st.st_mode & 0666))
    return FromErrno(w);
  // Only a new value gets a line; an overwritten one keeps its place in the enumeration.
  if (!exists) AddOrder(fd, entry, st.st_mode & 0666);
  return ERROR_SUCCESS;
}

Win32Error Key::QueryValue(std::string_view name, uint32_t* type, void* data,
                           uint32_t* size) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  if (!ValueNameOk(name) || (data && !size)) return ERROR_INVALID_PARAMETER;
  if (!(node_->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (Win32Error e = internal::CheckFault("queryvalue", ValuePath(*node_, name))) return e;
  if (!Alive(node_->fd.get())) return ERROR_KEY_DELETED;
  ValueRec v;
  if (Win32Error e = ReadValue(node_->fd.get(), name, &v)) return e;
  auto len = static_cast<uint32_t>(v.data.size());
  if (type) *type = v.type;
  // Without data only type and size are reported. With it, *size is the capacity on entry: a
  // 10-byte value and a 4-byte buffer give ERROR_MORE_DATA and *size = 10, with type already set
  // and the buffer untouched.
  if (data) {
    if (*size < len) {
      *size = len;
      return ERROR_MORE_DATA;
    }
    if (len) std::memcpy(data, v.data.data(), len);
  }
  if (size) *size = len;
  return ERROR_SUCCESS;
}

Win32Error Key::DeleteValue(std::string_view name) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  if (!ValueNameOk(name)) return ERROR_INVALID_PARAMETER;
  if (!(node_->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (Win32Error e = internal::CheckFault("deletevalue", ValuePath(*node_, name))) return e;
  int fd = node_->fd.get();
  KeyLock lock;
  struct stat st;
  if (Win32Error le = LockLiveKey(&lock, fd, &st)) return le;
  ValueRec v;
  // Read before the unlink because the entry name cannot tell two names with the same hash apart;
  // a value that only shares the hash must stay.
  if (Win32Error e = ReadValue(fd, name, &v)) return e;
  std::string entry = EntryName(internal::kValuePrefix, name);
  if (unlinkat(fd, entry.c_str(), 0) != 0) return FromErrno(errno);
  // Should the process die before this, the stale line does no harm: listings skip lines that have
  // no entry.
  RemoveOrder(fd, entry, st.st_mode & 0666);
  return ERROR_SUCCESS;
}

Win32Error Key::EnumKey(uint32_t index, std::string* name) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  if (!name) return ERROR_INVALID_PARAMETER;
  if (!(node_->access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  if (Win32Error e = internal::CheckFault("enumkey", node_->path)) return e;
  // A subkey deleted between the listing and the read is skipped by listing
  // again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!Alive(node_->fd.get())) return ERROR_KEY_DELETED;
    std::vector<Child> children;
    if (Win32Error e = ListSubkeys(Ref(*node_), &children)) return e;
    // The index counts in a listing made afresh at every call. Deleting subkey 0 moves subkey 1 to
    // 0, so a loop that deletes as it goes must keep asking for 0 or work from the end.
    if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
    Fd cfd = OpenChild(Ref(*node_), children[index]);
    std::string stored;
    if (cfd.ok() && ReadKeyName(cfd.get(), &stored)) {
      *name = stored;
      return ERROR_SUCCESS;
    }
    if (cfd.ok() && errno == EACCES) return ERROR_ACCESS_DENIED;
  }
  return ERROR_NO_MORE_ITEMS;
}

Win32Error Key::EnumValue(uint32_t index, std::string* name, uint32_t* type,
                          std::vector<uint8_t>* data) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  if (!name) return ERROR_INVALID_PARAMETER;
  if (!(node_->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (Win32Error e = internal::CheckFault("enumvalue", node_->path)) return e;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!Alive(node_->fd.get())) return ERROR_KEY_DELETED;
    std::vector<std::string> values;
    if (Win32Error e = ListValues(Ref(*node_), &values)) return e;
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    std::string raw;
    int r = internal::ReadAll(node_->fd.get(), values[index], &raw);
    // Deleted between the listing and the read: list again, as EnumKey does, for four rounds at
    // most.
    if (r == ENOENT) continue;
    if (r) return FromErrno(r);
    ValueRec v;
    if (!DecodeValue(raw, &v)) return ERROR_REGISTRY_CORRUPT;
    *name = v.name;
    if (type) *type = v.type;
    if (data) data->assign(v.data.begin(), v.data.end());
    return ERROR_SUCCESS;
  }
  return ERROR_NO_MORE_ITEMS;
}

Win32Error Key::QueryInfo(KeyInfo* info) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  if (!info) return ERROR_INVALID_PARAMETER;
  if (!(node_->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  struct stat st;
  if (!Alive(node_->fd.get(), &st)) return ERROR_KEY_DELETED;
  KeyRef self = Ref(*node_);
  KeyInfo out;
  out.is_volatile = node_->is_volatile;
  auto ns = [](const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  out.last_write_unix_ns = ns(st.st_mtim);
  // The directory's own time can miss a line appended to .order, and for a new volatile subkey of
  // a persistent key that line may be the only change made there. So the later of the two times
  // counts.
  struct stat ost;
  if (fstatat(node_->fd.get(), ".order", &ost, AT_SYMLINK_NOFOLLOW) == 0)
    out.last_write_unix_ns = std::max(out.last_write_unix_ns, ns(ost.st_mtim));
  std::vector<Child> children;
  if (Win32Error e = ListSubkeys(self, &children)) return e;
  for (const auto& c : children) {
    Fd cfd = OpenChild(self, c);
    std::string stored;
    // A key that cannot be read is left out, so the count can be lower than the number of entries
    // listed. Values are treated the same way below.
    if (!cfd.ok() || !ReadKeyName(cfd.get(), &stored)) continue;
    ++out.subkeys;
    out.max_subkey_name_chars =
        std::max(out.max_subkey_name_chars, static_cast<uint32_t>(internal::Utf16Length(stored)));
  }
  std::vector<std::string> values;
  if (Win32Error e = ListValues(self, &values)) return e;
  for (const auto& entry : values) {
    std::string raw;
    ValueRec v;
    if (internal::ReadAll(node_->fd.get(), entry, &raw) != 0 || !DecodeValue(raw, &v)) continue;
    ++out.values;
    out.max_value_name_chars =
        std::max(out.max_value_name_chars, static_cast<uint32_t>(internal::Utf16Length(v.name)));
    out.max_value_bytes = std::max(out.max_value_bytes, static_cast<uint32_t>(v.data.size()));
  }
  *info = out;
  return ERROR_SUCCESS;
}

Win32Error Key::SetDword(std::string_view name, uint32_t v) const {
  uint8_t b[4];
  // Low byte first on every host: 5000 is stored as 88 13 00 00. QueryDword puts the bytes
  // together the same way.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return SetValue(name, REG_DWORD, b, sizeof b);
}

Win32Error Key::SetQword(std::string_view name, uint64_t v) const {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return SetValue(name, REG_QWORD, b, sizeof b);
}

Win32Error Key::SetString(std::string_view name, std::string_view utf8, uint32_t type) const {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> data = Utf8ToRegSz(utf8);
  return SetValue(name, type, data.data(), data.size());
}

Win32Error Key::SetMultiString(std::string_view name, const std::vector<std::string>& utf8) const {
  // The strings a and bc become the units a 0 b c 0 0, twelve bytes: each string brings its own
  // zero, and one more ends the list. An empty vector stores that last zero alone, which
  // QueryMultiString reads back as an empty list.
  std::vector<uint8_t> data;
  for (const auto& s : utf8) {
    // An empty string would end the list early and drop what follows it.
    if (s.empty()) return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> one = Utf8ToRegSz(s);
    data.insert(data.end(), one.begin(), one.end());
  }
  data.push_back(0);
  data.push_back(0);
  return SetValue(name, REG_MULTI_SZ, data.data(), data.size());
}

Win32Error Key::SetBinary(std::string_view name, const std::vector<uint8_t>& v) const {
  return SetValue(name, REG_BINARY, v.data(), v.size());
}

namespace {

// Reads a value whole, for the typed helpers.
Win32Error QueryAll(const Key& key, std::string_view name, uint32_t* type,
                    std::vector<uint8_t>* data) {
  // Asks for the size, then reads. If the value grew in between, the read says so and another
  // round follows; if it shrank, the second resize cuts the buffer down. After four rounds the
  // caller gets ERROR_MORE_DATA.
  uint32_t size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (Win32Error e = key.QueryValue(name, type, nullptr, &size)) return e;
    data->resize(size);
    Win32Error e = key.QueryValue(name, type, data->data(), &size);
    if (e == ERROR_MORE_DATA) continue;  // grew in between
    if (e) return e;
    data->resize(size);
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

}  // namespace

Win32Error Key::QueryDword(std::string_view name, uint32_t* v) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  if (!v) return ERROR_INVALID_PARAMETER;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (Win32Error e = QueryAll(*this, name, &type, &data)) return e;
  // Nothing is converted: a QWORD, or a dword stored as type 5, is a mismatch even though it holds
  // a number.
  if (type != REG_DWORD) return ERROR_DATATYPE_MISMATCH;
  if (data.size() != 4) return ERROR_INVALID_DATA;
  *v = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
  return ERROR_SUCCESS;
}

Win32Error Key::QueryQword(std::string_view name, uint64_t* v) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  if (!v) return ERROR_INVALID_PARAMETER;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (Win32Error e = QueryAll(*this, name, &type, &data)) return e;
  if (type != REG_QWORD) return ERROR_DATATYPE_MISMATCH;
  if (data.size() != 8) return ERROR_INVALID_DATA;
  uint64_t out = 0;
  for (int i = 0; i < 8; ++i) out |= static_cast<uint64_t>(data[i]) << (8 * i);
  *v = out;
  return ERROR_SUCCESS;
}

Win32Error Key::QueryString(std::string_view name, std::string* utf8) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  if (!utf8) return ERROR_INVALID_PARAMETER;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (Win32Error e = QueryAll(*this, name, &type, &data)) return e;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_DATATYPE_MISMATCH;
  *utf8 = RegSzToUtf8(data.data(), data.size());
  return ERROR_SUCCESS;
}

Win32Error Key::QueryMultiString(std::string_view name, std::vector<std::string>* utf8) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  if (!utf8) return ERROR_INVALID_PARAMETER;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (Win32Error e = QueryAll(*this, name, &type, &data)) return e;
  if (type != REG_MULTI_SZ) return ERROR_DATATYPE_MISMATCH;
  std::vector<std::string> out;
  // Works in two-byte units, so an odd last byte is ignored; start is the first unit of the
  // current string. For a 0 b c 0 0 the zero at 1 yields a, the one at 4 yields bc, and the one at
  // 5 equals start and ends the list.
  size_t units = data.size() / 2;
  size_t start = 0;
  for (size_t i = 0; i < units; ++i) {
    if (data[2 * i] != 0 || data[2 * i + 1] != 0) continue;
    if (i == start) break;  // the empty string that ends the list
    out.push_back(RegSzToUtf8(data.data() + 2 * start, 2 * (i - start)));
    start = i + 1;
  }
  // A last string without its terminator still counts.
  if (start < units && (data[2 * start] != 0 || data[2 * start + 1] != 0)) {
    // For the units a 0 b the loop above leaves start at 2 with b not yet taken. No zero follows
    // from there, so b is added as the last string.
    bool terminated = false;
    for (size_t i = start; i < units; ++i) terminated |= (data[2 * i] == 0 && data[2 * i + 1] == 0);
    if (!terminated) out.push_back(RegSzToUtf8(data.data() + 2 * start, 2 * (units - start)));
  }
  *utf8 = std::move(out);
  return ERROR_SUCCESS;
}

Win32Error Key::QueryBinary(std::string_view name, std::vector<uint8_t>* v, uint32_t* type) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  if (!v) return ERROR_INVALID_PARAMETER;
  uint32_t t = 0;
  std::vector<uint8_t> data;
  if (Win32Error e = QueryAll(*this, name, &t, &data)) return e;
  if (type) {
    *type = t;  // the caller takes any type and looks at it
  } else if (t != REG_BINARY) {
    return ERROR_DATATYPE_MISMATCH;
  }
  *v = std::move(data);
  return ERROR_SUCCESS;
}

Win32Error Key::SetKeyAccess(uid_t owner, gid_t group, unsigned mode) const {
  if (!node_) return ERROR_INVALID_HANDLE;
  if (mode > 07777) return ERROR_INVALID_PARAMETER;
  int fd = node_->fd.get();
  KeyLock lock;
  if (Win32Error le = LockLiveKey(&lock, fd)) return le;
  auto apply = [&](int dirfd) -> int {
    // fchown and fchmod fail on an O_PATH descriptor, so the empty path with AT_EMPTY_PATH and the
    // link in /proc/self/fd reach the directory instead. The owner is set first, since a chown can
    // clear set-id bits, which the chmod then sets as asked.
    if (fchownat(dirfd, "", owner, group, AT_EMPTY_PATH) != 0) return errno;
    std::string proc = "/proc/self/fd/" + std::to_string(dirfd);
    if (chmod(proc.c_str(), mode) != 0) return errno;
    std::vector<std::string> names;
    if (int e = ReadDirNames(dirfd, &names)) return e;
    for (const auto& n : names) {
      // The change covers this key and its own files; subkeys keep their owner and mode.
      if (n == "." || n == ".." || IsEntryOf(internal::kKeyPrefix, n)) continue;
      if (n.rfind(internal::kTempPrefix, 0) == 0) continue;
      if (fchownat(dirfd, n.c_str(), owner, group, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
        return errno;
      if (fchmodat(dirfd, n.c_str(), mode & 0666, 0) != 0 && errno != ENOENT) return errno;
    }
    return 0;
  };
  if (int e = apply(fd)) return FromErrno(e);
  if (!node_->is_volatile) {
    // The shadow follows, so that creating and finding volatile subkeys is subject to the same
    // rights as for persistent ones. Only the directory itself is changed, as the keys in it have
    // settings of their own.
    Fd shadow = OpenShadow(Ref(*node_));
    if (shadow.ok()) {
      if (fchownat(shadow.get(), "", owner, group, AT_EMPTY_PATH) != 0) return FromErrno(errno);
      std::string proc = "/proc/self/fd/" + std::to_string(shadow.get());
      if (chmod(proc.c_str(), mode) != 0) return FromErrno(errno);
    }
  }
  return ERROR_SUCCESS;
}

Key Store::OpenRoot(const std::string& persistent_dir, const std::string& volatile_dir) {
  internal::LoadFaultsFromEnvironment();
  paths::MakeDirs(persistent_dir, 0755);
  paths::MakeDirs(volatile_dir, 0755);
  Fd fd(open(persistent_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Key();
  struct stat st;
  // The first call only asks whether .key is there; the fstat then refills st with the directory's
  // own data, whose mode the new file takes. A .key that exists is not rewritten.
  if (fstatat(fd.get(), ".key", &st, AT_SYMLINK_NOFOLLOW) != 0 && fstat(fd.get(), &st) == 0) {
    internal::WriteAtomic(fd.get(), ".key", EncodeKeyMeta("", false), st.st_mode & 0666);
  }
  SweepOnce(persistent_dir, volatile_dir);
  auto store = std::make_shared<StoreImpl>();
  store->pdir = persistent_dir;
  store->vdir = volatile_dir;
  // parent, entry and rel stay empty, which is what makes this the root: DeleteKey refuses a key
  // without a parent, and an empty rel maps to the volatile root. All rights are set without
  // looking at the mode.
  auto node = std::make_shared<Node>();
  node->store = std::move(store);
  node->fd = std::move(fd);
  node->access = KEY_ALL_ACCESS;
  Key key;
  key.node_ = std::move(node);
  return key;
}

namespace {

std::mutex& MachineMutex() {
  static std::mutex m;
  return m;
}

Key& MachineKey() {
  // Used only with MachineMutex held, by LocalMachine and ResetMachine.
  static Key key;
  return key;
}

}  // namespace

Key Key::LocalMachine() {
  std::lock_guard<std::mutex> lock(MachineMutex());
  Key& key = MachineKey();
  // A failed open leaves the key invalid, so the next call tries again instead of keeping the
  // failure.
  if (!key.valid()) {
    internal::PrepareMachineStore();
    key = Store::OpenRoot(paths::RegistryDir(), paths::VolatileRegistryDir());
  }
  return key;
}

void Store::ResetMachine() {
  std::lock_guard<std::mutex> lock(MachineMutex());
  // The next LocalMachine opens the store anew and asks for both folders again, so changed
  // environment overrides take effect within the same process.
  MachineKey().Close();
}

}  // namespace portvane::reg
