// The driver host shared by both port drivers: start (driver parameters,
// port subkeys, one port per usable subkey), publication of every port as a
// COM name, and its withdrawal at unload.
//
// A port is reached through two links: device dir/<DOS name> ->
// run dir/dev/<key name> -> the slave of the port's pty. A device-dir link
// belongs to this system exactly when its target's last component is
// "Vanelink" or "Vanedial" followed by digits; such a link left behind by an
// instance that is no longer running is replaced at start, and no other
// file in the device dir is ever touched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/ntstatus.h"
#include "platform/timer.h"
#include "serial/port_context.h"
#include "serial/port_device.h"
#include "serial/pty_front_end.h"

namespace portvane::serial {

// What distinguishes the two drivers at start and unload.
struct DriverIdentity {
  std::string name;          // service name: Vanelink, Vanedial
  std::string enumerator;    // VANELINK, VANEDIAL
  std::string friendly;      // "Lanbox Port", "Virtual Serial Port"
  eventlog::Source source;
  bool reads_local_port_range;  // MinLocalPort and MaxLocalPort
  bool reads_listen_ports;      // ListenPort and ListenPortSSL per port
  uint32_t msg_link_failed;     // symbolic link could not be created
  uint32_t msg_map_write_failed;
  uint32_t msg_map_delete_failed;
  uint32_t msg_map_vanished;
};
const DriverIdentity& LanboxDriver();
const DriverIdentity& ModemDriver();

// Message ids both drivers share.
inline constexpr uint32_t MSG_OUT_OF_MEMORY_ENUM = 0xe0040130;
inline constexpr uint32_t MSG_DISABLED = 0x60040064;
inline constexpr uint32_t MSG_NO_ACTIVE_PORT = 0x60040065;
inline constexpr uint32_t MSG_CREATE_FAILED = 0xe0040131;

struct DriverParameters {
  uint32_t debug_level = 0;
  uint32_t logging = eventlog::kDefaultLogging;
  uint32_t min_local_port = 0;
  uint32_t max_local_port = 5000;
  // Caps of the native request channel (values MaxChannelConnections and
  // MaxChannelConnectionsPerUser); 0 or missing keeps the default.
  uint32_t max_channel_connections = 0;
  uint32_t max_channel_connections_per_user = 0;
};

// One usable port subkey as the enumeration found it.
struct PortEntry {
  std::string key_name;
  std::string device_name;  // \Device\<key>
  std::string dos_name;     // COM5
  std::string link_name;    // \??\COM5
  uint32_t disabled = 0;
  std::optional<uint32_t> listen_port;      // modem driver only
  std::optional<uint32_t> listen_port_ssl;  // modem driver only
};

// The registry path of a driver's Parameters key below HKLM.
std::string ParametersPath(const DriverIdentity& id);

// A DOS name or key name that may name a file: one path component, not
// empty, no "/", not "." or "..", no NUL.
bool IsSafeComponent(const std::string& name);
// True when a device-dir link target belongs to this system's ports.
bool IsPortLinkTarget(const std::string& target);

// Reads the driver parameters and the usable port subkeys (enumeration
// order; a subkey name of 36 or more characters ends it).
DriverParameters ReadDriverParameters(const DriverIdentity& id);
std::vector<PortEntry> EnumeratePorts(const DriverIdentity& id);

class DriverHost {
 public:
  struct Port {
    PortEntry entry;
    std::unique_ptr<PortContext> context;
    std::unique_ptr<PortDevice> device;
    // The port's pty face; it keeps run_link pointed at its current slave.
    std::unique_ptr<PtyFrontEnd> pty;
    std::string run_link;  // run dir/dev/<key>
    std::string dev_link;  // device dir/<DOS name>, empty when unpublished
  };
  // Makes the device side of a new port (nullptr: the port has none yet, so
  // opens fail cleanly).
  using DeviceFactory = std::function<std::unique_ptr<PortDevice>(Port&)>;

  DriverHost(const DriverIdentity& id, TimerService& timers, DeviceFactory factory = nullptr);
  ~DriverHost();
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  // The driver's start. STATUS_SUCCESS when at least one port exists,
  // STATUS_SERIAL_NO_DEVICE_INITED when none (nothing is left behind),
  // STATUS_DEVICE_BUSY when another instance of this driver runs.
  NTSTATUS Start();
  // Withdraws every port in creation order and releases the instance.
  void Unload();

  const DriverParameters& parameters() const { return params_; }
  const eventlog::EventLog& log() const { return log_; }
  std::vector<Port*> ports();
  Port* FindByDosName(const std::string& dos);

  // The opened-by marker of a port (failures are silent).
  void WriteOpenedBy(const Port& port, uint32_t pid) const;
  void DeleteOpenedBy(const Port& port) const;

 private:
  bool CreatePort(const PortEntry& e);
  bool OpenPty(Port& p);
  void Publish(Port& p);
  bool CreateDevLink(Port& p);
  bool LinkIsStale(const std::string& path) const;
  bool RemoveOwnLink(const std::string& dev_name, const Port& p) const;
  void WritePnp(const Port& p, bool create) const;
  void Withdraw(Port& p);

  const DriverIdentity& id_;
  TimerService& timers_;
  DeviceFactory factory_;
  eventlog::EventLog log_;
  DriverParameters params_;
  std::vector<std::unique_ptr<Port>> ports_;
  std::vector<std::string> own_links_;  // device-dir names this instance made
  int lock_fd_ = -1;
  bool started_ = false;
};

}  // namespace portvane::serial
