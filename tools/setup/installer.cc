/*
 * Carries out setup's three jobs, installing, uninstalling and withdrawing, as sequences of steps
 * over the registry, the services, the program files and Weaveport.ini. A step that fails reports
 * to the shared Reporter and the next one still runs; the exit code comes from the failures
 * counted there, except that a refused driver has a code of its own. One CConfigData carries ports
 * and options from the registry through the import, the timing correction and the certificate
 * choice back into both stores. The order counts: the configuration is saved before the drivers
 * start, and the helper service is started before it is asked to reload.
 */
#include "tools/setup/installer.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/config_data.h"
#include "config/ini_file.h"
#include "helper/aux_identity.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "tools/setup/certificate.h"
#include "tools/setup/files.h"
#include "tools/setup/report.h"
#include "tools/setup/signature.h"

extern char** environ;

namespace portvane::setup {
namespace {

using config::CConfigData;
using config::kDriverCount;

struct Driver {
  const char* name;          // service name
  const char* display_name;  // service display name
  const char* enumerator;    // its key below Enum
  const char* file;          // program file name
};
// The index of a row is the driver number that InstallDrivers compares with kLanboxDriver and
// passes to ParametersKeyPath, so the rows must stay in the order of that numbering.
constexpr Driver kDrivers[kDriverCount] = {
    {"Vanelink", "Orvane Portvane", "VANELINK", "vanelink"},
    {"Vanedial", "Orvane Virtual LAN-Modem", "VANEDIAL", "vanedial"},
};

constexpr const char* kHelperName = helper::kServiceName;
constexpr const char* kHelperFile = helper::kBinaryName;

constexpr const char* kOrvaneKey = "Software\\Orvane";
constexpr const char* kLanboxKey = "Software\\Orvane\\Lanbox";
constexpr const char* kEventSourcesKey = "System\\CurrentControlSet\\Services\\Eventlog\\System";
constexpr const char* kEnumKey = "System\\CurrentControlSet\\Enum";
// Keys that an earlier version could leave volatile, which blocks every
// non-volatile key below them.
constexpr const char* kVolatileCandidates[] = {
    "System\\CurrentControlSet\\Services\\Serenum",
    "System\\CurrentControlSet\\Control\\DeviceClasses\\{86e0d1e0-8089-11d0-9ce4-08003e301f73}",
};
constexpr const char* kVolatileTestKey = "_VolatileTest";

constexpr uint32_t kErrorControlIgnore = 0;
constexpr uint32_t kErrorControlNormal = 1;
constexpr uint32_t kTypesSupported = 7;  // error, warning, information
// The two limits used by CorrectTiming have different units: this one is in milliseconds, the next
// in seconds.
constexpr uint32_t kMinConnectTimeout = 2000;
constexpr uint32_t kLongExtendedTimeout = 2;
// The limit for one service in RestartDrivers and StopHelper, but for both drivers together in
// StopDriversAndWait.
constexpr int kStopWaitMs = 5000;

std::string Quote(const std::string& path) { return "\"" + path + "\""; }

reg::Key Hklm() { return reg::Key::LocalMachine(); }

std::string ServiceKeyPath(const char* name) {
  return std::string(svc::kServicesKey) + "\\" + name;
}

// Runs a program of the system's own folders and waits for it.
int RunSystemProgram(const std::string& program, const std::vector<std::string>& args) {
  // argv owns the strings that cargv points into, so it must be complete before the first pointer
  // is taken and must live until posix_spawn has returned.
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With /dev/null as standard input the tool cannot wait for an answer. Its standard output joins
  // standard error, where Reporter writes too.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number instead of setting errno; it is stored there because
  // EnsureGroup builds its report from errno.
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  int ws = 0;
  // A signal can interrupt the wait. Without the retry setup would go on while the tool still
  // runs, and would leave it unreaped.
  while (waitpid(pid, &ws, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

std::string GroupTool() {
#if PORTVANE_TESTING
  // Only a test build lets the environment name another tool. Otherwise the path is fixed and
  // absolute, and posix_spawn does not search PATH.
  if (const char* t = std::getenv("PORTVANE_TEST_GROUPADD")) return t;
#endif
  return "/usr/sbin/groupadd";
}

// The gid of portvane, creating the group when it is missing; -1 when it
// cannot be had.
long EnsureGroup(Reporter& r) {
  long gid = paths::PortvaneGid();
  if (gid >= 0) return gid;
  const std::string tool = GroupTool();
  r.Progress("creating the group portvane");
  // Another setup may create it at the same moment (the tool then fails
  // because the group exists, or because the group file is locked): what
  // counts is that the group exists afterwards.
  int rc = 0;
  // At most five runs, with 200 ms after each that leaves no group, so giving up takes at least a
  // second. A negative result ends the loop at once, because another try would hardly run better.
  for (int attempt = 0; attempt < 5; ++attempt) {
    rc = RunSystemProgram(tool, {"--system", "portvane"});
    if (rc < 0) {
      r.Failure(tool, Win32ErrorFromErrno(errno));
      return -1;
    }
    gid = paths::PortvaneGid();
    if (gid >= 0) return gid;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  r.Failure(tool, "exit status " + std::to_string(rc) + ", the group portvane was not created");
  return -1;
}

// Step 1. The key's rights (group-writable for portvane, nothing for
// others) are the store's own; RepairStoreAccess gives them to a store made
// before the group existed.
void PrepareLanboxKey(Reporter& r) {
  r.Progress("key HKLM\\Software\\Orvane\\Lanbox");
  (void)EnsureGroup(r);
  reg::Key lanbox;
  // The group is made first so that the store can give it rights to the new key. Its result is
  // ignored: EnsureGroup has reported a failure already, and the key is needed either way.
  Win32Error e = Hklm().Create(kLanboxKey, &lanbox);
  if (e != ERROR_SUCCESS) r.Failure("RegCreateKeyEx", e);
}

// The rights of every key and value: root and the group portvane, the
// extended per-port data writable by the group, nothing for others.
void RepairStoreAccess(Reporter& r) {
  Win32Error e = reg::RepairMachineAccess();
  if (e != ERROR_SUCCESS) r.Failure("RegSetKeySecurity", e);
}

// Step 2.
void RepairVolatileKeys(Reporter& r) {
  for (const char* path : kVolatileCandidates) {
    reg::Key key;
    if (Hklm().Open(path, &key, reg::KEY_ALL_ACCESS) != ERROR_SUCCESS) continue;
    reg::Key test;
    bool created = false;
    // Whether the key is volatile is found by trial: a non-volatile key cannot be made below a
    // volatile one, and ERROR_CHILD_MUST_BE_VOLATILE says so. Only that answer leads to the
    // deletion; after any other error the key is reported and kept.
    Win32Error e = key.Create(kVolatileTestKey, &test, reg::REG_OPTION_NON_VOLATILE, &created);
    if (e == ERROR_SUCCESS) {
      // The test key is removed only when this call made it; one that was there before stays.
      test.Close();
      if (created) (void)key.DeleteKey(kVolatileTestKey);
      continue;
    }
    key.Close();
    if (e != ERROR_CHILD_MUST_BE_VOLATILE) {
      r.Failure("RegCreateKeyEx", e);
      continue;
    }
    r.Progress(std::string("deleting the volatile key ") + path);
    // This removes the key with everything below it, and no step here makes it again.
    e = Hklm().DeleteTree(path);
    if (e != ERROR_SUCCESS) r.Failure("SHDeleteKey", e);
  }
}

// Copies a program of the source tree into the program folder; nothing in
// the installed layout. Returns the path the service runs.
std::string PlaceProgram(const ProgramFiles& files, const std::string& found, const char* file,
                         Reporter& r) {
  // The target is returned even when the copy fails, so the caller can still make the service
  // entry; the failure has been counted by then.
  const std::string target = InstalledPath(files, found, file);
  if (files.installed) return target;
  if (found.empty()) {
    r.Failure(std::string("CopyFile ") + file, ERROR_FILE_NOT_FOUND);
    return target;
  }
  if (!paths::MakeDirs(ProgramFolder(), 0755)) {
    r.Failure("CreateDirectory " + ProgramFolder(), Win32ErrorFromErrno(errno));
    return target;
  }
  r.Progress("copying " + found + " to " + target);
  Win32Error e = CopyProgram(found, target);
  if (e != ERROR_SUCCESS) r.Failure(std::string("CopyFile ") + file, e);
  return target;
}

// Step 3.
void InstallDrivers(const ProgramFiles& files, Reporter& r) {
  const std::string events = files.events;
  // Reported once here, not once per driver, and both drivers are installed all the same.
  if (events.empty()) r.Failure("portvane-events", ERROR_FILE_NOT_FOUND);
  for (int i = 0; i < kDriverCount; ++i) {
    const Driver& d = kDrivers[i];
    const std::string image =
        PlaceProgram(files, i == config::kLanboxDriver ? files.vanelink : files.vanedial, d.file, r);
    svc::ServiceConfig cfg;
    cfg.type = svc::SERVICE_KERNEL_DRIVER;
    cfg.start_type = svc::SERVICE_DEMAND_START;
    cfg.image_path = Quote(image);
    cfg.display_name = d.display_name;
    Win32Error e = svc::CreateService(d.name, cfg);
    if (e == ERROR_SUCCESS) {
      r.Progress(std::string("service ") + d.name + " created: " + cfg.image_path);
      // These values go straight into the key of a service made just now. Their results are
      // ignored, so a failure here does not change the exit code.
      reg::Key key;
      if (Hklm().Open(ServiceKeyPath(d.name), &key, reg::KEY_ALL_ACCESS) == ERROR_SUCCESS) {
        (void)key.SetDword("ErrorControl", kErrorControlIgnore);
        (void)key.SetString("Group", "Extended base");
        (void)key.SetMultiString("DependOnService", {"TcpIp"});
      }
    } else {
      // An existing service keeps its entry; only the debug output says so.
      r.Progress(std::string("service ") + d.name + " not created: " + FailureText(e));
    }
    reg::Key params;
    e = Hklm().Create(config::ParametersKeyPath(i), &params);
    if (e != ERROR_SUCCESS) r.Failure("RegCreateKeyEx", e);

    reg::Key source;
    e = Hklm().Create(std::string(kEventSourcesKey) + "\\" + d.name, &source);
    // Each write runs only when the one before it succeeded, so e keeps the first error and at
    // most one failure is counted per event source.
    if (e == ERROR_SUCCESS) e = source.SetString("EventMessageFile", events);
    if (e == ERROR_SUCCESS) e = source.SetDword("TypesSupported", kTypesSupported);
    if (e != ERROR_SUCCESS) r.Failure("RegCreateKeyEx", e);
  }
}

// What LoadConfiguration found. Install writes Weaveport.ini after kRead and kMissing, but not
// after kUnusable.
enum class IniState { kRead, kMissing, kUnusable };

// Steps 4 and 5. A Weaveport.ini that exists but cannot be read, or that
// holds neither driver's section, is left alone: taking it as a file
// without ports would delete every port, and writing over it would lose
// what it holds.
IniState LoadConfiguration(CConfigData& cfg, Reporter& r) {
  // The registry comes first so that cfg already holds a configuration when the ini file is
  // missing or unusable; Install then carries on with that one.
  cfg.LoadFromRegistry();
  const std::string& ini = cfg.weaveport_ini();
  struct stat st;
  // Only ENOENT means missing. After any other error the file may well exist, so the code goes on
  // to Load, and a failure there gives kUnusable, which keeps the file from being written over.
  if (stat(ini.c_str(), &st) != 0 && errno == ENOENT) {
    r.Progress(ini + " does not exist: the registry's configuration is kept and written to it");
    return IniState::kMissing;
  }
  config::IniDocument doc;
  if (!config::IniDocument::Load(ini, &doc)) {
    r.Failure("ImportFromFile " + ini, Win32ErrorFromErrno(errno));
    return IniState::kUnusable;
  }
  // One of the two sections is enough: a file with ports of a single driver is still imported.
  if (!doc.HasSection(config::DriverName(config::kLanboxDriver)) &&
      !doc.HasSection(config::DriverName(config::kModemDriver))) {
    r.Failure("ImportFromFile " + ini, FailureText(ERROR_INVALID_DATA) +
                                           " (no Vanelink or Vanedial section; the file is "
                                           "left as it is)");
    return IniState::kUnusable;
  }
  if (!cfg.ImportFromFile()) {
    r.Failure("ImportFromFile " + ini, Win32ErrorFromErrno(errno));
    return IniState::kUnusable;
  }
  r.Progress("imported " + ini);
  return IniState::kRead;
}

// Both limits are strict and must be passed together: 1500 ms with 3 s becomes 2000 ms, while 1500
// ms with 2 s, or 2000 ms with 3 s, stays. It changes only cfg, so it has to run after the import,
// which may bring in a low value, and before the save.
void CorrectTiming(CConfigData& cfg, Reporter& r) {
  config::DriverOptions& o = cfg.options;
  if (o.connect_timeout < kMinConnectTimeout && o.extended_timeout > kLongExtendedTimeout) {
    r.Progress("ConnectTimeout " + std::to_string(o.connect_timeout) + " ms becomes " +
               std::to_string(kMinConnectTimeout) + " ms (ExtendedTimeout " +
               std::to_string(o.extended_timeout) + " s)");
    o.connect_timeout = kMinConnectTimeout;
  }
}

// Step 6.
void ChooseCertificate(CConfigData& cfg, Reporter& r) {
  CertificateChoice c = EnsureCertificate(cfg.options.tls_cert_thumbprint, paths::TlsDir(), r);
  // The thumbprint is only set in cfg here and reaches the registry with the later SaveToRegistry,
  // whereas the file names below are written at once.
  cfg.options.tls_cert_thumbprint = c.thumbprint;
  // Without a thumbprint there are no files to name, so the file values in the registry stay as
  // they are.
  if (c.thumbprint.empty()) return;
  reg::Key params;
  Win32Error e = Hklm().Create(config::ParametersKeyPath(config::kModemDriver), &params);
  if (e != ERROR_SUCCESS) {
    r.Failure("RegCreateKeyEx", e);
    return;
  }
  // The certificate file is entered twice, as the driver's own certificate and as its list of
  // trusted ones.
  const std::pair<const char*, const std::string*> values[] = {
      {"TlsCertificateFile", &c.cert_file},
      {"TlsPrivateKeyFile", &c.key_file},
      {"TlsTrustedCertificatesFile", &c.cert_file},
  };
  for (const auto& [name, file] : values) {
    std::string now;
    // A value that is already filled is kept, so a file name set by hand outlasts later runs of
    // setup. A missing value and an empty one are both filled in.
    if (params.QueryString(name, &now) == ERROR_SUCCESS && !now.empty()) continue;
    e = params.SetString(name, *file);
    if (e != ERROR_SUCCESS) r.Failure(std::string("RegSetValueEx ") + name, e);
  }
}

// Weaveport.ini written anew: exported beside it, given its rights, synced
// and renamed over it, so that a failure leaves the old file whole.
bool WriteWeaveportIni(CConfigData& cfg, Reporter& r) {
  const std::string ini = cfg.weaveport_ini();
  // The new file lies in the same folder because rename replaces a file in one step only within a
  // file system.
  const std::string tmp = ini + ".new";
  // A file left by an interrupted run would make the O_EXCL below fail. The result is ignored,
  // since normally there is none.
  unlink(tmp.c_str());
  // The export reports no cause; a file of our own made first does.
  int probe = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (probe < 0) {
    r.Failure("ExportToFile " + ini, Win32ErrorFromErrno(errno));
    return false;
  }
  close(probe);
  if (!cfg.ExportToFile(tmp)) {
    r.Failure("ExportToFile " + ini, ERROR_CANTWRITE);
    unlink(tmp.c_str());
    return false;
  }
  Win32Error e = ERROR_SUCCESS;
  const long gid = paths::PortvaneGid();
  int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // The first step that fails ends the chain, so errno still belongs to it when it is converted,
  // ahead of the close that could change it. Without the group (gid -1) the owner is left alone
  // and only mode and data are settled. The fsync comes before the rename so that the final name
  // does not point to data that a crash could lose.
  if (fd < 0 || (gid >= 0 && fchown(fd, 0, static_cast<gid_t>(gid)) != 0) ||
      fchmod(fd, 0660) != 0 || fsync(fd) != 0)
    e = Win32ErrorFromErrno(errno);
  if (fd >= 0) close(fd);
  if (e != ERROR_SUCCESS) {
    unlink(tmp.c_str());
    r.Failure("SetFileSecurity " + ini, e);
    return false;
  }
  if (rename(tmp.c_str(), ini.c_str()) != 0) {
    // The cause is taken before unlink, which may overwrite errno.
    e = Win32ErrorFromErrno(errno);
    unlink(tmp.c_str());
    r.Failure("ExportToFile " + ini, e);
    return false;
  }
  r.Progress("wrote " + ini);
  return true;
}

// Any state other than stopped counts as running, a pending start or stop included. A service that
// cannot be queried counts as not running.
bool ServiceRuns(const char* name) {
  svc::ServiceStatus st;
  return svc::QueryService(name, &st) == ERROR_SUCCESS && st.state != svc::SERVICE_STOPPED;
}

// A port of the driver is open: the driver runs and one of its ports'
// device entries carries OpenedByProcess.
bool DriverHasOpenPort(const Driver& d) {
  // Checked first, because an OpenedByProcess left in the registry by a driver that has ended does
  // not mean an open port.
  if (!ServiceRuns(d.name)) return false;
  reg::Key ports;
  if (Hklm().Open(std::string(kEnumKey) + "\\" + d.enumerator + "\\PNP0501", &ports) !=
      ERROR_SUCCESS)
    return false;
  std::string instance;
  for (uint32_t i = 0; ports.EnumKey(i, &instance) == ERROR_SUCCESS; ++i) {
    reg::Key params;
    uint32_t pid = 0;
    // The presence of the value decides, not the number in it: pid is read but not looked at.
    if (ports.Open(instance + "\\Device Parameters", &params) == ERROR_SUCCESS &&
        params.QueryDword("OpenedByProcess", &pid) == ERROR_SUCCESS)
      return true;
  }
  return false;
}

// What Install needs to know afterwards: reboot goes into SetupReboot, ask_helper leads to
// AskHelperToReload, and refused with its code leads to kExitDriverRefused. A driver held back by
// an open port sets both reboot and ask_helper; one that merely failed to stop in time sets reboot
// alone.
struct RestartResult {
  bool reboot = false;
  bool ask_helper = false;
  bool refused = false;
  Win32Error refusal = ERROR_SUCCESS;
};

// Step 8.
RestartResult RestartDrivers(Reporter& r) {
  RestartResult out;
  bool held[kDriverCount] = {false, false};
  // Two passes, so that each driver that may be stopped has been asked to stop before the first
  // one is started again.
  for (int i = 0; i < kDriverCount; ++i) {
    const Driver& d = kDrivers[i];
    if (DriverHasOpenPort(d)) {
      // A stop would stay pending until the port closes, and the driver
      // would then end with nobody to start it again.
      held[i] = true;
      out.reboot = out.ask_helper = true;
      r.Progress(std::string(d.name) + " has an open port: it keeps running until a restart");
      continue;
    }
    Win32Error e = svc::StopService(d.name);
    // The result of the wait is ignored: a driver that still runs after it is noticed in the
    // second pass, when StartService answers ERROR_SERVICE_ALREADY_RUNNING.
    if (e == ERROR_SUCCESS) {
      (void)svc::ServiceControl::Machine().WaitForState(d.name, svc::SERVICE_STOPPED,
                                                        kStopWaitMs);
      r.Progress(std::string(d.name) + " stopped");
    } else if (e != ERROR_SERVICE_NOT_ACTIVE) {
      r.Progress(std::string("stopping ") + d.name + ": " + FailureText(e));
    }
  }
  for (int i = 0; i < kDriverCount; ++i) {
    const Driver& d = kDrivers[i];
    if (held[i]) continue;
    svc::ServiceStatus st;
    Win32Error e = svc::StartService(d.name, &st);
    if (e == ERROR_SUCCESS) {
      r.Progress(std::string(d.name) + " started (pid " + std::to_string(st.pid) + ")");
    } else if (e == ERROR_INVALID_IMAGE_HASH) {
      // The refusal is only noted here, so that the other driver and the helper service still get
      // their turn; Install reports it later. When both drivers are refused, the code of the
      // second remains.
      out.refused = true;
      out.refusal = e;
    } else if (e == ERROR_SERVICE_ALREADY_RUNNING) {
      out.reboot = true;
      r.Progress(std::string(d.name) + " still runs: a restart is needed");
    } else {
      // A driver without ports ends at once; that is no failure of setup.
      r.Progress(std::string(d.name) + " not started: " + FailureText(e));
    }
  }
  return out;
}

// Sends one request over the helper's local socket and waits up to 5 s for an answer. The error is
// returned, not counted; Install shows it as progress only.
Win32Error AskHelperToReload(Reporter& r) {
  const std::string path = helper::SocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero, which the memcpy below copies too. With the 108
  // bytes that Linux gives sun_path, 107 characters fit and 108 are turned down.
  if (path.size() >= sizeof addr.sun_path) return ERROR_INVALID_NAME;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  Win32Error e = ERROR_SUCCESS;
  char answer[32] = {};
  ssize_t got = -1;
  // MSG_NOSIGNAL turns a connection closed by the other side into an error; without it SIGPIPE
  // could end setup in the middle of its steps.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, helper::kRequestReload.data(), helper::kRequestReload.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(helper::kRequestReload.size())) {
    e = Win32ErrorFromErrno(errno);
  } else {
    pollfd p{fd, POLLIN, 0};
    // poll bounds the wait, since recv alone could block without end. got stays -1 when nothing
    // comes and is 0 when the helper closes without a word; both are reported as a timeout.
    if (poll(&p, 1, 5000) == 1) got = recv(fd, answer, sizeof answer - 1, 0);
    if (got <= 0) e = ERROR_SEM_TIMEOUT;
  }
  close(fd);
  if (e == ERROR_SUCCESS) {
    // got is positive here, so the cast is sound. The text is only shown: any answer counts as
    // success.
    std::string a(answer, static_cast<size_t>(got));
    while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
    r.Progress("helper service asked to reload: " + a);
  }
  return e;
}

// A helper service that is stopped already or does not exist is the normal case on a first
// installation and passes silently. InstallHelper calls this before PlaceProgram, so the old
// helper is told to end before its file is replaced.
void StopHelper(Reporter& r) {
  Win32Error e = svc::StopService(kHelperName);
  if (e == ERROR_SUCCESS) {
    (void)svc::ServiceControl::Machine().WaitForState(kHelperName, svc::SERVICE_STOPPED,
                                                      kStopWaitMs);
    r.Progress(std::string(kHelperName) + " stopped");
  } else if (e != ERROR_SERVICE_NOT_ACTIVE && e != ERROR_SERVICE_DOES_NOT_EXIST)
    r.Failure("ControlService", e);
}

// Step 9.
void InstallHelper(const ProgramFiles& files, Reporter& r) {
  StopHelper(r);
  if (files.helper.empty()) {
    // No service is made for a program that is not there.
    r.Failure(std::string("CreateService ") + kHelperName + " (" + kHelperFile + ")",
              ERROR_FILE_NOT_FOUND);
    return;
  }
  const std::string image = PlaceProgram(files, files.helper, kHelperFile, r);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const svc::ServiceConfig cfg = helper::ServiceEntry(image);
  // ERROR_SERVICE_EXISTS is the usual answer on an update: the entry is kept and the service
  // started from it. Any other error ends the step.
  Win32Error e = svc::CreateService(kHelperName, cfg);
  if (e == ERROR_SUCCESS) {
    reg::Key key;
    if (Hklm().Open(ServiceKeyPath(kHelperName), &key, reg::KEY_ALL_ACCESS) == ERROR_SUCCESS)
      (void)key.SetDword("ErrorControl", kErrorControlNormal);
    r.Progress(std::string("service ") + kHelperName + " created: " + cfg.image_path);
  } else if (e != ERROR_SERVICE_EXISTS) {
    r.Failure("CreateService", e);
    return;
  }
  svc::ServiceStatus st;
  e = svc::StartService(kHelperName, &st);
  if (e == ERROR_SUCCESS)
    r.Progress(std::string(kHelperName) + " started (pid " + std::to_string(st.pid) + ")");
  else if (e != ERROR_SERVICE_ALREADY_RUNNING)
    r.Failure("StartService", e);
}

// A 0 is written as well as a 1, so a run that needs no restart clears the mark left by an earlier
// one.
void WriteSetupReboot(bool reboot, Reporter& r) {
  reg::Key orvane;
  Win32Error e = Hklm().Create(kOrvaneKey, &orvane);
  if (e == ERROR_SUCCESS) e = orvane.SetDword("SetupReboot", reboot ? 1 : 0);
  if (e != ERROR_SUCCESS) r.Failure("RegSetValueEx SetupReboot", e);
  else r.Progress(std::string("SetupReboot ") + (reboot ? "1: a restart completes the operation" : "0"));
}

// Reflects the failures counted up to this call, so it belongs after the last step.
int ExitCode(const Reporter& r) { return r.failures() ? kExitStepsFailed : kExitOk; }

// Every port deleted; the drivers' start types become demand start.
void DeleteAllPorts(CConfigData& cfg, Reporter& r) {
  for (auto it = cfg.ports().begin(); it != cfg.ports().end();) {
    // The next position is taken before MarkDeleted, so the loop does not rely on the deleted
    // port's iterator staying valid.
    auto next = std::next(it);
    cfg.MarkDeleted(&*it);
    it = next;
  }
  // The ports are only marked in cfg until this save carries their deletion into the registry.
  if (!cfg.SaveToRegistry()) r.Failure("SaveToRegistry", ERROR_CANTWRITE);
}

// Stops both drivers and waits up to 5 s for both; true when one still runs.
bool StopDriversAndWait(Reporter& r) {
  // Both drivers are asked to stop before the wait begins, so they share one limit. Errors are
  // only shown, because the loop below judges by the state of the services.
  for (const Driver& d : kDrivers) {
    Win32Error e = svc::StopService(d.name);
    if (e == ERROR_SUCCESS)
      r.Progress(std::string("stopping ") + d.name);
    else if (e != ERROR_SERVICE_NOT_ACTIVE && e != ERROR_SERVICE_DOES_NOT_EXIST)
      r.Progress(std::string("stopping ") + d.name + ": " + FailureText(e));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  while (true) {
    bool running = false;
    // The state is checked before the deadline, so drivers that have already stopped cost no
    // delay, and a last look is taken after the final pause.
    for (const Driver& d : kDrivers) running = running || ServiceRuns(d.name);
    if (!running) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.Progress("a driver still runs (an open port): a restart is needed");
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Errors are shown as progress and not counted, unlike those for the helper service in Uninstall.
void DeleteDriverServices(Reporter& r) {
  for (const Driver& d : kDrivers) {
    Win32Error e = svc::DeleteService(d.name);
    if (e == ERROR_SUCCESS)
      r.Progress(std::string("service ") + d.name + " deleted");
    else if (e != ERROR_SERVICE_DOES_NOT_EXIST)
      r.Progress(std::string("deleting ") + d.name + ": " + FailureText(e));
  }
}

// Deletes setup's own copy of a program; the program folder holds nothing
// else, so a file of the installed package is never touched.
void DeleteCopy(const char* file, Reporter& r) {
  const std::string path = ProgramFolder() + "/" + file;
  // A missing copy is no failure: the installed layout never had one, and an earlier removal may
  // have deleted it.
  if (unlink(path.c_str()) == 0)
    r.Progress("deleted " + path);
  else if (errno != ENOENT)
    r.Failure("DeleteFile " + path, Win32ErrorFromErrno(errno));
}

}  // namespace

int Install(const ProgramFiles& files, Reporter& r) {
  r.Progress(std::string("installing from ") +
             (files.installed ? "the installed programs" : "the source tree"));
  PrepareLanboxKey(r);
  RepairVolatileKeys(r);
  InstallDrivers(files, r);

  CConfigData cfg;
  const IniState ini = LoadConfiguration(cfg, r);
  CorrectTiming(cfg, r);
  ChooseCertificate(cfg, r);
  // Saved before RestartDrivers, so that the drivers start with the new configuration.
  if (!cfg.SaveToRegistry()) r.Failure("SaveToRegistry", ERROR_CANTWRITE);
  else r.Progress("configuration saved to the registry");
  if (ini != IniState::kUnusable) (void)WriteWeaveportIni(cfg, r);
  // Comes after the save so that keys made by the steps above are given their rights as well.
  RepairStoreAccess(r);

  RestartResult restart = RestartDrivers(r);
  InstallHelper(files, r);
  // The helper service has to be up to answer, hence after InstallHelper. If it cannot be asked,
  // SetupReboot is still 1 and a restart does the work.
  if (restart.ask_helper) {
    Win32Error e = AskHelperToReload(r);
    if (e != ERROR_SUCCESS) r.Progress("asking the helper service to reload: " + FailureText(e));
  }
  if (restart.refused) {
    const std::string diagnosis = SignatureDiagnosis(
        restart.refusal, ReadMachineFacts(), ClassifySignatureFile(files.vanelink));
    r.Failure("Setup Error", diagnosis);
    return kExitDriverRefused;
  }
  WriteSetupReboot(restart.reboot, r);
  return ExitCode(r);
}

int Uninstall(const ProgramFiles&, Reporter& r) {
  r.Progress("removing");
  CConfigData cfg;
  cfg.LoadFromRegistry();
  // This has to happen while cfg still holds the ports, before DeleteAllPorts. With no ports, as
  // after a withdrawal, the file is left alone, so an empty list does not replace the ports saved
  // in it.
  if (!cfg.ports().empty()) (void)WriteWeaveportIni(cfg, r);
  DeleteAllPorts(cfg, r);
  const bool reboot = StopDriversAndWait(r);
  DeleteDriverServices(r);
  for (const Driver& d : kDrivers) DeleteCopy(d.file, r);
  for (const Driver& d : kDrivers) {
    reg::Key sources;
    // Both drivers' sources lie below this one key, so when it cannot be opened the second driver
    // need not be tried.
    if (Hklm().Open(kEventSourcesKey, &sources, reg::KEY_ALL_ACCESS) != ERROR_SUCCESS) break;
    Win32Error e = sources.DeleteTree(d.name);
    if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) r.Failure("SHDeleteKey", e);
  }
  StopHelper(r);
  Win32Error e = svc::DeleteService(kHelperName);
  if (e == ERROR_SUCCESS)
    r.Progress(std::string("service ") + kHelperName + " deleted");
  else if (e != ERROR_SERVICE_DOES_NOT_EXIST)
    r.Failure("DeleteService", e);
  DeleteCopy(kHelperFile, r);
  WriteSetupReboot(reboot, r);
  return ExitCode(r);
}

int Withdraw(const ProgramFiles&, Reporter& r) {
  r.Progress("withdrawing the drivers");
  CConfigData cfg;
  cfg.LoadFromRegistry();
  // Unlike Uninstall, this does not write Weaveport.ini first: the next Install imports the file
  // as it stands.
  DeleteAllPorts(cfg, r);
  (void)StopDriversAndWait(r);
  DeleteDriverServices(r);
  return ExitCode(r);
}

}  // namespace portvane::setup
