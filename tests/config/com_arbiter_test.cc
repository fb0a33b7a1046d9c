/*
 * Checks how COM numbers are shared out between this program's ports, devices of other drivers and
 * the number database in the registry. The lower tests drive the device scan, the usage map and
 * the database directly; the later ones put ports into a CConfigData, call AnalyseComNumbers and
 * read the disabled flags and the usage map. Saving turns the outcome into database claims, and
 * loading into a fresh object repeats the analysis from stored state. The registry store and the
 * device directory are shared by all objects of a test, so the order of links, saves and loads
 * decides the result.
 */
#include "config/com_arbiter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "config/config_data.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/config/config_test_util.h"
#include "tests/support/test_env.h"

namespace portvane::config {
namespace {

using namespace testutil;

class ConfigComArbiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::Store::ResetMachine();
    sysfs_ = testing::MakeTempDir("sysfs");
  }
  // A failed ASSERT_ leaves just this helper, not the calling test, so the name is printed to tell
  // which link is missing.
  void Link(const std::string& name, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), (paths::DevDir() + "/" + name).c_str()), 0) << name;
  }
  // Builds both halves of a serial port: the sysfs type file and the node in the device directory.
  // A node without the type file does not count as a UART, as ttyS2 shows below.
  void Uart(const std::string& tty, const std::string& type) {
    testing::WriteFile(sysfs_ + "/" + tty + "/type", type + "\n");
    testing::WriteFile(paths::DevDir() + "/" + tty, "");
  }
  // Marks the drivers as installed, as setup does.
  void InstallDrivers() {
    // Start under the service key is what loading takes as the sign of installed drivers; without
    // it our own database claims look like foreign ones.
    ASSERT_EQ(CreateKey(ServiceKeyPath(0)).SetDword("Start", kStartDemand), ERROR_SUCCESS);
  }
  std::string sysfs_;
};

// A COM link is foreign unless its target's last part is one of our device names followed by a
// digit. A ttyS node counts when its type is not 0, and its number is the index plus one: ttyS0
// gives 1 and ttyS31 gives 32. ttyUSB and ttyACM nodes count through a COM link, not by
// themselves.
TEST_F(ConfigComArbiterTest, ForeignDevicesByTheOwnershipRule) {
  std::string own = paths::RunDir() + "/dev/";
  Link("COM3", "/dev/ttyUSB0");
  Link("COM5", own + "Vanelink0");
  Link("COM6", own + "vanedial2");
  Link("COM7", own + "VanelinkX");   // no digit: not ours
  Link("COM9", own + "Vanedial");     // no digit: not ours
  Link("com10", "/somewhere/Portx");  // any case of the name
  testing::WriteFile(paths::DevDir() + "/COM11", "");  // not a link at all
  Link("COM5000", "/dev/null");                       // beyond the map
  Link("COMX", "/dev/null");
  Link("LPT1", "/dev/null");
  Uart("ttyS0", "4");   // 16550A
  Uart("ttyS1", "0");   // "unknown": no UART
  Uart("ttyS31", "1");
  testing::WriteFile(paths::DevDir() + "/ttyS2", "");  // no sysfs entry
  testing::WriteFile(paths::DevDir() + "/ttyUSB0", "");
  testing::WriteFile(paths::DevDir() + "/ttyACM0", "");
  EXPECT_EQ(ForeignComNumbers(paths::DevDir(), sysfs_), (std::vector<int>{1, 3, 7, 9, 10, 11, 32}));
}

// The last path component alone decides, in any case of letters, and the directory before it does
// not matter. So /x/VANELINK7 is ours, while /x/Vanelink0/pts ends in pts and is not.
TEST_F(ConfigComArbiterTest, OwnTargets) {
  struct Case {
    const char* target;
    bool own;
  } cases[] = {{"/run/portvane/dev/Vanelink0", true}, {"Vanedial12", true},
               {"/x/VANELINK7", true},                {"/x/Vanelink", false},
               {"/x/Vanelinkz1", false},              {"/x/Vanelink0/pts", false},
               {"/dev/pts/3", false},                 {"", false}};
  for (const Case& c : cases) EXPECT_EQ(IsOwnDeviceTarget(c.target), c.own) << c.target;
}

// Valid numbers run from 1 to 4096. Set drops numbers outside that range without an error, and
// Test returns the bits that match the mask, so it can be compared with a single use flag.
TEST_F(ConfigComArbiterTest, UsageMapBitsAndRange) {
  ComUsageMap map;
  map.Set(1, kComReserved);
  map.Set(4096, kComUsedByUs);
  map.Set(0, kComAnyUse);
  map.Set(4097, kComAnyUse);
  map.Set(-3, kComAnyUse);
  EXPECT_EQ(map.Test(1, kComAnyUse), kComReserved);
  EXPECT_EQ(map.Test(4096, kComUsedByUs), kComUsedByUs);
  EXPECT_EQ(map.Test(4097, kComAnyUse), 0);
  EXPECT_EQ(map.Test(0, kComAnyUse), 0);
  map.Clear(1, kComReserved);
  EXPECT_EQ(map.Test(1, kComAnyUse), 0);
}

TEST_F(ConfigComArbiterTest, ClaimAndRelease) {
  ComArbiter arbiter;
  std::array<uint8_t, kMaxComNumber> usage{};
  // A missing database is reported as a failure, not as an empty one; the first successful Claim
  // below creates it.
  EXPECT_FALSE(arbiter.ReadUsage(&usage)) << "no database key yet";
  EXPECT_TRUE(arbiter.Claim(3, false));
  EXPECT_FALSE(arbiter.Claim(3, true));
  EXPECT_TRUE(arbiter.Claim(300, true));
  EXPECT_FALSE(arbiter.Claim(4097, true));
  EXPECT_FALSE(arbiter.Claim(0, true));
  ASSERT_TRUE(arbiter.ReadUsage(&usage));
  // The array is indexed from zero, so COM3 is usage[2] and COM300 is usage[299].
  EXPECT_EQ(usage[2], 1);
  EXPECT_EQ(usage[299], 1);
  EXPECT_EQ(usage[3], 0);
  arbiter.Release(3);
  ASSERT_TRUE(arbiter.ReadUsage(&usage));
  EXPECT_EQ(usage[2], 0);
  EXPECT_TRUE(ComDbClaimed(300));
  // The database holds one bit per number in whole bytes. Claiming 300 needs 38 bytes, and 38 * 8
  // gives 304.
  EXPECT_EQ(ComArbiter().database_size(), 304);
}

TEST_F(ConfigComArbiterTest, TwoPortsOnOneNumber) {
  CConfigData cfg;
  PortEntry* first = cfg.CreatePortEntry(LanboxPort);
  PortEntry* second = cfg.CreatePortEntry(LanModem);  // front of the list
  first->com = 7;
  second->com = 7;
  cfg.AnalyseComNumbers();
  EXPECT_EQ(second->disabled, 0) << "earlier in the list keeps COM7";
  EXPECT_EQ(first->disabled, 1);
  EXPECT_EQ(cfg.usage_map().Test(7, kComAnyUse), kComUsedByUs);
  // A NEW entry leaves the list at once, so the next analysis finds COM7 free and enables the
  // first port again. The disabled flag is worked out anew by each analysis.
  cfg.MarkDeleted(second);
  cfg.AnalyseComNumbers();
  EXPECT_EQ(first->disabled, 0);
}

TEST_F(ConfigComArbiterTest, DisabledPortStaysDisabledWhileItsNumberIsHeld) {
  CConfigData cfg;
  PortEntry* a = cfg.CreatePortEntry(LanboxPort);
  PortEntry* b = cfg.CreatePortEntry(LanboxPort);
  a->com = b->com = 4;
  cfg.AnalyseComNumbers();
  ASSERT_EQ(b->disabled, 0);
  ASSERT_EQ(a->disabled, 1);
  ASSERT_TRUE(cfg.SaveToRegistry());
  InstallDrivers();
  // Loaded back, the list runs the other way; the stored enabled one keeps
  // the number.
  CConfigData back;
  back.LoadFromRegistry();
  EXPECT_EQ(FindPort(back, 0, a->index)->disabled, 1);
  EXPECT_EQ(FindPort(back, 0, b->index)->disabled, 0);
}

TEST_F(ConfigComArbiterTest, ForeignReservationAndForcedClaim) {
  SetComDb({9});
  CConfigData cfg;
  PortEntry* e = cfg.CreatePortEntry(LanboxPort);
  e->com = 9;
  cfg.AnalyseComNumbers();
  EXPECT_EQ(e->disabled, 1);
  // A disabled port does not mark its number as used by us, so the reservation is the one bit
  // left.
  EXPECT_EQ(cfg.usage_map().Test(9, kComAnyUse), kComReserved);
  e->ignore_reservation = 1;  // the user accepted the override
  cfg.AnalyseComNumbers();
  EXPECT_EQ(e->disabled, 0);
  ASSERT_TRUE(cfg.SaveToRegistry());
  // The override works for one save. After that the number is claimed in the database and the flag
  // is no longer needed.
  EXPECT_EQ(e->ignore_reservation, 0);
  EXPECT_TRUE(ComDbClaimed(9));
  // Our own claim is not a foreign reservation while the drivers are there.
  CConfigData back;
  back.LoadFromRegistry();
  EXPECT_EQ(back.ports().front().disabled, 0);
  EXPECT_EQ(back.usage_map().Test(9, kComAnyUse), kComUsedByUs);
}

TEST_F(ConfigComArbiterTest, OwnClaimCountsAsReservedWithoutInstalledDrivers) {
  CConfigData cfg;
  cfg.CreatePortEntry(LanboxPort)->com = 6;
  ASSERT_TRUE(cfg.SaveToRegistry());
  // Saving has written Start, so it must be removed here. The claim on COM6 then counts as
  // somebody else's and disables the port on load.
  ASSERT_EQ(CreateKey(ServiceKeyPath(0)).DeleteValue("Start"), ERROR_SUCCESS);
  CConfigData back;
  back.LoadFromRegistry();
  EXPECT_EQ(back.ports().front().disabled, 1);
  InstallDrivers();
  CConfigData installed;
  installed.LoadFromRegistry();
  EXPECT_EQ(installed.ports().front().disabled, 0);
}

TEST_F(ConfigComArbiterTest, ForeignDeviceDisablesAndOwnLinksDoNot) {
  Link("COM3", "/dev/ttyUSB0");
  Link("COM4", paths::RunDir() + "/dev/Vanelink0");
  CConfigData cfg;
  // Must come before the analysis, or the serial ports of the machine running the test would take
  // numbers.
  cfg.set_sysfs_tty_dir(sysfs_);
  PortEntry* a = cfg.CreatePortEntry(LanboxPort);
  EXPECT_EQ(a->com, 1);
  a->com = 3;
  PortEntry* b = cfg.CreatePortEntry(LanboxPort);
  // The first port has moved to COM3, so COM1 is free again for the next new entry.
  EXPECT_EQ(b->com, 1);
  b->com = 4;
  cfg.AnalyseComNumbers();
  EXPECT_EQ(a->disabled, 1);
  EXPECT_EQ(b->disabled, 0);
  EXPECT_EQ(cfg.usage_map().Test(3, kComAnyUse), kComUsedForeign);
  // A stored claim of a number a foreign device holds stays reserved.
  ASSERT_TRUE(cfg.SaveToRegistry());
  EXPECT_FALSE(ComDbClaimed(3));
  EXPECT_TRUE(ComDbClaimed(4));
}

TEST_F(ConfigComArbiterTest, ForeignDeviceOnAStoredNumberReleasesItThroughAnImport) {
  InstallDrivers();
  {
    CConfigData cfg;
    cfg.CreatePortEntry(LanboxPort)->com = 5;
    ASSERT_TRUE(cfg.SaveToRegistry());
    ASSERT_TRUE(cfg.ExportToFile());
  }
  const std::string ports_value = "\\software\\microsoft\\windows nt\\currentversion\\ports|com5:";
  ASSERT_TRUE(ComDbClaimed(5));
  ASSERT_EQ(TakeSnapshot().count(ports_value), 1u);
  // A device of another driver takes COM5; the helper service applies the
  // unchanged Weaveport.ini.
  Link("COM5", "/dev/ttyUSB0");
  {
    CConfigData aux;
    // Set before LoadFromRegistry, because loading already runs the analysis that looks at the
    // devices.
    aux.set_sysfs_tty_dir(sysfs_);
    aux.LoadFromRegistry();
    ASSERT_TRUE(aux.ImportFromFile());
    ASSERT_EQ(aux.ports().size(), 1u);
    // The analysis sets disabled, while stored_disabled keeps what the registry last held. The
    // import must not blur the two, because the save still has a claim and a Ports value to take
    // back.
    EXPECT_EQ(aux.ports().front().disabled, 1);
    EXPECT_EQ(aux.ports().front().stored_disabled, 0) << "the registry holds it enabled";
    ASSERT_TRUE(aux.SaveToRegistry());
  }
  EXPECT_FALSE(ComDbClaimed(5)) << "a disabled port holds no claim";
  EXPECT_EQ(TakeSnapshot().count(ports_value), 0u);
  // Once the device is gone the port gets its number back.
  ASSERT_EQ(unlink((paths::DevDir() + "/COM5").c_str()), 0);
  CConfigData back;
  back.set_sysfs_tty_dir(sysfs_);
  back.LoadFromRegistry();
  ASSERT_EQ(back.ports().size(), 1u);
  EXPECT_EQ(back.ports().front().disabled, 0);
}

// Number 5000 lies beyond the 4096 that the map covers, so conflicts on it are not tracked: the
// preset disabled flag is cleared and both twins stay enabled. The database bytes must be the same
// before and after the save.
TEST_F(ConfigComArbiterTest, NumbersAboveTheMapAreNeverDisabledNorClaimed) {
  SetComDb({});
  CConfigData cfg;
  PortEntry* e = cfg.CreatePortEntry(LanModem);
  e->com = 5000;
  e->disabled = 1;
  PortEntry* twin = cfg.CreatePortEntry(LanModem);
  twin->com = 5000;
  cfg.AnalyseComNumbers();
  EXPECT_EQ(e->disabled, 0);
  EXPECT_EQ(twin->disabled, 0);
  std::vector<uint8_t> before;
  reg::Key k;
  ASSERT_EQ(reg::Key::LocalMachine().Open(kComArbiterKey, &k), ERROR_SUCCESS);
  ASSERT_EQ(k.QueryBinary(kComDbValue, &before), ERROR_SUCCESS);
  ASSERT_TRUE(cfg.SaveToRegistry());
  std::vector<uint8_t> after;
  ASSERT_EQ(k.QueryBinary(kComDbValue, &after), ERROR_SUCCESS);
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace portvane::config
