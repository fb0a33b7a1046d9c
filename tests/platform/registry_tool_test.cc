// portvane-reg end to end: the built program against the test's own store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/support/test_env.h"

namespace portvane::reg {
namespace {

// Runs the built program as a child process and checks its exit code, its two output streams and
// the registry store it leaves behind. RunReg starts the program with the test's environment and
// collects what it prints, and the tests then read the same store through Key in their own
// process. The export test goes the other way: it fills the store through Key and compares the
// file the program writes, decoded by FromUtf16File. Steps within a test build on each other,
// since later ones read, replace or delete what earlier ones stored.
struct Result {
  // Stays -1 when no pipe could be made, the child could not be reaped or a signal ended it, so it
  // matches neither 0 nor 1.
  int code = -1;
  std::string out;
  std::string err;
};

// Kills and reaps the program if the test leaves early.
struct ChildGuard {
  // Only a positive value may reach kill: 0 would address the whole process group and -1, the
  // result of a failed fork, every process the user may signal.
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Faults are set in the child's environment only, so the test's own store calls are not affected.
// Input is written before any output is read, so it should be a short answer that fits into the
// pipe.
Result RunReg(const std::vector<std::string>& args, const std::string& faults = "",
           const std::string& input = "") {
  Result r;
  int out[2], err[2], in[2];
  if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0) return r;
  ChildGuard child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop its copy of in[1] above all: while it held that write end open, it would
    // never see the end of its own standard input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!faults.empty()) setenv("PORTVANE_REG_FAULTS", faults.c_str(), 1);
    std::vector<char*> argv;
    std::string bin = PORTVANE_REG_BINARY;
    argv.push_back(bin.data());
    // execv wants pointers to writable strings, so the arguments are copied. The copy must not
    // change once argv points into it.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and buffered output inherited
    // from the test process, and 127 differs from the 0 and 1 the tests expect.
    _exit(127);
  }
  // The parent gives up the child's ends. If it kept out[1] or err[1] open, the reads below would
  // never report end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  // Closing gives the program end of input after the answer, or at once when there is none, so a
  // prompt cannot wait forever.
  close(in[1]);
  // Both streams are drained together. Reading one to its end first could block both sides if the
  // program filled the other pipe meanwhile.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    // The ten seconds limit a single wait for output and start anew after each read; they do not
    // limit the whole run.
    if (poll(fds, 2, 10000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP has to count too: a pipe closed with nothing left to read may report it without
      // POLLIN, and the read that returns 0 is what ends the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  if (waitpid(child.pid, &status, 0) == child.pid) {
    // The process is reaped, so its number may be reused; clearing it keeps the guard from killing
    // a stranger.
    child.pid = -1;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

// Checks for the little-endian byte-order mark, drops it and appends a two-byte null, so the rest
// has the form of a terminated registry string. Without the mark it returns a readable text that
// makes a comparison with the expected export fail.
std::string FromUtf16File(const std::string& bytes) {
  if (bytes.size() < 2 || bytes.substr(0, 2) != "\xFF\xFE") return "<no byte-order mark>";
  std::string body = bytes.substr(2);
  body.append(2, '\0');
  return RegSzToUtf8(reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

// Asking for help is a success, also after a command name, while giving no command or an unknown
// one ends with 1.
TEST(RegistryToolTest, HelpIsThereBothWays) {
  for (const char* h : {"--help", "/?"}) {
    Result r = RunReg({h});
    EXPECT_EQ(r.code, 0) << h;
    EXPECT_NE(r.out.find("portvane-reg query KEY"), std::string::npos);
  }
  Result r = RunReg({"query", "/?"});
  EXPECT_EQ(r.code, 0);
  r = RunReg({});
  EXPECT_EQ(r.code, 1);
  r = RunReg({"frobnicate", "HKLM\\X"});
  EXPECT_EQ(r.code, 1);
}

// Writes one value of each listed type through the program, reads them back through both Key and
// the program, then deletes in growing steps: one value, all values, the whole tree.
TEST(RegistryToolTest, AddQueryDeleteRoundTrip) {
  const std::string key = "HKLM\\Software\\Orvane\\Lanbox\\COM5";
  struct Case {
    const char* name;
    const char* type;
    const char* data;
    const char* shown;
  } cases[] = {
      {"IpAddress", "REG_SZ", "10.0.0.5", "REG_SZ    10.0.0.5"},
      {"DataPort", "REG_DWORD", "0x1F40", "REG_DWORD    0x1f40"},
      {"Valid", "reg_dword", "4294967295", "REG_DWORD    0xffffffff"},
      {"Big", "REG_QWORD", "0x100000000", "REG_QWORD    0x100000000"},
      {"Servers", "REG_MULTI_SZ", "10.0.0.1\\010.0.0.2", "REG_MULTI_SZ    10.0.0.1\\010.0.0.2"},
      {"Path", "REG_EXPAND_SZ", "%ROOT%\\tls", "REG_EXPAND_SZ    %ROOT%\\tls"},
      {"PresharedKey", "REG_BINARY", "00ff10", "REG_BINARY    00FF10"},
  };
  // The table mixes accepted spellings: a type name in lower case, numbers in hex or decimal, and
  // 4294967295, the largest value a REG_DWORD holds. The last column is the normalized form that
  // query prints.
  for (const auto& c : cases) {
    Result r = RunReg({"add", key, "/v", c.name, "/t", c.type, "/d", c.data, "/f"});
    EXPECT_EQ(r.code, 0) << c.name << r.err;
    EXPECT_EQ(r.out, "The operation completed successfully.\n");
  }
  Key k;
  // Opened with a different case than the program used, since key names ignore case. This handle
  // stays open and must see the changes later runs make.
  ASSERT_EQ(Key::LocalMachine().Open("SOFTWARE\\Orvane\\Lanbox\\COM5", &k), ERROR_SUCCESS);
  uint32_t port = 0;
  EXPECT_EQ(k.QueryDword("DataPort", &port), ERROR_SUCCESS);
  // 0x1F40 is 4096 + 3840 + 64 = 8000.
  EXPECT_EQ(port, 8000u);
  std::vector<std::string> servers;
  EXPECT_EQ(k.QueryMultiString("Servers", &servers), ERROR_SUCCESS);
  EXPECT_EQ(servers, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  Result q = RunReg({"query", "HKEY_LOCAL_MACHINE\\Software\\Orvane\\Lanbox\\COM5"});
  EXPECT_EQ(q.code, 0) << q.err;
  for (const auto& c : cases) {
    EXPECT_NE(q.out.find(std::string("    ") + c.name + "    " + c.shown + "\n"), std::string::npos)
        << c.name << "\n" << q.out;
  }
  q = RunReg({"query", key, "/v", "dataport"});
  EXPECT_EQ(q.code, 0);
  // The name is printed as typed in the query, not as DataPort, the way it was stored.
  EXPECT_EQ(q.out, "\nHKEY_LOCAL_MACHINE\\Software\\Orvane\\Lanbox\\COM5\n"
                   "    dataport    REG_DWORD    0x1f40\n\n");
  q = RunReg({"query", "HKLM\\Software\\Orvane", "/s"});
  EXPECT_EQ(q.code, 0);
  // IpAddress must directly follow the key line because it was added first; values are not sorted
  // by name, or Big would precede it.
  EXPECT_NE(q.out.find("HKEY_LOCAL_MACHINE\\Software\\Orvane\\Lanbox\\COM5\n    IpAddress"),
            std::string::npos)
      << q.out;
  q = RunReg({"query", "HKLM\\Software\\Orvane\\Lanbox"});
  // Without /s a subkey is listed by its path only, without its values.
  EXPECT_EQ(q.out, "\nHKEY_LOCAL_MACHINE\\Software\\Orvane\\Lanbox\n\n"
                   "HKEY_LOCAL_MACHINE\\Software\\Orvane\\Lanbox\\COM5\n\n");

  // Without /f an existing value is kept unless the user says yes.
  Result no = RunReg({"add", key, "/v", "IpAddress", "/d", "10.9.9.9"}, "", "n\n");
  EXPECT_EQ(no.code, 1);
  EXPECT_NE(no.err.find("The operation was canceled by the user."), std::string::npos);
  Result yes = RunReg({"add", key, "/v", "IpAddress", "/d", "10.9.9.9"}, "", "yes\n");
  EXPECT_EQ(yes.code, 0);
  std::string ip;
  EXPECT_EQ(k.QueryString("IpAddress", &ip), ERROR_SUCCESS);
  EXPECT_EQ(ip, "10.9.9.9");

  // Another separator for list items.
  EXPECT_EQ(RunReg({"add", key, "/v", "Hosts", "/t", "REG_MULTI_SZ", "/s", ";", "/d", "a;b;", "/f"})
                .code,
            0);
  std::vector<std::string> hosts;
  EXPECT_EQ(k.QueryMultiString("Hosts", &hosts), ERROR_SUCCESS);
  // The separator after b ends the last item and does not add an empty third one.
  EXPECT_EQ(hosts, (std::vector<std::string>{"a", "b"}));

  Result dv = RunReg({"delete", key, "/v", "IpAddress", "/f"});
  EXPECT_EQ(dv.code, 0);
  EXPECT_EQ(k.QueryString("IpAddress", &ip), ERROR_FILE_NOT_FOUND);
  Result va = RunReg({"delete", key, "/va", "/f"});
  EXPECT_EQ(va.code, 0);
  KeyInfo info;
  ASSERT_EQ(k.QueryInfo(&info), ERROR_SUCCESS);
  // /va empties the key but keeps it, so the open handle still answers.
  EXPECT_EQ(info.values, 0u);
  // Removes the key with everything below it, even though k is still open on COM5.
  Result dk = RunReg({"delete", "HKLM\\Software\\Orvane", "/f"});
  EXPECT_EQ(dk.code, 0);
  Key gone;
  EXPECT_EQ(Key::LocalMachine().Open("Software\\Orvane", &gone), ERROR_FILE_NOT_FOUND);
  // The default value and a bare key.
  EXPECT_EQ(RunReg({"add", "HKLM\\Software\\Bare"}).code, 0);
  EXPECT_EQ(RunReg({"add", "HKLM\\Software\\Bare", "/ve", "/d", "dflt", "/f"}).code, 0);
  q = RunReg({"query", "HKLM\\Software\\Bare", "/ve"});
  // No /t was given, so the type falls back to REG_SZ; the unnamed value is shown as (Default).
  EXPECT_NE(q.out.find("    (Default)    REG_SZ    dflt\n"), std::string::npos) << q.out;
}

TEST(RegistryToolTest, FailuresPrintTheSystemsMessageAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"query", "HKLM\\No\\Such\\Key"}, "The system cannot find the file specified."},
      {{"query", "HKCU\\Software"}, "The configuration registry key is invalid."},
      {{"add", "HKLM\\T", "/v", "D", "/t", "REG_DWORD", "/d", "12x", "/f"}, "Invalid data"},
      {{"add", "HKLM\\T", "/v", "D", "/t", "REG_DWORD", "/d", "4294967296", "/f"},
       "Invalid data"},
      {{"add", "HKLM\\T", "/v", "D", "/t", "REG_BINARY", "/d", "abc", "/f"}, "Invalid data"},
      {{"add", "HKLM\\T", "/v", "D", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b", "/f"},
       "Invalid data"},
      {{"add", "HKLM\\T", "/v", "D", "/t", "REG_FLOAT", "/d", "1", "/f"}, "Invalid type."},
      {{"add", "HKLM\\T", "/v", std::string(16384, 'n'), "/f"}, "The parameter is incorrect."},
      {{"delete", "HKLM\\T", "/f"}, "The system cannot find the file specified."},
      {{"delete", "HKLM", "/f"}, "Access is denied."},
      {{"query", "HKLM\\T", "/v"}, "Invalid syntax."},
      {{"export", "HKLM\\T"}, "Invalid syntax."},
  };
  // The bad data are each just outside a limit: 4294967296 is one more than a REG_DWORD holds, abc
  // is an odd number of hex digits, and a\0\0b has an empty item inside the list. The
  // 16384-character name is one over the registry's limit of 16383. The delete of HKLM\T also
  // shows that the failed adds before it left no key.
  for (const auto& c : cases) {
    Result r = RunReg(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << " " << c.args[1] << ": "
                                                        << r.err;
  }
  Key t;
  Win32Error e = Key::LocalMachine().Open("T", &t);
  // A missing key is fine here; if it exists, it must hold no values.
  if (e == ERROR_SUCCESS) {
    std::string name;
    EXPECT_EQ(t.EnumValue(0, &name), ERROR_NO_MORE_ITEMS);
  }

  // Faults injected through the environment reach the program's store.
  Result r = RunReg({"add", "HKLM\\System\\X", "/v", "Start", "/t", "REG_DWORD", "/d", "3", "/f"},
                 "setvalue:System\\X\\Start:5");
  // The fault names the operation, the value's path and Win32 error 5, which is the access denied
  // message expected below.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Access is denied."), std::string::npos) << r.err;
  // The key the failed add would have made is not left behind either.
  Key x;
  EXPECT_EQ(Key::LocalMachine().Open("System\\X", &x), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryToolTest, ExportWritesTheRegTextFormat) {
  Key k;
  ASSERT_EQ(Key::LocalMachine().Create("Software\\Orvane\\Lanbox", &k), ERROR_SUCCESS);
  ASSERT_EQ(k.SetDword("Scramble", 1), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString("", "default \"quoted\" C:\\path"), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString("Expand", "%A%", REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(k.SetMultiString("Multi", {"a", "b"}), ERROR_SUCCESS);
  ASSERT_EQ(k.SetBinary("Bin", {0x01, 0xab}), ERROR_SUCCESS);
  ASSERT_EQ(k.SetQword("Q", 2), ERROR_SUCCESS);
  // The line feed cannot stand in a quoted string of the format, so this REG_SZ is expected as
  // hex(1).
  ASSERT_EQ(k.SetString("Lines", "one\ntwo"), ERROR_SUCCESS);
  // Long enough that the export has to break it with a backslash and go on in an indented line.
  ASSERT_EQ(k.SetBinary("Long", std::vector<uint8_t>(40, 0x5a)), ERROR_SUCCESS);
  Key com5;
  ASSERT_EQ(k.Create("COM5", &com5), ERROR_SUCCESS);
  ASSERT_EQ(com5.SetString("IpAddress", "10.0.0.5"), ERROR_SUCCESS);

  std::string file = portvane::testing::MakeTempDir("export") + "/lanbox.reg";
  Result r = RunReg({"export", "HKLM\\Software\\Orvane\\Lanbox", file});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string text = FromUtf16File(portvane::testing::ReadFile(file));
  // Values appear in the order they were set, and the subkey follows its parent's values. The
  // number in hex(n) is the value type, and data are raw bytes, low byte first. Multi shows the
  // layout: 61,00 is a, 00,00 ends it, 62,00 and 00,00 do the same for b, and a last 00,00 ends
  // the list.
  std::string want =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Lanbox]\r\n"
      "\"Scramble\"=dword:00000001\r\n"
      "@=\"default \\\"quoted\\\" C:\\\\path\"\r\n"
      "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      "\"Bin\"=hex:01,ab\r\n"
      "\"Q\"=hex(b):02,00,00,00,00,00,00,00\r\n"
      "\"Lines\"=hex(1):6f,00,6e,00,65,00,0a,00,74,00,77,00,6f,00,00,00\r\n"
      "\"Long\"=hex:5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,\\\r\n"
      "  5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Lanbox\\COM5]\r\n"
      "\"IpAddress\"=\"10.0.0.5\"\r\n"
      "\r\n";
  EXPECT_EQ(text, want);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask removes the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file is replaced only with /y (or a yes).
  EXPECT_EQ(RunReg({"export", "HKLM\\Software\\Orvane", file}, "", "no\n").code, 1);
  EXPECT_EQ(FromUtf16File(portvane::testing::ReadFile(file)), want);
  EXPECT_EQ(RunReg({"export", "HKLM\\Software\\Orvane", file, "/y"}).code, 0);
  EXPECT_NE(FromUtf16File(portvane::testing::ReadFile(file)), want);
}

}  // namespace
}  // namespace portvane::reg
