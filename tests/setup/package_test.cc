// The Debian package: built with cpack from this build, inspected with
// dpkg-deb, and its portvane-setup run where the package's files lie.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>

#include "platform/paths.h"
#include "platform/service.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/test_env.h"

namespace portvane::setup_test {
namespace {

const std::string kServices = "System\\CurrentControlSet\\Services\\";

// Every file below dir, as paths relative to it.
void ListFiles(const std::string& dir, const std::string& rel, std::set<std::string>* out) {
  DIR* d = opendir((dir + rel).c_str());
  // A folder that cannot be opened adds nothing and raises no failure.
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Without this the recursion would go back into the same folder and its parent.
    if (name == "." || name == "..") continue;
    struct stat st;
    const std::string path = rel + "/" + name;
    // lstat does not follow links, so a link to a folder is listed as an entry of its own and not
    // walked into.
    if (lstat((dir + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListFiles(dir, path, out);
    } else {
      // Paths start with a slash, such as "/usr/sbin/vanelink", so a caller can append them to dir
      // as they are. Folders themselves are not listed.
      out->insert(path);
    }
  }
  closedir(d);
}

class PackageTest : public SetupTest {
 protected:
  // Builds the package once per test into a folder of the test.
  std::string BuildPackage() {
    const std::string out = testing::MakeTempDir("package");
    // cpack works from the configuration of the build under test, and -B sends its output to the
    // test's own folder instead of the build tree.
    RunResult r = RunProgram({"/usr/bin/cpack", "--config", std::string(PORTVANE_BINARY_DIR) +
                                                         "/CPackConfig.cmake",
                       "-B", out},
                      {}, 540000);
    EXPECT_EQ(r.status, 0) << r.output;
    std::set<std::string> files;
    ListFiles(out, "", &files);
    // cpack's working area below _CPack_Packages may hold a .deb as well, and that one is passed
    // over. The size check comes first because f.size() - 4 would wrap around for a shorter name.
    for (const std::string& f : files)
      if (f.size() > 4 && f.compare(f.size() - 4, 4, ".deb") == 0 &&
          f.find("_CPack_Packages") == std::string::npos)
        return out + f;
    // ADD_FAILURE does not end the test; the caller's check for an empty path does.
    ADD_FAILURE() << "no .deb in " << out << "\n" << r.output;
    return {};
  }
};

TEST_F(PackageTest, ThePackageCarriesTheProgramsAndRunsSetupFromItsScripts) {
  const std::string deb = BuildPackage();
  ASSERT_FALSE(deb.empty());

  RunResult list = RunProgram({"/usr/bin/dpkg-deb", "--contents", deb});
  ASSERT_EQ(list.status, 0) << list.output;
  for (const char* f : {"./usr/sbin/portvane-setup", "./usr/sbin/vanelink", "./usr/sbin/vanedial",
                        "./usr/bin/portvane-events", "./usr/bin/portvane-reg",
                        "./usr/bin/portvane-mode", "./usr/share/doc/portvane/README.md"})
    EXPECT_NE(list.output.find(f), std::string::npos) << f << "\n" << list.output;
  // The helper is an optional part of the build, so it is expected only when this build has it.
  if (PORTVANE_HAVE_HELPER) {
    EXPECT_NE(list.output.find("./usr/sbin/vaneweave-aux"), std::string::npos) << list.output;
  }

  RunResult info = RunProgram({"/usr/bin/dpkg-deb", "--field", deb, "Package", "Depends"});
  ASSERT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("Package: portvane"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("libssl3"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("passwd"), std::string::npos) << info.output;

  const std::string control = testing::MakeTempDir("control");
  ASSERT_EQ(RunProgram({"/usr/bin/dpkg-deb", "--control", deb, control}).status, 0);
  const std::string postinst = testing::ReadFile(control + "/postinst");
  const std::string prerm = testing::ReadFile(control + "/prerm");
  // Matching the line break and the indent ties the command to the configure branch; the command
  // alone could stand anywhere in the script.
  EXPECT_NE(postinst.find("configure)\n    /usr/sbin/portvane-setup /Install"), std::string::npos)
      << postinst;
  // Removal runs /Uninstall; an upgrade does not.
  EXPECT_NE(prerm.find("remove)\n    /usr/sbin/portvane-setup /Uninstall"), std::string::npos)
      << prerm;
  // Other actions run nothing (never "remove" here: it would remove the
  // machine's own installation).
  for (const char* action : {"upgrade", "failed-upgrade", "deconfigure"}) {
    // Runs the real script on this machine, which is harmless only for actions that match no
    // branch. Empty output shows that setup was not started.
    RunResult run = RunProgram({"/bin/sh", control + "/prerm", action, "0.2.0"});
    EXPECT_EQ(run.status, 0) << action;
    EXPECT_EQ(run.output, "") << action;
  }
  RunResult run = RunProgram({"/bin/sh", control + "/postinst", "abort-upgrade", "0.2.0"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  for (const char* script : {"/postinst", "/prerm"}) {
    FileFacts f = Stat(control + script);
    EXPECT_EQ(f.mode, 0755u) << script;
    // With -n the shell only parses the script and runs none of it, so even the branches that
    // would install or remove are checked for syntax.
    EXPECT_EQ(RunProgram({"/bin/sh", "-n", control + script}).status, 0) << script;
  }

  // The package's own portvane-setup, where the package's files lie, uses
  // them in place; its removal deletes none of them.
  const std::string tree = testing::MakeTempDir("tree");
  // Unpacks the files only: no package is registered and no maintainer script runs.
  ASSERT_EQ(RunProgram({"/usr/bin/dpkg-deb", "--extract", deb, tree}).status, 0);
  // Taken before setup runs, to compare with the tree after removal.
  std::set<std::string> before;
  ListFiles(tree, "", &before);
  WriteIni({{config::LanModem, 7}});
  RunResult r = RunProgram({tree + "/usr/sbin/portvane-setup", "/Install"});
  ASSERT_EQ(r.status, InstallOk()) << r.output;
  EXPECT_NE(r.output.find("installing from the installed programs"), std::string::npos) << r.output;
  // The service's program path is stored in quotes, unlike the message file below. Both must point
  // into the unpacked tree, which shows that setup found its files relative to itself.
  EXPECT_EQ(RegString(kServices + "Vanedial", "ImagePath"),
            "\"" + tree + "/usr/sbin/vanedial\"");
  EXPECT_EQ(RegString("System\\CurrentControlSet\\Services\\Eventlog\\System\\Vanedial",
                      "EventMessageFile"),
            tree + "/usr/bin/portvane-events");
  // Using the files in place means that no second copy is made under the root folder.
  EXPECT_FALSE(Stat(paths::Root() + "/bin").exists);
  svc::ServiceStatus st;
  ASSERT_EQ(svc::QueryService("Vanedial", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, svc::SERVICE_RUNNING) << r.output;

  r = RunProgram({tree + "/usr/sbin/portvane-setup", "/Uninstall"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::set<std::string> after;
  ListFiles(tree, "", &after);
  // Compares the sets of paths, so a file that removal deleted or left behind in the tree would
  // show; the contents are not compared.
  EXPECT_EQ(after, before);
  // Removal did take effect: the service's key is gone although its files remain.
  EXPECT_FALSE(RegKeyExists(kServices + "Vanedial"));
}

}  // namespace
}  // namespace portvane::setup_test
