/*
 * Carries out the service verbs over two collaborators: a database that holds each service's
 * configuration and delete mark, and a backend that runs the processes. A verb checks the name,
 * takes the object's mutex and reads the database afresh; the live state comes from the backend.
 * Deleting a service that still runs only marks it, and a later Query, Stop, Delete or Create that
 * finds it stopped completes the removal. The free functions at the end forward to one
 * process-wide instance, while the text helpers split command lines and expand %NAME% without
 * touching a service.
 */
#include "platform/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/internal/service_internal.h"

namespace portvane::svc {
namespace {

// Compares whole values, not bits, so a combination such as 0x11 is refused.
bool ValidType(uint32_t type) {
  return type == SERVICE_KERNEL_DRIVER || type == SERVICE_WIN32_OWN_PROCESS;
}

bool HasControlChar(std::string_view s) {
  // Read as unsigned, so the bytes of UTF-8 text (0x80 and up) are not negative and do not count
  // as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The environment variable wins over detection; a value other than the two known names falls
// through to detection, just as if it were unset.
std::unique_ptr<internal::ServiceBackend> MachineBackend() {
  const char* forced = std::getenv("PORTVANE_SERVICE_BACKEND");
  std::string_view choice = forced ? forced : "";
  if (choice == "builtin") return internal::MakeBuiltinBackend();
  if (choice == "systemd")
    return internal::MakeSystemdBackend("/etc/systemd/system", internal::RunCommand);
  struct stat st;
  if (stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode))
    return internal::MakeSystemdBackend("/etc/systemd/system", internal::RunCommand);
  return internal::MakeBuiltinBackend();
}

}  // namespace

bool IsValidServiceName(std::string_view name) {
  // The size is counted in bytes, so a name with multi-byte characters reaches the limit earlier.
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// An unclosed quote runs to the end of the line, and a blank line gives an empty vector. For
// example, a\\"b c" d gives two arguments: a\b c and d.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        // Three backslashes and a quote give one backslash and a literal quote, which is consumed
        // here. Without a following quote the run is kept whole, so C:\dir\x survives unchanged.
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // An even count leaves the quote to be read as a grouping quote.
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, "" is a literal quote that keeps the group open.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    // Reached whenever a non-blank was seen, even if nothing was collected, so "" yields an empty
    // argument.
    args.push_back(std::move(arg));
  }
  return args;
}

// Works in a single pass: a % inside an inserted value is not expanded again.
std::string ExpandEnvironmentStrings(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string var(text.substr(open + 1, close - open - 1));
    const char* value = var.empty() ? nullptr : std::getenv(var.c_str());
    if (value) {
      out.append(value);
      i = close + 1;
    } else {
      // Unset: keep the first % and look for a variable from the second on.
      out.push_back('%');
      // In "50% of %HOME%" the first pair encloses " of ", which is not set; resuming just after
      // the first % lets the second one open %HOME%.
      i = open + 1;
      continue;
    }
  }
  // Copies the tail, including a % without a partner.
  out.append(text.substr(i));
  return out;
}

ServiceControl& ServiceControl::Machine() {
  // Built once, on first use, so later changes to the environment do not switch the backend. It is
  // never deleted, which keeps it usable while other statics are destroyed at exit.
  static ServiceControl* machine =
      new ServiceControl(internal::MakeRegistryDatabase(), MachineBackend());
  return *machine;
}

ServiceControl::ServiceControl(std::unique_ptr<internal::ServiceDatabase> db,
                               std::unique_ptr<internal::ServiceBackend> backend,
                               ServiceTimeouts timeouts)
    : db_(std::move(db)), backend_(std::move(backend)), timeouts_(timeouts) {}

// Defined here because the header only forward-declares the database and backend, and unique_ptr
// needs the complete types to delete them.
ServiceControl::~ServiceControl() = default;

Win32Error ServiceControl::Create(std::string_view name_view, const ServiceConfig& config) {
  if (!IsValidServiceName(name_view)) return ERROR_INVALID_NAME;
  // Boot and system start are for drivers only, as the system rules.
  bool driver_start =
      config.start_type == SERVICE_BOOT_START || config.start_type == SERVICE_SYSTEM_START;
  if (!ValidType(config.type) || config.start_type > SERVICE_DISABLED ||
      (driver_start && config.type != SERVICE_KERNEL_DRIVER) || config.image_path.empty() ||
      HasControlChar(config.image_path) || HasControlChar(config.display_name))
    return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(mu_);
  std::string name(name_view);
  ServiceConfig existing;
  bool marked = false;
  Win32Error e = db_->Read(name, &existing, &marked);
  if (e == ERROR_SUCCESS) {
    if (marked) {
      // The earlier Delete may be complete by now.
      ServiceStatus st;
      // The state must be tested before the call, since FinishDeleteIfStopped also reports success
      // for a service that is not stopped. Once the old record is gone, creation goes on as for a
      // new name.
      if (backend_->Query(name, &st) != ERROR_SUCCESS || st.state != SERVICE_STOPPED ||
          FinishDeleteIfStopped(name, st) != ERROR_SUCCESS)
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    } else {
      return ERROR_SERVICE_EXISTS;
    }
  } else if (e != ERROR_SERVICE_DOES_NOT_EXIST) {
    return e;
  }
  // The backend first: undoing its part never touches keys that were there
  // before (a Parameters key made ahead of the service).
  e = backend_->Install(name, config);
  if (e != ERROR_SUCCESS) return e;
  e = db_->Create(name, config);
  // The rollback's result is dropped so that the caller sees why the database refused.
  if (e != ERROR_SUCCESS) (void)backend_->Uninstall(name);
  return e;
}

// Expects mu_ to be held. Any state but stopped is a successful no-op. The backend goes first: if
// Uninstall fails, the database record stays and a later verb can try again.
Win32Error ServiceControl::FinishDeleteIfStopped(const std::string& name, const ServiceStatus& st) {
  if (st.state != SERVICE_STOPPED) return ERROR_SUCCESS;
  Win32Error e = backend_->Uninstall(name);
  if (e != ERROR_SUCCESS) return e;
  return db_->Remove(name);
}

Win32Error ServiceControl::Delete(std::string_view name_view) {
  if (!IsValidServiceName(name_view)) return ERROR_INVALID_NAME;
  std::lock_guard lock(mu_);
  std::string name(name_view);
  ServiceConfig config;
  bool marked = false;
  Win32Error e = db_->Read(name, &config, &marked);
  if (e != ERROR_SUCCESS) return e;
  ServiceStatus st;
  e = backend_->Query(name, &st);
  if (e != ERROR_SUCCESS) return e;
  // The mark does not matter here: a second Delete after the daemon has ended finishes the first.
  if (st.state == SERVICE_STOPPED) return FinishDeleteIfStopped(name, st);
  if (marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
  return db_->MarkForDelete(name);
}

Win32Error ServiceControl::QueryConfig(std::string_view name_view, ServiceConfig* config) {
  if (!IsValidServiceName(name_view)) return ERROR_INVALID_NAME;
  if (!config) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(mu_);
  bool marked = false;
  // The mark is read but not reported, so a service waiting for deletion still shows its
  // configuration.
  return db_->Read(std::string(name_view), config, &marked);
}

Win32Error ServiceControl::Start(std::string_view name_view, ServiceStatus* status) {
  ServiceStatus local;
  if (!status) status = &local;
  *status = {};
  if (!IsValidServiceName(name_view)) return ERROR_INVALID_NAME;
  // Held until the backend's start returns, so other verbs on this object wait as long as the
  // start does.
  std::lock_guard lock(mu_);
  std::string name(name_view);
  ServiceConfig config;
  bool marked = false;
  Win32Error e = db_->Read(name, &config, &marked);
  if (e != ERROR_SUCCESS) return e;
  if (marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (config.start_type == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  e = backend_->Query(name, status);
  if (e != ERROR_SUCCESS) return e;
  // Start pending and stop pending count as running too.
  if (status->state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  return backend_->Start(name, config, timeouts_.start_ms, status);
}

Win32Error ServiceControl::Stop(std::string_view name_view, ServiceStatus* status) {
  ServiceStatus local;
  if (!status) status = &local;
  *status = {};
  if (!IsValidServiceName(name_view)) return ERROR_INVALID_NAME;
  std::lock_guard lock(mu_);
  std::string name(name_view);
  ServiceConfig config;
  bool marked = false;
  Win32Error e = db_->Read(name, &config, &marked);
  if (e != ERROR_SUCCESS) return e;
  e = backend_->Query(name, status);
  if (e != ERROR_SUCCESS) return e;
  switch (status->state) {
    case SERVICE_STOPPED:
      // The answer stays "not active" whether or not the removal succeeds.
      if (marked) (void)FinishDeleteIfStopped(name, *status);
      return ERROR_SERVICE_NOT_ACTIVE;
    case SERVICE_START_PENDING:
    case SERVICE_STOP_PENDING:
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    default:
      break;
  }
  e = backend_->Stop(name, timeouts_.stop_ms, status);
  // A successful stop may leave the service stop pending; then nothing is removed and the mark
  // waits for a later verb.
  if (e == ERROR_SUCCESS && marked) (void)FinishDeleteIfStopped(name, *status);
  return e;
}

Win32Error ServiceControl::Query(std::string_view name_view, ServiceStatus* status) {
  if (!IsValidServiceName(name_view)) return ERROR_INVALID_NAME;
  if (!status) return ERROR_INVALID_PARAMETER;
  *status = {};
  std::lock_guard lock(mu_);
  std::string name(name_view);
  ServiceConfig config;
  bool marked = false;
  Win32Error e = db_->Read(name, &config, &marked);
  if (e != ERROR_SUCCESS) return e;
  e = backend_->Query(name, status);
  if (e != ERROR_SUCCESS) return e;
  // The status still describes the service just removed; the next Query answers
  // ERROR_SERVICE_DOES_NOT_EXIST, which WaitForState allows for.
  if (marked) (void)FinishDeleteIfStopped(name, *status);
  return ERROR_SUCCESS;
}

// Takes no lock itself: Query locks for each poll, so other verbs can run in between. Calling this
// with mu_ held would deadlock.
Win32Error ServiceControl::WaitForState(std::string_view name, uint32_t state, int timeout_ms,
                                        ServiceStatus* status) {
  ServiceStatus local;
  if (!status) status = &local;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    Win32Error e = Query(name, status);
    if (e != ERROR_SUCCESS) {
      // A service deleted once it stopped has reached "stopped".
      if (e == ERROR_SERVICE_DOES_NOT_EXIST && state == SERVICE_STOPPED) {
        *status = {};
        return ERROR_SUCCESS;
      }
      return e;
    }
    if (status->state == state) return ERROR_SUCCESS;
    // Tested after the state, so a timeout of 0 still makes one query.
    if (std::chrono::steady_clock::now() >= deadline) return ERROR_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Win32Error CreateService(std::string_view name, const ServiceConfig& config) {
  return ServiceControl::Machine().Create(name, config);
}
Win32Error DeleteService(std::string_view name) { return ServiceControl::Machine().Delete(name); }
Win32Error StartService(std::string_view name, ServiceStatus* status) {
  return ServiceControl::Machine().Start(name, status);
}
Win32Error StopService(std::string_view name, ServiceStatus* status) {
  return ServiceControl::Machine().Stop(name, status);
}
Win32Error QueryService(std::string_view name, ServiceStatus* status) {
  return ServiceControl::Machine().Query(name, status);
}

}  // namespace portvane::svc
