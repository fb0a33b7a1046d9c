// The scan against a machine the test writes: each source in its column,
// node states, holders, the two node scan modes, and bad input.
#include "apps/portlens/port_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <climits>
#include <filesystem>
#include <cstdlib>
#include <unistd.h>

#include "tests/portlens/portlens_fixture.h"
#include "tests/support/child_process.h"

namespace portvane::portlens {
namespace {

using testing::FindRow;
using testing::PortlensMachine;
using ::testing::ElementsAre;

// Feeds ScanPorts() from sources that PortlensMachine writes (registry keys, device links, sysfs,
// printers, processes) and checks the rows it returns. Texts() turns a row into its columns in the
// order of ColumnHeaders(), so a test can compare a whole line of the table. Other tests fill a
// PortRow by hand to check the predicates and the node summary without a scan. Drivers count as
// running where the setup holds their lock, which is why the order and choice of setup calls
// decide the node states.
std::vector<std::string> Texts(const PortRow& r) {
  std::vector<std::string> t;
  for (int c = 0; c < kColumnCount; ++c) t.push_back(ColumnText(r, c));
  return t;
}

// A pid that is certainly not running any more.
uint32_t GonePid() {
  // The child ends at once and waitpid() collects it, so not even a zombie keeps the number in
  // /proc.
  pid_t pid = fork();
  // _exit() skips the exit handlers and buffered output that the child has copied from the test
  // process.
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return static_cast<uint32_t>(pid);
}

TEST(PortScan, EachSourceFillsItsColumn) {
  PortlensMachine m;
  m.PresentLanboxPort("Vanelink0", 5);              // a present Lanbox port
  m.StaleModemPort("Vanedial3", 9);                 // a driver that is gone
  m.Reserve({5, 12});                               // COM12: reserved, no port
  m.SetDefaults("COM5:", "9600,n,8,1");
  m.SetDefaults("com20:", "19200,e,7,1");           // stale default parameters
  m.SysfsTty("ttyS0", 4, "serial8250");             // a UART: COM1
  m.SysfsTty("ttyS1", 0, "serial8250");             // no UART: no port
  m.SysfsTty("ttyUSB0", -1, "ftdi_sio");            // reached through COM7
  m.Link("COM7", "ttyUSB0");
  m.Printers("<Printer label>\nDeviceURI serial:/dev/ttyS0?baud=9600\n</Printer>\n"
             "<Printer other>\nDeviceURI usb://Vendor/Model\n</Printer>\n");

  const std::vector<PortRow> rows = ScanPorts(NodeScanMode::kSetupClass, m.sources());
  std::vector<int> numbers;
  for (const PortRow& r : rows) numbers.push_back(r.number);
  // Rows come in ascending order of number, one per port however many sources name it. COM2 is
  // missing because ttyS1 has no UART.
  EXPECT_THAT(numbers, ElementsAre(1, 5, 7, 9, 12, 20));

  const PortRow* com5 = FindRow(rows, 5);
  ASSERT_TRUE(com5);
  // COM5 gathers its row from six sources, while the last two columns stay empty: no WMI name and
  // nobody holding the port.
  EXPECT_THAT(Texts(*com5),
              ElementsAre("COM5", "\\Device\\Vanelink0", m.sources().run_dir + "/dev/Vanelink0",
                          "9600,n,8,1", "", "reserved", "present", "Vanelink", "Vanelink0", "", ""));
  EXPECT_EQ(com5->friendly_name, "Lanbox Port (COM5)");

  const PortRow* com9 = FindRow(rows, 9);  // the dead driver's port
  ASSERT_TRUE(com9);
  // The map entry and link of a dead driver remain in the row, but its node reads "unplugged" and
  // there is no reservation.
  EXPECT_THAT(Texts(*com9),
              ElementsAre("COM9", "\\Device\\Vanedial3", m.sources().run_dir + "/dev/Vanedial3", "",
                          "", "", "unplugged", "Vanedial", "Vanedial3", "", ""));

  EXPECT_THAT(Texts(*FindRow(rows, 12)),
              ElementsAre("COM12", "", "", "", "", "reserved", "", "", "", "", ""));
  // Default parameters alone are enough for a row, and the lower-case "com20:" is shown as COM20.
  EXPECT_THAT(Texts(*FindRow(rows, 20)),
              ElementsAre("COM20", "", "", "19200,e,7,1", "", "", "", "", "", "", ""));

  const PortRow* com1 = FindRow(rows, 1);
  ASSERT_TRUE(com1);
  // The "yes" comes from the printer at serial:/dev/ttyS0, where the part from the question mark
  // on does not count. The USB printer marks no port.
  EXPECT_THAT(Texts(*com1), ElementsAre("COM1", "", "", "", "yes", "", "present", "serial8250", "",
                                        "", ""));
  EXPECT_EQ(com1->friendly_name, "ttyS0 (serial8250)");

  const PortRow* com7 = FindRow(rows, 7);
  ASSERT_TRUE(com7);
  // The link column shows the target as it is stored, here relative, whereas COM5 above has an
  // absolute one.
  EXPECT_THAT(Texts(*com7), ElementsAre("COM7", "", "ttyUSB0", "", "", "", "present", "ftdi_sio",
                                        "", "", ""));
}

TEST(PortScan, OpenedByNamesTheMarkerAndEveryHolder) {
  PortlensMachine m;
  m.PresentLanboxPort("Vanelink0", 5);
  // A child that holds COM5 open through the device-dir link.
  testing::ChildProcess holder(
      "/bin/sh", {"-c", "exec 3<>\"$0\"; exec sleep 60", m.DevPath("COM5")});
  const uint32_t gone = GonePid();
  // The opened_by marker names a process that has ended; COM8 below names the test process itself,
  // which is alive.
  m.AddNode({.instance = "ACME\\UART\\0", .service = "acmeserial", .port = "COM6",
             .serenum = false, .opened_by = gone});
  testing::WriteFile(m.DevPath("uart0"), "");
  m.Link("COM6", "uart0");
  m.AddNode({.instance = "ACME\\UART\\1", .service = "acmeserial", .port = "COM8",
             .serenum = false, .opened_by = static_cast<uint32_t>(getpid())});
  testing::WriteFile(m.DevPath("uart1"), "");
  m.Link("COM8", "uart1");

  // The child has opened the port once its descriptor shows in /proc.
  std::vector<PortRow> rows;
  // The child opens the port in its own time, so the scan is repeated until a holder appears, up
  // to 5000 times with a millisecond between.
  for (int i = 0; i < 5000; ++i) {
    rows = ScanPorts(NodeScanMode::kSetupClass, m.sources());
    if (!FindRow(rows, 5)->opened_by.empty()) break;
    usleep(1000);
  }
  // exec kept the pid but replaced the program, so the holder reads "sleep" and not "sh".
  EXPECT_EQ(FindRow(rows, 5)->opened_by, "sleep (PID #" + std::to_string(holder.pid()) + ")");
  // No name can be found for a process that has ended, so the number stands alone.
  EXPECT_EQ(FindRow(rows, 6)->opened_by, "PID #" + std::to_string(gone));
  EXPECT_EQ(FindRow(rows, 8)->opened_by,
            DescribeProcess("/proc", static_cast<uint32_t>(getpid())));
  EXPECT_THAT(FindRow(rows, 8)->opened_by, ::testing::EndsWith("(PID #" + std::to_string(getpid()) + ")"));
}

TEST(PortScan, ProcessesThatVanishOrHideArePassedOver) {
  PortlensMachine m;
  m.PresentLanboxPort("Vanelink0", 5);
  // Only the process folder is replaced, so made-up processes meet the fixture's real device.
  ScanSources src = m.sources();
  src.proc_dir = testing::TestDir() + "/proc";
  const std::string device = src.run_dir + "/dev/Vanelink0";
  char slave[PATH_MAX];
  // Descriptor links in /proc name the resolved file, so the made-up ones must use the real path
  // behind the device link.
  ASSERT_TRUE(realpath(device.c_str(), slave));
  paths::MakeDirs(src.proc_dir + "/300/fd");  // holds the port; its program cannot be read
  ASSERT_EQ(symlink(slave, (src.proc_dir + "/300/fd/4").c_str()), 0);
  paths::MakeDirs(src.proc_dir + "/301");     // ended: no fd folder any more
  paths::MakeDirs(src.proc_dir + "/302/fd");  // a descriptor that is gone
  ASSERT_EQ(symlink("/nonexistent/x", (src.proc_dir + "/302/fd/0").c_str()), 0);
  paths::MakeDirs(src.proc_dir + "/self/fd");  // not a process number
  ASSERT_EQ(symlink(slave, (src.proc_dir + "/self/fd/1").c_str()), 0);
  paths::MakeDirs(src.proc_dir + "/303/fd");  // holds it too, with its program
  ASSERT_EQ(symlink(slave, (src.proc_dir + "/303/fd/9").c_str()), 0);
  // The kernel adds " (deleted)" when a running program's file has been removed; the expected name
  // is without it.
  ASSERT_EQ(symlink("/usr/bin/picocom (deleted)", (src.proc_dir + "/303/exe").c_str()), 0);
  const std::vector<PortRow> rows = ScanPorts(NodeScanMode::kSetupClass, src);
  const PortRow* r = FindRow(rows, 5);
  ASSERT_TRUE(r);
  // Both holders are listed in order of pid, and the one without a readable program still counts.
  // 301, 302 and self add nothing.
  EXPECT_EQ(r->opened_by, "PID #300, picocom (PID #303)");
}

TEST(PortScan, NodeStates) {
  PortlensMachine m;
  // The held lock makes Vanelink a running driver. That is why its node without a device is out of
  // service, whereas Vanedial's is unplugged.
  m.HoldDriverLock("Vanelink");
  m.MakeDevice("Vanelink0");
  const std::string enum_prefix = "VANELINK\\PNP0501\\";
  m.AddNode({.instance = enum_prefix + "Vanelink0", .port = "COM3"});   // present
  m.AddNode({.instance = enum_prefix + "Vanelink1", .port = "COM3"});   // no device: out of service
  m.AddNode({.instance = enum_prefix + "Vanelink2", .port = "COM3", .config_flags = 1});  // disabled
  m.AddNode({.instance = "VANEDIAL\\PNP0501\\Vanedial0", .service = "Vanedial", .port = "COM3"});
  // Vanedial never ran: its node is unplugged.
  const std::vector<PortRow> rows = ScanPorts(NodeScanMode::kSetupClass, m.sources());
  const PortRow* r = FindRow(rows, 3);
  ASSERT_TRUE(r);
  // All four nodes claim COM3 and are merged into one row, each counted under its own state.
  EXPECT_EQ(r->nodes, 4);
  EXPECT_EQ(NodeSummary(*r), "1 present, 1 disabled, 1 unplugged, 1 out of service");
  // Service and name come from the present node.
  EXPECT_EQ(r->service, "Vanelink");
}

TEST(PortScan, ConfiguredOffPortOfARunningDriverIsDisabled) {
  PortlensMachine m;
  m.HoldDriverLock("Vanelink");
  // The Disabled value sits in the driver's parameters, not in the node's flags. Without it, a
  // node with no device under a running driver would be "out of service".
  reg::Key port = PortlensMachine::Create(config::ParametersKeyPath(0) + "\\Vanelink4");
  ASSERT_EQ(port.SetDword("Disabled", 1), ERROR_SUCCESS);
  m.AddNode({.instance = "VANELINK\\PNP0501\\Vanelink4", .port = "COM4"});
  EXPECT_EQ(ColumnText(*FindRow(ScanPorts(NodeScanMode::kSetupClass, m.sources()), 4), 6),
            "disabled");
}

TEST(PortScan, ScanModesSeeNodesOfClassOrInterface) {
  PortlensMachine m;
  m.HoldDriverLock("Vanelink");
  m.MakeDevice("Vanelink0");
  m.MakeDevice("Vanelink1");
  // COM5 is visible by setup class only, and COM6 below by interface only, so each mode must miss
  // one of them.
  m.AddNode({.instance = "VANELINK\\PNP0501\\Vanelink0", .port = "COM5", .interface = false,
             .opened_by = static_cast<uint32_t>(getpid())});
  m.AddNode({.instance = "VANELINK\\PNP0501\\Vanelink1", .port = "COM6", .setup_class = false,
             .serenum = false});
  const auto by_class = ScanPorts(NodeScanMode::kSetupClass, m.sources());
  const auto by_iface = ScanPorts(NodeScanMode::kInterface, m.sources());
  EXPECT_EQ(ColumnText(*FindRow(by_class, 5), 6), "present");
  // In class mode nothing else mentions COM6, so it has no row at all.
  EXPECT_EQ(FindRow(by_class, 6), nullptr);
  EXPECT_EQ(ColumnText(*FindRow(by_iface, 6), 6), "present");
  EXPECT_EQ(ColumnText(*FindRow(by_iface, 6), 7), "Vanelink");
  // COM5 is still known to the serial enumerator, which also names its holder.
  const PortRow* com5 = FindRow(by_iface, 5);
  ASSERT_TRUE(com5);
  // The row exists without a node, so state and service are empty; the name in the SerEnum column
  // comes from the enumerator.
  EXPECT_EQ(ColumnText(*com5, 6), "");
  EXPECT_EQ(ColumnText(*com5, 7), "");
  EXPECT_EQ(ColumnText(*com5, 8), "Vanelink0");
  EXPECT_FALSE(com5->opened_by.empty());
}

TEST(PortScan, NodeSummaryTexts) {
  struct Case {
    int present, disabled, unplugged, out;
    const char* want;
  } cases[] = {
      {0, 0, 0, 0, ""},
      {1, 0, 0, 0, "present"},
      {0, 0, 1, 0, "unplugged"},
      {0, 0, 0, 1, "out of service"},
      {1, 0, 1, 0, "1 present, 1 unplugged"},
      {2, 0, 0, 0, "2 present"},
      {11, 0, 0, 0, "11 present"},
      {0, 1, 0, 2, "1 disabled, 2 out of service"},
  };
  // A single node is named without a count, so one present node reads "present". From two nodes
  // on, each state carries its number and zero counts are left out.
  for (const Case& c : cases) {
    PortRow r;
    r.present = c.present;
    r.disabled = c.disabled;
    r.unplugged = c.unplugged;
    r.out_of_service = c.out;
    r.nodes = c.present + c.disabled + c.unplugged + c.out;
    EXPECT_EQ(NodeSummary(r), c.want) << r.nodes;
  }
}

TEST(PortScan, RowPredicates) {
  struct Case {
    const char* name;
    bool params, reserved, map, link;
    int present, unplugged;
    bool stale, wrong, deletable;
  } cases[] = {
      {"stale parameters", true, false, false, false, 0, 0, true, false, false},
      {"parameters of a reserved number", true, true, false, false, 0, 0, false, true, false},
      {"parameters of a mapped port", true, false, true, false, 0, 0, false, true, false},
      {"reserved only", false, true, false, false, 0, 0, false, true, false},
      {"used and reserved", false, true, true, true, 1, 0, false, false, false},
      {"link only", false, false, false, true, 0, 0, false, true, false},
      {"present and unplugged node", false, true, true, true, 1, 1, false, false, true},
      {"unplugged node only", false, true, false, false, 0, 1, false, false, true},
      {"unplugged node with a live link", false, true, false, true, 0, 1, false, false, false},
      {"unplugged node with a map entry", false, true, true, false, 0, 1, false, false, false},
  };
  // Parameters are stale if nothing else knows the number. A reservation is wrong if it disagrees
  // with use, where a map entry, a link or a node counts as use. A row is deletable if it has an
  // unplugged node and either a present node beside it or neither link nor map entry.
  for (const Case& c : cases) {
    PortRow r;
    if (c.params) r.default_parameters = "9600,n,8,1";
    r.reserved = c.reserved;
    if (c.map) r.device_map_name = "\\Device\\Serial0";
    if (c.link) r.symbolic_link = "/dev/ttyS0";
    r.present = c.present;
    r.unplugged = c.unplugged;
    r.nodes = c.present + c.unplugged;
    EXPECT_EQ(HasStaleParameters(r), c.stale) << c.name;
    EXPECT_EQ(HasWrongReservation(r), c.wrong) << c.name;
    EXPECT_EQ(IsDeletable(r), c.deletable) << c.name;
  }
}

TEST(PortScan, BadInputIsPassedOver) {
  PortlensMachine m;
  // Neither link can be resolved, yet both get a row: the name in the device folder is what
  // counts.
  m.Link("COM30", "COM31");  // a loop
  m.Link("COM31", "COM30");
  m.Link("COM32", m.sources().dev_dir + "/nothing");  // dangling
  // The range ends are tested from outside: 0 lies just below 1, and 4097 just above 4096.
  m.Link("COM0", "/dev/null");                        // outside 1..4096
  m.Link("COM4097", "/dev/null");
  m.Link("COMX", "/dev/null");
  reg::Key ports = PortlensMachine::Create(config::kPortsKeyPath);
  ASSERT_EQ(ports.SetDword("COM40:", 9600), ERROR_SUCCESS);  // wrong type
  ASSERT_EQ(ports.SetString("COM41", "9600,n,8,1"), ERROR_SUCCESS);  // no colon
  ASSERT_EQ(ports.SetString("COM42:", "4800,n,8,1"), ERROR_SUCCESS);
  reg::Key map = PortlensMachine::Create(kSerialCommKey);
  // The bytes spell COM9 in UTF-16, but the value is binary and not a string, so it must not give
  // a row.
  ASSERT_EQ(map.SetBinary("\\Device\\Odd", {'C', 0, 'O', 0, 'M', 0, '9', 0}), ERROR_SUCCESS);
  ASSERT_EQ(map.SetString("\\Device\\Far", "COM9999"), ERROR_SUCCESS);
  // ComDB of the wrong type: no reservations.
  ASSERT_EQ(PortlensMachine::Create(config::kComArbiterKey).SetDword(config::kComDbValue, 0xff),
            ERROR_SUCCESS);
  // A SerEnum value naming an instance that does not exist.
  ASSERT_EQ(PortlensMachine::Create(kSerEnumKey).SetString("Ghost", "GHOST\\X\\0"), ERROR_SUCCESS);
  // A node with a PortName that is not a string.
  reg::Key params = PortlensMachine::Create(std::string(kEnumKey) + "\\ACME\\X\\0\\Device Parameters");
  ASSERT_EQ(params.SetDword("PortName", 5), ERROR_SUCCESS);

  const std::vector<PortRow> rows = ScanPorts(NodeScanMode::kSetupClass, m.sources());
  std::vector<int> numbers;
  for (const PortRow& r : rows) numbers.push_back(r.number);
  // Three rows come from the links and one from "COM42:", the single well-formed value; every
  // other entry above leaves no trace.
  EXPECT_THAT(numbers, ElementsAre(30, 31, 32, 42));
  EXPECT_EQ(FindRow(rows, 30)->symbolic_link, "COM31");
  EXPECT_EQ(FindRow(rows, 32)->symbolic_link, m.sources().dev_dir + "/nothing");
  // The unusable database counts as holding no reservations and does not end the scan.
  EXPECT_FALSE(FindRow(rows, 30)->reserved);
}

TEST(PortScan, ADamagedValueHidesOnlyItself) {
  PortlensMachine m;
  // The unusual rate makes this text unique, so the search below finds COM5's value and not
  // COM6's.
  m.SetDefaults("COM5:", "1234,n,8,1");
  m.SetDefaults("COM6:", "4800,n,8,1");
  // Damage the file that holds COM5's value.
  std::string marker;
  // The text is searched for as UTF-16 with the low byte first: "12" becomes '1', 0, '2', 0.
  for (char c : std::string("1234,n,8,1")) marker += std::string{c, '\0'};
  int damaged = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(paths::RegistryDir())) {
    if (!e.is_regular_file()) continue;
    if (testing::ReadFile(e.path()).find(marker) == std::string::npos) continue;
    testing::WriteFile(e.path(), "damaged");
    ++damaged;
  }
  // Exactly one file may match, or the test would have damaged more or less than the one value it
  // means to.
  ASSERT_EQ(damaged, 1);
  const std::vector<PortRow> rows = ScanPorts(NodeScanMode::kSetupClass, m.sources());
  // COM5 had no other source, so its row is gone entirely, while COM6 is read as usual.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "COM6");
  EXPECT_EQ(rows[0].default_parameters, "4800,n,8,1");
}

TEST(PortScan, AllNumbersOfTheDatabase) {
  PortlensMachine m;
  std::vector<int> all;
  for (int n = 1; n <= kMaxPortNumber; ++n) all.push_back(n);
  m.Reserve(all, 600);  // longer than 4096 bits: the rest is ignored
  const std::vector<PortRow> rows = ScanPorts(NodeScanMode::kSetupClass, m.sources());
  // Every number from 1 to 4096 has a row and the surplus of the database adds none.
  ASSERT_EQ(rows.size(), static_cast<size_t>(kMaxPortNumber));
  EXPECT_EQ(rows.front().name, "COM1");
  EXPECT_EQ(rows.back().name, "COM4096");
}

TEST(PortScan, NamesAndHeaders) {
  EXPECT_EQ(ParseComName("COM5"), 5);
  EXPECT_EQ(ParseComName("com5"), 5);
  // The second argument permits the trailing colon that the names of default parameters carry;
  // without it the colon makes the name invalid.
  EXPECT_EQ(ParseComName("COM5:", true), 5);
  EXPECT_EQ(ParseComName("COM5:"), 0);
  EXPECT_EQ(ParseComName("COM5x"), 0);
  EXPECT_EQ(ParseComName("COM"), 0);
  // Digits beyond the range of an int must give 0 and not a wrapped number.
  EXPECT_EQ(ParseComName("COM99999999999"), 0);
  // The prefix form accepts text after the digits, but COM must still stand at the start.
  EXPECT_EQ(ParseComPrefix("COM12 (old)"), 12);
  EXPECT_EQ(ParseComPrefix("XCOM12"), 0);
  // Other tests address columns by index, such as 6 for "Device Node" and 7 for "Service", so a
  // change of order here breaks them too.
  EXPECT_THAT(ColumnHeaders(),
              ElementsAre("Port", "Registry DeviceMap", "Symbolic Link", "Default Parameters",
                          "Printer Port", "ComDB Flag", "Device Node", "Service", "SerEnum", "WMI",
                          "Opened by"));
}

}  // namespace
}  // namespace portvane::portlens
