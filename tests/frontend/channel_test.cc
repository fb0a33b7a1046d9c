#include <gtest/gtest.h>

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

}  // namespace
}  // namespace portvane::testing
