// The data path inside the session worker, against lanbox-sim: when writes
// complete in each completion mode, what writes do while the data link is
// down, and bytes passing the transmit ring in order.
#include <future>
#include <string>

#include "tests/lanbox_worker/worker_fixture.h"

namespace portvane::lanbox {
namespace {

class DataPathE2eTest : public WorkerTest {
 protected:
  void SetBaud(uint32_t rate) {
    serial::SERIAL_BAUD_RATE b{rate};
    std::vector<uint8_t> in(sizeof b);
    std::memcpy(in.data(), &b, sizeof b);
    auto r = Ioctl(serial::IOCTL_SERIAL_SET_BAUD_RATE, in);
    ASSERT_TRUE(WaitFor([&] { return Done(r); }, 2s));
    ASSERT_EQ(r->status, STATUS_SUCCESS);
  }
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
    return s;
  }
};

// Delay according to the baud rate: 96 bytes at 9600 baud (about 1 ms a
// character) complete about 100 ms after the write started, not at once.
TEST_F(DataPathE2eTest, DelayModeCompletesAboutWhenTheLineWouldHaveSentTheLastByte) {
  StartDevice();
  Dword("Flags", 0x000E);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  SetBaud(9600);
  const std::string data = Pattern(96);
  const auto t0 = std::chrono::steady_clock::now();
  auto w = Write(data);
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 2s));
  const int64_t took = SinceMs(t0);
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->information, 96u);
  EXPECT_GE(took, 60);
  EXPECT_LE(took, 400);
  EXPECT_EQ(Read(96), data);
}

// Follow the serial output: while the device holds its transmit buffer the
// write stays pending; it completes once the device reports the buffer empty,
// by which time every byte has left on the serial line.
TEST_F(DataPathE2eTest, FollowOutputCompletesWhenTheDeviceReportsItsBufferEmpty) {
  StartDevice();
  Dword("Flags", 0x0402);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  SetBaud(115200);
  sim_->SetHoldTransmit(0, true);
  const std::string data = Pattern(64);
  auto w = Write(data);
  ASSERT_TRUE(WaitFor([&] { return sim_->TxFill(0) > 0; }, 1s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Done(w));
  // The last byte waits until everything before it has left the device.
  EXPECT_EQ(sim_->TxFill(0), data.size() - 1);
  sim_->SetHoldTransmit(0, false);
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 1s));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->information, data.size());
  EXPECT_EQ(sim_->SerialOutput(0), data);
  EXPECT_EQ(sim_->TxFill(0), 0u);
}

// With the data link down for good: under `Flags` 0x0080 writes fail, else
// they complete with their full length and their bytes go nowhere.
struct LinkDownCase {
  const char* name;
  uint32_t flags;
  NTSTATUS status;
  bool full_length;
};
void PrintTo(const LinkDownCase& c, std::ostream* os) { *os << c.name; }

class DataPathLinkDownTest : public DataPathE2eTest,
                             public ::testing::WithParamInterface<LinkDownCase> {};

TEST_P(DataPathLinkDownTest, WritesWhileTheDataLinkIsDown) {
  const LinkDownCase& c = GetParam();
  StartDevice();
  Dword("Flags", c.flags | kFlagNoReconnect);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  auto before = Write("before");
  ASSERT_TRUE(WaitFor([&] { return Done(before); }, 1s));
  ASSERT_EQ(Read(6), "before");
  sim_->DropLink(0, sim::SimLink::kData, true);
  ASSERT_TRUE(WaitFor([&] { return dev_->reconnect_state() == -1; }, 2s));
  const std::string out = sim_->SerialOutput(0);
  auto w = Write("lost while down");
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 1s));
  EXPECT_EQ(w->status, c.status);
  EXPECT_EQ(w->information, c.full_length ? 15u : 0u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sim_->SerialOutput(0), out);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DataPathLinkDownTest,
    ::testing::Values(LinkDownCase{"Reject", 0x040E | kFlagReject, STATUS_TIMEOUT, false},
                      LinkDownCase{"Discard", 0x040E, STATUS_SUCCESS, true}),
    [](const ::testing::TestParamInfo<LinkDownCase>& info) { return info.param.name; });

// A write discarded while the data link is down signals EV_TXEMPTY at
// once; the wait it completes may write again from its completion, also
// from another thread, as the admission keeps nothing of the port locked
// while the wait completes.
TEST_F(DataPathE2eTest, WaitCompletedByADiscardedWriteCanWriteAgain) {
  StartDevice();
  Dword("Flags", 0x040E | kFlagNoReconnect);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->DropLink(0, sim::SimLink::kData, true);
  ASSERT_TRUE(WaitFor([&] { return dev_->reconnect_state() == -1; }, 2s));
  uint32_t mask = serial::EV_TXEMPTY;
  std::vector<uint8_t> in(sizeof mask);
  std::memcpy(in.data(), &mask, sizeof mask);
  auto m = Ioctl(serial::IOCTL_SERIAL_SET_WAIT_MASK, in);
  ASSERT_TRUE(WaitFor([&] { return Done(m); }, 1s));

  auto wait = Request::Make(serial::IRP_MJ_DEVICE_CONTROL, serial::IOCTL_SERIAL_WAIT_ON_MASK);
  wait->output_length = 4;
  auto next = Request::Make(serial::IRP_MJ_WRITE);
  next->input = {'n'};
  std::future<void> probe;
  bool next_done_in_time = false;
  wait->SetCompletion([&](Request&) {
    probe = std::async(std::launch::async, [&] { port_->Dispatch(next); });
    next_done_in_time = probe.wait_for(2s) == std::future_status::ready;
  });
  port_->Dispatch(wait);
  EXPECT_FALSE(wait->completed());

  auto w = Write("lost while down");
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 3s));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  ASSERT_TRUE(wait->completed());
  if (probe.valid()) probe.get();
  EXPECT_TRUE(next_done_in_time);
  ASSERT_TRUE(next->completed());
  EXPECT_EQ(next->status, STATUS_SUCCESS);
  EXPECT_EQ(next->information, 1u);
}

// 2000 bytes pass the 512-byte transmit ring in several sends and arrive in
// order at the device and back through its loopback plug.
TEST_F(DataPathE2eTest, LargeWritePassesTheRingInOrder) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  SetBaud(115200);
  const std::string data = Pattern(2000);
  auto w = Write(data);
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 2s));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->information, 2000u);
  EXPECT_EQ(Read(2000), data);
  EXPECT_EQ(sim_->SerialOutput(0), data);
}

// The same under TLS-PSK: the ring's sends leave as records, and the
// device's 1024-byte records coming back make the receive buffers grow.
TEST_F(DataPathE2eTest, LargeWritePassesTheRingInOrderUnderTls) {
  sim::SimOptions o = DeviceOptions();
  o.psk_identity = "port-a";
  o.psk_key = std::string("\x10\x32\x54\x76\x98\xba\xdc\xfe\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  StartDevice(o);
  Dword("Encryption", 1);
  Text("PskIdentity", "port-a");
  ASSERT_EQ(key_.SetBinary("PresharedKey", std::vector<uint8_t>(o.psk_key.begin(), o.psk_key.end())),
            ERROR_SUCCESS);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  SetBaud(115200);
  const std::string data = Pattern(3000);
  auto w = Write(data);
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 2s));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(Read(3000), data);
  EXPECT_EQ(sim_->SerialOutput(0), data);
  EXPECT_TRUE(dev_->links_healthy());
}

}  // namespace
}  // namespace portvane::lanbox
