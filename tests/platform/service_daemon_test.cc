// The daemon side of service control: stop requests, open ports and the
// pid file, and the notification to systemd.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal/service_internal.h"
#include "platform/service.h"
#include "tests/support/test_env.h"

namespace portvane::svc {
namespace {

using internal::PidRecord;

// Exercises ServiceDaemon, which permits exit only once a stop has been requested and no port is
// open. SignalReady publishes a pid record in the running state, RequestStop turns it to stop
// pending, and SignalStopped removes the file. With NOTIFY_SOCKET set, the daemon also reports its
// progress there. The tests call SignalReady first and SignalStopped last, and close ports from
// other threads to check the count and the wake-up.
TEST(ServiceDaemonSide, StopWaitsForTheLastPort) {
  setenv("PORTVANE_SERVICE", "PvSelf", 1);
  ServiceDaemon d;
  EXPECT_EQ(d.name(), "PvSelf");
  ASSERT_EQ(d.SignalReady(), ERROR_SUCCESS);
  PidRecord rec;
  ASSERT_TRUE(internal::ReadPidRecord(internal::PidFilePath("PvSelf"), &rec));
  EXPECT_EQ(rec.pid, getpid());
  EXPECT_EQ(rec.state, SERVICE_RUNNING);
  EXPECT_EQ(rec.start_time, internal::ProcessStartTime(getpid()).value_or(0));

  d.PortOpened();
  d.PortOpened();
  d.RequestStop();
  EXPECT_TRUE(d.StopRequested());
  EXPECT_FALSE(d.ExitAllowed());
  EXPECT_FALSE(d.WaitForExitAllowed(20));
  ASSERT_TRUE(internal::ReadPidRecord(internal::PidFilePath("PvSelf"), &rec));
  EXPECT_EQ(rec.state, SERVICE_STOP_PENDING);
  d.PortClosed();
  EXPECT_FALSE(d.ExitAllowed());
  std::thread closer([&] { d.PortClosed(); });
  EXPECT_TRUE(d.WaitForExitAllowed(5000));
  closer.join();
  EXPECT_EQ(d.OpenPorts(), 0);
  d.SignalStopped();
  struct stat sb;
  EXPECT_NE(stat(internal::PidFilePath("PvSelf").c_str(), &sb), 0);
}

TEST(ServiceDaemonSide, NotifiesSystemd) {
  std::string path = testing::TestDir() + "/notify.sock";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // The socket is bound before the daemon exists, so its messages queue here until they are read
  // below. Datagrams keep their boundaries, so each recv returns one message.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  {
    ServiceDaemon d("PvNotify");
    ASSERT_EQ(d.SignalReady(), ERROR_SUCCESS);
    d.RequestStop();
    // No port was ever opened, so the stop request alone is enough.
    EXPECT_TRUE(d.ExitAllowed());
    d.SignalStopped();
  }
  unsetenv("NOTIFY_SOCKET");
  char buf[64];
  // Everything was sent before this point; without waiting, a lost message fails the test instead
  // of hanging it.
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "READY=1");
  n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "STOPPING=1");
  close(fd);
}

TEST(ServiceDaemonSide, ExitOnlyAfterTheLastPortOfManyThreads) {
  ServiceDaemon d("PvThreads");
  ASSERT_EQ(d.SignalReady(), ERROR_SUCCESS);
  d.PortOpened();  // held until the workers are done
  d.RequestStop();
  std::vector<std::thread> workers;
  bool early_exit = false;
  std::mutex mu;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        d.PortOpened();
        d.PortClosed();
        // The main thread's port keeps the count at one or more, so a worker that sees exit
        // allowed has caught a miscount.
        if (d.ExitAllowed()) {
          std::lock_guard lock(mu);
          early_exit = true;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_FALSE(early_exit);
  EXPECT_FALSE(d.ExitAllowed());
  d.PortClosed();
  EXPECT_TRUE(d.WaitForExitAllowed(1000));
  uint64_t v = 0;
  // The wait above must leave the descriptor readable, and a value of 1 means exit was signalled
  // once.
  EXPECT_EQ(read(d.exit_fd(), &v, sizeof v), static_cast<ssize_t>(sizeof v));
  EXPECT_EQ(v, 1u);
  d.SignalStopped();
}

}  // namespace
}  // namespace portvane::svc
