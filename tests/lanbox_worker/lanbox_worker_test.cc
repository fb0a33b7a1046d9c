// The session worker of a Lanbox port against lanbox-sim: open (connect,
// refusal window, password, TLS-PSK), the loop (polls, watchdog, status
// framing), reconnect and its flags, and the drain at close.
#include "tests/lanbox_worker/worker_fixture.h"
#include "tests/net/dns_test_support.h"

namespace portvane::lanbox {
namespace {

using namespace std::chrono_literals;
using serial::Request;
using serial::RequestPtr;

TEST_F(WorkerTest, OpenSendsSettingsAndBytesRoundTripThroughTheDevice) {
  StartDevice();
  const uint64_t from = sim_->NextEventSeq();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(opened_by_.load(), 4242);
  EXPECT_TRUE(sim_->CommandConnected(0));
  EXPECT_TRUE(sim_->DataConnected(0));
  // The first command of the open carries the session bit and applies the
  // port's line settings.
  EXPECT_TRUE(SawCommand(
      [](const RegisterImage& img) {
        return (img[kImgUpdateFlags] & kUpdSession) && (img[kImgUpdateFlags] & kUpdApplyLineSettings);
      },
      from, 1s));

  auto w = Write("hello, lanbox");
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 2s));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->information, 13u);
  EXPECT_EQ(Read(13), "hello, lanbox");

  const uint64_t before_close = sim_->NextEventSeq();
  Close();
  EXPECT_EQ(opened_by_.load(), -1);
  // The last packet of the session, then both links go.
  EXPECT_TRUE(SawCommand([](const RegisterImage& img) { return (img[kImgUpdateFlags] & kUpdSession) != 0; },
                         before_close, 1s));
  EXPECT_TRUE(WaitFor([&] { return !sim_->CommandConnected(0) && !sim_->DataConnected(0); }, 2s));
  EXPECT_TRUE(Entries(0xe0040137).empty());
}

TEST_F(WorkerTest, SettingTheBaudRateSendsAFullCommand) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  const uint64_t from = sim_->NextEventSeq();
  serial::SERIAL_BAUD_RATE b{19200};
  std::vector<uint8_t> in(sizeof b);
  std::memcpy(in.data(), &b, sizeof b);
  auto r = Ioctl(serial::IOCTL_SERIAL_SET_BAUD_RATE, in);
  ASSERT_TRUE(WaitFor([&] { return Done(r); }, 2s));
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_TRUE(SawCommand(
      [](const RegisterImage& img) {
        return (img[kImgBaud] & kBaudCodeMask) == 2 && (img[kImgUpdateFlags] & kUpdApplyLineSettings);
      },
      from, 1s));
}

// A device busy with another client refuses for 1.5 s: ExtendedTimeout 2
// waits it out, 1 gives up.
TEST_F(WorkerTest, RefusalWithinTheExtendedTimeoutIsWaitedOut) {
  StartDevice();
  Dword("ExtendedTimeout", 2);
  Dword("ConnectTimeout", 2000);  // the device's first answer, on a busy machine
  sim_->RefuseFor(0, 1500ms);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_GE(SinceMs(t0), 1400);
  EXPECT_TRUE(Entries(0xe0040146).empty());
}

TEST_F(WorkerTest, RefusalBeyondTheExtendedTimeoutFailsTheOpen) {
  StartDevice();
  Dword("ExtendedTimeout", 1);
  sim_->RefuseFor(0, 1500ms);
  EXPECT_EQ(Open(), STATUS_CONNECTION_REFUSED);
  auto e = Entries(0xe0040146);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].unique_value, 403u);
  ASSERT_EQ(e[0].strings.size(), 2u);
  EXPECT_EQ(e[0].strings[0], "COM5");
  EXPECT_EQ(e[0].strings[1], "127.0.0.1");
  EXPECT_EQ(opened_by_.load(), -1);
}

TEST_F(WorkerTest, UnreachableDeviceFailsAtOnceButNotBeforeOneSecond) {
  StartDevice();
  Dword("ConnectTimeout", 300);
  Dword("ExtendedTimeout", 5);
  sim_->SetUnreachable(0, true);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Open(), STATUS_IO_TIMEOUT);
  const int64_t took = SinceMs(t0);
  EXPECT_GE(took, 1000);
  EXPECT_LT(took, 2500);  // not retried until the extended deadline
  auto e = Entries(0xe0040137);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].unique_value, 404u);
}

TEST_F(WorkerTest, SystemPasswordMissingOrWrong) {
  sim::SimOptions o = DeviceOptions();
  o.password = "lanbox-pw";
  StartDevice(o);
  EXPECT_EQ(Open(), STATUS_WRONG_PASSWORD);
  auto missing = Entries(0xe0040142);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].unique_value, 408u);
  ASSERT_EQ(missing[0].strings.size(), 2u);
  EXPECT_EQ(missing[0].strings[1], "127.0.0.1");

  Text("Password", "not-it");
  EXPECT_EQ(Open(), STATUS_WRONG_PASSWORD);
  auto wrong = Entries(0xe0040143);
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].unique_value, 407u);

  Text("Password", "lanbox-pw");
  EXPECT_EQ(Open(), STATUS_SUCCESS);
}

TEST_F(WorkerTest, WatchdogTerminatesASilentCommandLinkAndTheWorkerReconnects) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->SetMute(0, true);
  ASSERT_TRUE(WaitLog(0xe004013d, 3s));
  auto e = Entries(0xe004013d);
  EXPECT_EQ(e[0].unique_value, 300u);
  EXPECT_EQ(e[0].final_status, STATUS_IO_TIMEOUT);
  ASSERT_EQ(e[0].strings.size(), 2u);
  EXPECT_EQ(e[0].strings[1], "1");
  std::this_thread::sleep_for(1500ms);  // reconnect attempts against the silent device
  sim_->SetMute(0, false);
  ASSERT_TRUE(WaitLog(0x60040067, 4s));
  EXPECT_EQ(Entries(0x60040067)[0].unique_value, 311u);
  EXPECT_EQ(Entries(0xe004013d).size(), 1u);
  EXPECT_TRUE(Entries(0xe004013c).empty());
  EXPECT_EQ(dev_->reconnect_state(), 0);
  // The data flows again.
  auto w = Write("again");
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 2s));
  EXPECT_EQ(Read(5), "again");
}

TEST_F(WorkerTest, NoReconnectFlagLeavesThePortFailed) {
  StartDevice();
  Dword("Flags", 0x040E | kFlagNoReconnect);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->DropLink(0, sim::SimLink::kData, true);
  ASSERT_TRUE(WaitFor([&] { return dev_->reconnect_state() == -1; }, 2s));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(dev_->reconnect_state(), -1);
  auto e = Entries(0xe004013b);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].unique_value, 301u);
  ASSERT_EQ(e[0].strings.size(), 2u);
  EXPECT_EQ(e[0].strings[1], "STATUS_CONNECTION_RESET");
  EXPECT_TRUE(Entries(0x60040067).empty());
}

TEST_F(WorkerTest, OpenWhenUnreachableProgramsTheDeviceOnceItAppears) {
  StartDevice();
  Dword("Flags", 0x040E | kFlagOpenWhenUnreachable);
  Dword("ConnectTimeout", 300);
  sim_->SetUnreachable(0, true);
  EXPECT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_NE(dev_->reconnect_state(), 0);
  const uint64_t from = sim_->NextEventSeq();
  sim_->SetUnreachable(0, false);
  ASSERT_TRUE(WaitLog(0x60040067, 4s));
  EXPECT_TRUE(SawCommand(
      [](const RegisterImage& img) { return (img[kImgUpdateFlags] & kUpdApplyLineSettings) != 0; },
      from, 1s));
  EXPECT_TRUE(dev_->links_healthy());
}

TEST_F(WorkerTest, CloseThrowsAwayTransmitDataStuckInTheDevice) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->SetHoldTransmit(0, true);
  auto w = Write(std::string(100, 'x'));
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 2s));
  ASSERT_TRUE(WaitFor([&] { return sim_->TxFill(0) == 100; }, 2s));
  const auto t0 = std::chrono::steady_clock::now();
  Close();
  const int64_t took = SinceMs(t0);
  EXPECT_GE(took, 1000);
  EXPECT_LT(took, 4000);
  auto e = Entries(0xa00400cf);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].unique_value, 420u);
  EXPECT_EQ(e[0].major_function, eventlog::kMajorClose);
  ASSERT_EQ(e[0].strings.size(), 2u);
  EXPECT_EQ(e[0].strings[1], "100");
}

// Far more written than the device takes while it holds its output, then a
// close: the data is thrown away, the device notices the end of the data
// link although it reads nothing, and none of the old bytes follows the
// purge. The next open gets its data link and sees only its own bytes.
TEST_F(WorkerTest, CloseWhileTheDeviceHoldsItsOutputLeavesItFreeAndClean) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->SetHoldTransmit(0, true);
  auto w = Write(std::string(80 * 1024, 'W'));
  ASSERT_TRUE(WaitFor([&] { return sim_->TxFill(0) == sim_->options().tx_buffer_size; }, 5s));
  std::this_thread::sleep_for(200ms);  // the sockets fill behind the device
  Close();
  EXPECT_EQ(Entries(0xa00400cf).size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return !sim_->DataConnected(0); }, 3s));
  sim_->SetHoldTransmit(0, false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim_->TxFill(0), 0u);
  const size_t before = sim_->SerialOutput(0).size();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_TRUE(Entries(0xe0040138).empty());
  Write("fresh");
  EXPECT_EQ(Read(5), "fresh");
  EXPECT_EQ(Read(1, 500ms), "");
  EXPECT_EQ(sim_->SerialOutput(0).substr(before), "fresh");
}

// A status with byte 29 set answers nothing: the query waits on, and since
// no valid answer follows, the watchdog ends the command link, which ends
// the wait.
TEST_F(WorkerTest, StatusWithByte29SetIsIgnored) {
  StartDevice();
  Dword("Flags", 0x040C);  // status queries wait for the device
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  std::this_thread::sleep_for(300ms);
  const uint64_t from = sim_->NextEventSeq();
  sim_->InjectStatusFault(0, sim::StatusFault::kByte29, 1);
  auto r = Ioctl(serial::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
  ASSERT_TRUE(sim_->WaitForEvent([](const sim::SimEvent& e) { return e.what == "status-fault-sent"; },
                                 1s, nullptr, from));
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(Done(r));
  ASSERT_TRUE(WaitFor([&] { return Done(r); }, 2s));
  EXPECT_EQ(Entries(0xe004013d).size(), 1u);
}

// A valid status ends a waiting query.
TEST_F(WorkerTest, StatusQueryWaitsForTheNextStatus) {
  StartDevice();
  Dword("Flags", 0x040C);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  auto rts = Ioctl(serial::IOCTL_SERIAL_SET_RTS);
  ASSERT_TRUE(WaitFor([&] { return Done(rts); }, 1s));
  std::this_thread::sleep_for(300ms);
  const uint64_t from = sim_->NextEventSeq();
  auto r = Ioctl(serial::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
  ASSERT_TRUE(WaitFor([&] { return Done(r); }, 1s));
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_TRUE(sim_->WaitForEvent([](const sim::SimEvent& e) { return e.what == "poll"; }, 100ms,
                                 nullptr, from));
  // CTS of the loopback plug follows RTS.
  ASSERT_EQ(r->information, 4u);
  EXPECT_NE(r->output[0] & kMsrCts, 0);
}

TEST_F(WorkerTest, TwoStatusPacketsInOneSegmentAreReportedOnce) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->InjectStatusFault(0, sim::StatusFault::kDouble, 3);
  ASSERT_TRUE(WaitLog(0xa00400d1, 3s));
  std::this_thread::sleep_for(800ms);
  auto e = Entries(0xa00400d1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].unique_value, 601u);
  EXPECT_EQ(dev_->reconnect_state(), 0);
}

// The extended data name the device and its serial port by letter: "B" is
// data port 8100 and command port 9194.
TEST_F(WorkerTest, SerialPortLetterSelectsTheDevicePorts) {
  sim::SimOptions o = DeviceOptions();
  o.bind_address = "127.0.0.93";
  o.port_count = 2;
  o.data_port_base = 8000;
  sim_ = std::make_unique<sim::LanboxSim>(o);
  std::string error;
  ASSERT_TRUE(sim_->Start(&error)) << error;
  ASSERT_EQ(sim_->DataPort(1), 8100);
  ASSERT_EQ(sim_->CommandPort(1), 9194);
  reg::Key ext;
  ASSERT_EQ(machine_.Create(std::string(kExtendedKeyPath) + "\\COM5", &ext), ERROR_SUCCESS);
  ASSERT_EQ(ext.SetString("IpAddress", "127.0.0.93"), ERROR_SUCCESS);
  ASSERT_EQ(ext.SetString("SerialPort", "B"), ERROR_SUCCESS);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_TRUE(sim_->CommandConnected(1));
  EXPECT_TRUE(sim_->DataConnected(1));
  EXPECT_FALSE(sim_->CommandConnected(0));
}

// Every write of the open was one byte long in a mode that waits for the
// device: the close says so, once while the driver runs.
TEST_F(WorkerTest, ByteByByteWritesAreReportedAtClose) {
  StartDevice();
  Dword("Flags", 0x0406);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Open(), STATUS_SUCCESS);
    for (int i = 0; i < 40; ++i) {
      auto w = Write("z");
      ASSERT_TRUE(WaitFor([&] { return Done(w); }, 1s));
    }
    Close();
  }
  auto e = Entries(0x60040066);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].unique_value, 410u);
}

std::vector<uint8_t> Mask(uint32_t mask) {
  std::vector<uint8_t> in(sizeof mask);
  std::memcpy(in.data(), &mask, sizeof mask);
  return in;
}

// A purge reaches the device's buffers in one command packet: the receive
// buffer always, the transmit buffer with `Flags` 0x1000. The request
// completes once that packet is sent, so while the device keeps its answer
// to the poll before, the purge waits.
TEST_F(WorkerTest, PurgeEmptiesTheDeviceBuffers) {
  StartDevice();
  Dword("Flags", 0x040E | kFlagPurgeDeviceTx);
  Dword("CommandTimeout", 5);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->HoldAnswers(0, true);
  uint64_t from = sim_->NextEventSeq();
  ASSERT_TRUE(sim_->WaitForEvent(
      [](const sim::SimEvent& e) { return e.link == "command" && e.what == "poll"; }, 1s, nullptr,
      from));
  from = sim_->NextEventSeq();
  auto r = Ioctl(serial::IOCTL_SERIAL_PURGE,
                 Mask(serial::SERIAL_PURGE_RXCLEAR | serial::SERIAL_PURGE_TXCLEAR));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(Done(r));
  sim_->HoldAnswers(0, false);
  ASSERT_TRUE(WaitFor([&] { return Done(r); }, 1s));
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  // The device reads the packet a moment after it was sent.
  EXPECT_TRUE(SawCommand([](const RegisterImage&) { return true; }, from, 1s));
  const std::vector<RegisterImage> sent = Commands(from);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][kImgCommandFlags] & (kCmdPurgeReceive | kCmdPurgeTransmit),
            kCmdPurgeReceive | kCmdPurgeTransmit);
}

// A transmit purge while the port's send is stuck in the network (the
// device stopped reading): the device purges at once, and once more after
// those bytes have left, since they reach it after its first purge.
TEST_F(WorkerTest, TransmitPurgeRepeatsOnceTheBytesInFlightHaveLeft) {
  sim::SimOptions o = DeviceOptions();
  o.tx_buffer_size = 64u << 20;  // takes the whole backlog once it reads again
  StartDevice(o);
  Dword("Flags", 0x040E | kFlagPurgeDeviceTx);
  Dword("DrainTimeout", 0);  // the close throws the backlog away at once
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->SetHoldTransmit(0, true);
  sim_->SetStall(0, true);
  // More than the socket buffers between port and device hold.
  auto w = Write(std::string(16u << 20, 'x'));
  auto queued = [&] {
    auto s = Ioctl(serial::IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
    EXPECT_TRUE(WaitFor([&] { return Done(s); }, 1s));
    serial::SERIAL_STATUS st{};
    std::memcpy(&st, s->output.data(), std::min(sizeof st, s->output.size()));
    return st.AmountInOutQueue;
  };
  // The port's send waits once the write stops draining (for 600 ms).
  const auto t0 = std::chrono::steady_clock::now();
  uint32_t last = queued();
  for (int still = 0; still < 3;) {
    std::this_thread::sleep_for(200ms);
    const uint32_t now = queued();
    still = now == last ? still + 1 : 0;
    last = now;
    ASSERT_LT(SinceMs(t0), 8000) << "the network never backed up";
  }
  auto purge_tx = [&](uint64_t from) {
    std::vector<uint64_t> seqs;
    for (const sim::SimEvent& e : sim_->Events())
      if (e.seq >= from && e.link == "command" && e.detail.find("purge-tx") != std::string::npos)
        seqs.push_back(e.seq);
    return seqs;
  };
  const uint64_t from = sim_->NextEventSeq();
  auto r = Ioctl(serial::IOCTL_SERIAL_PURGE,
                 Mask(serial::SERIAL_PURGE_TXABORT | serial::SERIAL_PURGE_TXCLEAR));
  ASSERT_TRUE(WaitFor([&] { return Done(r) && Done(w); }, 1s));
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(w->status, STATUS_CANCELLED);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(purge_tx(from).size(), 1u);  // the bytes in flight are still on their way

  const uint64_t release = sim_->NextEventSeq();
  sim_->SetStall(0, false);
  ASSERT_TRUE(WaitFor([&] { return purge_tx(from).size() == 2; }, 3s));
  sim::SimEvent first_read;
  ASSERT_TRUE(sim_->WaitForEvent(
      [](const sim::SimEvent& e) { return e.link == "data" && e.what == "data"; }, 0ms,
      &first_read, release));
  EXPECT_LT(first_read.seq, purge_tx(from)[1]);
}

// A port without a usable target fails its open with the configuration
// error, also under `Flags` 0x2000, and not before one second has passed.
TEST_F(WorkerTest, MissingTargetFailsTheOpenEvenWhenOpeningUnreachable) {
  Dword("Flags", 0x040E | kFlagOpenWhenUnreachable);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Open(), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_GE(SinceMs(t0), 1000);
  EXPECT_EQ(Entries(0xe004013f).size(), 1u);
  EXPECT_EQ(opened_by_.load(), -1);
}

// A listening socket on a port of loopback's all-addresses binding; closed
// when the guard goes.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 1) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~PortHolder() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Every local port of the driver's range is taken: the open gives up after
// one attempt per port of the range.
TEST_F(WorkerTest, ExhaustedLocalPortsFailTheOpen) {
  StartDevice();
  std::unique_ptr<PortHolder> a, b;
  for (int i = 0; i < 20 && !(b && b->ok()); ++i) {
    a = std::make_unique<PortHolder>(0);
    ASSERT_TRUE(a->ok());
    b = std::make_unique<PortHolder>(static_cast<uint16_t>(a->port() + 1));
  }
  ASSERT_TRUE(b && b->ok());
  loop_.SetLocalPortRange(a->port(), b->port());
  EXPECT_EQ(Open(), STATUS_ADDRESS_ALREADY_EXISTS);
  auto e = Entries(0xe004014d);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].unique_value, 402u);
  EXPECT_TRUE(Entries(0xe0040137).empty());
}

// A link the device ends is logged once with its status and reconnected.
struct DropCase {
  sim::SimLink link;
  bool reset;
  uint32_t message;
  const char* text;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.text; }

class WorkerDropTest : public WorkerTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(WorkerDropTest, LinkFailureIsLoggedAndReconnected) {
  const DropCase& c = GetParam();
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->DropLink(0, c.link, c.reset);
  ASSERT_TRUE(WaitLog(0x60040067, 4s));
  auto e = Entries(c.message);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].unique_value, 301u);
  ASSERT_EQ(e[0].strings.size(), 2u);
  EXPECT_EQ(e[0].strings[1], c.text);
  EXPECT_TRUE(dev_->links_healthy());
  auto w = Write("after");
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 2s));
  EXPECT_EQ(Read(5), "after");
}

INSTANTIATE_TEST_SUITE_P(
    Links, WorkerDropTest,
    ::testing::Values(DropCase{sim::SimLink::kData, true, 0xe004013b, "STATUS_CONNECTION_RESET"},
                      DropCase{sim::SimLink::kCommand, false, 0xe004013c,
                               "STATUS_CONNECTION_DISCONNECTED"}),
    [](const ::testing::TestParamInfo<DropCase>& info) {
      return std::string(info.param.link == sim::SimLink::kData ? "Data" : "Command") +
             (info.param.reset ? "Reset" : "Released");
    });

// An open cancelled while the device refuses gives up before its next
// attempt.
TEST_F(WorkerTest, CancelledOpenStopsRetrying) {
  StartDevice();
  Dword("ExtendedTimeout", 5);
  sim_->RefuseFor(0, 5000ms);
  MakePort();
  auto c = Request::Make(serial::IRP_MJ_CREATE);
  Submit(c);
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  c->Cancel();
  ASSERT_TRUE(WaitFor([&] { return Done(c); }, 2s));
  EXPECT_EQ(c->status, STATUS_CANCELLED);
  EXPECT_LT(SinceMs(t0), 1500);
  EXPECT_TRUE(Entries(0xe0040146).empty());
}

class WorkerTlsTest : public WorkerTest {
 protected:
  void StartTlsDevice() {
    sim::SimOptions o = DeviceOptions();
    o.psk_identity = "port-a";
    o.psk_key = std::string("\x10\x32\x54\x76\x98\xba\xdc\xfe\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
    StartDevice(o);
    Dword("Encryption", 1);
    Text("PskIdentity", "port-a");
  }
  void Key(const std::string& key) {
    ASSERT_EQ(key_.SetBinary("PresharedKey", std::vector<uint8_t>(key.begin(), key.end())),
              ERROR_SUCCESS);
  }
};

TEST_F(WorkerTlsTest, BothLinksRunTlsPsk) {
  StartTlsDevice();
  Key(sim_->options().psk_key);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  auto w = Write("sealed bytes");
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 2s));
  EXPECT_EQ(Read(12), "sealed bytes");
  const uint64_t from = sim_->NextEventSeq();
  Close();
  EXPECT_TRUE(sim_->WaitForEvent([](const sim::SimEvent& e) { return e.what == "tls-close-notify"; },
                                 1s, nullptr, from));
  EXPECT_TRUE(Entries(0xe004014f).empty());
}

TEST_F(WorkerTlsTest, WrongKeyFailsTheHandshake) {
  StartTlsDevice();
  Key(std::string(16, 'k'));
  EXPECT_NE(Open(), STATUS_SUCCESS);
  auto e = Entries(0xe004014f);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].unique_value, 411u);
}

// Bytes received before a receive purge never reach the application after
// it: those in the read ring, those waiting behind the full ring (input flow
// control keeps them) in the port's receive buffers, and with TLS the
// plaintext already decrypted.
class WorkerReceivePurgeTest : public WorkerTlsTest, public testing::WithParamInterface<bool> {};

TEST_P(WorkerReceivePurgeTest, BytesReceivedBeforeThePurgeDoNotFollowIt) {
  if (GetParam()) {
    StartTlsDevice();
    Key(sim_->options().psk_key);
  } else {
    StartDevice();
  }
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  serial::SERIAL_HANDFLOW flow{serial::SERIAL_DTR_CONTROL, serial::SERIAL_RTS_HANDSHAKE, 100, 100};
  std::vector<uint8_t> hf(sizeof flow);
  std::memcpy(hf.data(), &flow, sizeof flow);
  auto h = Ioctl(serial::IOCTL_SERIAL_SET_HANDFLOW, hf);
  ASSERT_TRUE(WaitFor([&] { return Done(h); }, 1s));
  ASSERT_EQ(h->status, STATUS_SUCCESS);
  auto in_queue = [&] {
    auto s = Ioctl(serial::IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
    EXPECT_TRUE(WaitFor([&] { return Done(s); }, 1s));
    serial::SERIAL_STATUS st{};
    std::memcpy(&st, s->output.data(), std::min(sizeof st, s->output.size()));
    return st.AmountInInQueue;
  };
  // More than the 4096-byte read ring takes; the device sends it in records
  // of 1024 bytes.
  sim_->FeedSerialInput(0, std::string(6000, 'o'));
  ASSERT_TRUE(WaitFor([&] { return in_queue() >= 4000; }, 2s)) << in_queue();
  std::this_thread::sleep_for(300ms);  // the rest has arrived too
  const uint64_t from = sim_->NextEventSeq();
  auto r = Ioctl(serial::IOCTL_SERIAL_PURGE, Mask(serial::SERIAL_PURGE_RXCLEAR));
  ASSERT_TRUE(WaitFor([&] { return Done(r); }, 1s));
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  // New bytes follow once the device has purged too.
  ASSERT_TRUE(SawCommand(
      [](const RegisterImage& img) { return (img[kImgCommandFlags] & kCmdPurgeReceive) != 0; },
      from, 1s));
  sim_->FeedSerialInput(0, "fresh");
  EXPECT_EQ(Read(5), "fresh");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(in_queue(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Links, WorkerReceivePurgeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "Tls" : "Plain";
                         });

TEST_F(WorkerTlsTest, ReconnectRunsTheHandshakesAgain) {
  StartTlsDevice();
  Key(sim_->options().psk_key);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->DropLink(0, sim::SimLink::kData, true);
  ASSERT_TRUE(WaitLog(0x60040067, 4s));
  auto w = Write("sealed again");
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 2s));
  EXPECT_EQ(Read(12), "sealed again");
}

// A client connection to a port of 127.0.0.1, closed once by whoever comes
// first: Release or the end of the scope.
class ClientLink {
 public:
  explicit ClientLink(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      fd_.store(fd);
    } else {
      close(fd);
    }
  }
  ~ClientLink() { Release(); }
  bool ok() const { return fd_.load() >= 0; }
  void Release() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) close(fd);
  }

 private:
  std::atomic<int> fd_{-1};
};

bool IsEvent(const sim::SimEvent& e, const char* link, const char* what,
             const char* detail = nullptr) {
  return e.link == link && e.what == what && (!detail || e.detail == detail);
}

// The command link is taken but the data port refuses (another client holds
// the device's data link): the open retries the data link until the
// ExtendedTimeout deadline, and succeeds if the data link frees up before.
struct DataLinkCase {
  const char* name;
  uint32_t extended_timeout_s;
  int freed_after_ms;  // -1: held until the open has ended
  NTSTATUS result;
};
void PrintTo(const DataLinkCase& c, std::ostream* os) { *os << c.name; }

class WorkerDataLinkTest : public WorkerTest, public ::testing::WithParamInterface<DataLinkCase> {};

TEST_P(WorkerDataLinkTest, RefusedDataLinkIsRetriedUntilTheExtendedTimeout) {
  const DataLinkCase& c = GetParam();
  StartDevice();
  Dword("ExtendedTimeout", c.extended_timeout_s);
  uint64_t from = sim_->NextEventSeq();
  ClientLink other(sim_->DataPort(0));
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(sim_->WaitForEvent(
      [](const sim::SimEvent& e) { return IsEvent(e, "data", "connect"); }, 2s, nullptr, from));
  std::jthread freer;
  if (c.freed_after_ms >= 0) {
    freer = std::jthread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.freed_after_ms));
      other.Release();
    });
  }
  from = sim_->NextEventSeq();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Open(10s), c.result);
  EXPECT_TRUE(sim_->WaitForEvent(
      [](const sim::SimEvent& e) { return IsEvent(e, "command", "password-ok"); }, 0ms, nullptr,
      from));
  EXPECT_TRUE(Entries(0xe0040146).empty());
  auto e = Entries(0xe0040138);
  if (NT_SUCCESS(c.result)) {
    EXPECT_TRUE(e.empty());
    EXPECT_TRUE(sim_->DataConnected(0));
    return;
  }
  EXPECT_GE(SinceMs(t0), 1000 * static_cast<int64_t>(c.extended_timeout_s) - 100);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].unique_value, 406u);
  EXPECT_EQ(e[0].final_status, c.result);
  // The command link of the failed open is gone too.
  EXPECT_TRUE(WaitFor([&] { return !sim_->CommandConnected(0); }, 2s));
  EXPECT_EQ(opened_by_.load(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Deadline, WorkerDataLinkTest,
    ::testing::Values(DataLinkCase{"FreedInTime", 3, 500, STATUS_SUCCESS},
                      DataLinkCase{"NeverFreed", 1, -1, STATUS_CONNECTION_REFUSED}),
    [](const ::testing::TestParamInfo<DataLinkCase>& info) { return info.param.name; });

// A device that takes both links but keeps every answer on its command link
// (to the password packet too) is not responding to status inquiries.
TEST_F(WorkerTest, NoStatusAnswerFailsTheOpen) {
  StartDevice();
  sim_->HoldAnswers(0, true);
  const uint64_t from = sim_->NextEventSeq();
  EXPECT_EQ(Open(), STATUS_IO_TIMEOUT);
  for (const char* link : {"command", "data"})
    EXPECT_TRUE(sim_->WaitForEvent(
        [link](const sim::SimEvent& e) { return IsEvent(e, link, "connect"); }, 0ms, nullptr, from))
        << link;
  auto e = Entries(0xe0040139);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].unique_value, 409u);
  EXPECT_EQ(e[0].final_status, STATUS_IO_TIMEOUT);
  EXPECT_TRUE(Entries(0xe0040137).empty());
  EXPECT_TRUE(Entries(0xe0040138).empty());
  EXPECT_TRUE(WaitFor([&] { return !sim_->CommandConnected(0) && !sim_->DataConnected(0); }, 2s));
}

// Runs the simulated clock (1 ms per millisecond) while waiting for pred.
bool WaitTicking(SimulatedClock& clock, const std::function<bool()>& pred,
                 std::chrono::milliseconds limit) {
  std::atomic<bool> done{false};
  std::jthread ticker([&] {
    while (!done.load()) {
      clock.Advance(k100nsPerMs);
      std::this_thread::sleep_for(1ms);
    }
  });
  const bool ok = WaitFor(pred, limit);
  done.store(true);
  return ok;
}

// A device that asks for the password while the worker reconnects: both
// links are released (not reset) and the next attempt follows 10 s later.
TEST_F(WorkerTest, PasswordRequestDuringReconnectWaitsTenSeconds) {
  SimulatedClock& clock = UseSimulatedClock();
  StartDevice();
  Dword("ConnectTimeout", 5000);  // the reconnect's wait for the held answer
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->SetDemandPassword(true);
  sim_->HoldAnswers(0, true);
  const uint64_t from = sim_->NextEventSeq();
  auto seen = [&](const char* link, const char* what, const char* detail, uint64_t since) {
    return sim_->WaitForEvent(
        [&](const sim::SimEvent& e) { return IsEvent(e, link, what, detail); }, 0ms, nullptr,
        since);
  };
  sim_->DropLink(0, sim::SimLink::kData, true);
  // The reconnect pauses between refused attempts (the device frees a link
  // a moment after it ended) on the simulated clock.
  ASSERT_TRUE(WaitTicking(
      clock,
      [&] {
        return seen("command", "password-wrong", nullptr, from) &&
               seen("data", "connect", nullptr, from);
      },
      5s));
  // The old links were aborted.
  EXPECT_TRUE(seen("command", "disconnect", "reset-by-peer", from));

  const uint64_t asked = sim_->NextEventSeq();
  sim_->HoldAnswers(0, false);  // the password request reaches the worker
  ASSERT_TRUE(WaitFor(
      [&] {
        return seen("command", "disconnect", "closed-by-peer", asked) &&
               seen("data", "disconnect", "closed-by-peer", asked);
      },
      3s));
  EXPECT_FALSE(seen("command", "disconnect", "reset-by-peer", asked));
  EXPECT_FALSE(seen("data", "disconnect", "reset-by-peer", asked));
  // The device sees the release before the worker has finished it: the
  // 10 s count from when the worker shows the reconnect's first step again
  // (the clock stands still until then).
  ASSERT_TRUE(WaitFor([&] { return dev_->reconnect_state() == 1; }, 3s));

  sim_->SetDemandPassword(false);
  clock.Advance(9900 * k100nsPerMs);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(seen("command", "connect", nullptr, asked));
  EXPECT_NE(dev_->reconnect_state(), 0);
  clock.Advance(200 * k100nsPerMs);
  EXPECT_TRUE(WaitFor([&] { return seen("command", "connect", nullptr, asked); }, 3s));
  ASSERT_TRUE(WaitTicking(
      clock, [&] { return !Entries(0x60040067).empty(); }, 5s));
  EXPECT_TRUE(dev_->links_healthy());
}

// TargetAddress as a host name, resolved through our DNS responder on a
// loopback address of its own. A name the server does not know is not a
// valid host name, and the entry says which; any other failure of the
// resolution is reported as such.
struct NameCase {
  const char* test;
  const char* target;
  NTSTATUS result;
  uint32_t message;  // 0: none
  uint32_t unique;
  const char* text;  // the entry as the event viewer shows it
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.test; }

class WorkerNameTest : public WorkerTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(WorkerNameTest, HostNameOfTheTarget) {
  const NameCase& c = GetParam();
  sim::DnsResponder dns;
  const uint32_t server = net::testing::StartResponder(dns, 57, 1);
  ASSERT_NE(server, 0u);
  dns.SetRule("lanbox.lab.test", sim::DnsRule::Address(net::Ipv4(127, 0, 0, 1)));
  dns.SetRule("failing.lab.test", sim::DnsRule::Rcode(2));
  dns.SetDefault(sim::DnsRule::Rcode(3));
  reg::Key tcpip;
  ASSERT_EQ(machine_.Create("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", &tcpip),
            ERROR_SUCCESS);
  ASSERT_EQ(tcpip.SetString("NameServer", net::Ipv4Text(server)), ERROR_SUCCESS);
  StartDevice();
  Text("TargetAddress", c.target);

  EXPECT_EQ(Open(), c.result);
  EXPECT_GE(dns.QueryCount(), 1u);  // every name is asked, as it is
  if (c.message == 0) {
    EXPECT_TRUE(sim_->CommandConnected(0));
    EXPECT_TRUE(sim_->DataConnected(0));
    EXPECT_TRUE(Entries(0xe004014b).empty());
    EXPECT_TRUE(Entries(0xe004014c).empty());
    return;
  }
  EXPECT_TRUE(Entries(c.message == 0xe004014b ? 0xe004014c : 0xe004014b).empty());
  auto e = Entries(c.message);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].unique_value, c.unique);
  EXPECT_EQ(e[0].final_status, c.result);
  EXPECT_EQ(eventlog::Render(eventlog::Source::kVanelink, c.message, eventlog::Lang::kEnglish,
                             e[0].strings),
            c.text);
  EXPECT_EQ(opened_by_.load(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Dns, WorkerNameTest,
    ::testing::Values(
        NameCase{"Known", "lanbox.lab.test", STATUS_SUCCESS, 0, 0, ""},
        NameCase{"Unknown", "nobody.lab.test", STATUS_NO_MATCH, 0xe004014b, 401,
                 "COM5: \"nobody.lab.test\" is not a valid host name."},
        NameCase{"ServerFailure", "failing.lab.test", STATUS_GRACEFUL_DISCONNECT, 0xe004014c, 400,
                 "COM5: Name resolution failed."},
        // The server cannot read a label of 64 characters: a format error.
        NameCase{"LongLabel",
                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.lab.test",
                 STATUS_GRACEFUL_DISCONNECT, 0xe004014c, 400, "COM5: Name resolution failed."}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.test; });

}  // namespace
}  // namespace portvane::lanbox
