// The repair actions against a machine the test writes: each changes
// exactly what it names, and deletion never reaches past the device dir.
#include "apps/portlens/port_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/service.h"
#include "tests/portlens/portlens_fixture.h"
#include "tests/portlens/registry_snapshot.h"
#include "tests/support/child_process.h"

namespace portvane::portlens {
namespace {

using testing::FindRow;
using testing::Minus;
using testing::PortlensMachine;
using testing::RegistrySnapshot;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the repair actions on a machine built by PortlensMachine and checks what they changed. Most
// tests write the starting state, take a row from a scan, run an action and then look at a new
// scan, a registry snapshot or the device links. Snapshots taken before and after are subtracted
// both ways, so an unwanted change shows up as well as a missing one. Registry faults are injected
// after the row has been scanned.
bool Exists(const std::string& path) {
  struct stat st;
  // lstat() looks at the link itself, so a dangling link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// Scans anew on every call, so it shows the machine as it is now. A number without a row gives an
// empty PortRow, whose number is 0.
PortRow RowOf(const PortlensMachine& m, int n, NodeScanMode mode = NodeScanMode::kSetupClass) {
  const std::vector<PortRow> rows = ScanPorts(mode, m.sources());
  const PortRow* r = FindRow(rows, n);
  return r ? *r : PortRow{};
}

// Every changed line must lie below one of the prefixes.
void ExpectOnlyBelow(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
  for (const std::string& l : lines) {
    // Both sides are lowered because registry paths do not distinguish case.
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    const bool ok = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
      // rfind() from position 0 can match only at the start, which makes this a prefix test.
      return lower(l).rfind(lower(p), 0) == 0;
    });
    EXPECT_TRUE(ok) << "unexpected change: " << l;
  }
}

TEST(PortActions, ClearParametersDeletesOnlyThatValue) {
  PortlensMachine m;
  m.SetDefaults("COM5:", "9600,n,8,1");
  // Stored in lower case on purpose: clearing port 20 must find the value whatever its case.
  m.SetDefaults("com20:", "19200,e,7,1");
  const auto before = RegistrySnapshot();
  EXPECT_EQ(ClearParameters(20), ERROR_SUCCESS);
  const auto after = RegistrySnapshot();
  // No line may be new; the removed ones are checked below.
  EXPECT_THAT(Minus(after, before), IsEmpty());
  const auto removed = Minus(before, after);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_NE(removed[0].find("com20:"), std::string::npos);
  // The value is gone, so a second call reports that instead of success.
  EXPECT_EQ(ClearParameters(20), ERROR_FILE_NOT_FOUND);
}

TEST(PortActions, AdjustReservationReleasesAndClaims) {
  PortlensMachine m;
  // COM12 is reserved without a port, while COM9 below has a port without a reservation. The two
  // are wrong in opposite directions.
  m.Reserve({3, 12});
  m.StaleModemPort("Vanedial3", 9);
  const PortRow com12 = RowOf(m, 12);
  const PortRow com9 = RowOf(m, 9);
  ASSERT_TRUE(HasWrongReservation(com12));
  ASSERT_TRUE(HasWrongReservation(com9));
  CPortAlloc alloc;
  ASSERT_TRUE(alloc.valid());
  // The action turns the reservation round: it releases COM12 and claims COM9. COM3 was not passed
  // in and stays reserved, which leaves 3 and 9.
  EXPECT_EQ(AdjustReservation(com12, alloc), ERROR_SUCCESS);
  EXPECT_EQ(AdjustReservation(com9, alloc), ERROR_SUCCESS);
  std::array<uint8_t, config::kMaxComNumber> usage{};
  config::ComArbiter().ReadUsage(&usage);
  std::vector<int> reserved;
  // Entry n - 1 of the usage array belongs to COMn.
  for (int n = 1; n <= config::kMaxComNumber; ++n)
    if (usage[static_cast<size_t>(n - 1)]) reserved.push_back(n);
  EXPECT_THAT(reserved, ElementsAre(3, 9));
  // COM12 is gone after a rescan: nothing else knew it.
  EXPECT_EQ(RowOf(m, 12).number, 0);
  EXPECT_FALSE(HasWrongReservation(RowOf(m, 9)));
}

TEST(PortActions, AdjustReservationReportsAnUnwritableDatabase) {
  PortlensMachine m;
  m.Reserve({12});
  const PortRow com12 = RowOf(m, 12);
  // Set after the scan and before CPortAlloc is built, so the allocator meets the fault and ends
  // up invalid.
  reg::testing::InjectFault("setvalue", "COM Name Arbiter", ERROR_ACCESS_DENIED, -1);
  CPortAlloc alloc;
  EXPECT_FALSE(alloc.valid());
  // The action hands back the registry's own error when the allocator is unusable.
  EXPECT_EQ(AdjustReservation(com12, alloc), ERROR_ACCESS_DENIED);
  reg::testing::ClearFaults();
  EXPECT_TRUE(RowOf(m, 12).reserved);
}

TEST(PortActions, DeleteRemovesTheNodeAndTheTracesOfItsGoneDriver) {
  PortlensMachine m;
  m.PresentLanboxPort("Vanelink0", 5);
  m.StaleModemPort("Vanedial3", 9);
  m.Reserve({5, 9});
  const PortRow com9 = RowOf(m, 9);
  // Deletion works on unplugged nodes, so the setup must really have produced one.
  ASSERT_EQ(com9.unplugged, 1);
  const auto before = RegistrySnapshot();
  EXPECT_EQ(DeleteDeviceNode(com9, NodeScanMode::kSetupClass, m.sources()), ERROR_SUCCESS);
  const auto after = RegistrySnapshot();
  EXPECT_THAT(Minus(after, before), IsEmpty());
  const auto removed = Minus(before, after);
  // Removed lines may come from these four places alone. COM5's entries and both reservations lie
  // elsewhere and must survive.
  ExpectOnlyBelow(removed, {
      "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\VANEDIAL\\PNP0501\\Vanedial3",
      "HKLM\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{86e0d1e0-8089-11d0-9ce4-"
      "08003e301f73}\\##?#VANEDIAL#PNP0501#Vanedial3",
      "HKLM\\SYSTEM\\CurrentControlSet\\Services\\SerEnum\\Enum | Vanedial3 =",
      "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM | \\Device\\Vanedial3 =",
  });
  EXPECT_GE(removed.size(), 5u);
  EXPECT_FALSE(Exists(m.DevPath("COM9")));
  // The neighbouring port of the running driver keeps its link.
  EXPECT_TRUE(Exists(m.DevPath("COM5")));
  // The row keeps only its reservation.
  EXPECT_TRUE(RowOf(m, 9).reserved);
  EXPECT_EQ(RowOf(m, 9).nodes, 0);
  EXPECT_EQ(RowOf(m, 9).symbolic_link, "");
}

TEST(PortActions, DeleteLeavesLinksTheOwnershipRuleDoesNotGiveIt) {
  struct Case {
    const char* name;
    const char* target;  // below the test dir unless absolute
    bool removed;
  } cases[] = {
      {"foreign device", "/outside/ttyS8", false},
      {"another port of ours", "/run/dev/Vanedial4", false},
      {"ours, pointing outside the device dir", "/outside/Vanedial3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortlensMachine m;
    m.StaleModemPort("Vanedial3", 9);
    // The target is always appended to the test dir, so "/outside/ttyS8" is a file below it and
    // not a path of the real machine.
    const std::string target = testing::TestDir() + c.target;
    testing::WriteFile(target, "keep");
    m.Link("COM9", target);
    const PortRow row = RowOf(m, 9);
    ASSERT_EQ(row.unplugged, 1);
    // The deletion succeeds in every case; the cases differ only in whether the link goes too.
    ASSERT_EQ(DeleteDeviceNode(row, NodeScanMode::kSetupClass, m.sources()), ERROR_SUCCESS);
    // The link goes when its target is named Vanedial3 like the deleted node's device, even in
    // another folder. Vanedial4 in the usual folder does not count.
    EXPECT_EQ(!Exists(m.DevPath("COM9")), c.removed);
    // What a link points to is never touched.
    EXPECT_EQ(testing::ReadFile(target), "keep");
    unlink(target.c_str());
  }
}

TEST(PortActions, DeleteFindsNoNodeThatIsNotPresent) {
  PortlensMachine m;
  m.PresentLanboxPort("Vanelink0", 5);
  const auto before = RegistrySnapshot();
  // The node is present, so there is nothing to delete: the call reports that no item was left and
  // the registry stays the same.
  EXPECT_EQ(DeleteDeviceNode(RowOf(m, 5), NodeScanMode::kSetupClass, m.sources()),
            ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegistrySnapshot(), before);
}

TEST(PortActions, DeleteOfOnePresentOneUnpluggedRemovesTheUnplugged) {
  PortlensMachine m;
  m.PresentLanboxPort("Vanelink0", 5);
  // Vanedial is not running here, so this second node for COM5 counts as unplugged.
  m.AddNode({.instance = "VANEDIAL\\PNP0501\\Vanedial7", .service = "Vanedial", .port = "COM5"});
  const PortRow row = RowOf(m, 5);
  EXPECT_EQ(ColumnText(row, 6), "1 present, 1 unplugged");
  // A present node beside the unplugged one does not rule out deletion.
  ASSERT_TRUE(IsDeletable(row));
  ASSERT_EQ(DeleteDeviceNode(row, NodeScanMode::kSetupClass, m.sources()), ERROR_SUCCESS);
  const PortRow after = RowOf(m, 5);
  EXPECT_EQ(ColumnText(after, 6), "present");
  // The present port's link and device map entry stay.
  EXPECT_EQ(after.device_map_name, "\\Device\\Vanelink0");
  EXPECT_TRUE(Exists(m.DevPath("COM5")));
}

TEST(PortActions, DeleteReportsARefusedRegistry) {
  PortlensMachine m;
  m.StaleModemPort("Vanedial3", 9);
  const PortRow row = RowOf(m, 9);
  // The fault hits the removal of the node's key.
  reg::testing::InjectFault("deletekey", "Vanedial3", ERROR_ACCESS_DENIED, -1);
  EXPECT_EQ(DeleteDeviceNode(row, NodeScanMode::kSetupClass, m.sources()), ERROR_ACCESS_DENIED);
  reg::testing::ClearFaults();
  // After the refusal the node and its link are both still there, so the deletion can be tried
  // again.
  EXPECT_EQ(RowOf(m, 9).unplugged, 1);
  EXPECT_TRUE(Exists(m.DevPath("COM9")));
}

TEST(PortActions, OpenComPort) {
  PortlensMachine m;
  m.PresentLanboxPort("Vanelink0", 5);
  EXPECT_EQ(OpenComPort(RowOf(m, 5), m.sources()), ERROR_SUCCESS);
  PortRow missing;
  missing.number = 44;
  missing.name = "COM44";
  EXPECT_EQ(OpenComPort(missing, m.sources()), ERROR_FILE_NOT_FOUND);
  // The shell opens the port as descriptor 3, with the path passed in as $0. exec then replaces
  // the shell with sleep, which keeps the descriptor open.
  testing::ChildProcess holder("/bin/sh", {"-c", "exec 3<>\"$0\"; exec sleep 60", m.DevPath("COM5")});
  Win32Error err = ERROR_SUCCESS;
  // Success means the child has not opened the port yet, so the attempt is repeated every
  // millisecond, up to 5000 times.
  for (int i = 0; i < 5000 && err == ERROR_SUCCESS; ++i) {
    err = OpenComPort(RowOf(m, 5), m.sources());
    if (err == ERROR_SUCCESS) usleep(1000);
  }
  EXPECT_EQ(err, ERROR_ACCESS_DENIED);
}

TEST(PortActions, LineParameters) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  } cases[] = {
      {"9600,n,8,1", true, "9600,n,8,1"},
      {"115200,E,7,2", true, "115200,e,7,2"},
      {"300,m,5,1.5,x", true, "300,m,5,1.5,x"},
      {"9600,n,8", false, ""},
      {"fast,n,8,1", false, ""},
      {"9600,q,8,1", false, ""},
      {"9600,n,9,1", false, ""},
      {"9600,n,8,3", false, ""},
      {"0,n,8,1", false, ""},
  };
  // A fifth field such as x is optional, and the parity letter is written back in lower case:
  // "115200,E,7,2" becomes "115200,e,7,2". Rejected texts are not formatted.
  for (const Case& c : cases) {
    LineParameters p;
    EXPECT_EQ(ParseLineParameters(c.text, &p), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(FormatLineParameters(p), c.formatted);
    }
  }
}

TEST(PortActions, DefaultParametersReadAndWritten) {
  PortlensMachine m;
  // With nothing stored for the port, the built-in defaults apply.
  EXPECT_EQ(FormatLineParameters(ReadDefaultParameters(5)), "9600,n,8,1");
  m.SetDefaults("COM5:", "4800,o,7,2,p");
  LineParameters p = ReadDefaultParameters(5);
  EXPECT_EQ(FormatLineParameters(p), "4800,o,7,2,p");
  p.baud = 57600;
  const auto before = RegistrySnapshot();
  ASSERT_EQ(WriteDefaultParameters(5, p), ERROR_SUCCESS);
  const auto added = Minus(RegistrySnapshot(), before);
  // The rewritten value is the single new line; the other fields, including the fifth, are carried
  // over from the values read.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(RowOf(m, 5).default_parameters, "57600,o,7,2,p");
}

TEST(PortActions, ErrorMessages) {
  // A known code gets the system's text after a colon, while the unknown 0xdead below gets just a
  // full stop.
  EXPECT_EQ(ErrorMessage("Failed to open the COM port.\nError code is 2", ERROR_FILE_NOT_FOUND),
            "Failed to open the COM port.\nError code is 2: The system cannot find the file "
            "specified.");
  EXPECT_EQ(ErrorMessage("Cannot delete device node.\nError code is 0xdead", 0xdead),
            "Cannot delete device node.\nError code is 0xdead.");
}

TEST(PortActions, RestartSpooler) {
  setenv("PORTVANE_SERVICE_BACKEND", "builtin", 1);
  // No Spooler service has been created yet, so the restart reports its absence.
  EXPECT_EQ(RestartSpooler(), ERROR_SERVICE_DOES_NOT_EXIST);
  const std::string starts = testing::TestDir() + "/spooler-starts";
  svc::ServiceConfig config;
  config.image_path = std::string(PORTLENS_SPOOLER_STAND_IN) + " " + starts;
  ASSERT_EQ(svc::CreateService("Spooler", config), ERROR_SUCCESS);
  // The stand-in is stopped also when an expectation below fails.
  struct StopAtEnd {
    ~StopAtEnd() { (void)svc::StopService("Spooler"); }
  } stop_at_end;
  ASSERT_EQ(svc::StartService("Spooler"), ERROR_SUCCESS);
  EXPECT_EQ(RestartSpooler(), ERROR_SUCCESS);
  // One line comes from StartService() and one from the restart, so the service really started a
  // second time.
  EXPECT_EQ(testing::ReadFile(starts), "started\nstarted\n");
  svc::ServiceStatus st;
  ASSERT_EQ(svc::QueryService("Spooler", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, svc::SERVICE_RUNNING);
  EXPECT_EQ(svc::StopService("Spooler"), ERROR_SUCCESS);
  // Stopping is asked for above and may take time; the test waits until the stopped state is
  // reached.
  EXPECT_EQ(svc::ServiceControl::Machine().WaitForState("Spooler", svc::SERVICE_STOPPED, 10000),
            ERROR_SUCCESS);
}

}  // namespace
}  // namespace portvane::portlens
