#include "helper/reloader.h"

#include <cerrno>
#include <mutex>
#include <fstream>
#include <vector>

#include "platform/registry.h"

namespace portvane::helper {
namespace {

using config::kLanboxDriver;
using config::kModemDriver;

constexpr int kDrivers[] = {kLanboxDriver, kModemDriver};
constexpr const char* kEnumKey = "System\\CurrentControlSet\\Enum";

uint16_t RestartBit(int driver) { return driver == kLanboxDriver ? kRestartLanbox : kRestartModem; }
uint16_t StopBit(int driver) { return driver == kLanboxDriver ? kStopLanboxIssued : kStopModemIssued; }
const char* ServiceName(int driver) { return config::DriverName(driver); }

std::string ProcessName(uint32_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::string DescribeOpenPort(const std::string& port_name, uint32_t pid) {
  std::string text = port_name + " held by pid " + std::to_string(pid);
  std::string name = pid ? ProcessName(pid) : std::string();
  if (!name.empty()) text += " (" + name + ")";
  return text;
}

Reloader::Reloader(svc::ServiceControl& services) : services_(services) {
  // Before the first reload the options in memory are all 0, so that it
  // restarts both drivers: what they run with is not known here.
  cfg_.options.lanbox_debug_level = cfg_.options.lanbox_logging = 0;
  cfg_.options.modem_flags = cfg_.options.modem_debug_level = cfg_.options.modem_logging = 0;
}

bool Reloader::Accept() {
  std::lock_guard lock(busy_mu_);
  if (busy_.load()) return false;
  busy_.store(true);
  // Shown before the answer, so that a client that got "OK" never reads
  // the idle state of the time before.
  Show(kAuxProcessing);
  return true;
}

void Reloader::Show(uint32_t busy, uint32_t more_info, const std::string& open_ports) {
  AuxStatus s{busy, more_info, open_ports};
  if (shown_ && shown_->busy == s.busy && shown_->more_info == s.more_info &&
      shown_->open_ports == s.open_ports)
    return;
  WriteAuxStatus(s);
  shown_ = s;
}

void Reloader::Finish(Win32Error error) {
  flags_ = 0;
  // With the final state the flag goes: a client that read it is taken.
  std::lock_guard lock(busy_mu_);
  if (error != ERROR_SUCCESS)
    Show(kAuxFailed, error);
  else
    Show(kAuxIdle);
  busy_.store(false);
}

void Reloader::Reload() {
  Show(kAuxProcessing);
  const config::DriverOptions& o = cfg_.options;
  Remembered before{o.lanbox_debug_level, o.lanbox_logging, o.modem_flags, o.modem_debug_level,
                    o.modem_logging};
  start_error_ = export_error_ = ERROR_SUCCESS;

  cfg_.LoadFromRegistry();
  const int had_ports[2] = {cfg_.port_count(kLanboxDriver), cfg_.port_count(kModemDriver)};
  if (!cfg_.ImportFromFile()) {
    Win32Error e = cfg_.import_error();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
      // Not a configuration: the registry stays as it is.
      Finish(e);
      return;
    }
    // No file: a configuration without ports.
    std::vector<config::PortEntry*> all;
    for (config::PortEntry& e : cfg_.ports()) all.push_back(&e);
    for (config::PortEntry* e : all) cfg_.MarkDeleted(e);
  }

  const uint16_t flags = DecideRestarts(before, had_ports);
  if (!cfg_.SaveToRegistry()) {
    // Half of the new configuration may be in the registry: no driver is
    // started on it. The next reload saves the file's content again.
    Finish(cfg_.save_error());
    return;
  }
  if (!cfg_.ExportToFile()) {
    export_error_ = Win32ErrorFromErrno(errno);
    if (export_error_ == ERROR_SUCCESS) export_error_ = ERROR_WRITE_FAULT;
  }
  flags_ = flags;
  if (flags_)
    RestartStep();
  else
    Finish(export_error_);
}

uint16_t Reloader::DecideRestarts(const Remembered& b, const int had_ports[2]) {
  using config::PortEntry;
  const config::DriverOptions& o = cfg_.options;
  uint16_t f = 0;
  if (o.lanbox_debug_level != b.lanbox_debug_level || o.lanbox_logging != b.lanbox_logging)
    f |= kRestartLanbox;
  if (o.modem_flags != b.modem_flags || o.modem_debug_level != b.modem_debug_level ||
      o.modem_logging != b.modem_logging)
    f |= kRestartModem;
  for (const PortEntry& e : cfg_.ports()) {
    bool changed = e.state == config::NEW || e.state == config::DEL || e.com != e.stored_com ||
                   e.type != e.stored_type;
    // The drivers create only enabled ports, and find a port's values by its
    // key name: both take effect only at a driver start.
    changed = changed || e.disabled != e.stored_disabled ||
              (e.stored_index >= 0 && e.stored_index != e.index);
    switch (e.type) {
      case config::SoftLinkPassive:
        changed = changed || e.listen_port != e.stored_listen_port ||
                  e.tls_listen_port != e.stored_tls_listen_port;
        break;
      case config::SoftLinkActive:
        changed = changed || e.softlink_tls != e.stored_softlink_tls;
        break;
      case config::LanModem:
        changed = changed || e.listen_enabled != e.stored_listen_enabled ||
                  (e.listen_enabled && (e.listen_port != e.stored_listen_port ||
                                        e.tls_listen_port != e.stored_tls_listen_port));
        break;
      case config::LanboxPort:
        break;
    }
    if (changed) f |= e.type == config::LanboxPort ? kRestartLanbox : kRestartModem;
  }
  for (int d : kDrivers) {
    svc::ServiceStatus st;
    bool running = services_.Query(ServiceName(d), &st) == ERROR_SUCCESS &&
                   st.state == svc::SERVICE_RUNNING;
    if (had_ports[d] > 0 && !running) f |= RestartBit(d);
  }
  return f;
}

bool Reloader::ServiceStopped(int driver, uint32_t* state) {
  svc::ServiceStatus st;
  // A service that does not exist, or cannot be asked, has nothing running
  // to wait for.
  if (services_.Query(ServiceName(driver), &st) != ERROR_SUCCESS) st.state = svc::SERVICE_STOPPED;
  *state = st.state;
  return st.state == svc::SERVICE_STOPPED;
}

std::string Reloader::OpenPorts(int driver) {
  uint32_t state = 0;
  // A driver that does not run has no open port, whatever a marker left by
  // an instance that ended says.
  if (ServiceStopped(driver, &state)) return {};
  reg::Key pnp;
  const std::string path = std::string(kEnumKey) + "\\" + ServiceName(driver) + "\\PNP0501";
  if (reg::Key::LocalMachine().Open(path, &pnp, reg::KEY_READ) != ERROR_SUCCESS) return {};
  std::string text, instance;
  for (uint32_t i = 0; pnp.EnumKey(i, &instance) == ERROR_SUCCESS; ++i) {
    reg::Key params;
    if (pnp.Open(instance + "\\Device Parameters", &params, reg::KEY_READ) != ERROR_SUCCESS)
      continue;
    uint32_t pid = 0;
    if (params.QueryDword("OpenedByProcess", &pid) != ERROR_SUCCESS) continue;
    std::string name;
    if (params.QueryString("PortName", &name) != ERROR_SUCCESS || name.empty()) name = instance;
    if (!text.empty()) text += ", ";
    text += DescribeOpenPort(name, pid);
  }
  return text;
}

std::string Reloader::OpenPortsOfFlaggedDrivers() {
  std::string text;
  for (int d : kDrivers) {
    if (!(flags_ & RestartBit(d))) continue;
    std::string ports = OpenPorts(d);
    if (ports.empty()) continue;
    if (!text.empty()) text += ", ";
    text += ports;
  }
  return text;
}

void Reloader::RestartStep() {
  if (!flags_) return;
  if (!(flags_ & (kStopLanboxIssued | kStopModemIssued))) {
    std::string open = OpenPortsOfFlaggedDrivers();
    if (!open.empty()) {
      Show(kAuxProcessing, 0, open);
      return;
    }
    Show(kAuxRestarting);
    for (int d : kDrivers) {
      if (!(flags_ & RestartBit(d))) continue;
      flags_ |= StopBit(d);
      (void)services_.Stop(ServiceName(d));
    }
  }
  for (int d : kDrivers) {
    if (!(flags_ & StopBit(d))) continue;
    uint32_t state = 0;
    if (ServiceStopped(d, &state)) continue;
    if (state == svc::SERVICE_RUNNING) {
      // It was still starting when it was told to stop.
      (void)services_.Stop(ServiceName(d));
      Show(kAuxRestarting);
    } else if (state == svc::SERVICE_STOP_PENDING) {
      // A port opened after the check holds the driver until it closes:
      // the reload waits for an open port again. Without one the driver is
      // still unloading.
      std::string open = OpenPorts(d);
      if (open.empty())
        Show(kAuxRestarting);
      else
        Show(kAuxProcessing, 0, open);
    }
    return;
  }
  Show(kAuxRestarting);
  for (int d : kDrivers) {
    if (!(flags_ & StopBit(d)) || cfg_.port_count(d) == 0) continue;
    Win32Error e = services_.Start(ServiceName(d));
    // Started by someone else meanwhile: it runs, with the new configuration.
    if (e != ERROR_SUCCESS && e != ERROR_SERVICE_ALREADY_RUNNING) start_error_ = e;
  }
  Finish(start_error_ != ERROR_SUCCESS ? start_error_ : export_error_);
}

}  // namespace portvane::helper
