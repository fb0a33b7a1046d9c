// Driver start, port enumeration, publication and unload against the real
// registry and event log in a private root, run dir and device dir.
#include "serial/driver_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "serial/loopback_device.h"
#include "tests/support/test_env.h"
#include "tests/support/event_records.h"

namespace portvane::serial {
namespace {

// Starts DriverHost objects inside the test process and checks what a start leaves behind and what
// Unload takes away: ports, links, registry values and event records. A test usually writes port
// subkeys with AddPort, builds a host, calls Start and inspects the result through Target, Exists,
// MapValue and EventIds. A published port is a chain: the COM name in the device directory links
// to an entry in the run directory, which links to the pty slave. The event log grows over all
// hosts of one test, so expected lists include the records of earlier ones.
std::string Target(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Does not follow links, so a COM link whose target is gone still counts as present.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class DriverHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fresh folders per test, also when the cases share one process.
    const std::string dir = portvane::testing::MakeTempDir("host");
    for (const char* s : {"root", "run", "dev"}) paths::MakeDirs(dir + "/" + s);
    setenv("PORTVANE_ROOT", (dir + "/root").c_str(), 1);
    setenv("PORTVANE_RUNDIR", (dir + "/run").c_str(), 1);
    setenv("PORTVANE_DEVDIR", (dir + "/dev").c_str(), 1);
    // The store is reset once the new directories are in the environment and before hklm_ is
    // taken, so that the handle belongs to this test's root.
    reg::Store::ResetMachine();
    hklm_ = reg::Key::LocalMachine();
  }

  // Creates the key if it is absent, so a test of a missing Parameters key must not call this, or
  // AddPort, before its start.
  reg::Key Params(const DriverIdentity& id = LanboxDriver()) {
    reg::Key k;
    EXPECT_EQ(hklm_.Create(ParametersPath(id), &k), ERROR_SUCCESS);
    return k;
  }
  void AddPort(const std::string& key, const std::string& dos, uint32_t disabled = 0,
               const DriverIdentity& id = LanboxDriver()) {
    reg::Key sub;
    ASSERT_EQ(Params(id).Create(key, &sub), ERROR_SUCCESS);
    ASSERT_EQ(sub.SetString("DosDevices", dos), ERROR_SUCCESS);
    // Written only when nonzero, so ordinary ports also cover the case where the value does not
    // exist.
    if (disabled) {
      ASSERT_EQ(sub.SetDword("Disabled", disabled), ERROR_SUCCESS);
    }
  }
  std::vector<eventlog::Record> Events() { return portvane::test_support::EventRecords(); }
  std::vector<std::pair<uint32_t, uint32_t>> EventIds() {
    std::vector<std::pair<uint32_t, uint32_t>> ids;
    for (auto& r : Events()) ids.emplace_back(r.message_id, r.unique_value);
    return ids;
  }
  std::string Dev(const std::string& name) { return paths::DevDir() + "/" + name; }
  std::string MapValue(const std::string& device) {
    reg::Key map;
    std::string v;
    if (hklm_.Open("HARDWARE\\DEVICEMAP\\SERIALCOMM", &map) != ERROR_SUCCESS) return "<none>";
    if (map.QueryString(device, &v) != ERROR_SUCCESS) return "<none>";
    return v;
  }

  // timers_ is constructed from clock_, so clock_ has to be declared first.
  SimulatedClock clock_;
  SimulatedTimerService timers_{clock_};
  reg::Key hklm_;
};

using Ids = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(DriverHostTest, StartPublishesEveryPortAndUnloadWithdrawsIt) {
  AddPort("Vanelink0", "COM5");
  AddPort("Vanelink1", "COM6");
  DriverHost host(LanboxDriver(), timers_);
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);
  ASSERT_EQ(host.ports().size(), 2u);
  const std::string run_link = paths::RunDir() + "/dev/Vanelink0";
  EXPECT_EQ(Target(Dev("COM5")), run_link);
  // The slave is in the driver's own pty instance (the system's where the
  // mount is refused).
  const std::string slave = Target(run_link);
  // rfind at position 0 is a prefix test: the slave may lie in either of the two pty directories.
  EXPECT_TRUE(slave.rfind(PtyInstanceDir(LanboxDriver()) + "/", 0) == 0 ||
              slave.rfind("/dev/pts/", 0) == 0)
      << slave;
  EXPECT_EQ(MapValue("\\Device\\Vanelink0"), "COM5");
  EXPECT_EQ(MapValue("\\Device\\Vanelink1"), "COM6");
  EXPECT_TRUE(host.ports()[0]->context->naming().link_published);
  EXPECT_EQ(host.ports()[0]->context->naming().link_name, "\\??\\COM5");

  reg::Key inst, devp, iface, hash, serenum;
  ASSERT_EQ(hklm_.Open("SYSTEM\\CurrentControlSet\\Enum\\VANELINK\\PNP0501\\Vanelink0", &inst),
            ERROR_SUCCESS);
  std::string s;
  ASSERT_EQ(inst.QueryString("FriendlyName", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "Lanbox Port (COM5)");
  ASSERT_EQ(inst.QueryString("ClassGUID", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "{4D36E978-E325-11CE-BFC1-08002BE10318}");
  ASSERT_EQ(inst.Open("Device Parameters", &devp), ERROR_SUCCESS);
  ASSERT_EQ(devp.QueryString("PortName", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "COM5");
  reg::KeyInfo info;
  ASSERT_EQ(inst.QueryInfo(&info), ERROR_SUCCESS);
  // A volatile key is one that the registry does not keep across a restart.
  EXPECT_TRUE(info.is_volatile);
  ASSERT_EQ(hklm_.Open("SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\"
                       "{86e0d1e0-8089-11d0-9ce4-08003e301f73}\\"
                       "##?#VANELINK#PNP0501#Vanelink0#{86e0d1e0-8089-11d0-9ce4-08003e301f73}",
                       &iface),
            ERROR_SUCCESS);
  ASSERT_EQ(iface.QueryString("DeviceInstance", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "VANELINK\\PNP0501\\Vanelink0");
  ASSERT_EQ(iface.Open("#", &hash), ERROR_SUCCESS);
  ASSERT_EQ(hash.QueryString("SymbolicLink", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "\\\\?\\VANELINK#PNP0501#Vanelink0#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
  ASSERT_EQ(hklm_.Open("SYSTEM\\CurrentControlSet\\Services\\SerEnum\\Enum", &serenum),
            ERROR_SUCCESS);
  ASSERT_EQ(serenum.QueryString("Vanelink0", &s), ERROR_SUCCESS);

  host.WriteOpenedBy(*host.ports()[0], 4242);
  uint32_t pid = 0;
  ASSERT_EQ(devp.QueryDword("OpenedByProcess", &pid), ERROR_SUCCESS);
  EXPECT_EQ(pid, 4242u);
  host.DeleteOpenedBy(*host.ports()[0]);
  EXPECT_NE(devp.QueryDword("OpenedByProcess", &pid), ERROR_SUCCESS);

  host.Unload();
  EXPECT_FALSE(Exists(Dev("COM5")));
  EXPECT_FALSE(Exists(run_link));
  EXPECT_EQ(MapValue("\\Device\\Vanelink0"), "<none>");
  reg::Key after;
  // The instance key itself survives the unload, but stripped: the friendly name loses its
  // "(COM5)", and class, service and port name are gone.
  ASSERT_EQ(hklm_.Open("SYSTEM\\CurrentControlSet\\Enum\\VANELINK\\PNP0501\\Vanelink0", &after),
            ERROR_SUCCESS);
  ASSERT_EQ(after.QueryString("FriendlyName", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "Lanbox Port");
  EXPECT_NE(after.QueryString("ClassGUID", &s), ERROR_SUCCESS);
  EXPECT_NE(after.QueryString("Service", &s), ERROR_SUCCESS);
  reg::Key dp;
  ASSERT_EQ(after.Open("Device Parameters", &dp), ERROR_SUCCESS);
  EXPECT_NE(dp.QueryString("PortName", &s), ERROR_SUCCESS);
  // A complete start and unload without trouble logs nothing.
  EXPECT_TRUE(EventIds().empty());
}

TEST_F(DriverHostTest, MissingParametersAndAllDisabledFailTheStart) {
  {
    // No port has been added yet, so the Parameters key does not exist for this first start. The
    // block ends this host before the next one is built.
    DriverHost host(LanboxDriver(), timers_);
    EXPECT_EQ(host.Start(), STATUS_SERIAL_NO_DEVICE_INITED);
    EXPECT_EQ(EventIds(), (Ids{{MSG_NO_ACTIVE_PORT, 2}}));
  }
  AddPort("Vanelink0", "COM5", 1);
  // 7 disables the port just as 1 does.
  AddPort("Vanelink1", "COM6", 7);
  DriverHost host(LanboxDriver(), timers_);
  EXPECT_EQ(host.Start(), STATUS_SERIAL_NO_DEVICE_INITED);
  // The first entry comes from the host in the block above. The second host adds one record for
  // each disabled port and one for the failed start.
  EXPECT_EQ(EventIds(), (Ids{{MSG_NO_ACTIVE_PORT, 2}, {MSG_DISABLED, 21}, {MSG_DISABLED, 21},
                             {MSG_NO_ACTIVE_PORT, 2}}));
  auto ev = Events();
  ASSERT_EQ(ev.size(), 4u);
  // Index 1, because index 0 still belongs to the first host.
  EXPECT_EQ(ev[1].final_status, STATUS_NO_SUCH_DEVICE);
  ASSERT_FALSE(ev[1].strings.empty());
  EXPECT_EQ(ev[1].strings[0], "\\Device\\Vanelink0");
  EXPECT_EQ(ev[3].final_status, STATUS_SERIAL_NO_DEVICE_INITED);
  EXPECT_FALSE(Exists(Dev("COM5")));
  EXPECT_FALSE(Exists(paths::RunDir() + "/dev/Vanelink0"));
}

TEST_F(DriverHostTest, UnusableDosDevicesAreSkippedSilently) {
  struct Case {
    std::string key, dos;
    bool created;
  };
  // The DOS name becomes a file name in the device directory, so it has to be a single path
  // component: "..", "." and a name with slashes would lead elsewhere. The length limit lies
  // between 15 and 16 characters.
  const std::vector<Case> cases = {
      {"Vanelink1", "COM123456789012", true},    // 15 characters fit
      {"Vanelink2", "COM1234567890123", false},  // 16 do not
      {"Vanelink3", "..", false},
      {"Vanelink4", ".", false},
      {"Vanelink5", "x/../../etc", false},
      {"Vanelink6", "", false},
      {"Vanelink7", "COM7", true},
  };
  for (const Case& c : cases) AddPort(c.key, c.dos);
  reg::Key sub;
  ASSERT_EQ(Params().Create("Vanelink8", &sub), ERROR_SUCCESS);
  ASSERT_EQ(sub.SetDword("DosDevices", 8), ERROR_SUCCESS);  // not a string
  ASSERT_EQ(Params().Create("Vanelink9", &sub), ERROR_SUCCESS);  // no DosDevices at all
  ASSERT_EQ(Params().Create("../Vanelink10", &sub), ERROR_SUCCESS);
  ASSERT_EQ(sub.SetString("DosDevices", "COM10"), ERROR_SUCCESS);  // unsafe key name
  DriverHost host(LanboxDriver(), timers_);
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);
  std::vector<std::string> made;
  for (auto* p : host.ports()) made.push_back(p->entry.key_name);
  // Just two of the ten subkeys give a port. The unusable ones neither stop the enumeration nor
  // fail the start, and they log no event.
  EXPECT_EQ(made, (std::vector<std::string>{"Vanelink1", "Vanelink7"}));
  EXPECT_TRUE(EventIds().empty());
  EXPECT_TRUE(Exists(Dev("COM123456789012")));
}

TEST_F(DriverHostTest, ALongSubkeyNameEndsTheEnumeration) {
  AddPort("Vanelink0", "COM5");
  AddPort(std::string(35, 'k'), "COM6");  // 35 characters still fit
  // At 36 characters the name does not merely lose its own port: the enumeration stops there, so
  // Vanelink3 behind it is not found either. This depends on subkeys being listed in the order of
  // their creation; sorted by name, the long key would come before Vanelink0 and hide COM5.
  AddPort(std::string(36, 'k'), "COM7");
  AddPort("Vanelink3", "COM8");
  DriverHost host(LanboxDriver(), timers_);
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);
  std::vector<std::string> dos;
  for (auto* p : host.ports()) dos.push_back(p->entry.dos_name);
  EXPECT_EQ(dos, (std::vector<std::string>{"COM5", "COM6"}));
}

TEST_F(DriverHostTest, DuplicateDosNameLeavesTheSecondPortWithoutLink) {
  AddPort("Vanelink0", "COM5");
  AddPort("Vanelink1", "COM5");
  DriverHost host(LanboxDriver(), timers_);
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);
  // The second port exists and counts even though its name is taken; what it lacks is the link and
  // the device map value.
  ASSERT_EQ(host.ports().size(), 2u);
  EXPECT_EQ(Target(Dev("COM5")), paths::RunDir() + "/dev/Vanelink0");
  EXPECT_FALSE(host.ports()[1]->context->naming().link_published);
  EXPECT_EQ(MapValue("\\Device\\Vanelink1"), "<none>");
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].message_id, 0xa00400c8u);
  EXPECT_EQ(ev[0].unique_value, 30u);
  EXPECT_EQ(ev[0].strings, (std::vector<std::string>{"COM5", "Vanelink1"}));
  host.Unload();
  EXPECT_FALSE(Exists(Dev("COM5")));
  EXPECT_EQ(EventIds().size(), 1u);  // the unpublished port withdraws quietly
}

TEST_F(DriverHostTest, DeviceMapValueDeletedWhileRunning) {
  AddPort("Vanelink0", "COM5");
  DriverHost host(LanboxDriver(), timers_);
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);
  reg::Key map;
  ASSERT_EQ(hklm_.Open("HARDWARE\\DEVICEMAP\\SERIALCOMM", &map, reg::KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(map.DeleteValue("\\Device\\Vanelink0"), ERROR_SUCCESS);
  // The map can no longer tell which name the port had, yet the link has to go. The missing value
  // is logged once.
  host.Unload();
  EXPECT_EQ(EventIds(), (Ids{{0xe0040145, 40}}));
  EXPECT_FALSE(Exists(Dev("COM5")));
}

TEST_F(DriverHostTest, RenumberedAndHostileDeviceMapDataOnlyRemoveOurLink) {
  AddPort("Vanelink0", "COM5");
  AddPort("Vanelink1", "COM6");
  portvane::testing::WriteFile(paths::DevDir() + "/precious", "keep");
  DriverHost host(LanboxDriver(), timers_);
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);
  reg::Key map;
  ASSERT_EQ(hklm_.Open("HARDWARE\\DEVICEMAP\\SERIALCOMM", &map, reg::KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(map.SetString("\\Device\\Vanelink0", "COM9"), ERROR_SUCCESS);
  // Appended to the device directory, this value would lead to the file written above. Unload must
  // therefore remove the links it made itself and not the names it finds in the map.
  ASSERT_EQ(map.SetString("\\Device\\Vanelink1", "../dev/precious"), ERROR_SUCCESS);
  host.Unload();
  EXPECT_FALSE(Exists(Dev("COM5")));
  EXPECT_FALSE(Exists(Dev("COM6")));
  EXPECT_EQ(portvane::testing::ReadFile(paths::DevDir() + "/precious"), "keep");
  // The map value is deleted although its content is no longer what the host wrote.
  EXPECT_EQ(MapValue("\\Device\\Vanelink0"), "<none>");
  EXPECT_TRUE(EventIds().empty());
}

TEST_F(DriverHostTest, StaleLinksOfADeadInstanceAreReplacedOthersNeverTouched) {
  AddPort("Vanelink0", "COM5");
  AddPort("Vanelink1", "COM6");
  AddPort("Vanelink2", "COM7");
  paths::MakeDirs(paths::DevDir());
  // COM5: left by a killed instance of this driver (dangling now).
  ASSERT_EQ(symlink((paths::RunDir() + "/dev/Vanelink0").c_str(), Dev("COM5").c_str()), 0);
  // COM6: someone else's serial device.
  ASSERT_EQ(symlink("/dev/ttyS0", Dev("COM6").c_str()), 0);
  // COM7: a plain file.
  portvane::testing::WriteFile(Dev("COM7"), "not ours");
  DriverHost host(LanboxDriver(), timers_);
  // COM5 is taken over because the old link points to this driver's own run entry. The other two
  // names are occupied by something foreign, so their ports stay without a link and log one event
  // each, but the start succeeds.
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);
  EXPECT_EQ(Target(Dev("COM5")), paths::RunDir() + "/dev/Vanelink0");
  EXPECT_EQ(Target(Dev("COM6")), "/dev/ttyS0");
  EXPECT_EQ(portvane::testing::ReadFile(Dev("COM7")), "not ours");
  EXPECT_EQ(EventIds(), (Ids{{0xa00400c8, 30}, {0xa00400c8, 30}}));
  host.Unload();
  // Unload must spare names it never published, even though they match its ports.
  EXPECT_EQ(Target(Dev("COM6")), "/dev/ttyS0");
  EXPECT_TRUE(Exists(Dev("COM7")));
}

TEST_F(DriverHostTest, TheOtherDriversLiveLinkStaysItsDeadLinkIsReplaced) {
  AddPort("Vanedial0", "COM5", 0, ModemDriver());
  AddPort("Vanelink0", "COM5");
  DriverHost modem(ModemDriver(), timers_);
  ASSERT_EQ(modem.Start(), STATUS_SUCCESS);
  {
    // The block ends this host before the one further down is started; two live hosts of the same
    // driver would make the later start fail with STATUS_DEVICE_BUSY.
    DriverHost lanbox(LanboxDriver(), timers_);
    ASSERT_EQ(lanbox.Start(), STATUS_SUCCESS);
    EXPECT_EQ(Target(Dev("COM5")), paths::RunDir() + "/dev/Vanedial0");
    EXPECT_EQ(EventIds(), (Ids{{0xa00400c8, 30}}));
  }
  // The modem driver dies without unloading: its instance lock goes, its
  // link stays behind.
  modem.Unload();
  // Unload has removed the link, so it is put back by hand to give the state after a crash. With
  // no modem host running, the link counts as dead and the new host may replace it.
  ASSERT_EQ(symlink((paths::RunDir() + "/dev/Vanedial0").c_str(), Dev("COM5").c_str()), 0);
  DriverHost lanbox(LanboxDriver(), timers_);
  ASSERT_EQ(lanbox.Start(), STATUS_SUCCESS);
  EXPECT_EQ(Target(Dev("COM5")), paths::RunDir() + "/dev/Vanelink0");
}

TEST_F(DriverHostTest, ASecondInstanceOfTheSameDriverIsRefused) {
  AddPort("Vanelink0", "COM5");
  DriverHost first(LanboxDriver(), timers_);
  ASSERT_EQ(first.Start(), STATUS_SUCCESS);
  DriverHost second(LanboxDriver(), timers_);
  // The refusal has to work between two hosts in one process as well, and it must leave the link
  // of the first in place.
  EXPECT_EQ(second.Start(), STATUS_DEVICE_BUSY);
  EXPECT_EQ(Target(Dev("COM5")), paths::RunDir() + "/dev/Vanelink0");
}

TEST_F(DriverHostTest, ParametersWithDamagedValuesKeepTheirDefaults) {
  reg::Key p = Params();
  ASSERT_EQ(p.SetDword("DebugLevel", 0x21), ERROR_SUCCESS);
  // A value of the wrong type is ignored and not converted: the string "1" leaves logging at its
  // default of 3. Likewise the two binary bytes leave max_local_port at 5000, while the sound
  // values beside them are still read.
  ASSERT_EQ(p.SetString("Logging", "1"), ERROR_SUCCESS);  // wrong type
  ASSERT_EQ(p.SetDword("MinLocalPort", 4000), ERROR_SUCCESS);
  ASSERT_EQ(p.SetBinary("MaxLocalPort", {1, 2}), ERROR_SUCCESS);
  ASSERT_EQ(p.SetDword("MaxChannelConnections", 50), ERROR_SUCCESS);
  ASSERT_EQ(p.SetString("MaxChannelConnectionsPerUser", "5"), ERROR_SUCCESS);  // wrong type
  DriverParameters d = ReadDriverParameters(LanboxDriver());
  EXPECT_EQ(d.debug_level, 0x21u);
  EXPECT_EQ(d.logging, 3u);
  EXPECT_EQ(d.min_local_port, 4000u);
  EXPECT_EQ(d.max_local_port, 5000u);
  EXPECT_EQ(d.max_channel_connections, 50u);
  EXPECT_EQ(d.max_channel_connections_per_user, 0u);  // the channel's default
  reg::Key m = Params(ModemDriver());
  // The same value name counts for one driver only: the Lanbox driver reads 4000 from it, the
  // modem driver stays at 0.
  ASSERT_EQ(m.SetDword("MinLocalPort", 4000), ERROR_SUCCESS);
  ASSERT_EQ(m.SetDword("MaxChannelConnectionsPerUser", 7), ERROR_SUCCESS);
  EXPECT_EQ(ReadDriverParameters(ModemDriver()).min_local_port, 0u);  // not a modem value
  EXPECT_EQ(ReadDriverParameters(ModemDriver()).max_channel_connections_per_user, 7u);
}

TEST_F(DriverHostTest, ModemDriverNamesItsEntriesAndReadsListenPorts) {
  AddPort("Vanedial0", "COM7", 0, ModemDriver());
  reg::Key sub;
  ASSERT_EQ(Params(ModemDriver()).Open("Vanedial0", &sub, reg::KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(sub.SetDword("ListenPort", 8000), ERROR_SUCCESS);
  // Reads the entries without starting a host. A listen port that is not in the registry is an
  // empty optional, which differs from a port of 0.
  auto entries = EnumeratePorts(ModemDriver());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].listen_port, 8000u);
  EXPECT_FALSE(entries[0].listen_port_ssl.has_value());
  DriverHost host(ModemDriver(), timers_);
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);
  reg::Key inst;
  ASSERT_EQ(hklm_.Open("SYSTEM\\CurrentControlSet\\Enum\\VANEDIAL\\PNP0501\\Vanedial0", &inst),
            ERROR_SUCCESS);
  std::string s;
  ASSERT_EQ(inst.QueryString("FriendlyName", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "Virtual Serial Port (COM7)");
  ASSERT_EQ(inst.QueryString("Service", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "Vanedial");
  reg::Key map;
  ASSERT_EQ(hklm_.Open("HARDWARE\\DEVICEMAP\\SERIALCOMM", &map, reg::KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(map.DeleteValue("\\Device\\Vanedial0"), ERROR_SUCCESS);
  host.Unload();
  // The modem driver logs another message than the Lanbox driver for the same lost map value,
  // under the same unique value 40.
  EXPECT_EQ(EventIds(), (Ids{{0xe0040139, 40}}));
  ASSERT_EQ(inst.QueryString("FriendlyName", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "Virtual Serial Port (COM7)");  // the delete mode runs only with a map entry
}

TEST_F(DriverHostTest, DeviceMapWriteFailureRemovesTheLinkAgain) {
  AddPort("Vanelink0", "COM5");
  // Writes to the SERIALCOMM key now fail, so the port can get its link but not its device map
  // value.
  reg::testing::InjectFault("setvalue", "SERIALCOMM", ERROR_ACCESS_DENIED, -1);
  DriverHost host(LanboxDriver(), timers_);
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);  // the device exists without a COM name
  reg::testing::ClearFaults();
  // A link without a map value is not left standing: the port ends up with neither, and
  // link_published says so.
  EXPECT_FALSE(Exists(Dev("COM5")));
  EXPECT_EQ(EventIds(), (Ids{{0xe0040144, 31}}));
  EXPECT_FALSE(host.ports()[0]->context->naming().link_published);
}

TEST_F(DriverHostTest, PortsOpenThroughTheirDeviceOrFailCleanlyWithout) {
  AddPort("Vanelink0", "COM5");
  {
    // Without a device factory the port is created and can be started, but an open has nothing to
    // reach. The host ends with this block, which lets the second host of the same driver start.
    DriverHost host(LanboxDriver(), timers_);
    ASSERT_EQ(host.Start(), STATUS_SUCCESS);
    auto open = Request::Make(IRP_MJ_CREATE);
    host.ports()[0]->context->Dispatch(open);
    EXPECT_EQ(open->status, STATUS_DEVICE_NOT_CONNECTED);
  }
  // The factory is given the port and passes ownership of the new device to the host.
  DriverHost host(LanboxDriver(), timers_, [](DriverHost::Port&) {
    return std::make_unique<LoopbackDevice>();
  });
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);
  auto open = Request::Make(IRP_MJ_CREATE);
  host.ports()[0]->context->Dispatch(open);
  EXPECT_EQ(open->status, STATUS_SUCCESS);
}

TEST_F(DriverHostTest, UnloadCancelsPendingRequestsOfAnOpenPortWithARunningDevice) {
  AddPort("Vanelink0", "COM5");
  // Real timers, since the device runs on its own thread here. Declared before the host, they also
  // outlive it.
  ThreadTimerService timers;
  DriverHost host(LanboxDriver(), timers, [](DriverHost::Port&) {
    LoopbackDevice::Options o;
    o.threaded = true;
    o.echo = true;
    return std::make_unique<LoopbackDevice>(o);
  });
  ASSERT_EQ(host.Start(), STATUS_SUCCESS);
  PortContext& port = *host.ports()[0]->context;
  auto open = Request::Make(IRP_MJ_CREATE);
  port.Dispatch(open);
  ASSERT_EQ(open->status, STATUS_SUCCESS);
  auto read = Request::Make(IRP_MJ_READ);
  // The echo returns four bytes at most, so a read of 100 cannot fill up and is still pending when
  // the port is unloaded.
  read->output_length = 100;
  port.Dispatch(read);
  auto write = Request::Make(IRP_MJ_WRITE);
  write->input = {'e', 'c', 'h', 'o'};
  port.Dispatch(write);
  // Both requests must be complete when this returns; the checks below do not wait.
  host.Unload();
  ASSERT_TRUE(read->completed());
  EXPECT_EQ(read->status, STATUS_CANCELLED);
  // The write may have gone out or been cancelled, so its status is left open.
  EXPECT_TRUE(write->completed());
  EXPECT_FALSE(Exists(Dev("COM5")));
}

}  // namespace
}  // namespace portvane::serial
