// A machine for the COM port overview, written by the test: registry
// entries of every source, device-dir entries, a sysfs tty tree, a
// running-driver stand-in (the driver's instance lock held by the test) and
// a printers.conf. Everything lives below the test's own folders.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "apps/portlens/port_scan.h"
#include "config/com_arbiter.h"
#include "config/config_data.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/support/test_env.h"

namespace portvane::testing {

class PortlensMachine {
 public:
  PortlensMachine() {
    reg::Store::ResetMachine();
    sources_ = portlens::ScanSources::FromEnvironment();
    sources_.sysfs_tty_dir = TestDir() + "/sys/class/tty";
    sources_.cups_printers = TestDir() + "/printers.conf";
    paths::MakeDirs(sources_.sysfs_tty_dir);
    paths::MakeDirs(sources_.dev_dir);
    paths::MakeDirs(sources_.run_dir + "/dev");
  }
  ~PortlensMachine() {
    for (int fd : fds_) close(fd);
  }

  const portlens::ScanSources& sources() const { return sources_; }
  static reg::Key Hklm() { return reg::Key::LocalMachine(); }

  static reg::Key Create(const std::string& path) {
    reg::Key k;
    EXPECT_EQ(Hklm().Create(path, &k), ERROR_SUCCESS) << path;
    return k;
  }
  // sub below parent, volatile as the drivers make it; parent is not.
  static reg::Key CreateVolatile(const std::string& parent, const std::string& sub) {
    reg::Key k;
    EXPECT_EQ(Create(parent).Create(sub, &k, reg::REG_OPTION_VOLATILE), ERROR_SUCCESS) << sub;
    return k;
  }

  void Reserve(std::vector<int> numbers, size_t bytes = 32) {
    std::vector<uint8_t> bits(bytes);
    for (int n : numbers) bits[static_cast<size_t>(n - 1) / 8] |= static_cast<uint8_t>(1u << ((n - 1) % 8));
    EXPECT_EQ(Create(config::kComArbiterKey).SetBinary(config::kComDbValue, bits), ERROR_SUCCESS);
  }
  void SetDefaults(const std::string& name, const std::string& text) {
    EXPECT_EQ(Create(config::kPortsKeyPath).SetString(name, text), ERROR_SUCCESS);
  }
  void MapDevice(const std::string& device, const std::string& com) {
    EXPECT_EQ(CreateVolatile("HARDWARE\\DEVICEMAP", "SERIALCOMM").SetString(device, com),
              ERROR_SUCCESS);
  }

  struct Node {
    std::string instance;  // VANELINK\PNP0501\Vanelink0
    std::string service = "Vanelink";
    std::string port;      // PortName
    std::string friendly;
    bool setup_class = true;
    bool interface = true;
    bool serenum = true;
    std::optional<uint32_t> opened_by;
    std::optional<uint32_t> config_flags;
  };
  static std::string KeyName(const std::string& instance) {
    return instance.substr(instance.find_last_of('\\') + 1);
  }
  void AddNode(const Node& n) {
    reg::Key inst = CreateVolatile(portlens::kEnumKey, n.instance);
    if (n.setup_class) {
      EXPECT_EQ(inst.SetString("ClassGUID", portlens::kPortsClassGuid), ERROR_SUCCESS);
    }
    EXPECT_EQ(inst.SetString("Service", n.service), ERROR_SUCCESS);
    if (!n.friendly.empty()) {
      EXPECT_EQ(inst.SetString("FriendlyName", n.friendly), ERROR_SUCCESS);
    }
    if (n.config_flags) {
      EXPECT_EQ(inst.SetDword("ConfigFlags", *n.config_flags), ERROR_SUCCESS);
    }
    reg::Key params;
    ASSERT_EQ(inst.Create("Device Parameters", &params, reg::REG_OPTION_VOLATILE), ERROR_SUCCESS);
    EXPECT_EQ(params.SetString("PortName", n.port), ERROR_SUCCESS);
    if (n.opened_by) {
      EXPECT_EQ(params.SetDword("OpenedByProcess", *n.opened_by), ERROR_SUCCESS);
    }
    std::string hashed = n.instance;
    for (char& c : hashed)
      if (c == '\\') c = '#';
    if (n.interface) {
      reg::Key iface = CreateVolatile(portlens::kComPortInterfaceKey,
                                      "##?#" + hashed + "#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
      EXPECT_EQ(iface.SetString("DeviceInstance", n.instance), ERROR_SUCCESS);
    }
    if (n.serenum) {
      EXPECT_EQ(Create(portlens::kSerEnumKey).SetString(KeyName(n.instance), n.instance),
                ERROR_SUCCESS);
    }
  }

  // A device-dir entry: a link to target.
  void Link(const std::string& name, const std::string& target) {
    const std::string path = sources_.dev_dir + "/" + name;
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  }
  std::string DevPath(const std::string& name) const { return sources_.dev_dir + "/" + name; }

  // A pty whose slave stands for a driver's device: run dir/dev/<key> -> slave.
  std::string MakeDevice(const std::string& key) {
    int master = -1, slave = -1;
    char name[128];
    EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    fds_.push_back(master);
    const std::string link = sources_.run_dir + "/dev/" + key;
    unlink(link.c_str());
    EXPECT_EQ(symlink(name, link.c_str()), 0);
    return link;
  }
  // Stands in for a running driver: holds its instance lock.
  void HoldDriverLock(const std::string& service) {
    int fd = open((sources_.run_dir + "/" + service + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    fds_.push_back(fd);
  }
  // A driver that ran once and is gone: its lock file is there, unlocked.
  void LeaveDriverLock(const std::string& service) {
    WriteFile(sources_.run_dir + "/" + service + ".lock", "");
  }

  // A tty in the fake sysfs tree; type < 0 writes no type file.
  void SysfsTty(const std::string& name, int type, const std::string& driver) {
    const std::string dir = sources_.sysfs_tty_dir + "/" + name;
    paths::MakeDirs(dir + "/device");
    if (type >= 0) WriteFile(dir + "/type", std::to_string(type) + "\n");
    if (!driver.empty()) {
      paths::MakeDirs(TestDir() + "/sys/bus/platform/drivers/" + driver);
      ASSERT_EQ(symlink((TestDir() + "/sys/bus/platform/drivers/" + driver).c_str(),
                        (dir + "/device/driver").c_str()), 0);
    }
    WriteFile(sources_.dev_dir + "/" + name, "");
  }

  void Printers(const std::string& text) { WriteFile(sources_.cups_printers, text); }

  // A Lanbox port as its running driver publishes it: port subkey, device,
  // device-dir link, device map entry and node.
  void PresentLanboxPort(const std::string& key, int com, bool hold_lock = true) {
    if (hold_lock) HoldDriverLock("Vanelink");
    reg::Key port = Create(config::ParametersKeyPath(0) + "\\" + key);
    EXPECT_EQ(port.SetString("DosDevices", "COM" + std::to_string(com)), ERROR_SUCCESS);
    EXPECT_EQ(port.SetDword("Disabled", 0), ERROR_SUCCESS);
    Link("COM" + std::to_string(com), MakeDevice(key));
    MapDevice("\\Device\\" + key, "COM" + std::to_string(com));
    AddNode({.instance = "VANELINK\\PNP0501\\" + key, .port = "COM" + std::to_string(com),
             .friendly = "Lanbox Port (COM" + std::to_string(com) + ")"});
  }

  // What a modem driver that is gone left: the link to its device (gone),
  // the device map entry and the node.
  void StaleModemPort(const std::string& key, int com) {
    LeaveDriverLock("Vanedial");
    Link("COM" + std::to_string(com), sources_.run_dir + "/dev/" + key);
    MapDevice("\\Device\\" + key, "COM" + std::to_string(com));
    AddNode({.instance = "VANEDIAL\\PNP0501\\" + key, .service = "Vanedial",
             .port = "COM" + std::to_string(com),
             .friendly = "Virtual Serial Port (COM" + std::to_string(com) + ")"});
  }

 private:
  portlens::ScanSources sources_;
  std::vector<int> fds_;
};

// The row of a port, or a failed expectation.
inline const portlens::PortRow* FindRow(const std::vector<portlens::PortRow>& rows, int n) {
  for (const auto& r : rows)
    if (r.number == n) return &r;
  return nullptr;
}

}  // namespace portvane::testing
