// portvane-events end to end: the built program run on logs written by the
// real writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/paths.h"
#include "tests/support/test_env.h"

namespace portvane::eventlog {
namespace {

// The program under test, running with stdout and stderr on pipes. The
// destructor kills and reaps it by pid if it still runs.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2], err[2];
    // The close-on-exec flag keeps the pipe's original descriptors out of the program. The copies
    // that dup2 makes as 1 and 2 do not inherit the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv;
      static std::string bin = PORTVANE_EVENTS_BIN;
      argv.push_back(bin.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
      // the output buffers that the child copied from the test process.
      _exit(127);
    }
    // The parent must give up its write ends, or the pipes would never report their end and Finish
    // would sit out its timeout.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    // Finish resets pid_ after reaping, so this cannot signal a process that has since been given
    // the same number.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads until stdout contains needle or the timeout passes.
  bool WaitForOutput(const std::string& needle, int timeout_ms = 5000) {
    // One deadline covers the whole wait, so a trickle of other output does not extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The search covers everything read so far, and output is never discarded. A second wait
    // therefore needs a text that has not appeared before.
    while (out.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Reads both pipes to their end and returns the exit status.
  int Finish() {
    // Reading comes before waitpid because a program blocked on a full pipe would never exit.
    while (ReadSome(10000)) {
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    // Death by a signal gives -1, so it cannot be mistaken for a normal exit with status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Terminate() {
    // Only sends the signal; Finish still has to collect the status. The guard matters because
    // kill with -1 would address every process it may signal.
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

  std::string out, err;

 private:
  // One read from whichever pipe has data; false at the end of both.
  bool ReadSome(int timeout_ms) {
    // poll skips negative descriptors, so a pipe already closed needs no special case here.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    if (poll(fds, 2, timeout_ms) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      // When the program closes its end with nothing left to read, POLLHUP may come without
      // POLLIN. The read then returns 0 and the pipe is marked closed.
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        close(fd);
        fd = -1;
      } else {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      }
    }
    return out_ >= 0 || err_ >= 0;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

struct Result {
  int status;
  std::string out, err;
};

Result RunEvents(std::vector<std::string> args) {
  Program p(std::move(args));
  const int status = p.Finish();
  return {status, p.out, p.err};
}

// Two writers append to the same file, so the order of the calls is the order of the output. The
// set covers both sources, all three severities, a text with a line break, and an id without a
// template whose only string is "0x1F".
void WriteSample() {
  EventLog link(Source::kVanelink);
  EventLog dial(Source::kVanedial);
  link.Write("COM5", 0xe004013b, 301, 0, 5, NumberFormat::kDecimal);
  dial.Write("COM7", 0xa00400ce, 0, 0, 8000, NumberFormat::kDecimal);
  link.Write("COM5", 0x60040066, 410, 0);
  link.Write(std::nullopt, 0xe0040199, 1, 0, 0x1F, NumberFormat::kHex);
}

TEST(PortvaneEvents, PrintsTheLogInEnglish) {
  WriteSample();
  Result r = RunEvents({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < r.out.size();) {
    const size_t nl = r.out.find('\n', pos);
    lines.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << r.out;  // one message has a line break
  // "YYYY-MM-DD HH:MM:SS  " then source, severity, id and text.
  ASSERT_GT(lines[0].size(), 21u);
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][13], ':');
  // The time differs from run to run, so the comparison starts after its 21 characters. The
  // severity is padded to 15 characters, spaces included, which keeps the ids in one column.
  EXPECT_EQ(lines[0].substr(21),
            "Vanelink  Error          0xe004013b  COM5: The data link to the Lanbox was "
            "unexpectedly terminated (error code 5).");
  EXPECT_EQ(lines[1].substr(21),
            "Vanedial  Warning        0xa00400ce  TCP port 8000, on which COM7 was supposed to "
            "handle incoming calls, is already in use, possibly by another application.");
  EXPECT_NE(lines[2].find("Information    0x60040066  COM5: An application program"),
            std::string::npos);
  EXPECT_EQ(lines[3], "     Serial throughput is very poor under such conditions.");
  EXPECT_NE(lines[4].find("The description for event 0xe0040199 from source Vanelink cannot be "
                          "found. The entry's strings: \"0x1F\"."),
            std::string::npos);
}

TEST(PortvaneEvents, GermanAndSourceFilter) {
  WriteSample();
  Result r = RunEvents({"--lang", "de", "--source", "Vanedial"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Vanelink"), std::string::npos);
  EXPECT_NE(r.out.find("Vanedial  Warnung        0xa00400ce  TCP-Port 8000, auf dem COM7 Anrufe "
                       "entgegennehmen sollte"),
            std::string::npos)
      << r.out;
  // The same options in their other spelling, with "=" and with the source in lower case.
  Result v = RunEvents({"--source=vanelink", "--lang=de"});
  EXPECT_NE(v.out.find("Fehler         0xe004013b  COM5: Die Datenverbindung zum Lanbox wurde "
                       "unplanmäßig beendet (Fehlercode 5)."),
            std::string::npos)
      << v.out;
}

TEST(PortvaneEvents, DamagedAndCutOffLog) {
  WriteSample();
  std::string log = testing::ReadFile(paths::EventLogFile());
  // Damage the first entry's text and cut the last entry short.
  log[30] = static_cast<char>(log[30] ^ 0x40);
  // Every entry is at least 48 bytes long, so losing 10 bytes affects the last one only.
  log.resize(log.size() - 10);
  testing::WriteFile(paths::EventLogFile(), log);
  Result r = RunEvents({});
  // Damage shows in the exit status, yet the two intact entries in between are still printed.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("0xe004013b"), std::string::npos);
  EXPECT_NE(r.out.find("0xa00400ce"), std::string::npos);
  EXPECT_NE(r.out.find("0x60040066"), std::string::npos);
  EXPECT_EQ(r.out.find("0xe0040199"), std::string::npos);
  // The offset is where the damaged entry starts, not the position of the changed byte, 30.
  EXPECT_NE(r.err.find("damaged data at offset 0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the log ends with an incomplete entry at offset"), std::string::npos)
      << r.err;
}

TEST(PortvaneEvents, ControlCharactersAreShownEscaped) {
  EventLog link(Source::kVanelink);
  // Sent raw to a terminal, ESC ] would start a command sequence instead of showing as text. The
  // line feed is escaped as well because it comes from an inserted string; line breaks from the
  // template are kept.
  link.Write("COM5", 0xe004014b, 401, 0, 0, NumberFormat::kDecimal, "evil\x1b]0;x\x07\nhost");
  Result r = RunEvents({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("COM5: \"evil\\x1B]0;x\\x07\\x0Ahost\" is not a valid host name."),
            std::string::npos)
      << r.out;
}

TEST(PortvaneEvents, FollowPrintsNewEntries) {
  Program p({"--follow"});
  // The log does not exist yet: the program waits for it.
  EventLog link(Source::kVanelink);
  // On a little-endian machine this number lies in memory as 0A 28 29 0B, which is 10.40.41.11.
  link.Write("COM5", 0xe0040137, 404, 0, 0x0B29280A, NumberFormat::kIpv4);
  ASSERT_TRUE(p.WaitForOutput("COM5: Lanbox 10.40.41.11 is not responding.")) << p.out << p.err;
  link.Write("COM6", 0x60040067, 311, 0);
  ASSERT_TRUE(p.WaitForOutput("COM6: Successfully reconnected to the Lanbox.")) << p.out;
  p.Terminate();
  // Status 0 means the program caught SIGTERM and ended by itself.
  EXPECT_EQ(p.Finish(), 0);
}

TEST(PortvaneEvents, HelpMissingLogAndBadArguments) {
  Result help = RunEvents({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: portvane-events"), std::string::npos);

  // A log that does not exist yet is no error: the status is 0, and the notice goes to stderr so
  // that stdout stays empty.
  Result none = RunEvents({});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no events logged yet"), std::string::npos);

  // A wrong language, an unknown source, a missing value and an unknown option must all end with
  // status 1 and a message that starts with the program's name.
  for (std::vector<std::string> bad :
       {std::vector<std::string>{"--lang", "fr"}, {"--source", "Other"}, {"--lang"}, {"--bogus"}}) {
    Result r = RunEvents(bad);
    EXPECT_EQ(r.status, 1) << bad[0];
    EXPECT_NE(r.err.find("portvane-events: "), std::string::npos) << r.err;
  }

  Result file = RunEvents({"--file", "/nonexistent/dir/x.evt"});
  EXPECT_EQ(file.status, 0);
  EXPECT_NE(file.err.find("/nonexistent/dir/x.evt"), std::string::npos);
}

}  // namespace
}  // namespace portvane::eventlog
