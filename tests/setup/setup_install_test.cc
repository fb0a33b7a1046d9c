// portvane-setup run from the build tree into the test's own root: what an
// installation creates, what it keeps, what a removal takes away again.
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/config_data.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/test_env.h"

namespace portvane::setup_test {
namespace {

// Both prefixes end in a backslash, so a service name can be appended directly.
const std::string kServices = "System\\CurrentControlSet\\Services\\";
const std::string kSources = "System\\CurrentControlSet\\Services\\Eventlog\\System\\";

class SetupInstallTest : public SetupTest {};

// One port for each driver gives both a reason to run. The test then compares the registry, the
// copied programs, the service states, the device entries and the file rights with what a complete
// installation leaves.
TEST_F(SetupInstallTest, InstallCreatesServicesSourcesKeysAndStartsTheDrivers) {
  WriteIni({{config::LanboxPort, 5}, {config::LanModem, 7}});
  RunResult r = RunSetup({"/Install"});
  ASSERT_EQ(r.status, InstallOk()) << r.output;

  const std::string bin = paths::Root() + "/bin/";
  struct Expect {
    const char* name;
    const char* display;
    const char* file;
  };
  // The image path is expected in quotes and must point to the copy below the root's bin
  // directory, not to the build tree.
  for (const Expect& e : {Expect{"Vanelink", "Orvane Portvane", "vanelink"},
                          Expect{"Vanedial", "Orvane Virtual LAN-Modem", "vanedial"}}) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(RegString(kServices + e.name, "DisplayName"), e.display);
    EXPECT_EQ(RegString(kServices + e.name, "ImagePath"), "\"" + bin + e.file + "\"");
    EXPECT_EQ(RegDword(kServices + e.name, "Type"), svc::SERVICE_KERNEL_DRIVER);
    EXPECT_EQ(RegDword(kServices + e.name, "ErrorControl"), 0u);
    EXPECT_TRUE(RegKeyExists(kServices + e.name + "\\Parameters"));
    FileFacts copy = Stat(bin + e.file);
    EXPECT_TRUE(copy.exists);
    EXPECT_EQ(copy.mode, 0755u);
    EXPECT_EQ(RegDword(kSources + e.name, "TypesSupported"), 7u);
    auto message_file = RegString(kSources + e.name, "EventMessageFile");
    // Must stop the test on failure, because the optional is dereferenced below.
    ASSERT_TRUE(message_file);
    EXPECT_NE(message_file->find("portvane-events"), std::string::npos);
    EXPECT_EQ(access(message_file->c_str(), X_OK), 0) << *message_file;
  }
  // With ports: the Lanbox driver starts with the system, the modem driver
  // automatically.
  EXPECT_EQ(RegDword(kServices + "Vanelink", "Start"), 1u);
  EXPECT_EQ(RegDword(kServices + "Vanedial", "Start"), 2u);

  // Both drivers run and have published their ports.
  svc::ServiceStatus st;
  ASSERT_EQ(svc::QueryService("Vanelink", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, svc::SERVICE_RUNNING) << r.output;
  ASSERT_EQ(svc::QueryService("Vanedial", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, svc::SERVICE_RUNNING) << r.output;
  EXPECT_TRUE(Stat(paths::DevDir() + "/COM5").exists);
  EXPECT_TRUE(Stat(paths::DevDir() + "/COM7").exists);

  // The extended per-port data: root and the group portvane, group-writable,
  // nothing for others.
  const long gid = paths::PortvaneGid();
  // A negative result means there is no such group. It has to be ruled out here, because the casts
  // to gid_t below would turn -1 into a huge number.
  ASSERT_GE(gid, 0) << "setup creates the group portvane";
  EXPECT_TRUE(RegKeyExists("Software\\Orvane\\Lanbox"));
  // The store keeps a key as a directory named k_ plus the lower-case key name, so
  // Software\\Orvane\\Lanbox is found at k_software/k_orvane/k_lanbox.
  FileFacts lanbox = Stat(paths::RegistryDir() + "/k_software/k_orvane/k_lanbox");
  // The leading 2 is the setgid bit: on Linux, entries created in such a directory take its group,
  // so new per-port data stays with the group portvane.
  EXPECT_EQ(lanbox.mode, 02770u);
  EXPECT_EQ(lanbox.uid, 0u);
  EXPECT_EQ(lanbox.gid, static_cast<gid_t>(gid));

  FileFacts ini = Stat(paths::OrvaneDir() + "/Weaveport.ini");
  EXPECT_EQ(ini.mode, 0660u);
  EXPECT_EQ(ini.gid, static_cast<gid_t>(gid));
  // The value must exist and be 0; a missing value reads as nullopt and would fail the comparison.
  EXPECT_EQ(RegDword("Software\\Orvane", "SetupReboot"), 0u);
  // The list is sorted by key name, so the modem port comes first although it was written second.
  EXPECT_EQ(RegistryPorts(), (std::vector<std::pair<std::string, int>>{{"Vanedial0", 7},
                                                                         {"Vanelink0", 5}}));
}

// Creates a Vanelink service by hand before setup runs, with an image path and a display name that
// setup would not choose. Setup has to report it and still end with the normal status.
TEST_F(SetupInstallTest, AnExistingServiceIsLeftUnchanged) {
  svc::ServiceConfig mine;
  mine.type = svc::SERVICE_KERNEL_DRIVER;
  mine.image_path = "\"/opt/elsewhere/vanelink\" --foreground";
  mine.display_name = "Mine";
  ASSERT_EQ(svc::CreateService("Vanelink", mine), ERROR_SUCCESS);
  RunResult r = RunSetup({"/Install"});
  ASSERT_EQ(r.status, InstallOk()) << r.output;
  EXPECT_EQ(RegString(kServices + "Vanelink", "ImagePath"), mine.image_path);
  EXPECT_EQ(RegString(kServices + "Vanelink", "DisplayName"), "Mine");
  // Not set in this test, so 1 comes with the service as created here. Setup gives its own
  // services 0, so a 1 shows that setup did not write over the entry.
  EXPECT_EQ(RegDword(kServices + "Vanelink", "ErrorControl"), 1u);
  EXPECT_NE(r.output.find("service Vanelink not created"), std::string::npos) << r.output;
  // The other one is made as usual.
  EXPECT_EQ(RegString(kServices + "Vanedial", "DisplayName"), "Orvane Virtual LAN-Modem");
}

// Starts with neither an ini file nor ports in the registry, so setup has to write the file itself
// and finds nothing for the drivers to serve.
TEST_F(SetupInstallTest, InstallWithoutWeaveportIniWritesOneAndTheDriversWaitForPorts) {
  RunResult r = RunSetup({"/Install"});
  ASSERT_EQ(r.status, InstallOk()) << r.output;
  EXPECT_TRUE(Stat(paths::OrvaneDir() + "/Weaveport.ini").exists);
  // No port: neither driver stays, and both wait with demand start.
  svc::ServiceStatus st;
  ASSERT_EQ(svc::QueryService("Vanelink", &st), ERROR_SUCCESS);
  // The query must succeed and report a stopped state: the service exists, but its driver does not
  // run.
  EXPECT_EQ(st.state, svc::SERVICE_STOPPED);
  ASSERT_EQ(svc::QueryService("Vanedial", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, svc::SERVICE_STOPPED);
  EXPECT_EQ(RegDword(kServices + "Vanelink", "Start"), 3u);
  EXPECT_EQ(RegDword(kServices + "Vanedial", "Start"), 3u);
  // The helper does not depend on ports, so it runs even here, provided that the build has one.
  if (PORTVANE_HAVE_HELPER) {
    ASSERT_EQ(svc::QueryService("VaneweaveAux", &st), ERROR_SUCCESS);
    EXPECT_EQ(st.state, svc::SERVICE_RUNNING) << r.output;
  }
}

// The first installation carries COM9 into the registry. After the file is deleted, the second one
// has the registry as its only source for the port and must write it back to a new file.
TEST_F(SetupInstallTest, AMissingWeaveportIniKeepsTheRegistryPorts) {
  WriteIni({{config::LanModem, 9}});
  ASSERT_EQ(RunSetup({"/Install"}).status, InstallOk());
  // Stops the daemons of the first run, so the second installation begins with none running.
  StopServicePrograms();
  ASSERT_EQ(unlink((paths::OrvaneDir() + "/Weaveport.ini").c_str()), 0);
  RunResult r = RunSetup({"/Install"});
  ASSERT_EQ(r.status, InstallOk()) << r.output;
  EXPECT_EQ(RegistryPorts(), (std::vector<std::pair<std::string, int>>{{"Vanedial0", 9}}));
  // The new file holds them.
  config::CConfigData cfg;
  // Reading the file back through the configuration library shows that it can be parsed, not
  // merely that it exists.
  ASSERT_TRUE(cfg.ImportFromFile(paths::OrvaneDir() + "/Weaveport.ini"));
  // Must hold before front() is used, which is undefined on an empty list.
  ASSERT_EQ(cfg.ports().size(), 1u);
  EXPECT_EQ(cfg.ports().front().com, 9);
}

// The cases surround the rule: with an extended timeout of 3 s or 10 s, a connect timeout below
// 2000 ms is saved as 2000, so 1500 becomes 2000 while 2500 stays. With 2 s, even 1000 is kept.
TEST_F(SetupInstallTest, ConnectTimeoutIsRaisedOnlyWithALongExtendedTimeout) {
  struct Case {
    uint32_t connect, extended, saved;
  };
  for (const Case& c : {Case{1000, 10, 2000}, Case{1000, 2, 1000}, Case{1500, 3, 2000},
                        Case{2500, 10, 2500}}) {
    SCOPED_TRACE(::testing::Message() << c.connect << " ms, " << c.extended << " s");
    // Each case writes the ini file again without ports; only the two timeouts differ.
    WriteIni({}, c.connect, c.extended);
    RunResult r = RunSetup({"/Install"});
    ASSERT_EQ(r.status, InstallOk()) << r.output;
    // Read from the Lanbox driver's Parameters key, since the saved value is what counts and not
    // the one in the ini file.
    EXPECT_EQ(RegDword(config::ParametersKeyPath(config::kLanboxDriver), "ConnectTimeout"), c.saved);
    // TearDown runs once after the whole loop, so each case has to stop its own daemons before the
    // next installation.
    StopServicePrograms();
  }
}

// Holds COM7 open during a second installation and compares pids before and after: an unchanged
// pid means that the driver was left running, a new one that it was restarted.
TEST_F(SetupInstallTest, AnOpenPortKeepsItsDriverRunningAndAsksForARestart) {
  WriteIni({{config::LanboxPort, 5}, {config::LanModem, 7}});
  ASSERT_EQ(RunSetup({"/Install"}).status, InstallOk());
  const pid_t modem = ServicePid("vanedial");
  const pid_t lanbox = ServicePid("vanelink");
  ASSERT_TRUE(ProcessAlive(modem));
  ASSERT_TRUE(ProcessAlive(lanbox));

  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
  // becoming the test's controlling terminal.
  int fd = open((paths::DevDir() + "/COM7").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << strerror(errno);
  // The driver marks the port open in its device entry.
  const std::string devparams =
      "System\\CurrentControlSet\\Enum\\VANEDIAL\\PNP0501\\Vanedial0\\Device Parameters";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The mark comes from the driver's process some time after open returns, so it is polled for up
  // to 30 s. Installing before it is there would test a port that does not yet count as open.
  while (!RegDword(devparams, "OpenedByProcess") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(RegDword(devparams, "OpenedByProcess"));

  RunResult r = RunSetup({"/Install"});
  // A pending restart is told through SetupReboot and not through the exit status. The checks from
  // here to close(fd) do not stop the test, so the port does get closed.
  EXPECT_EQ(r.status, InstallOk()) << r.output;
  EXPECT_EQ(RegDword("Software\\Orvane", "SetupReboot"), 1u) << r.output;
  // The old modem driver still serves the open port; the Lanbox driver,
  // with nothing open, was restarted.
  EXPECT_EQ(ServicePid("vanedial"), modem);
  EXPECT_TRUE(ProcessAlive(modem));
  EXPECT_NE(ServicePid("vanelink"), lanbox);
  EXPECT_TRUE(ProcessAlive(ServicePid("vanelink")));
  close(fd);
  if (PORTVANE_HAVE_HELPER) {
    // The helper service restarts the modem driver once the port is closed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Two states have to pass: the pid file still naming the old driver, and a moment in which it
    // names no living process. Testing only for a changed pid could end the wait between the two.
    while ((ServicePid("vanedial") == modem || !ProcessAlive(ServicePid("vanedial"))) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(ServicePid("vanedial"), modem);
    EXPECT_TRUE(ProcessAlive(ServicePid("vanedial")));
    // The old process must be gone as well; a new pid in the file alone would not show that.
    EXPECT_FALSE(ProcessAlive(modem));
  }
}

// Follows one full cycle: install, uninstall, install again. The port list saved after the first
// installation is the measure for the last.
TEST_F(SetupInstallTest, UninstallRemovesWhatSetupMadeAndInstallRestoresThePorts) {
  // Two of the three ports belong to the modem driver, so the restored list also has to give COM7
  // and COM12 their former key names.
  WriteIni({{config::LanboxPort, 5}, {config::LanModem, 7}, {config::LanModem, 12}});
  ASSERT_EQ(RunSetup({"/Install"}).status, InstallOk());
  const auto ports = RegistryPorts();
  ASSERT_EQ(ports.size(), 3u);
  const std::string cert = paths::TlsDir() + "/vanedial.crt";
  ASSERT_TRUE(Stat(cert).exists);
  // Taken now, while the pid file still names the driver that the removal has to end.
  const pid_t lanbox = ServicePid("vanelink");

  RunResult r = RunSetup({"/Uninstall"});
  // A removal ends with 0 in every build; InstallOk applies to installations only.
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(ProcessAlive(lanbox));
  for (const char* name : {"Vanelink", "Vanedial", "VaneweaveAux"}) {
    SCOPED_TRACE(name);
    svc::ServiceConfig cfg;
    // Asks the service control for the exact error, so a query that fails for another reason does
    // not pass as a removal.
    EXPECT_EQ(svc::ServiceControl::Machine().QueryConfig(name, &cfg), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(RegKeyExists(kSources + name));
  }
  // The helper's file is called vaneweave-aux while its service is VaneweaveAux. In a build
  // without the helper these checks hold anyway.
  for (const char* file : {"vanelink", "vanedial", "vaneweave-aux"})
    EXPECT_FALSE(Stat(paths::Root() + "/bin/" + file).exists) << file;
  EXPECT_TRUE(RegistryPorts().empty());
  EXPECT_FALSE(Stat(paths::DevDir() + "/COM5").exists);
  EXPECT_EQ(RegDword("Software\\Orvane", "SetupReboot"), 0u);
  // What stays.
  EXPECT_TRUE(Stat(paths::OrvaneDir() + "/Weaveport.ini").exists);
  EXPECT_TRUE(RegKeyExists("Software\\Orvane\\Lanbox"));
  EXPECT_TRUE(Stat(cert).exists);
  // The programs of the build tree are untouched.
  EXPECT_TRUE(Stat(PORTVANE_VANELINK).exists);

  r = RunSetup({"/Install"});
  ASSERT_EQ(r.status, InstallOk()) << r.output;
  // The registry had no ports after the removal, so equal key names and COM numbers show that they
  // were restored from the Weaveport.ini that stayed.
  EXPECT_EQ(RegistryPorts(), ports);
  svc::ServiceStatus st;
  ASSERT_EQ(svc::QueryService("Vanedial", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, svc::SERVICE_RUNNING);
}

// The word /1903 removes less than /Uninstall: the ports and the driver's service key go, while
// the event source and the copied program stay.
TEST_F(SetupInstallTest, WithdrawalDeletesPortsAndDriverServicesAndKeepsTheRest) {
  WriteIni({{config::LanModem, 7}});
  ASSERT_EQ(RunSetup({"/Install"}).status, InstallOk());
  RunResult r = RunSetup({"/1903"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(RegistryPorts().empty());
  EXPECT_FALSE(RegKeyExists(kServices + "Vanedial"));
  EXPECT_TRUE(RegKeyExists(kSources + "Vanedial"));
  EXPECT_TRUE(Stat(paths::Root() + "/bin/vanedial").exists);
  // Weaveport.ini was not touched: a later installation restores the port.
  r = RunSetup({"/Install"});
  ASSERT_EQ(r.status, InstallOk()) << r.output;
  EXPECT_EQ(RegistryPorts(), (std::vector<std::pair<std::string, int>>{{"Vanedial0", 7}}));
}

// The order matters: the words without effect come first, while no service key exists, and the
// refused removal comes after a real installation, so that there is something it could have
// removed.
TEST_F(SetupInstallTest, CommandWordsAndExitCodes) {
  // Only the words that do something touch the machine.
  for (const char* word : {"/Reload", "/reload", "/Inst", "install", "--nothing"}) {
    RunResult r = RunSetup({word});
    EXPECT_EQ(r.status, 0) << word << ": " << r.output;
    EXPECT_FALSE(RegKeyExists(kServices + "Vanelink")) << word;
  }
  // Upper and lower case make no difference to the command words.
  RunResult r = RunSetup({"/iNsTaLl"});
  EXPECT_EQ(r.status, InstallOk()) << r.output;
  EXPECT_TRUE(RegKeyExists(kServices + "Vanelink"));

  // Not root: refused before anything is done.
  const std::string copy = testing::TestDir() + "/portvane-setup";
  ASSERT_EQ(RunProgram({"/bin/cp", SetupProgram(), copy}).status, 0);
  // The "--" ends runuser's own options, so /Uninstall reaches setup as its argument.
  r = RunProgram({"/usr/sbin/runuser", "-u", "nobody", "--", copy, "/Uninstall"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("must be run as root"), std::string::npos) << r.output;
  // The service made by /iNsTaLl above is still there, so the refusal came before the removal.
  EXPECT_TRUE(RegKeyExists(kServices + "Vanelink"));

  r = RunSetup({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("/Uninstall"), std::string::npos);
  // Without a file to look at, --classify ends with 2.
  EXPECT_EQ(RunSetup({"--classify"}).status, 2);
}

// The first installation puts COM7 into the registry. The second meets an unreadable file and must
// neither overwrite it nor take its lack of ports as a reason to delete COM7.
TEST_F(SetupInstallTest, ADamagedWeaveportIniIsReportedAndLeftAsItIs) {
  WriteIni({{config::LanModem, 7}});
  ASSERT_EQ(RunSetup({"/Install"}).status, InstallOk());
  StopServicePrograms();
  const std::string ini = paths::OrvaneDir() + "/Weaveport.ini";
  // The length is given because the text contains a zero byte, at which a plain C string would end
  // after two bytes: 4 + 7 + 2 = 13. The escape \\xd8 ends before "g", which is no hexadecimal
  // digit.
  const std::string garbage("\xff\xfe\x00\xd8garbage\x01\x02", 13);
  testing::WriteFile(ini, garbage);
  RunResult r = RunSetup({"/Install"});
  // A build without the helper gives 3 for a good installation too, so the message checked next is
  // what identifies this failure.
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("Setup: ImportFromFile"), std::string::npos) << r.output;
  EXPECT_EQ(testing::ReadFile(ini), garbage);
  // The registry's port was not taken for deleted.
  EXPECT_EQ(RegistryPorts(), (std::vector<std::pair<std::string, int>>{{"Vanedial0", 7}}));
  // No temporary file is left beside it.
  EXPECT_FALSE(Stat(ini + ".new").exists);
}

TEST_F(SetupInstallTest, ARegistryThatRefusesWritesIsReportedWithTheOperation) {
  // The variable makes the creation of Software\\Orvane fail with code 5, the same number that the
  // message below shows in brackets.
  RunResult r = RunSetup({"/Install"}, {"PORTVANE_REG_FAULTS=create:Software\\Orvane:5:-1"});
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("Setup: RegCreateKeyEx: [5]  Access is denied."), std::string::npos)
      << r.output;
  // The other steps went on.
  EXPECT_TRUE(RegKeyExists(kServices + "Vanelink"));
}

// Every file below dir whose name holds part.
std::vector<std::string> FilesNamed(const std::string& dir, const std::string& part) {
  // RunProgram joins stderr to the output, so a complaint from find would also become an entry and
  // make a check for an empty list fail.
  RunResult r = RunProgram({"/usr/bin/find", dir, "-name", "*" + part + "*"});
  std::vector<std::string> out;
  size_t start = 0;
  while (start < r.output.size()) {
    size_t end = r.output.find('\n', start);
    // The last line may lack its newline; it then runs to the end of the output. Empty lines are
    // skipped.
    if (end == std::string::npos) end = r.output.size();
    if (end > start) out.push_back(r.output.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The root mounted read-only in a mount namespace of its own: every write
// fails, each failure is reported with its operation, nothing is left half
// written.
TEST_F(SetupInstallTest, AReadOnlyRootIsReportedAndLeftWhole) {
  // Written while the root still accepts writes. No installation comes before, so a service key or
  // a TLS key found afterwards would come from the read-only run.
  WriteIni({{config::LanModem, 7}});
  const std::string ini = paths::OrvaneDir() + "/Weaveport.ini";
  const std::string before = testing::ReadFile(ini);
  const std::string root = paths::Root();
  // In the shell text $0 is the root and $1 the setup program. Binding the root onto itself makes
  // it a mount point of its own, which can then be remounted read-only. exec puts setup in the
  // shell's place, so the status is setup's, and the mount disappears with the namespace.
  RunResult r = RunProgram({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                            "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
                            "exec \"$1\" /Install",
                            root, SetupProgram()});
  // The tools start their complaints with their own name. Where the system allows no mount
  // namespace, setup was never run, and the test is skipped instead of failed.
  if (r.output.find("mount:") != std::string::npos || r.output.find("unshare:") != std::string::npos)
    GTEST_SKIP() << "no mount namespace here: " << r.output;
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("Setup: RegCreateKeyEx: [5]  Access is denied."),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Setup: ExportToFile"), std::string::npos) << r.output;
  EXPECT_EQ(testing::ReadFile(ini), before);
  EXPECT_TRUE(FilesNamed(root, ".tmp").empty());
  EXPECT_TRUE(FilesNamed(root, ".new").empty());
  EXPECT_FALSE(Stat(paths::Root() + "/tls/vanedial.key").exists);
  EXPECT_FALSE(RegKeyExists(kServices + "Vanedial"));
}

// Without the group and without the tool that makes it (a group file
// without portvane, in a mount namespace of its own): the failure names the
// tool, the key is not given to a group that is not there, the other steps
// go on.
TEST_F(SetupInstallTest, AMissingGroupToolIsReported) {
  // The group must exist outside the namespace, because its number is compared with the key's
  // group at the end.
  ASSERT_GE(paths::PortvaneGid(), 0);
  const std::string group = testing::TestDir() + "/group";
  // Copies the group file without the portvane line. The shell gets the target path as $0, and
  // grep ends with 0 because other groups remain.
  ASSERT_EQ(RunProgram({"/bin/sh", "-c", "grep -v '^portvane:' /etc/group > \"$0\"", group}).status,
            0);
  // The shortened file covers /etc/group in the new namespace only; the test process still sees
  // the real one. The variable reaches setup through unshare and the shell, which pass their
  // environment on.
  RunResult r = RunProgram(
      {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
       "mount --bind \"$0\" /etc/group && exec \"$1\" /Install", group, SetupProgram()},
      {"PORTVANE_TEST_GROUPADD=/nonexistent/groupadd"});
  if (r.output.find("mount:") != std::string::npos || r.output.find("unshare:") != std::string::npos)
    GTEST_SKIP() << "no mount namespace here: " << r.output;
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("Setup: /nonexistent/groupadd: [2]  The system cannot find the file "
                          "specified."),
            std::string::npos)
      << r.output;
  // The key is created even though it cannot be given to the group.
  EXPECT_TRUE(RegKeyExists("Software\\Orvane\\Lanbox"));
  // Without the group, the key cannot be the group's.
  EXPECT_NE(Stat(paths::RegistryDir() + "/k_software/k_orvane/k_lanbox").gid,
            static_cast<gid_t>(paths::PortvaneGid()));
  EXPECT_TRUE(RegKeyExists(kServices + "Vanedial"));
}

#ifdef PORTVANE_SERVICE_TEST_DAEMON
// Linux refuses no driver for its signature; a driver program that reports
// the refusal's code stands in for one, so that the exit code 5 and the
// diagnosis can be seen end to end.
TEST_F(SetupInstallTest, ADriverRefusedForItsSignatureEndsWithCode5) {
  svc::ServiceConfig refused;
  refused.type = svc::SERVICE_KERNEL_DRIVER;
  refused.image_path = std::string("\"") + PORTVANE_SERVICE_TEST_DAEMON + "\" --fail-win32 577";
  // Created before setup runs: setup leaves an existing service as it is, so it tries to start
  // this program in place of its own Vanelink driver.
  ASSERT_EQ(svc::CreateService("Vanelink", refused), ERROR_SUCCESS);
  WriteIni({{config::LanboxPort, 5}, {config::LanModem, 7}});
  RunResult r = RunSetup({"/Install"});
  // 5 marks the refused driver, apart from the 3 that other failed steps give.
  EXPECT_EQ(r.status, 5) << r.output;
  EXPECT_NE(r.output.find("Setup: Setup Error: The kernel-mode drivers were installed, but could "
                          "not be started (code 577)."),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("- Secure Boot is "), std::string::npos) << r.output;
  // A program that is no PE file gets no class line.
  EXPECT_EQ(r.output.find("- The driver binaries are"), std::string::npos) << r.output;
  // No value at all is expected here, unlike the 0 that a normal installation writes.
  EXPECT_FALSE(RegDword("Software\\Orvane", "SetupReboot"));
  // Everything else was done.
  svc::ServiceStatus st;
  // The modem driver is the real one and has a port, so it must run despite the other's refusal.
  ASSERT_EQ(svc::QueryService("Vanedial", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, svc::SERVICE_RUNNING);
}
#endif

// Sets up two keys to tell apart: a volatile Serenum key with a subkey and a value, which setup
// must delete as a whole, and an ordinary device class key, which it must leave alone.
TEST_F(SetupInstallTest, VolatileKeysThatBlockTheDriversAreDeleted) {
  reg::Key hklm = reg::Key::LocalMachine(), services, serenum, child, classes;
  ASSERT_EQ(hklm.Create(kServices, &services), ERROR_SUCCESS);
  ASSERT_EQ(services.Create("Serenum", &serenum, reg::REG_OPTION_VOLATILE), ERROR_SUCCESS);
  ASSERT_EQ(serenum.Create("Enum", &child, reg::REG_OPTION_VOLATILE), ERROR_SUCCESS);
  ASSERT_EQ(child.SetString("Vanelink0", "VANELINK\\PNP0501\\Vanelink0"), ERROR_SUCCESS);
  const std::string iface =
      "System\\CurrentControlSet\\Control\\DeviceClasses\\{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
  // Created without the volatile option, which is the only reason for setup to keep it.
  ASSERT_EQ(hklm.Create(iface, &classes), ERROR_SUCCESS);
  ASSERT_EQ(classes.SetDword("Kept", 1), ERROR_SUCCESS);
  // The test's handles are closed before setup runs, so that none is open on the keys it is to
  // delete.
  services.Close();
  serenum.Close();
  child.Close();
  classes.Close();
  RunResult r = RunSetup({"/Install"});
  ASSERT_EQ(r.status, InstallOk()) << r.output;
  EXPECT_FALSE(RegKeyExists(kServices + "Serenum")) << r.output;
  // A key that is not volatile stays, without the probe.
  EXPECT_EQ(RegDword(iface, "Kept"), 1u);
  EXPECT_FALSE(RegKeyExists(iface + "\\_VolatileTest"));
}

// An installation made before the store had its rights: setup gives every
// key and value the machine's rights.
TEST_F(SetupInstallTest, InstallFixesTheRightsOfAnOlderStore) {
  reg::Key com5;
  ASSERT_EQ(reg::Key::LocalMachine().Create("Software\\Orvane\\Lanbox\\COM5", &com5),
            ERROR_SUCCESS);
  ASSERT_EQ(com5.SetString("TargetAddress", "10.0.0.5"), ERROR_SUCCESS);
  const std::string dir = paths::RegistryDir() + "/k_software/k_orvane/k_lanbox/k_com5";
  // The capital X adds the execute bit to directories and to files that already have one, so plain
  // value files become readable and writable but not executable.
  ASSERT_EQ(RunProgram({"/bin/chmod", "-R", "a+rwX", paths::RegistryDir()}).status, 0);
  // Confirms that the store really is open to others; otherwise the checks after the installation
  // could pass without setup having changed anything.
  ASSERT_EQ(Stat(dir).mode & 07, 07u);
  RunResult r = RunSetup({"/Install"});
  ASSERT_EQ(r.status, InstallOk()) << r.output;
  const gid_t gid = static_cast<gid_t>(paths::PortvaneGid());
  FileFacts key = Stat(dir);
  // Three kinds of rights are checked: 02770 for a per-port key, 0660 for a value in it, and 0750
  // for the services key, which the group may read but not write.
  EXPECT_EQ(key.mode, 02770u);
  EXPECT_EQ(key.gid, gid);
  FileFacts value = Stat(dir + "/v_targetaddress");
  EXPECT_EQ(value.mode, 0660u);
  FileFacts params = Stat(paths::RegistryDir() + "/k_system/k_currentcontrolset/k_services");
  EXPECT_EQ(params.mode, 0750u);
  EXPECT_EQ(params.gid, gid);
  // The value written at the start must survive the change of rights.
  EXPECT_EQ(RegString("Software\\Orvane\\Lanbox\\COM5", "TargetAddress"), "10.0.0.5");
}

TEST_F(SetupInstallTest, ClassifyOnTheCommandLine) {
  testing::WriteFile(testing::TestDir() + "/not-pe", "just text, no PE file at all............"
                                                      "..............................");
  RunResult r = RunSetup({"--classify", testing::TestDir() + "/not-pe"});
  // The status is the same as for a missing argument, so the message is what shows that the file
  // was looked at.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("is not classified"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace portvane::setup_test
