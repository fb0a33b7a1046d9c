// Writers in several threads and processes append to the same log at once:
// every entry arrives whole, none is lost, none interleaves with another.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog.h"
#include "platform/paths.h"
#include "tests/support/test_env.h"

namespace portvane::eventlog {
namespace {

constexpr int kPerWriter = 300;

// Entries of writer w carry unique values w * 100000 + i and a text whose
// length varies, so that frames of different sizes meet.
void WriteMany(const EventLog& log, int writer) {
  for (int i = 0; i < kPerWriter; ++i) {
    log.Write("COM" + std::to_string(writer), 0xe004014b, writer * 100000 + i, 0,
              static_cast<uint32_t>(i), NumberFormat::kDecimal, std::string(i % 60, 'a' + writer));
  }
}

// Checks that the log holds exactly kPerWriter whole entries of each writer,
// each in its writer's order.
void ExpectAllWhole(int writers) {
  std::vector<Record> records;
  std::vector<Damage> damaged;
  LogScanner scanner;
  scanner.Feed(testing::ReadFile(paths::EventLogFile()), &records, &damaged);
  EXPECT_TRUE(damaged.empty());
  EXPECT_EQ(scanner.pending(), 0u);
  ASSERT_EQ(records.size(), static_cast<size_t>(writers * kPerWriter));
  std::map<int, int> next;
  for (const Record& r : records) {
    const int w = static_cast<int>(r.unique_value / 100000);
    const int i = static_cast<int>(r.unique_value % 100000);
    EXPECT_EQ(i, next[w]++) << "writer " << w;
    ASSERT_EQ(r.strings.size(), 3u);
    EXPECT_EQ(r.strings[0], "COM" + std::to_string(w));
    EXPECT_EQ(r.strings[1], std::to_string(i));
    EXPECT_EQ(r.strings[2], std::string(i % 60, 'a' + w));
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(writers));
}

TEST(EventLogConcurrency, ThreadsAppendWholeEntries) {
  // Both sources in one process, sharing the syslog identity switch.
  EventLog link(Source::kVanelink);
  EventLog dial(Source::kVanedial);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) threads.emplace_back([&, w] { WriteMany(w % 2 ? dial : link, w); });
  // The level may change while others write.
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) link.SetLogging(3 + i % 2);
  });
  for (std::thread& t : threads) t.join();
  ExpectAllWhole(4);
}

// A forked writer, killed and reaped by the guard if the test ends early.
class Child {
 public:
  explicit Child(int writer) {
    pid_ = fork();
    if (pid_ == 0) {
      EventLog log(writer % 2 ? Source::kVanedial : Source::kVanelink);
      WriteMany(log, writer);
      _exit(0);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Wait() {
    int status = -1;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(EventLogConcurrency, ProcessesAppendWholeEntries) {
  std::vector<std::unique_ptr<Child>> children;
  for (int w = 0; w < 4; ++w) {
    children.push_back(std::make_unique<Child>(w));
    ASSERT_TRUE(children.back()->started());
  }
  for (auto& c : children) {
    const int status = c->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ExpectAllWhole(4);
}

}  // namespace
}  // namespace portvane::eventlog
