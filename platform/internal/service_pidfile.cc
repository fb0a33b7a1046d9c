/*
 * Stores the two-file process records through which separate processes agree on the daemon behind
 * a service name, and checks them against the running system. A write replaces the state file and
 * then the pid file, each by renaming a temporary over it; a read accepts the pair only when pids
 * and owners match. A stored record alone proves nothing about a process, so the later functions
 * read /proc and compare start time and owner before a pid counts as live. No lock is taken here:
 * callers that decide or remove on the strength of a record serialise themselves.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/internal/service_internal.h"
#include "platform/paths.h"

namespace portvane::svc::internal {

// Folds ASCII letters only and leaves other bytes alone, whatever the locale. Names that differ
// only in ASCII case share their files.
std::string FileKey(const std::string& name) {
  std::string key = name;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

std::string PidFilePath(const std::string& name) {
  return paths::RunDir() + "/" + FileKey(name) + ".pid";
}

std::string StartingFilePath(const std::string& name) {
  return paths::RunDir() + "/" + FileKey(name) + ".starting";
}

std::string StateFilePath(const std::string& record_path) {
  const std::string ext = ".pid";
  // The size test must come first: for a path shorter than the extension the subtraction would
  // wrap.
  if (record_path.size() > ext.size() &&
      record_path.compare(record_path.size() - ext.size(), ext.size(), ext) == 0)
    return record_path.substr(0, record_path.size() - ext.size()) + ".state";
  return record_path + ".state";
}

namespace {

// Reads a small regular file; its owner goes to *owner.
bool ReadSmallFile(const std::string& path, std::string* text, uid_t* owner) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  char buf[256];
  ssize_t n = -1;
  // Takes at most 255 bytes and ignores the rest. An empty file, like a failed read, leaves n at 0
  // or below and counts as no file.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  text->assign(buf, static_cast<size_t>(n));
  *owner = st.st_uid;
  return true;
}

bool ParsePid(const char* text, long long* pid) {
  char extra = 0;
  // The blank before %c skips the trailing newline, so "123\n" gives one field and passes, while
  // "123 x" gives two and is refused. The upper bound keeps the later cast to pid_t from changing
  // the value.
  int fields = std::sscanf(text, "%lld %c", pid, &extra);
  return fields == 1 && *pid > 0 && *pid <= 0x7fffffff;
}

// Replaces path atomically by text.
bool WriteSmallFile(const std::string& path, const std::string& text) {
  // The temporary sits in the same directory because rename is atomic only within one file system;
  // the pid in its name keeps writing processes apart.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  // A short write counts as failure, so a truncated text is never renamed into place.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Fills *rec and *owner only after every check has passed; on false they keep what they held. Pids
// that still differ after four tries, 1 ms apart, also give false.
bool ReadPidRecord(const std::string& path, PidRecord* rec, uid_t* owner) {
  // The writer replaces the state file first and the pid file second: a
  // reader between the two sees two pids and reads again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string pid_text, state_text;
    uid_t pid_owner = 0, state_owner = 0;
    if (!ReadSmallFile(path, &pid_text, &pid_owner)) return false;
    long long pid = 0;
    if (!ParsePid(pid_text.c_str(), &pid)) return false;
    if (!ReadSmallFile(StateFilePath(path), &state_text, &state_owner)) return false;
    long long state_pid = 0;
    unsigned long long start = 0;
    unsigned state = 0, code = 0;
    if (std::sscanf(state_text.c_str(), "%lld\n%llu\n%u\n%u", &state_pid, &start, &state,
                    &code) != 4)
      return false;
    if (state < SERVICE_STOPPED || state > SERVICE_RUNNING) return false;
    if (state_pid != pid) {
      usleep(1000);
      continue;
    }
    // A state file of another owner never vouches for a pid file.
    if (state_owner != pid_owner) return false;
    rec->pid = static_cast<pid_t>(pid);
    rec->start_time = start;
    rec->state = state;
    rec->code = code;
    if (owner) *owner = pid_owner;
    return true;
  }
  return false;
}

bool WritePidRecord(const std::string& path, const PidRecord& rec) {
  if (!paths::MakeDirs(paths::RunDir())) return false;
  char buf[128];
  int len = std::snprintf(buf, sizeof buf, "%lld\n%llu\n%u\n%u\n", static_cast<long long>(rec.pid),
                          static_cast<unsigned long long>(rec.start_time), rec.state, rec.code);
  // If this step fails, the old pid file stays. Going from pid 100 to 200, a reader between the
  // two renames sees 100 against 200 and retries; when only the state changes, the pids agree
  // throughout and the new state shows at once.
  if (!WriteSmallFile(StateFilePath(path), std::string(buf, static_cast<size_t>(len))))
    return false;
  return WriteSmallFile(path, std::to_string(rec.pid) + "\n");
}

void RemovePidRecord(const std::string& path) {
  unlink(path.c_str());
  unlink(StateFilePath(path).c_str());
}

namespace {

struct ProcStat {
  char state = 0;
  uint64_t start_time = 0;
};

// Gives 0 when the count cannot be read, which makes the caller keep the zombie state it found.
long ThreadCount(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return 0;
  char line[256];
  long threads = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Threads:", 8) == 0) {
      threads = std::strtol(line + 8, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return threads;
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name may hold blanks and parentheses: fields start after the
  // last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p) return std::nullopt;
  ++p;
  // Fields from the state (3) on; the start time is field 22.
  char state = 0;
  // For "42 (a) b) S 1 ..." the text after the last ')' starts at S, so the first token is field 3
  // and counting goes on from there.
  int field = 3;
  unsigned long long start = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(p, " ", &save); tok; tok = strtok_r(nullptr, " ", &save), ++field) {
    if (field == 3) state = tok[0];
    if (field == 22) {
      start = std::strtoull(tok, nullptr, 10);
      break;
    }
  }
  if (field != 22) return std::nullopt;
  if (state == 'Z' && ThreadCount(pid) > 1) {
    // The main thread has ended but others still run (or are still being
    // torn down): the process is not gone yet and cannot be reaped.
    state = 'R';
  }
  return ProcStat{state, start};
}

}  // namespace

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  auto st = ReadProcStat(pid);
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return st->start_time;
}

std::optional<uint64_t> ZombieStartTime(pid_t pid) {
  auto st = ReadProcStat(pid);
  if (!st || (st->state != 'Z' && st->state != 'X')) return std::nullopt;
  return st->start_time;
}

// The start time tells a reused pid from the original: a record of pid 500 started at tick 9000
// does not match a later process 500 started at 12000.
bool RecordIsLive(const PidRecord& rec, uid_t file_owner) {
  auto start = ProcessStartTime(rec.pid);
  if (!start || *start != rec.start_time) return false;
  struct stat st;
  std::string proc = "/proc/" + std::to_string(rec.pid);
  // The process may have ended since its start time was read; that counts as not live.
  if (stat(proc.c_str(), &st) != 0) return false;
  return st.st_uid == file_owner;
}

}  // namespace portvane::svc::internal
