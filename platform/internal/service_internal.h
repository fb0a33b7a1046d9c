// The pieces behind ServiceControl: where service entries are kept, how the
// processes are run, and the pid file both sides share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/service.h"

namespace portvane::svc::internal {

// Where the service entries live (the registry on a machine).
class ServiceDatabase {
 public:
  virtual ~ServiceDatabase() = default;
  // ERROR_SERVICE_DOES_NOT_EXIST when there is no such service.
  virtual Win32Error Read(const std::string& name, ServiceConfig* config,
                          bool* marked_for_delete) = 0;
  // ERROR_SERVICE_EXISTS when it exists already.
  virtual Win32Error Create(const std::string& name, const ServiceConfig& config) = 0;
  virtual Win32Error MarkForDelete(const std::string& name) = 0;
  virtual Win32Error Remove(const std::string& name) = 0;
};

// The registry database: SYSTEM\CurrentControlSet\Services\<name> below
// HKLM. A key without `Type` is not a service.
std::unique_ptr<ServiceDatabase> MakeRegistryDatabase();

// Runs the processes of services.
class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;
  virtual Win32Error Install(const std::string& name, const ServiceConfig& config) = 0;
  virtual Win32Error Uninstall(const std::string& name) = 0;
  // Called only for a stopped service.
  virtual Win32Error Start(const std::string& name, const ServiceConfig& config, int timeout_ms,
                           ServiceStatus* status) = 0;
  // Called only for a running service.
  virtual Win32Error Stop(const std::string& name, int timeout_ms, ServiceStatus* status) = 0;
  virtual Win32Error Query(const std::string& name, ServiceStatus* status) = 0;
};

std::unique_ptr<ServiceBackend> MakeBuiltinBackend();

// Runs argv (no shell) and returns its exit status, or -1 when it could not
// be run; its standard output goes to *output when output is not null.
using CommandRunner = std::function<int(const std::vector<std::string>& argv, std::string* output)>;
int RunCommand(const std::vector<std::string>& argv, std::string* output);

// unit_dir: where unit files are written (/etc/systemd/system).
std::unique_ptr<ServiceBackend> MakeSystemdBackend(std::string unit_dir, CommandRunner runner);
// "portvane-<name>.service", the name lower-cased and escaped as systemd
// escapes unit names.
std::string SystemdUnitName(const std::string& name);
// The unit file for a service, or nullopt when its values cannot be carried
// safely (a line break or another control character in the command line).
std::optional<std::string> SystemdUnitText(const std::string& name, const ServiceConfig& config,
                                           int start_timeout_ms);

// The service name as file names use it (ASCII lower case).
std::string FileKey(const std::string& name);

// The pid file: run dir/<name>.pid, written by the daemon, holds the pid
// alone (so that `kill $(cat vanelink.pid)` does what it says). The state
// file beside it, run dir/<name>.state, holds the whole record, one item a
// line: pid, process start time (clock ticks after boot, from /proc),
// state, Win32 code of a failed start. The starter keeps the same record
// with state start pending in run dir/<name>.starting (and its state file
// <name>.starting.state) until the daemon is ready.
struct PidRecord {
  pid_t pid = 0;
  uint64_t start_time = 0;
  uint32_t state = SERVICE_STOPPED;
  Win32Error code = ERROR_SUCCESS;
};
std::string PidFilePath(const std::string& name);
std::string StartingFilePath(const std::string& name);
// The state file that belongs to a pid file or starting file.
std::string StateFilePath(const std::string& record_path);
// A record is read only when both files name the same pid and have the
// same owner (*owner).
bool ReadPidRecord(const std::string& path, PidRecord* rec, uid_t* owner = nullptr);
// Each file is replaced atomically, the state file first: a reader sees the
// old or the new record, never a mix.
bool WritePidRecord(const std::string& path, const PidRecord& rec);
// Removes both files of a record.
void RemovePidRecord(const std::string& path);

// The start time of a live process (not a zombie), from /proc/<pid>/stat.
std::optional<uint64_t> ProcessStartTime(pid_t pid);
// The start time of a process that has ended and waits to be reaped.
std::optional<uint64_t> ZombieStartTime(pid_t pid);
// The record names a process that still lives: same pid, same start time,
// and the file's owner is the process's owner (so a record written by
// someone else can never make us signal a process of another user).
bool RecordIsLive(const PidRecord& rec, uid_t file_owner);

}  // namespace portvane::svc::internal
