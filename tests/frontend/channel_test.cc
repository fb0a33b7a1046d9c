#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "serial/client/port_client.h"
#include "serial/serial_defs.h"
#include "tests/frontend/channel_fixture.h"

namespace portvane::testing {
namespace {

using client::Completion;
using client::PortHandle;
namespace ps = serial;

void SetTimeouts(PortHandle& h, uint32_t interval, uint32_t mult, uint32_t constant) {
  ps::SERIAL_TIMEOUTS t{interval, mult, constant, 0, 0};
  ASSERT_EQ(h.Ioctl(ps::IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0), STATUS_SUCCESS);
}

std::unique_ptr<PortHandle> OpenOrDie(std::string_view name) {
  std::unique_ptr<PortHandle> h;
  EXPECT_EQ(PortHandle::Open(name, &h), STATUS_SUCCESS);
  return h;
}

// A raw client, for messages libportvane never sends.
int RawConnect() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = paths::RunDir() + "/" + ps::channel::kVanelinkSocket;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

bool PeerClosed(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return recv(fd, &c, 1, 0) == 0;
}

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST_F(ChannelFixture, OpenWriteReadBackAndOpenerPid) {
  auto h = OpenOrDie("COM5");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->device_name(), kDevice);
  EXPECT_EQ(spy_.opener_pid.load(), static_cast<uint32_t>(getpid()));
  SetTimeouts(*h, 0, 0, 5000);
  uint32_t done = 0;
  ASSERT_EQ(h->Write("hello", 5, &done), STATUS_SUCCESS);
  EXPECT_EQ(done, 5u);
  char buf[16] = {};
  uint32_t got = 0;
  ASSERT_EQ(h->Read(buf, 5, &got), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buf, got), "hello");
}

TEST_F(ChannelFixture, NamesAndExclusiveOpen) {
  std::unique_ptr<PortHandle> h;
  EXPECT_EQ(PortHandle::Open("COM99", &h), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(PortHandle::Open("\\Device\\Nothing", &h), STATUS_OBJECT_NAME_NOT_FOUND);
  auto first = OpenOrDie("\\\\.\\com5");
  ASSERT_TRUE(first);
  EXPECT_EQ(PortHandle::Open("COM5", &h), STATUS_ACCESS_DENIED);
  first->Close();
  EXPECT_TRUE(WaitFor([&] { return spy_.closes.load() == 1; }));
  auto again = OpenOrDie("COM5");
  EXPECT_TRUE(again);
}

TEST_F(ChannelFixture, ManyOutstandingAndCancelById) {
  auto h = OpenOrDie("COM5");
  SetTimeouts(*h, 0, 0, 0);  // reads wait for their full length
  std::promise<Completion> read_done;
  const uint64_t id = h->Submit(ps::IRP_MJ_READ, 0, nullptr, 0, 100,
                                [&](Completion& c) { read_done.set_value(std::move(c)); });
  // Other requests complete while the read waits.
  ps::SERIAL_BAUD_RATE baud{};
  EXPECT_EQ(h->Ioctl(ps::IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud),
            STATUS_SUCCESS);
  EXPECT_EQ(baud.BaudRate, 1200u);
  h->Cancel(id);
  auto f = read_done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get().status, STATUS_CANCELLED);
}

TEST_F(ChannelFixture, DroppedConnectionIsCleanedUpAndClosed) {
  // The child speaks the protocol by hand: no threads after fork.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = RawConnect();
    ps::channel::RequestHeader h{};
    h.magic = ps::channel::kRequestMagic;
    h.kind = ps::channel::kSubmit;
    h.major = ps::IRP_MJ_CREATE;
    h.id = 1;
    h.length = static_cast<uint32_t>(std::strlen(kDevice));
    if (send(fd, &h, sizeof h, 0) != sizeof h || send(fd, kDevice, h.length, 0) != h.length)
      _exit(1);
    ps::channel::CompletionHeader c{};
    if (recv(fd, &c, sizeof c, MSG_WAITALL) != sizeof c || c.status != STATUS_SUCCESS) _exit(2);
    h.major = ps::IRP_MJ_READ;
    h.id = 2;
    h.length = 0;
    h.output_length = 10;
    if (send(fd, &h, sizeof h, 0) != sizeof h) _exit(3);
    pause();
    _exit(0);
  }
  ASSERT_TRUE(WaitFor([&] { return spy_.opens.load() == 1; }));
  EXPECT_EQ(spy_.opener_pid.load(), static_cast<uint32_t>(child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(WaitFor([&] { return spy_.closes.load() == 1; }));
  auto h = OpenOrDie("COM5");
  EXPECT_TRUE(h);
}

TEST_F(ChannelFixture, MalformedMessagesCloseOnlyThatConnection) {
  auto good = OpenOrDie("COM5");
  ASSERT_TRUE(good);
  struct Case {
    const char* name;
    ps::channel::RequestHeader header;
  };
  auto base = [] {
    ps::channel::RequestHeader h{};
    h.magic = ps::channel::kRequestMagic;
    h.kind = ps::channel::kSubmit;
    h.major = ps::IRP_MJ_READ;
    h.id = 1;
    return h;
  };
  Case cases[] = {{"bad magic", base()}, {"oversized payload", base()},
                  {"oversized output", base()}, {"bad kind", base()},
                  {"request before create", base()}};
  cases[0].header.magic = 0x12345678;
  cases[1].header.length = ps::channel::kMaxPayload + 1;
  cases[2].header.output_length = ps::channel::kMaxPayload + 1;
  cases[3].header.kind = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = RawConnect();
    ASSERT_EQ(send(fd, &c.header, sizeof c.header, 0),
              static_cast<ssize_t>(sizeof c.header));
    EXPECT_TRUE(PeerClosed(fd));
    close(fd);
  }
  // A truncated message followed by a hang-up.
  int fd = RawConnect();
  ASSERT_EQ(send(fd, "PVRQ", 4, 0), 4);
  close(fd);
  // The open handle never noticed.
  ps::SERIAL_BAUD_RATE baud{};
  EXPECT_EQ(good->Ioctl(ps::IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud),
            STATUS_SUCCESS);
  EXPECT_EQ(spy_.closes.load(), 0);
}

TEST_F(ChannelFixture, SocketIsGroupOnly) {
  struct stat st;
  ASSERT_EQ(stat((paths::RunDir() + "/" + ps::channel::kVanelinkSocket).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(ChannelFixture, DaemonGoingAwayFailsPendingRequests) {
  auto h = OpenOrDie("COM5");
  SetTimeouts(*h, 0, 0, 0);
  std::promise<Completion> read_done;
  h->Submit(ps::IRP_MJ_READ, 0, nullptr, 0, 10,
            [&](Completion& c) { read_done.set_value(std::move(c)); });
  server_->Stop();
  auto f = read_done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const NTSTATUS s = f.get().status;
  // Cleanup cancels the read; if the connection went first, the client
  // fails it itself.
  EXPECT_TRUE(s == STATUS_CANCELLED || s == STATUS_DEVICE_NOT_CONNECTED) << std::hex << s;
}

// Connects to the channel socket without blocking on a full backlog: the
// descriptor, or -1 when the connection was not made within ms.
int ConnectWithin(int ms) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = paths::RunDir() + "/" + ps::channel::kVanelinkSocket;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fd;
}

// Sends a create for the fixture's port on a raw connection and waits at
// most ms for its completion; the status, or -1 when none came.
int64_t CreateStatusWithin(int fd, const std::string& name, int ms) {
  ps::channel::RequestHeader h{};
  h.magic = ps::channel::kRequestMagic;
  h.kind = ps::channel::kSubmit;
  h.major = ps::IRP_MJ_CREATE;
  h.id = 7;
  h.length = static_cast<uint32_t>(name.size());
  std::string msg(reinterpret_cast<const char*>(&h), sizeof h);
  msg += name;
  if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
    return -1;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < sizeof(ps::channel::CompletionHeader)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd pf{fd, POLLIN, 0};
    if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) != 1) return -1;
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    got.append(buf, static_cast<size_t>(n));
  }
  ps::channel::CompletionHeader c;
  std::memcpy(&c, got.data(), sizeof c);
  return c.status;
}

// The process's descriptor limit lowered for one test and restored after.
class LowDescriptorLimit {
 public:
  explicit LowDescriptorLimit(rlim_t n) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low{n, saved_.rlim_max};
    ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LowDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST_F(ChannelFixture, AFloodToTheDescriptorLimitLeavesRoomForAnotherClient) {
  const long gid = paths::PortvaneGid();
  if (gid < 0) GTEST_SKIP() << "no group portvane on this machine";
  LowDescriptorLimit limit(128);
  ASSERT_TRUE(limit.ok());
  // A server started under the low limit, with the default caps.
  server_->Stop();
  server_ = std::make_unique<serial::ChannelServer>(
      paths::RunDir() + "/" + serial::channel::kVanelinkSocket,
      [this](std::string_view name) -> serial::PortContext* {
        return name == kDevice ? &port_ : nullptr;
      });
  std::string error;
  ASSERT_TRUE(server_->Start(&error)) << error;
  const size_t per_user = server_->effective_limits().max_connections_per_user;
  EXPECT_LT(server_->effective_limits().max_connections, 128u);

  // A member of the group (uid nobody) connects until its own descriptors
  // run out, and holds every connection. The child makes system calls only.
  int ready[2], done[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  pid_t flooder = fork();
  ASSERT_GE(flooder, 0);
  if (flooder == 0) {
    close(ready[0]);
    close(done[1]);
    // More descriptors than the server has: the flood can reach its limit.
    rlimit more{1024, 1024};
    if (setrlimit(RLIMIT_NOFILE, &more) != 0 || setgroups(0, nullptr) != 0 ||
        setgid(static_cast<gid_t>(gid)) != 0 || setuid(65534) != 0)
      _exit(1);
    int made = 0;
    for (int waits = 0; waits < 400;) {
      int fd = ConnectWithin(0);
      if (fd >= 0) {
        ++made;
        continue;
      }
      if (errno == EMFILE || errno == ENFILE) break;
      ++waits;  // a full backlog: the server is not taking connections
      usleep(2000);
    }
    (void)!write(ready[1], &made, sizeof made);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  int made = 0;
  ASSERT_EQ(read(ready[0], &made, sizeof made), static_cast<ssize_t>(sizeof made));
  EXPECT_GT(made, 64);

  // Another client (root here) still opens the port within a second.
  int fd = ConnectWithin(1000);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(CreateStatusWithin(fd, kDevice, 1000), static_cast<int64_t>(STATUS_SUCCESS));
    close(fd);
  }
  // The flooder holds no more than one user's share.
  EXPECT_LE(server_->connections(), per_user + 1);
  close(done[1]);
  waitpid(flooder, nullptr, 0);
  close(ready[0]);
}

TEST_F(ChannelFixture, OutOfDescriptorsACallerIsClosedAndOpenHandlesAreServed) {
  auto h = OpenOrDie("COM5");
  ASSERT_TRUE(h);
  LowDescriptorLimit limit(128);
  ASSERT_TRUE(limit.ok());
  // The process's descriptors are used up, as when the ports' own sockets
  // have taken them.
  std::vector<int> fillers;
  for (;;) {
    int f = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (f < 0) break;
    fillers.push_back(f);
  }
  pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    for (int f : fillers) close(f);
    int fd = ConnectWithin(5000);
    if (fd < 0) _exit(2);
    pollfd pf{fd, POLLIN, 0};
    char c;
    // Closed by the server: end of file, not a wait in the backlog.
    _exit(poll(&pf, 1, 5000) == 1 && recv(fd, &c, 1, 0) == 0 ? 0 : 1);
  }
  // The open handle is served meanwhile.
  ps::SERIAL_BAUD_RATE baud{};
  EXPECT_EQ(h->Ioctl(ps::IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud),
            STATUS_SUCCESS);
  int status = 0;
  waitpid(caller, &status, 0);
  for (int f : fillers) close(f);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // With descriptors back, new callers are served again.
  h.reset();
  EXPECT_TRUE(WaitFor([&] { return spy_.closes.load() == 1; }));
  auto again = OpenOrDie("COM5");
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace portvane::testing
