/*
 * Runs the tool's commands in process through RunConfigTool, with string streams in place of the
 * terminal, and checks exit code, output and stored result. Effects are read back by a fresh load
 * of the registry plus Weaveport.ini, so a change counts only once it is stored, and later
 * commands in a test build on earlier ones. The last test spawns the built program instead, to see
 * that changes outlive a process.
 */
#include "tools/config/config_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "config/config_data.h"
#include "config/text.h"
#include "platform/registry.h"
#include "tests/config/config_test_util.h"
#include "tests/support/test_env.h"

namespace portvane::config {
namespace {

using namespace testutil;

struct Result {
  int code;
  std::string out;
  std::string err;
};

// args leaves out the program name; input is what the command reads as standard input, such as the
// secret for Password=-.
Result Tool(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = RunConfigTool(args, in, out, err);
  return {code, out.str(), err.str()};
}

// The configuration as a reader of Weaveport.ini sees it.
struct Loaded {
  // The order matters: the file is applied on top of the registry. The tool leaves the registry
  // alone, so without the import its changes would not show.
  Loaded() {
    cfg.LoadFromRegistry();
    cfg.ImportFromFile();
  }
  // Entries marked DEL do not count, so a deleted port gives nullptr. The pointer leads into cfg
  // and is valid only while this Loaded lives.
  PortEntry* Com(int n) {
    for (PortEntry& e : cfg.ports())
      if (e.com == n && e.state != DEL) return &e;
    return nullptr;
  }
  CConfigData cfg;
};

class ConfigToolTest : public ::testing::Test {
 protected:
  void SetUp() override { reg::Store::ResetMachine(); }
};

TEST_F(ConfigToolTest, HelpOnEveryCommand) {
  Result r = Tool({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Only that file is written"), std::string::npos);
  for (const char* cmd : {"list", "show", "add", "set", "delete", "renumber", "export", "import",
                          "fields"}) {
    Result h = Tool({cmd, "--help"});
    EXPECT_EQ(h.code, 0) << cmd;
    EXPECT_NE(h.out.find(std::string("Usage: portvane-config ") + cmd), std::string::npos) << cmd;
  }
  // A missing or unknown command ends with 2; a well-formed command that is refused, such as
  // adding a port on a used number, ends with 1.
  EXPECT_EQ(Tool({}).code, 2);
  EXPECT_EQ(Tool({"frobnicate"}).code, 2);
}

TEST_F(ConfigToolTest, AddSetShowWritesOnlyWeaveportIni) {
  Snapshot before = TakeSnapshot();
  // Password=- takes the password from the input, and its line end must not become part of it. The
  // eight hex digits of PresharedKey make the four bytes checked below.
  Result r = Tool({"add", "lanbox", "--com", "5", "TargetAddress=10.1.2.3", "DataPort=8100",
                  "Password=-", "PresharedKey=00112233"},
                 "Top$ecret\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Added COM5 (Vanelink0, lanbox)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("registry data is unchanged"), std::string::npos);
  // Without --com the tool picks the number; the modem is expected on COM1, as only COM5 is taken.
  r = Tool({"add", "modem", "Listen=off", "ListenPort=9000", "Phone0=host:8000"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(TakeSnapshot(), before) << "the drivers' registry data is not written";

  Loaded l;
  PortEntry* box = l.Com(5);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->target_address, "10.1.2.3");
  EXPECT_EQ(box->data_port, 8100u);
  EXPECT_EQ(box->password, "Top$ecret");
  EXPECT_EQ(box->psk_length, 4u);
  PortEntry* modem = l.Com(1);
  ASSERT_NE(modem, nullptr);
  EXPECT_FALSE(modem->listen_enabled);
  EXPECT_EQ(modem->listen_port, 9000);

  r = Tool({"show", "COM5"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("Top$ecret"), std::string::npos) << "secrets are masked";
  EXPECT_EQ(r.out.find("00112233"), std::string::npos);
  EXPECT_NE(r.out.find("******** (4 bytes)"), std::string::npos);
  EXPECT_NE(r.out.find("10.1.2.3"), std::string::npos);

  r = Tool({"set", "vanelink0", "Description=Halle 3", "Fifo=on"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Tool({"list"});
  EXPECT_NE(r.out.find("COM5     Vanelink0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Halle 3"), std::string::npos);
  EXPECT_NE(r.out.find("no calls"), std::string::npos);
}

TEST_F(ConfigToolTest, BadValuesChangeNothing) {
  ASSERT_EQ(Tool({"add", "lanbox", "--com", "5"}).code, 0);
  // The whole file is compared because a command may be partly valid: in the first case
  // Description=ok comes before the bad DataPort=70000, and neither may be written.
  std::string before = testing::ReadFile(Loaded().cfg.weaveport_ini());
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"set", "COM5", "Description=ok", "DataPort=70000"}, "DataPort '70000' must be a number from 1 to 65535"},
      {{"set", "COM5", "DataPort=abc"}, "must be a number"},
      {{"set", "COM5", "Fifo=maybe"}, "must be on or off"},
      {{"set", "COM5", "ListenPort=9000"}, "ListenPort does not apply to a lanbox port"},
      {{"set", "COM5", "Colour=red"}, "unknown field 'Colour'"},
      {{"set", "COM5", "Description"}, "is not FIELD=VALUE"},
      {{"set", "COM5", "Password=0123456789012345678901234567890123456789"}, "longer than 39"},
      {{"set", "COM5", "PresharedKey=ABC"}, "even number of hex digits"},
      {{"set", "COM5", "PresharedKey=zz"}, "hex digits only"},
      {{"set", "COM5", "Description=" + std::string(80, 'x')}, "longer than 79 characters"},
      // Weaveport.ini does not carry the default line settings: a change
      // would be lost at the next import.
      {{"set", "COM5", "LineSettings=19200,e,7,2"}, "LineSettings cannot be changed"},
      {{"set", "COM9", "Fifo=on"}, "no port COM9"},
      {{"renumber", "COM5", "0"}, "not a COM number"},
      {{"renumber", "COM5", "70000"}, "not a COM number"},
      {{"add", "printer"}, "unknown port type"},
      {{"add", "lanbox", "--com", "x"}, "--com needs a COM number"},
      {{"import", "/no/such/file.ini"}, "cannot read"},
  };
  for (const Case& c : cases) {
    Result r = Tool(c.args);
    EXPECT_NE(r.code, 0) << c.args[1];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(testing::ReadFile(Loaded().cfg.weaveport_ini()), before) << c.args.back();
  }
  // A bad secret is not echoed.
  Result r = Tool({"set", "COM5", "Password=" + std::string(40, 's')});
  EXPECT_EQ(r.err.find(std::string(40, 's')), std::string::npos);
}

TEST_F(ConfigToolTest, TwoPortsOnOneNumberAndRenumber) {
  ASSERT_EQ(Tool({"add", "lanbox", "--com", "7"}).code, 0);
  Result r = Tool({"add", "modem", "--com", "7"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("COM7 is used by Vanelink0"), std::string::npos) << r.err;
  // Two ports on one number, as a hand-edited file may have them.
  std::string file = testing::TestDir() + "/two.ini";
  testing::WriteFile(file, "[Vanelink0]\nDosDevices=COM7\nDisabled=0\n[Vanedial0]\nDosDevices=COM7\n");
  // Import takes the clash that add refuses: both ports are kept, but Vanedial0 stays disabled
  // while it shares the number.
  r = Tool({"import", file});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("COM7 (Vanedial0) stays disabled: another port"), std::string::npos) << r.out;
  // COM7 now means two ports, so show refuses it and names both; a key name such as Vanedial0
  // still picks one.
  r = Tool({"show", "COM7"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Vanelink0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Vanedial0"), std::string::npos);
  ASSERT_EQ(Tool({"renumber", "Vanedial0", "COM8"}).code, 0);
  Loaded l;
  ASSERT_NE(l.Com(8), nullptr);
  // Renumbering also enabled the port, which the import had left disabled because of the shared
  // number.
  EXPECT_EQ(l.Com(8)->disabled, 0);
  EXPECT_EQ(l.Com(7)->disabled, 0);
  EXPECT_EQ(Tool({"renumber", "Vanedial0", "7"}).code, 1);
  ASSERT_EQ(Tool({"delete", "COM7"}).code, 0);
  EXPECT_EQ(Loaded().Com(7), nullptr);
}

TEST_F(ConfigToolTest, ActiveSoftLinkPeer) {
  struct Case {
    const char* peer;
    const char* phone;  // nullptr: refused
  } cases[] = {{"localhost:8043", "/localhost:8043"}, {"127.0.0.1:8000", "127.0.0.1:8000"},
               {"10.0.0.300:1", nullptr},             {"host", nullptr},
               {"host:70000", nullptr},               {":80", nullptr}};
  ASSERT_EQ(Tool({"add", "softlink-active", "--com", "3"}).code, 0);
  for (const Case& c : cases) {
    Result r = Tool({"set", "COM3", std::string("Peer=") + c.peer});
    EXPECT_EQ(r.code, c.phone ? 0 : 1) << c.peer << r.err;
    if (c.phone) {
      EXPECT_EQ(Loaded().Com(3)->phone[0], c.phone);
    }
  }
  ASSERT_EQ(Tool({"set", "COM3", "SoftLinkTls=on"}).code, 0);
  Loaded l;
  EXPECT_TRUE(l.Com(3)->softlink_tls);
}

TEST_F(ConfigToolTest, ExportAndImport) {
  ASSERT_EQ(Tool({"add", "softlink-active", "SoftLinkTls=on", "Phone0=peer:8043"}).code, 0);
  std::string file = testing::TestDir() + "/copy.ini";
  ASSERT_EQ(Tool({"export", file}).code, 0);
  // Deleting the port first makes sure that the one found after the import comes from copy.ini.
  ASSERT_EQ(Tool({"delete", "COM1"}).code, 0);
  EXPECT_EQ(Loaded().Com(1), nullptr);
  Result r = Tool({"import", file});
  ASSERT_EQ(r.code, 0) << r.err;
  Loaded l;
  ASSERT_NE(l.Com(1), nullptr);
  EXPECT_EQ(l.Com(1)->type, SoftLinkActive);
  EXPECT_TRUE(l.Com(1)->softlink_tls);
  // Phone0= is kept as typed, without the slash that Peer= puts before a host name.
  EXPECT_EQ(l.Com(1)->phone[0], "peer:8043");
}

// A child process that is always reaped: killed when the test leaves early.
class Child {
 public:
  // args is taken by value because argv points into its strings, which must be writable and live
  // through posix_spawn. argv[0] is a path and is not searched in PATH. Input is /dev/null, so a
  // command that reads gets end of file at once.
  explicit Child(std::vector<std::string> args, const std::string& out_file) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // A Wait that succeeded has set pid_ to -1, so nothing is signalled here; the system may have
  // given the old number to another process.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  // Returns the exit code, or -1 if there is no child, waiting fails or a signal ended it. A
  // second call after a successful one gives -1 too.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(ConfigToolTest, ProgramKeepsItsChangesAcrossRuns) {
  std::string out = testing::TestDir() + "/out.txt";
  {
    Child help({PORTVANE_CONFIG_TOOL, "--help"}, out);
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_NE(testing::ReadFile(out).find("Usage: portvane-config"), std::string::npos);
  }
  {
    Child add({PORTVANE_CONFIG_TOOL, "add", "modem", "--com", "12", "Description=over there"}, out);
    EXPECT_EQ(add.Wait(), 0);
  }
  {
    Child list({PORTVANE_CONFIG_TOOL, "list"}, out);
    EXPECT_EQ(list.Wait(), 0);
    std::string text = testing::ReadFile(out);
    EXPECT_NE(text.find("COM12    Vanedial0"), std::string::npos) << text;
    EXPECT_NE(text.find("over there"), std::string::npos);
  }
  Child bad({PORTVANE_CONFIG_TOOL, "show"}, out);
  EXPECT_EQ(bad.Wait(), 2);
}

}  // namespace
}  // namespace portvane::config
