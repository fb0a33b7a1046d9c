// The pty front end against a port with an echoing loopback device, driven
// by an application in the test process (open, termios, tcflush, read,
// write on the slave through its link).
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/pty/pty_fixture.h"
#include "tests/support/test_env.h"

namespace portvane::serial::testing {
namespace {

bool Has(const std::vector<uint32_t>& codes, uint32_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool SetAttr(int fd, const std::function<void(termios&)>& change) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  change(t);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

termios Attr(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return t;
}

speed_t Speed(int fd) {
  termios t = Attr(fd);
  return cfgetospeed(&t);
}

std::string ReadFor(int fd, size_t want, std::chrono::milliseconds timeout = 5s) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

using PtyFrontEndTest = PtyPortTest;

TEST_F(PtyFrontEndTest, FirstOpenCreatesAndSetsThePortFromTheSlave) {
  struct stat sb{};
  ASSERT_EQ(stat(link_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0660u);
  EXPECT_EQ(sb.st_uid, 0u);
  if (paths::PortvaneGid() >= 0) {
    EXPECT_EQ(static_cast<long>(sb.st_gid), paths::PortvaneGid());
  }

  Fd app(OpenApp());
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(WaitOpen());
  // In the order a serial driver's open does it.
  ASSERT_TRUE(WaitUntil([&] { return Has(device_.codes(), IOCTL_SERIAL_SET_RTS); }));
  const std::vector<uint32_t> want = {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL,
                                      IOCTL_SERIAL_SET_HANDFLOW, IOCTL_SERIAL_SET_CHARS,
                                      IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_SET_RTS};
  EXPECT_EQ(device_.codes(), want);
  EXPECT_TRUE(port_.is_open());
  EXPECT_EQ(St().opener_pid, static_cast<uint32_t>(getpid()));
  // The settings of a fresh slave are those of a Linux serial port.
  EXPECT_EQ(Get<SERIAL_BAUD_RATE>(port_, IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 9600u);
  const auto lc = Get<SERIAL_LINE_CONTROL>(port_, IOCTL_SERIAL_GET_LINE_CONTROL);
  EXPECT_EQ(lc.WordLength, 8);
  EXPECT_EQ(lc.Parity, NO_PARITY);
  EXPECT_EQ(lc.StopBits, STOP_BIT_1);
  EXPECT_EQ(Get<uint32_t>(port_, IOCTL_SERIAL_GET_DTRRTS), SERIAL_DTR_STATE | SERIAL_RTS_STATE);

  // Last close with HUPCL (a fresh slave has it): DTR and RTS drop, then
  // the port closes.
  app.reset();
  ASSERT_TRUE(WaitClosed(1));
  EXPECT_FALSE(port_.is_open());
  EXPECT_EQ(Get<uint32_t>(port_, IOCTL_SERIAL_GET_DTRRTS), 0u);
  EXPECT_TRUE(Has(device_.codes(), IOCTL_SERIAL_CLR_DTR));
  EXPECT_TRUE(Has(device_.codes(), IOCTL_SERIAL_CLR_RTS));
}

TEST_F(PtyFrontEndTest, BytesRoundTripInOrder) {
  Fd app(OpenApp());
  ASSERT_GE(app.get(), 0);
  // The port drops what its read ring cannot hold unless input flow control
  // is on; with it the device keeps the rest until there is room.
  ASSERT_TRUE(SetAttr(app.get(), [](termios& t) {
    cfmakeraw(&t);
    t.c_iflag |= IXOFF;
  }));
  ASSERT_TRUE(WaitOpen());
  ASSERT_TRUE(WaitUntil([&] {
    return Get<SERIAL_HANDFLOW>(port_, IOCTL_SERIAL_GET_HANDFLOW).FlowReplace & SERIAL_AUTO_RECEIVE;
  }));
  std::string sent;
  for (int i = 0; i < 40000; ++i) sent.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  // Output XON/XOFF (IXON) is off, so every byte value passes.
  std::thread writer([&] {
    size_t off = 0;
    while (off < sent.size()) {
      ssize_t n = write(app.get(), sent.data() + off, std::min<size_t>(1000, sent.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  std::string got = ReadFor(app.get(), sent.size());
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST_F(PtyFrontEndTest, AcceptedChangesReachThePortAndB0DropsDtr) {
  Fd app(OpenApp());
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(WaitOpen());
  ASSERT_TRUE(SetAttr(app.get(), [](termios& t) {
    cfsetspeed(&t, B19200);
    t.c_cflag |= CSTOPB | CRTSCTS;
    t.c_iflag |= IXOFF;
  }));
  ASSERT_TRUE(WaitUntil([&] { return Get<SERIAL_BAUD_RATE>(port_, IOCTL_SERIAL_GET_BAUD_RATE).BaudRate == 19200; }));
  ASSERT_TRUE(WaitUntil([&] {
    auto h = Get<SERIAL_HANDFLOW>(port_, IOCTL_SERIAL_GET_HANDFLOW);
    return (h.ControlHandShake & SERIAL_CTS_HANDSHAKE) && (h.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE &&
           (h.FlowReplace & SERIAL_AUTO_RECEIVE);
  }));
  EXPECT_EQ(Get<SERIAL_LINE_CONTROL>(port_, IOCTL_SERIAL_GET_LINE_CONTROL).StopBits, STOP_BITS_2);

  ASSERT_TRUE(SetAttr(app.get(), [](termios& t) { cfsetspeed(&t, B0); }));
  ASSERT_TRUE(WaitUntil([&] { return (Get<uint32_t>(port_, IOCTL_SERIAL_GET_DTRRTS) & SERIAL_DTR_STATE) == 0; }));
  EXPECT_EQ(Get<SERIAL_BAUD_RATE>(port_, IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 19200u);
  EXPECT_EQ(Speed(app.get()), static_cast<speed_t>(B0));
  ASSERT_TRUE(SetAttr(app.get(), [](termios& t) { cfsetspeed(&t, B38400); }));
  ASSERT_TRUE(WaitUntil([&] { return (Get<uint32_t>(port_, IOCTL_SERIAL_GET_DTRRTS) & SERIAL_DTR_STATE) != 0; }));
  EXPECT_EQ(Get<SERIAL_BAUD_RATE>(port_, IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 38400u);
}

TEST_F(PtyFrontEndTest, NotificationsSurviveAnApplicationClearingLflag) {
  Fd app(OpenApp());
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(WaitOpen());
  ASSERT_TRUE(SetAttr(app.get(), [](termios& t) { t.c_lflag = 0; }));
  ASSERT_TRUE(WaitUntil([&] { return (Attr(app.get()).c_lflag & EXTPROC) != 0; }));
  ASSERT_TRUE(SetAttr(app.get(), [](termios& t) { cfsetspeed(&t, B57600); }));
  EXPECT_TRUE(WaitUntil([&] { return Get<SERIAL_BAUD_RATE>(port_, IOCTL_SERIAL_GET_BAUD_RATE).BaudRate == 57600; }));
}

struct RefusalCase {
  const char* name;
  RecordingDevice::Refuse refuse;
  std::function<void(termios&)> change;
  std::function<bool(const termios&)> undone;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PtyRefusalTest : public PtyPortTest, public ::testing::WithParamInterface<RefusalCase> {};

template <typename T>
T Input(const Request& r) {
  T v{};
  std::memcpy(&v, r.input.data(), std::min(sizeof v, r.input.size()));
  return v;
}

TEST_P(PtyRefusalTest, ARefusedChangeIsUndoneInTheSlave) {
  const RefusalCase& c = GetParam();
  device_.set_refuse(c.refuse);
  Fd app(OpenApp());
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(WaitOpen());
  // An accepted change first, so that "what is in force" is not the default.
  ASSERT_TRUE(SetAttr(app.get(), [](termios& t) { cfsetspeed(&t, B19200); }));
  ASSERT_TRUE(WaitUntil([&] { return Get<SERIAL_BAUD_RATE>(port_, IOCTL_SERIAL_GET_BAUD_RATE).BaudRate == 19200; }));
  ASSERT_TRUE(SetAttr(app.get(), c.change));
  EXPECT_TRUE(WaitUntil([&] { return c.undone(Attr(app.get())); }));
  EXPECT_EQ(Speed(app.get()), static_cast<speed_t>(B19200));
  // The application keeps working afterwards.
  ASSERT_EQ(write(app.get(), "x", 1), 1);
  EXPECT_EQ(ReadFor(app.get(), 1), "x");
}

INSTANTIATE_TEST_SUITE_P(
    Groups, PtyRefusalTest,
    ::testing::Values(
        RefusalCase{"Baud",
                    [](const Request& r) {
                      return r.ioctl_code == IOCTL_SERIAL_SET_BAUD_RATE && Input<uint32_t>(r) == 57600;
                    },
                    [](termios& t) { cfsetspeed(&t, B57600); },
                    [](const termios& t) { return cfgetospeed(&t) == B19200; }},
        RefusalCase{"StopBits",
                    [](const Request& r) {
                      return r.ioctl_code == IOCTL_SERIAL_SET_LINE_CONTROL &&
                             Input<SERIAL_LINE_CONTROL>(r).StopBits != STOP_BIT_1;
                    },
                    [](termios& t) { t.c_cflag |= CSTOPB; },
                    [](const termios& t) { return (t.c_cflag & CSTOPB) == 0; }},
        RefusalCase{"HardwareFlow",
                    [](const Request& r) {
                      return r.ioctl_code == IOCTL_SERIAL_SET_HANDFLOW &&
                             (Input<SERIAL_HANDFLOW>(r).ControlHandShake & SERIAL_CTS_HANDSHAKE);
                    },
                    [](termios& t) { t.c_cflag |= CRTSCTS; },
                    [](const termios& t) { return (t.c_cflag & CRTSCTS) == 0; }},
        RefusalCase{"XonChar",
                    [](const Request& r) {
                      return r.ioctl_code == IOCTL_SERIAL_SET_CHARS && Input<SERIAL_CHARS>(r).XonChar != 0x11;
                    },
                    [](termios& t) { t.c_cc[VSTART] = 0x01; },
                    [](const termios& t) { return t.c_cc[VSTART] == 0x11; }}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST_F(PtyFrontEndTest, ARefusedBaudRateIsLoggedOncePerSession) {
  device_.set_refuse([](const Request& r) {
    if (r.ioctl_code != IOCTL_SERIAL_SET_BAUD_RATE) return false;
    const uint32_t rate = Input<uint32_t>(r);
    return rate == 230400 || rate == 460800;
  });
  const std::string first = "COM5: baud rate 230400 refused by the port; 19200 baud stays in force";
  for (int session = 1; session <= 2; ++session) {
    Fd app(OpenApp());
    ASSERT_GE(app.get(), 0);
    ASSERT_TRUE(WaitOpen());
    ASSERT_TRUE(SetAttr(app.get(), [](termios& t) { cfsetspeed(&t, B19200); }));
    ASSERT_TRUE(WaitUntil([&] { return Get<SERIAL_BAUD_RATE>(port_, IOCTL_SERIAL_GET_BAUD_RATE).BaudRate == 19200; }));
    for (speed_t refused : {B230400, B460800}) {
      ASSERT_TRUE(SetAttr(app.get(), [&](termios& t) { cfsetspeed(&t, refused); }));
      ASSERT_TRUE(WaitUntil([&] { return Speed(app.get()) == static_cast<speed_t>(B19200); }));
    }
    EXPECT_EQ(LogLines(), std::vector<std::string>(static_cast<size_t>(session), first));
    app.reset();
    ASSERT_TRUE(WaitClosed(static_cast<uint64_t>(session)));
  }
}

// In canonical mode the line discipline edits lines as on any tty, and the
// program's later settings still reach the port without a notification.
TEST_F(PtyFrontEndTest, CanonicalModeEditsLinesAndItsSettingsStillReachThePort) {
  Fd app(OpenApp());
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(WaitOpen());
  ASSERT_TRUE(SetAttr(app.get(), [](termios& t) {
    t.c_lflag |= ICANON;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    t.c_cc[VERASE] = 0x7f;
  }));
  ASSERT_TRUE(WaitUntil([&] { return (Attr(app.get()).c_lflag & EXTPROC) == 0; }));
  device_.inner().Feed(port_, {'a', 'b', 'c', 0x7f, 'd', '\n'});
  EXPECT_EQ(ReadFor(app.get(), 4), "abd\n");
  ASSERT_TRUE(SetAttr(app.get(), [](termios& t) { cfsetspeed(&t, B38400); }));
  EXPECT_TRUE(WaitUntil([&] { return Get<SERIAL_BAUD_RATE>(port_, IOCTL_SERIAL_GET_BAUD_RATE).BaudRate == 38400; }));
  // Back in non-canonical mode every change is announced again.
  ASSERT_TRUE(SetAttr(app.get(), [](termios& t) { t.c_lflag &= ~static_cast<tcflag_t>(ICANON); }));
  EXPECT_TRUE(WaitUntil([&] { return (Attr(app.get()).c_lflag & EXTPROC) != 0; }));
  device_.inner().Feed(port_, {'x', 0x7f});
  EXPECT_EQ(ReadFor(app.get(), 2), "x\x7f");
}

struct FlushCase {
  const char* name;
  int queue;
  uint32_t mask;
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class PtyFlushTest : public PtyPortTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(PtyFlushTest, TcflushBecomesPurge) {
  Fd app(OpenApp());
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(WaitOpen());
  auto purged = [&] {
    uint32_t m = 0;
    for (const Recorded& r : device_.controls())
      if (r.code == IOCTL_SERIAL_PURGE && r.input.size() >= 4) {
        uint32_t v;
        std::memcpy(&v, r.input.data(), 4);
        m |= v;
      }
    return m;
  };
  // The open's own flush of stale input is not the application's.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(purged(), 0u);
  ASSERT_EQ(tcflush(app.get(), GetParam().queue), 0);
  EXPECT_TRUE(WaitUntil([&] { return purged() == GetParam().mask; })) << purged();
  // Writes after the flush still go out and come back.
  ASSERT_EQ(write(app.get(), "after", 5), 5);
  EXPECT_EQ(ReadFor(app.get(), 5), "after");
}

INSTANTIATE_TEST_SUITE_P(
    Queues, PtyFlushTest,
    ::testing::Values(FlushCase{"Input", TCIFLUSH, SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR},
                      FlushCase{"Output", TCOFLUSH, SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR},
                      FlushCase{"Both", TCIOFLUSH, 15}),
    [](const ::testing::TestParamInfo<FlushCase>& i) { return std::string(i.param.name); });

TEST_F(PtyFrontEndTest, OpenWhileTheChannelHoldsThePortIsHungUp) {
  ASSERT_EQ(Call(port_, IRP_MJ_CREATE, 0, {}, 0, 4242).status, STATUS_SUCCESS);
  const std::string first = front_->slave_path();
  std::vector<std::string> changes;
  Fd app(OpenApp());
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(WaitUntil([&] { return St().opens_refused == 1 && St().ptys_made == 2; }));
  EXPECT_EQ(St().last_create_status, STATUS_ACCESS_DENIED);
  // The application sees the failure at its next write; its descriptor is
  // useless from now on.
  errno = 0;
  EXPECT_EQ(write(app.get(), "x", 1), -1);
  EXPECT_EQ(errno, EIO);
  // The link names the fresh pty.
  EXPECT_NE(front_->slave_path(), first);
  char target[256] = {};
  ASSERT_GT(readlink(link_.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), front_->slave_path());
  app.reset();

  // Once the other handle is gone the pty opens normally.
  ASSERT_EQ(Call(port_, IRP_MJ_CLEANUP).status, STATUS_SUCCESS);
  ASSERT_EQ(Call(port_, IRP_MJ_CLOSE).status, STATUS_SUCCESS);
  app.reset(OpenApp());
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(WaitOpen());
  ASSERT_EQ(write(app.get(), "y", 1), 1);
  EXPECT_EQ(ReadFor(app.get(), 1), "y");
}

class PtyFailingDeviceTest : public PtyPortTest {
 protected:
  static LoopbackDevice::Options Failing() {
    LoopbackDevice::Options o = EchoOptions();
    o.open_status = STATUS_DEVICE_NOT_CONNECTED;
    return o;
  }
  PtyFailingDeviceTest() : PtyPortTest(Failing()) {}
};

TEST_F(PtyFailingDeviceTest, AFailedOpenHangsUpAndAFreshPtyTakesItsPlace) {
  Fd app(OpenApp());
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(WaitUntil([&] { return St().opens_refused == 1 && St().ptys_made == 2; }));
  EXPECT_EQ(St().last_create_status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(St().sessions_opened, 0u);
  char c;
  EXPECT_LE(read(app.get(), &c, 1), 0);
  struct stat sb{};
  ASSERT_EQ(stat(link_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0660u);
}

TEST_F(PtyFrontEndTest, SecondOpenWhileTheProgramHoldsThePortIsRefused) {
  const long gid = paths::PortvaneGid();
  if (gid < 0) GTEST_SKIP() << "no portvane group";
  Fd app(OpenApp());
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(WaitOpen());
  // 0: opened and usable; 1: EBUSY at open; 2: opened, then hung up.
  auto try_open = [](void* path) -> int {
    // The forked child holds copies of the front end's masters, which
    // would keep a refused pty alive: it lets go of them first.
    for (int i = 3; i < 1024; ++i) close(i);
    int fd = open(static_cast<const char*>(path), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == EBUSY ? 1 : 3;
    for (int i = 0; i < 100; ++i) {
      if (write(fd, "x", 1) < 0 && errno == EIO) {
        close(fd);
        return 2;
      }
      usleep(10000);
    }
    close(fd);
    return 0;
  };
  // The session's own slave refuses a second opener other than root.
  std::string session = St().session_slave;
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(portvane::testing::RunAsUser(try_open, session.data(), 65534, static_cast<gid_t>(gid)), 1);
  // Through the link a second opener gets a pty of its own, which is hung
  // up while the first program holds the port.
  EXPECT_EQ(portvane::testing::RunAsUser(try_open, link_.data(), 65534, static_cast<gid_t>(gid)), 2);
  EXPECT_TRUE(WaitUntil([&] { return St().openers_refused == 1; }));
  app.reset();
  ASSERT_TRUE(WaitClosed(1));
  // After the last close the next opener is welcome again.
  EXPECT_EQ(portvane::testing::RunAsUser(try_open, link_.data(), 65534, static_cast<gid_t>(gid)), 0);
}

TEST_F(PtyFrontEndTest, InputLeftByAnEarlierSessionIsDiscarded) {
  Fd app(OpenApp(O_RDWR | O_NOCTTY | O_NONBLOCK));
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(WaitOpen());
  device_.inner().Feed(port_, {'o', 'l', 'd'});
  ASSERT_TRUE(WaitUntil([&] {
    pollfd p{app.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }));
  app.reset();
  ASSERT_TRUE(WaitClosed(1));
  app.reset(OpenApp(O_RDWR | O_NOCTTY | O_NONBLOCK));
  ASSERT_TRUE(WaitOpen());
  device_.inner().Feed(port_, {'n', 'e', 'w'});
  EXPECT_EQ(ReadFor(app.get(), 3), "new");
}

class PtyBackPressureTest : public PtyPortTest {
 protected:
  static LoopbackDevice::Options Big() {
    LoopbackDevice::Options o = EchoOptions();
    o.read_ring = 64 * 1024;
    return o;
  }
  PtyBackPressureTest() : PtyPortTest(Big()) {}
};

TEST_F(PtyBackPressureTest, AnApplicationThatDoesNotReadLosesNothing) {
  Fd app(OpenApp());
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(SetAttr(app.get(), [](termios& t) {
    cfmakeraw(&t);
    t.c_iflag |= IXOFF;  // input flow control: the device keeps what the port cannot take
  }));
  ASSERT_TRUE(WaitOpen());
  ASSERT_TRUE(WaitUntil([&] {
    return Get<SERIAL_HANDFLOW>(port_, IOCTL_SERIAL_GET_HANDFLOW).FlowReplace & SERIAL_AUTO_RECEIVE;
  }));
  std::vector<uint8_t> data(256 * 1024);
  uint32_t x = 12345;
  for (uint8_t& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 23);
  }
  device_.inner().Feed(port_, data);
  // More than the slave, the front end and the port can hold together.
  ASSERT_TRUE(WaitUntil([&] { return device_.inner().PendingReceive() > 0 && port_.ReadRingCount() > 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(device_.inner().PendingReceive(), 0u);
  std::string got = ReadFor(app.get(), data.size(), 8s);
  ASSERT_EQ(got.size(), data.size());
  size_t bad = 0;
  while (bad < data.size() && data[bad] == static_cast<uint8_t>(got[bad])) ++bad;
  EXPECT_EQ(bad, data.size()) << "first difference at " << bad;
}

// A port that takes nothing holds what a serial port's driver would hold;
// the rest waits in the pty, where the application's writes stop.
TEST_F(PtyFrontEndTest, APortThatTakesNothingHoldsAtMostItsQueue) {
  device_.inner().set_auto_take(false);
  Fd app(OpenApp(O_RDWR | O_NOCTTY | O_NONBLOCK));
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(SetAttr(app.get(), [](termios& t) { cfmakeraw(&t); }));
  ASSERT_TRUE(WaitOpen());
  const std::string chunk(4096, 'q');
  size_t written = 0;
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = write(app.get(), chunk.data(), chunk.size());
    if (n > 0) written += static_cast<size_t>(n);
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(written, 64u * chunk.size()) << "the application's writes never stopped";
  EXPECT_GT(port_.BytesQueuedForOutput(), 0u);
  // A Linux serial port's driver holds 4 KiB.
  EXPECT_LE(port_.BytesQueuedForOutput(), 4096u) << written;
  // Nothing is lost once the port moves again.
  device_.inner().set_auto_take(true);
  device_.inner().Wake(port_);
  size_t sent = 0;
  EXPECT_TRUE(WaitUntil([&] {
    sent += device_.inner().TakeSent().size();
    return sent == written;
  }, 10s)) << sent << " of " << written;
}

// While the port's transmitter is held and the slave has IXON, the slave's
// output stops: a write blocks at once and pyserial's write timeout fires.
TEST_F(PtyFrontEndTest, HeldOutputStopsTheSlaveUnderIxon) {
  const std::string dir = portvane::testing::MakeTempDir("held");
  const std::string script = dir + "/held.py";
  const std::string out = dir + "/out.txt";
  const std::string go = dir + "/go";
  portvane::testing::WriteFile(script, R"(
import os, sys, time, serial
s = serial.Serial(sys.argv[1], 9600, timeout=1, write_timeout=1.0, xonxoff=True)
print('open', flush=True)
end = time.time() + 10
while not os.path.exists(sys.argv[2]) and time.time() < end:
    time.sleep(0.01)
try:
    s.write(b'timeout please' * 200)
    print('written', flush=True)
except serial.SerialTimeoutException:
    print('timeout', flush=True)
s.close()
)");
  Child py({"/usr/bin/python3", script, link_, go}, out);
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(out).find("open") != std::string::npos; }, 8s)) << ReadAll(out);
  ASSERT_TRUE(WaitOpen());
  ASSERT_TRUE(WaitUntil([&] {
    return Get<SERIAL_HANDFLOW>(port_, IOCTL_SERIAL_GET_HANDFLOW).FlowReplace & SERIAL_AUTO_TRANSMIT;
  }));
  // As if the line had sent XOFF.
  ASSERT_EQ(Call(port_, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_XOFF).status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return St().output_stopped; }));
  portvane::testing::WriteFile(go, "");
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(out).find('\n', 5) != std::string::npos; }, 8s)) << ReadAll(out);
  EXPECT_EQ(ReadAll(out), "open\ntimeout\n");
  EXPECT_EQ(py.Wait(), 0);
}

}  // namespace
}  // namespace portvane::serial::testing

namespace portvane::serial::testing {
namespace {

TEST_F(PtyFrontEndTest, AFreshPtyOnDemandThrowsTheOpenerOut) {
  Fd app(OpenApp());
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(WaitOpen());
  const std::string first = St().session_slave;
  front_->RequestFreshPty();
  ASSERT_TRUE(WaitClosed(1));
  EXPECT_EQ(St().ptys_made, 2u);
  EXPECT_NE(front_->slave_path(), first);
  EXPECT_FALSE(port_.is_open());
  errno = 0;
  EXPECT_EQ(write(app.get(), "x", 1), -1);
  EXPECT_EQ(errno, EIO);
  // The link leads to the fresh pty, which opens as usual.
  Fd again(OpenApp());
  ASSERT_GE(again.get(), 0);
  EXPECT_TRUE(WaitOpen());
  EXPECT_EQ(St().sessions_opened, 2u);
}

}  // namespace
}  // namespace portvane::serial::testing

namespace portvane::serial::testing {
namespace {

TEST_F(PtyFrontEndTest, StoppingWithASessionOpenClosesThePortAndHangsUp) {
  Fd app(OpenApp());
  ASSERT_GE(app.get(), 0);
  ASSERT_TRUE(WaitOpen());
  ASSERT_TRUE(port_.is_open());
  front_->Stop();
  EXPECT_FALSE(port_.is_open());
  EXPECT_EQ(St().sessions_closed, 1u);
  errno = 0;
  EXPECT_EQ(write(app.get(), "x", 1), -1);
  EXPECT_EQ(errno, EIO);
  // The link no longer leads anywhere.
  struct stat sb{};
  EXPECT_NE(lstat(link_.c_str(), &sb), 0);
}

}  // namespace
}  // namespace portvane::serial::testing
