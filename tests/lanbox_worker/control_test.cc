// Serial control requests of a Lanbox port as they reach lanbox-sim: baud
// matching and the FIFO setting, line control, DTR under the handshake
// rules, status queries and their wait for the device, the immediate
// character, purge, the modem-status emulation and SET_XOFF/SET_XON.
#include <algorithm>
#include <ostream>

#include "tests/lanbox_worker/worker_fixture.h"
#include "tests/support/bytes.h"

namespace portvane::lanbox {
namespace {

using portvane::test_support::Bytes;

template <typename T>
T OutAs(const RequestPtr& r) {
  T v{};
  std::memcpy(&v, r->output.data(), std::min(sizeof v, r->output.size()));
  return v;
}

class LanboxControlTest : public WorkerTest {
 protected:
  // Submits a request and waits for it.
  RequestPtr Run(uint32_t code, std::vector<uint8_t> in = {}, uint32_t out = 0,
                 std::chrono::milliseconds limit = 2s) {
    auto r = Ioctl(code, std::move(in), out);
    EXPECT_TRUE(WaitFor([&] { return Done(r); }, limit)) << std::hex << code;
    return r;
  }
  NTSTATUS SetBaud(uint32_t baud) {
    return Run(serial::IOCTL_SERIAL_SET_BAUD_RATE, Bytes(serial::SERIAL_BAUD_RATE{baud}))->status;
  }
  uint32_t GetBaud() { return OutAs<uint32_t>(Run(serial::IOCTL_SERIAL_GET_BAUD_RATE, {}, 4)); }
  NTSTATUS SetHandflow(uint32_t control, uint32_t replace) {
    serial::SERIAL_HANDFLOW h{control, replace, 100, 100};
    return Run(serial::IOCTL_SERIAL_SET_HANDFLOW, Bytes(h))->status;
  }
  NTSTATUS Purge(uint32_t mask) { return Run(serial::IOCTL_SERIAL_PURGE, Bytes(mask))->status; }
  serial::SERIAL_STATUS CommStatus() {
    return OutAs<serial::SERIAL_STATUS>(Run(serial::IOCTL_SERIAL_GET_COMMSTATUS, {}, 20));
  }

  bool SawPoll(uint64_t from, std::chrono::milliseconds limit) {
    return sim_->WaitForEvent(
        [](const sim::SimEvent& e) { return e.link == "command" && e.what == "poll"; }, limit,
        nullptr, from);
  }
  // The device's own state once a command reached it.
  bool DeviceBaud(uint8_t code) {
    return WaitFor([&] { return (sim_->Status(0)[kImgBaud] & kBaudCodeMask) == code; }, 1s);
  }
};

struct BaudCase {
  uint32_t table, request;
  NTSTATUS status;
  uint8_t code;  // on the device afterwards
};
void PrintTo(const BaudCase& c, std::ostream* os) { *os << "table" << c.table << "_" << c.request; }
class LanboxBaudTableTest : public LanboxControlTest,
                            public testing::WithParamInterface<BaudCase> {};

// Rates the device cannot take fail; a rounded rate programs the device's
// code while the port keeps reporting what the application asked for.
TEST_P(LanboxBaudTableTest, MatchesTheRequestedRate) {
  const BaudCase& c = GetParam();
  StartDevice();
  Dword("BaudTable", c.table);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_EQ(SetBaud(9600), STATUS_SUCCESS);
  ASSERT_TRUE(DeviceBaud(3));
  EXPECT_EQ(SetBaud(c.request), c.status);
  EXPECT_EQ(GetBaud(), c.status == STATUS_SUCCESS ? c.request : 9600u);
  EXPECT_TRUE(DeviceBaud(c.code));
}
INSTANTIATE_TEST_SUITE_P(Rates, LanboxBaudTableTest,
                         testing::Values(BaudCase{0x01, 115200, STATUS_INVALID_PARAMETER, 3},
                                         BaudCase{0x05, 115200, STATUS_SUCCESS, 0},   // 57600
                                         BaudCase{0x06, 128000, STATUS_SUCCESS, 15},  // 115200
                                         BaudCase{0x01, 9700, STATUS_SUCCESS, 3},     // within 5 %
                                         BaudCase{0x01, 19000, STATUS_SUCCESS, 2},
                                         BaudCase{0x01, 0, STATUS_INVALID_PARAMETER, 3}));

TEST_F(LanboxControlTest, UnchangedBaudCodeSendsNoFullCommand) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_EQ(SetBaud(9600), STATUS_SUCCESS);
  ASSERT_TRUE(DeviceBaud(3));
  std::this_thread::sleep_for(100ms);  // the device's answer is in
  uint64_t from = sim_->NextEventSeq();
  EXPECT_EQ(SetBaud(9600), STATUS_SUCCESS);
  std::this_thread::sleep_for(300ms);  // at least one poll goes out meanwhile
  EXPECT_TRUE(Commands(from).empty());

  from = sim_->NextEventSeq();
  EXPECT_EQ(SetBaud(19200), STATUS_SUCCESS);
  ASSERT_TRUE(SawCommand(
      [](const RegisterImage& img) {
        return (img[kImgBaud] & kBaudCodeMask) == 2 &&
               (img[kImgUpdateFlags] & kUpdApplyLineSettings);
      },
      from, 1s));
}

struct FifoCase {
  uint32_t level, baud;
  uint8_t byte9;
};
void PrintTo(const FifoCase& c, std::ostream* os) { *os << "level" << c.level << "_" << c.baud; }
class LanboxFifoTest : public LanboxControlTest, public testing::WithParamInterface<FifoCase> {};

TEST_P(LanboxFifoTest, SettingFollowsLevelAndRate) {
  const FifoCase& c = GetParam();
  StartDevice();
  Dword("FifoLevel", c.level);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  const uint64_t from = sim_->NextEventSeq();
  EXPECT_EQ(SetBaud(c.baud), STATUS_SUCCESS);
  EXPECT_TRUE(
      SawCommand([&](const RegisterImage& img) { return img[kImgBaud] == c.byte9; }, from, 1s));
}
INSTANTIATE_TEST_SUITE_P(
    Levels, LanboxFifoTest,
    testing::Values(FifoCase{2, 2400, kFifoLevel2 | 6}, FifoCase{2, 19200, kFifoLevel1 | 2},
                    FifoCase{2, 57600, kFifoLevel2 | 0}, FifoCase{3, 2400, kFifoOff | 6},
                    FifoCase{3, 19200, kFifoOff | 2}, FifoCase{3, 57600, kFifoOff | 0}));

TEST_F(LanboxControlTest, FiveDataBitsTakeOneAndAHalfStopBitsButNotTwo) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  auto set = [&](uint8_t stop) {
    serial::SERIAL_LINE_CONTROL lc{};
    lc.WordLength = 5;
    lc.Parity = 0;
    lc.StopBits = stop;
    return Run(serial::IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(lc))->status;
  };
  const uint64_t from = sim_->NextEventSeq();
  EXPECT_EQ(set(serial::STOP_BITS_2), STATUS_INVALID_PARAMETER);
  auto get = OutAs<serial::SERIAL_LINE_CONTROL>(
      Run(serial::IOCTL_SERIAL_GET_LINE_CONTROL, {}, sizeof(serial::SERIAL_LINE_CONTROL)));
  EXPECT_EQ(get.WordLength, 7);  // unchanged
  EXPECT_TRUE(Commands(from).empty());

  EXPECT_EQ(set(serial::STOP_BITS_1_5), STATUS_SUCCESS);
  EXPECT_TRUE(SawCommand(
      [](const RegisterImage& img) {
        return (img[kImgLineControl] & 0x07) == kLcrTwoStopBits &&
               (img[kImgUpdateFlags] & kUpdApplyLineSettings);
      },
      from, 1s));
  get = OutAs<serial::SERIAL_LINE_CONTROL>(
      Run(serial::IOCTL_SERIAL_GET_LINE_CONTROL, {}, sizeof(serial::SERIAL_LINE_CONTROL)));
  EXPECT_EQ(get.WordLength, 5);
  EXPECT_EQ(get.StopBits, serial::STOP_BITS_1_5);
}

TEST_F(LanboxControlTest, ClearDtrUnderHandshakeAndUnderControl) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_EQ(SetHandflow(serial::SERIAL_DTR_HANDSHAKE, 0), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return (sim_->Status(0)[kImgModem] & kModemDtr) != 0; }, 1s));
  EXPECT_EQ(Run(serial::IOCTL_SERIAL_CLR_DTR)->status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Run(serial::IOCTL_SERIAL_SET_DTR)->status, STATUS_INVALID_PARAMETER);

  ASSERT_EQ(SetHandflow(serial::SERIAL_DTR_CONTROL, 0), STATUS_SUCCESS);
  std::this_thread::sleep_for(100ms);
  ASSERT_NE(sim_->Status(0)[kImgModem] & kModemDtr, 0);
  uint64_t from = sim_->NextEventSeq();
  EXPECT_EQ(Run(serial::IOCTL_SERIAL_CLR_DTR)->status, STATUS_SUCCESS);
  EXPECT_TRUE(SawCommand(
      [](const RegisterImage& img) {
        return !(img[kImgModem] & kModemDtr) && (img[kImgCommandFlags] & kCmdApplyDtrRts);
      },
      from, 1s));
  ASSERT_TRUE(WaitFor([&] { return (sim_->Status(0)[kImgModem] & kModemDtr) == 0; }, 1s));
  std::this_thread::sleep_for(100ms);  // the device's answer is in

  // The device's DTR is already off: nothing to send.
  from = sim_->NextEventSeq();
  EXPECT_EQ(Run(serial::IOCTL_SERIAL_CLR_DTR)->status, STATUS_SUCCESS);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Commands(from).empty());
}

// A setting changed and changed back before the device's answer to the
// first change is in: the status still shows the old value, yet the device
// has the first change and must get the second as well.
struct UndoCase {
  const char* name;
  uint32_t set_code, undo_code;  // the change, and the request that undoes it
  std::vector<uint8_t> set_in, undo_in;
  std::function<bool(const RegisterImage&)> undone;  // the device shows the undone state
};
void PrintTo(const UndoCase& c, std::ostream* os) { *os << c.name; }
class LanboxUndoTest : public LanboxControlTest, public testing::WithParamInterface<UndoCase> {};

TEST_P(LanboxUndoTest, ChangeUndoneBeforeTheAnswerReachesTheDevice) {
  const UndoCase& c = GetParam();
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_EQ(Run(c.undo_code, c.undo_in)->status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return c.undone(sim_->Status(0)); }, 1s));
  std::this_thread::sleep_for(100ms);  // the device's answer is in

  sim_->HoldAnswers(0, true);
  uint64_t from = sim_->NextEventSeq();
  ASSERT_EQ(Run(c.set_code, c.set_in)->status, STATUS_SUCCESS);  // its packet went out
  ASSERT_TRUE(SawCommand([&](const RegisterImage& img) { return !c.undone(img); }, from, 1s));
  auto undo = Ioctl(c.undo_code, c.undo_in);
  std::this_thread::sleep_for(50ms);
  sim_->HoldAnswers(0, false);
  ASSERT_TRUE(WaitFor([&] { return Done(undo); }, 2s));
  EXPECT_EQ(undo->status, STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return c.undone(sim_->Status(0)); }, 1s));
}
INSTANTIATE_TEST_SUITE_P(
    Settings, LanboxUndoTest,
    testing::Values(
        UndoCase{"dtr", serial::IOCTL_SERIAL_CLR_DTR, serial::IOCTL_SERIAL_SET_DTR, {}, {},
                 [](const RegisterImage& s) { return (s[kImgModem] & kModemDtr) != 0; }},
        UndoCase{"rts", serial::IOCTL_SERIAL_CLR_RTS, serial::IOCTL_SERIAL_SET_RTS, {}, {},
                 [](const RegisterImage& s) { return (s[kImgModem] & kModemRts) != 0; }},
        UndoCase{"baud", serial::IOCTL_SERIAL_SET_BAUD_RATE, serial::IOCTL_SERIAL_SET_BAUD_RATE,
                 Bytes(serial::SERIAL_BAUD_RATE{19200}), Bytes(serial::SERIAL_BAUD_RATE{9600}),
                 [](const RegisterImage& s) { return (s[kImgBaud] & kBaudCodeMask) == 3; }},
        UndoCase{"line_control", serial::IOCTL_SERIAL_SET_LINE_CONTROL,
                 serial::IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(serial::SERIAL_LINE_CONTROL{0, 2, 7}),
                 Bytes(serial::SERIAL_LINE_CONTROL{0, 0, 8}),
                 [](const RegisterImage& s) { return (s[kImgLineControl] & 0x3F) == 0x03; }},
        UndoCase{"chars", serial::IOCTL_SERIAL_SET_CHARS, serial::IOCTL_SERIAL_SET_CHARS,
                 Bytes(serial::SERIAL_CHARS{0, 0, 0, 0, 0x01, 0x02}),
                 Bytes(serial::SERIAL_CHARS{0, 0, 0, 0, 0x11, 0x13}),
                 [](const RegisterImage& s) { return s[kImgXonChar] == 0x11; }},
        UndoCase{"handflow", serial::IOCTL_SERIAL_SET_HANDFLOW, serial::IOCTL_SERIAL_SET_HANDFLOW,
                 Bytes(serial::SERIAL_HANDFLOW{serial::SERIAL_DTR_CONTROL | serial::SERIAL_CTS_HANDSHAKE,
                                               serial::SERIAL_RTS_CONTROL, 100, 100}),
                 Bytes(serial::SERIAL_HANDFLOW{serial::SERIAL_DTR_CONTROL, serial::SERIAL_RTS_CONTROL,
                                               100, 100}),
                 [](const RegisterImage& s) { return !(s[kImgHandshakeLo] & kHsLoCtsHandshake); }}),
    [](const testing::TestParamInfo<UndoCase>& i) { return std::string(i.param.name); });

TEST_F(LanboxControlTest, CharsReachTheDeviceAndBreakIsAlwaysSent) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  uint64_t from = sim_->NextEventSeq();
  serial::SERIAL_CHARS c{};
  c.ErrorChar = '?';
  c.XonChar = 0x01;
  c.XoffChar = 0x02;
  ASSERT_EQ(Run(serial::IOCTL_SERIAL_SET_CHARS, Bytes(c))->status, STATUS_SUCCESS);
  EXPECT_TRUE(SawCommand(
      [](const RegisterImage& img) {
        return img[kImgErrorChar] == '?' && img[kImgXonChar] == 0x01 && img[kImgXoffChar] == 0x02 &&
               (img[kImgUpdateFlags] & kUpdApplyLineSettings);
      },
      from, 1s));
  // Break on twice: each request sends its own packet.
  for (int i = 0; i < 2; ++i) {
    from = sim_->NextEventSeq();
    ASSERT_EQ(Run(serial::IOCTL_SERIAL_SET_BREAK_ON)->status, STATUS_SUCCESS);
    EXPECT_TRUE(SawCommand(
        [](const RegisterImage& img) { return (img[kImgCommandFlags] & kCmdBreakOn) != 0; }, from,
        1s));
  }
  EXPECT_NE(CommStatus().HoldReasons & serial::SERIAL_TX_WAITING_ON_BREAK, 0u);
  from = sim_->NextEventSeq();
  ASSERT_EQ(Run(serial::IOCTL_SERIAL_SET_BREAK_OFF)->status, STATUS_SUCCESS);
  EXPECT_TRUE(SawCommand(
      [](const RegisterImage& img) {
        return (img[kImgCommandFlags] & (kCmdBreakOn | kCmdBreakOff)) == kCmdBreakOff;
      },
      from, 1s));
  EXPECT_EQ(CommStatus().HoldReasons & serial::SERIAL_TX_WAITING_ON_BREAK, 0u);
}

// Handshake settings reach the device; RTS handshake drives RTS on and
// refuses the application's RTS changes.
TEST_F(LanboxControlTest, HandflowReachesTheDevice) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  uint64_t from = sim_->NextEventSeq();
  ASSERT_EQ(SetHandflow(serial::SERIAL_CTS_HANDSHAKE | serial::SERIAL_DTR_CONTROL,
                        serial::SERIAL_AUTO_TRANSMIT | serial::SERIAL_AUTO_RECEIVE |
                            serial::SERIAL_RTS_CONTROL),
            STATUS_SUCCESS);
  EXPECT_TRUE(SawCommand(
      [](const RegisterImage& img) {
        return img[kImgHandshakeLo] ==
                   (kHsLoAlways | kHsLoAutoReceive | kHsLoAutoTransmit | kHsLoCtsHandshake) &&
               img[kImgHandshakeHi] == (kHsHiAlways | kHsHiRtsControl | kHsHiDtrControl) &&
               (img[kImgUpdateFlags] & kUpdApplyLineSettings);
      },
      from, 1s));
  ASSERT_EQ(Run(serial::IOCTL_SERIAL_CLR_RTS)->status, STATUS_SUCCESS);
  from = sim_->NextEventSeq();
  ASSERT_EQ(SetHandflow(serial::SERIAL_DTR_CONTROL, serial::SERIAL_RTS_HANDSHAKE), STATUS_SUCCESS);
  EXPECT_TRUE(SawCommand(
      [](const RegisterImage& img) {
        return img[kImgHandshakeLo] == (kHsLoAlways | kHsLoRtsHandshake) &&
               (img[kImgModem] & kModemRts) && (img[kImgCommandFlags] & kCmdApplyDtrRts);
      },
      from, 1s));
  EXPECT_EQ(Run(serial::IOCTL_SERIAL_SET_RTS)->status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Run(serial::IOCTL_SERIAL_CLR_RTS)->status, STATUS_INVALID_PARAMETER);
}

// GET_DTRRTS reports the device's lines: DTR handshake turns DTR on at the
// device although the application cleared it before.
TEST_F(LanboxControlTest, DtrRtsAsTheDeviceReportsThem) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  auto dtr_rts = [&] { return OutAs<uint32_t>(Run(serial::IOCTL_SERIAL_GET_DTRRTS, {}, 4)); };
  ASSERT_EQ(Run(serial::IOCTL_SERIAL_CLR_DTR)->status, STATUS_SUCCESS);
  ASSERT_EQ(Run(serial::IOCTL_SERIAL_CLR_RTS)->status, STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return dtr_rts() == 0; }, 1s));
  ASSERT_EQ(SetHandflow(serial::SERIAL_DTR_HANDSHAKE, 0), STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return dtr_rts() == serial::SERIAL_DTR_STATE; }, 1s)) << dtr_rts();
}

// Without `Flags` 0x0002 a status query whose status is older than one
// round trip waits for the answer to a poll; with it, the cached status
// answers at once and nothing is sent.
class LanboxStatusQueryTest : public LanboxControlTest,
                              public testing::WithParamInterface<uint32_t> {};

TEST_P(LanboxStatusQueryTest, WaitsForFreshStatusUnlessCachedAnswersAreAllowed) {
  StartDevice();
  const uint32_t flags = GetParam();  // no periodic poll
  Dword("Flags", flags);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  for (uint32_t code : {serial::IOCTL_SERIAL_GET_COMMSTATUS, serial::IOCTL_SERIAL_GET_MODEMSTATUS,
                        serial::IOCTL_SERIAL_GET_DTRRTS}) {
    SCOPED_TRACE(testing::Message() << "ioctl " << std::hex << code);
    // The last status is stale by now: a status stays fresh for one round
    // trip, and on a busy machine a round trip can take far more than the
    // few milliseconds it takes on loopback.
    std::this_thread::sleep_for(300ms);
    const uint64_t from = sim_->NextEventSeq();
    const uint32_t size = code == serial::IOCTL_SERIAL_GET_COMMSTATUS ? 20 : 4;
    auto r = Run(code, {}, size);
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(r->information, size);
    EXPECT_EQ(SawPoll(from, flags & kFlagNoStatusOnDemand ? 200ms : 0ms),
              !(flags & kFlagNoStatusOnDemand));
  }
}
INSTANTIATE_TEST_SUITE_P(Flags, LanboxStatusQueryTest, testing::Values(0x040Du, 0x040Fu));

// Without `Flags` 0x0002 a status stays fresh for one round trip after it
// arrived, and a query meanwhile is answered at once. The worker runs on
// simulated time: the device keeps its answer while 500 ms pass, so the
// status it brings is fresh until 500 ms after its arrival.
TEST_F(LanboxControlTest, FreshStatusAnswersAQueryAtOnce) {
  SimulatedClock& clock = UseSimulatedClock();
  StartDevice();
  Dword("Flags", 0x040D);  // no periodic polls; status on demand
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->HoldAnswers(0, true);
  uint64_t from = sim_->NextEventSeq();
  auto first = Ioctl(serial::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
  ASSERT_TRUE(SawPoll(from, 1s));  // the status of the open is stale
  clock.Advance(500 * k100nsPerMs);
  sim_->HoldAnswers(0, false);
  ASSERT_TRUE(WaitFor([&] { return Done(first); }, 1s));
  EXPECT_EQ(first->status, STATUS_SUCCESS);

  from = sim_->NextEventSeq();
  for (uint32_t code : {serial::IOCTL_SERIAL_GET_COMMSTATUS, serial::IOCTL_SERIAL_GET_MODEMSTATUS,
                        serial::IOCTL_SERIAL_GET_DTRRTS}) {
    SCOPED_TRACE(testing::Message() << "ioctl " << std::hex << code);
    const uint32_t size = code == serial::IOCTL_SERIAL_GET_COMMSTATUS ? 20 : 4;
    auto r = Ioctl(code, {}, size);
    ASSERT_TRUE(Done(r));  // completed in the caller's thread
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(r->information, size);
  }
  EXPECT_FALSE(SawPoll(from, 100ms));

  // One round trip after the arrival the status is stale again.
  clock.Advance(500 * k100nsPerMs);
  auto late = Ioctl(serial::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
  EXPECT_TRUE(SawPoll(from, 1s));
  ASSERT_TRUE(WaitFor([&] { return Done(late); }, 1s));
  EXPECT_EQ(late->status, STATUS_SUCCESS);
}

// A status query cancelled while it waits for a fresh status does not keep
// the port asking for one: the status that answers the poll ends the wish,
// and without periodic polls the command link then goes quiet.
TEST_F(LanboxControlTest, CancelledStatusQueryLeavesNoPollingBehind) {
  SimulatedClock& clock = UseSimulatedClock();
  StartDevice();
  Dword("Flags", 0x040D);  // no periodic polls; status on demand
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  clock.Advance(1000 * k100nsPerMs);  // the status of the open is stale
  sim_->HoldAnswers(0, true);
  uint64_t from = sim_->NextEventSeq();
  auto query = Ioctl(serial::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
  ASSERT_TRUE(SawPoll(from, 1s));
  query->Cancel();
  ASSERT_TRUE(WaitFor([&] { return Done(query); }, 1s));
  EXPECT_EQ(query->status, STATUS_CANCELLED);
  sim_->HoldAnswers(0, false);
  std::this_thread::sleep_for(200ms);  // the held answer arrives
  from = sim_->NextEventSeq();
  EXPECT_FALSE(SawPoll(from, 300ms));
}

// GET_PROPERTIES reports as settable each standard rate that SET_BAUD_RATE
// would take under `BaudTable`: matched within 5 % (134.5, 1800 and 128000
// are not offered by either rate set; 56000 counts as 57600), every rate
// when rounding (0x04) is on, and the custom divisor (0x08) adds nothing,
// even while the device reports it.
struct SettableCase {
  int64_t table;  // -1: no value (default 3)
  uint8_t device_code;
  uint32_t settable;
};
void PrintTo(const SettableCase& c, std::ostream* os) {
  *os << "table" << c.table << "_code" << int{c.device_code};
}
class LanboxSettableBaudTest : public LanboxControlTest,
                               public testing::WithParamInterface<SettableCase> {};

TEST_P(LanboxSettableBaudTest, FollowsTheBaudTable) {
  const SettableCase& c = GetParam();
  sim::SimOptions o = DeviceOptions();
  o.ports[0].baud_code = c.device_code;
  o.ports[0].custom_baud = 31250;
  StartDevice(o);
  if (c.table >= 0) Dword("BaudTable", static_cast<uint32_t>(c.table));
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  const auto p =
      OutAs<serial::SERIAL_COMMPROP>(Run(serial::IOCTL_SERIAL_GET_PROPERTIES, {}, 64));
  EXPECT_EQ(p.SettableBaud, c.settable) << std::hex << p.SettableBaud;
  EXPECT_EQ(p.MaxBaud, serial::SERIAL_BAUD_USER);
}
INSTANTIATE_TEST_SUITE_P(Tables, LanboxSettableBaudTest,
                         testing::Values(SettableCase{-1, 3, 0x1006FF7B},
                                         SettableCase{0x07, 3, 0x1007FFFF},
                                         SettableCase{0x0B, kBaudCodeCustom, 0x1006FF7B},
                                         SettableCase{0x01, 3, 0x1004FB70}));

// With the command link down, requests complete from the cached state;
// `Flags` 0x0100 makes a change report the link's failure instead.
class LanboxLinkDownTest : public LanboxControlTest,
                           public testing::WithParamInterface<uint32_t> {};

TEST_P(LanboxLinkDownTest, AnswersFromCacheOrReportsTheFailure) {
  StartDevice();
  const uint32_t flags = GetParam();
  Dword("Flags", flags);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->DropLink(0, sim::SimLink::kCommand, true);
  ASSERT_TRUE(WaitFor([&] { return dev_->reconnect_state() == -1; }, 2s));
  auto r = Run(serial::IOCTL_SERIAL_SET_BAUD_RATE, Bytes(serial::SERIAL_BAUD_RATE{19200}));
  if (flags & kFlagReportLinkFailure) {
    EXPECT_EQ(r->status, STATUS_CONNECTION_RESET);
  } else {
    EXPECT_EQ(r->status, STATUS_SUCCESS);
  }
  EXPECT_EQ(r->information, 0u);
  EXPECT_EQ(GetBaud(), 19200u);
  // A status query succeeds either way.
  auto q = Run(serial::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, 500ms);
  EXPECT_EQ(q->status, STATUS_SUCCESS);
  EXPECT_EQ(q->information, 4u);
}
INSTANTIATE_TEST_SUITE_P(Flags, LanboxLinkDownTest,
                         testing::Values(0x040Cu | kFlagNoReconnect,
                                         0x040Cu | kFlagNoReconnect | kFlagReportLinkFailure));

// A change request that waits behind an unanswered packet completes when
// the watchdog ends the command link: with success, or under `Flags` 0x0100
// with the link's failure and 0 bytes, as the device never saw the change.
class LanboxLinkFailsWhileWaitingTest : public LanboxControlTest,
                                        public testing::WithParamInterface<uint32_t> {};

TEST_P(LanboxLinkFailsWhileWaitingTest, ChangeReportsTheFailureOnlyWithFlag0100) {
  StartDevice();
  const uint32_t flags = GetParam();
  Dword("Flags", flags);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  sim_->SetMute(0, true);
  // A poll that stays unanswered holds every further packet back.
  ASSERT_TRUE(SawPoll(sim_->NextEventSeq(), 1s));
  auto r = Ioctl(serial::IOCTL_SERIAL_SET_BAUD_RATE, Bytes(serial::SERIAL_BAUD_RATE{19200}));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Done(r));
  ASSERT_TRUE(WaitFor([&] { return Done(r); }, 3s));
  if (flags & kFlagReportLinkFailure) {
    EXPECT_EQ(r->status, STATUS_IO_TIMEOUT);
  } else {
    EXPECT_EQ(r->status, STATUS_SUCCESS);
  }
  EXPECT_EQ(r->information, 0u);
  EXPECT_EQ(GetBaud(), 19200u);
}
INSTANTIATE_TEST_SUITE_P(Flags, LanboxLinkFailsWhileWaitingTest,
                         testing::Values(0x040Eu | kFlagNoReconnect,
                                         0x040Eu | kFlagNoReconnect | kFlagReportLinkFailure));

// The device's receive buffer overflowed: a buffer overrun of the port,
// with the error character in the input under SERIAL_ERROR_CHAR.
TEST_F(LanboxControlTest, DeviceReceiveOverflowIsABufferOverrun) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  serial::SERIAL_CHARS c{};
  c.ErrorChar = '?';
  c.XonChar = 0x11;
  c.XoffChar = 0x13;
  ASSERT_EQ(Run(serial::IOCTL_SERIAL_SET_CHARS, Bytes(c))->status, STATUS_SUCCESS);
  ASSERT_EQ(SetHandflow(serial::SERIAL_DTR_CONTROL,
                        serial::SERIAL_RTS_CONTROL | serial::SERIAL_ERROR_CHAR),
            STATUS_SUCCESS);
  sim_->InjectLineStatus(0, 0, kLs2ReceiveOverflow);
  ASSERT_TRUE(WaitFor([&] { return port_->Stats().BufferOverrunErrorCount == 1; }, 2s));
  EXPECT_EQ(CommStatus().Errors, serial::SERIAL_ERROR_QUEUEOVERRUN);
  EXPECT_EQ(Read(1, 500ms), "?");
  EXPECT_EQ(port_->Stats().SerialOverrunErrorCount, 0u);
}

// A held port (SET_XOFF) keeps writes back; an immediate character of its
// own slot (`Flags` 0x0800) goes ahead of them, without it, it queues as a
// one-byte write behind them.
class LanboxImmediateTest : public LanboxControlTest,
                            public testing::WithParamInterface<uint32_t> {};

TEST_P(LanboxImmediateTest, GoesAheadOnlyInItsOwnSlot) {
  StartDevice();
  const uint32_t flags = GetParam();
  Dword("Flags", flags);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  const size_t base = sim_->SerialOutput(0).size();
  auto out = [&] { return sim_->SerialOutput(0).substr(base); };
  ASSERT_EQ(Run(serial::IOCTL_SERIAL_SET_XOFF)->status, STATUS_SUCCESS);
  auto w = Write("abc");
  auto imm = Ioctl(serial::IOCTL_SERIAL_IMMEDIATE_CHAR, {'Z'});
  if (flags & kFlagImmediateBypass) {
    ASSERT_TRUE(WaitFor([&] { return Done(imm); }, 1s));
    EXPECT_EQ(imm->status, STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return out() == "Z"; }, 1s)) << out();
  } else {
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(Done(imm));
    EXPECT_EQ(out(), "");
  }
  EXPECT_FALSE(Done(w));
  ASSERT_EQ(Run(serial::IOCTL_SERIAL_SET_XON)->status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Done(w) && Done(imm); }, 1s));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(imm->status, STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return out().size() == 4; }, 1s));
  EXPECT_EQ(out(), flags & kFlagImmediateBypass ? "Zabc" : "abcZ");
}
INSTANTIATE_TEST_SUITE_P(Flags, LanboxImmediateTest,
                         testing::Values(0x040Eu, 0x040Eu | kFlagImmediateBypass));

// Only one immediate character of its own slot at a time. With the data
// link down under accumulate the data path takes the character (it waits
// there for the link), so the total timer, WriteTotalTimeoutMultiplier +
// WriteTotalTimeoutConstant, ends it with STATUS_TIMEOUT: taken, not sent.
TEST_F(LanboxControlTest, SecondImmediateCharWhileOneIsPendingIsRefused) {
  StartDevice();
  Dword("Flags", 0x040E | kFlagImmediateBypass | kFlagAccumulate | kFlagNoReconnect);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  serial::SERIAL_TIMEOUTS t{0, 0, 0, 100, 200};
  ASSERT_EQ(Run(serial::IOCTL_SERIAL_SET_TIMEOUTS, Bytes(t))->status, STATUS_SUCCESS);
  sim_->DropLink(0, sim::SimLink::kData, true);
  ASSERT_TRUE(WaitFor([&] { return dev_->reconnect_state() == -1; }, 2s));
  const auto t0 = std::chrono::steady_clock::now();
  auto first = Ioctl(serial::IOCTL_SERIAL_IMMEDIATE_CHAR, {'A'});
  auto second = Run(serial::IOCTL_SERIAL_IMMEDIATE_CHAR, {'B'});
  EXPECT_EQ(second->status, STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(Done(first));
  ASSERT_TRUE(WaitFor([&] { return Done(first); }, 2s));
  EXPECT_EQ(first->status, STATUS_TIMEOUT);
  EXPECT_EQ(first->information, 1u);
  EXPECT_GE(SinceMs(t0), 250);
  EXPECT_EQ(CommStatus().WaitForImmediate, 0);
}

TEST_F(LanboxControlTest, SetXoffHoldsWritesUntilSetXon) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  ASSERT_EQ(Run(serial::IOCTL_SERIAL_SET_XOFF)->status, STATUS_SUCCESS);
  auto w = Write("held");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(Done(w));
  EXPECT_EQ(sim_->SerialOutput(0), "");
  serial::SERIAL_STATUS s = CommStatus();
  EXPECT_NE(s.HoldReasons & serial::SERIAL_TX_WAITING_FOR_XON, 0u);
  EXPECT_EQ(s.AmountInOutQueue, 4u);
  ASSERT_EQ(Run(serial::IOCTL_SERIAL_SET_XON)->status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 1s));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return sim_->SerialOutput(0) == "held"; }, 1s));
  EXPECT_EQ(CommStatus().HoldReasons & serial::SERIAL_TX_WAITING_FOR_XON, 0u);
}

TEST_F(LanboxControlTest, PurgeAbortsRequestsAndClearsBuffers) {
  StartDevice();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  // Transmit abort: the held write is cancelled.
  ASSERT_EQ(Run(serial::IOCTL_SERIAL_SET_XOFF)->status, STATUS_SUCCESS);
  auto w = Write("never");
  EXPECT_EQ(Purge(serial::SERIAL_PURGE_TXABORT), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Done(w); }, 1s));
  EXPECT_EQ(w->status, STATUS_CANCELLED);
  ASSERT_EQ(Run(serial::IOCTL_SERIAL_SET_XON)->status, STATUS_SUCCESS);

  // Receive abort: the waiting read is cancelled.
  auto rd = Request::Make(serial::IRP_MJ_READ);
  rd->output_length = 10;
  Submit(rd);
  EXPECT_EQ(Purge(serial::SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Done(rd); }, 1s));
  EXPECT_EQ(rd->status, STATUS_CANCELLED);

  // Receive clear: the device purges its buffer and the read ring empties.
  sim_->FeedSerialInput(0, "stale");
  ASSERT_TRUE(WaitFor([&] { return CommStatus().AmountInInQueue == 5; }, 1s));
  uint64_t from = sim_->NextEventSeq();
  EXPECT_EQ(Purge(serial::SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
  EXPECT_EQ(CommStatus().AmountInInQueue, 0u);
  EXPECT_TRUE(SawCommand(
      [](const RegisterImage& img) { return (img[kImgCommandFlags] & kCmdPurgeReceive) != 0; },
      from, 1s));

  // Transmit clear without `Flags` 0x1000: no effect on the device.
  from = sim_->NextEventSeq();
  EXPECT_EQ(Purge(serial::SERIAL_PURGE_TXCLEAR), STATUS_SUCCESS);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Commands(from).empty());

  for (uint32_t bad : {0u, 16u}) EXPECT_EQ(Purge(bad), STATUS_INVALID_PARAMETER);
}

TEST_F(LanboxControlTest, PurgeTransmitClearReachesTheDeviceWithFlag1000) {
  StartDevice();
  Dword("Flags", 0x040E | kFlagPurgeDeviceTx);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  const uint64_t from = sim_->NextEventSeq();
  EXPECT_EQ(Purge(serial::SERIAL_PURGE_TXCLEAR), STATUS_SUCCESS);
  EXPECT_TRUE(SawCommand(
      [](const RegisterImage& img) { return (img[kImgCommandFlags] & kCmdPurgeTransmit) != 0; },
      from, 1s));
}

struct MsrCase {
  uint32_t fake;
  uint8_t inputs;  // CTS, DSR, RI, DCD of the device
  uint8_t lines;   // high nibble of GET_MODEMSTATUS
};
void PrintTo(const MsrCase& c, std::ostream* os) {
  *os << "fake" << std::hex << c.fake << "_inputs" << int{c.inputs};
}
class LanboxMsrFakeTest : public LanboxControlTest, public testing::WithParamInterface<MsrCase> {};

// The device's DCD and RI can be replaced by off, DSR, CTS or on.
TEST_P(LanboxMsrFakeTest, ReplacesDcdAndRi) {
  const MsrCase& c = GetParam();
  sim::SimOptions o = DeviceOptions();
  o.ports[0].mode = sim::SerialMode::kEcho;
  o.ports[0].inputs = c.inputs;
  StartDevice(o);
  Dword("MsrFake", c.fake);
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  uint32_t msr = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        msr = OutAs<uint32_t>(Run(serial::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4));
        return (msr & 0xF0) == c.lines;
      },
      1s))
      << std::hex << msr;
}
INSTANTIATE_TEST_SUITE_P(
    Sources, LanboxMsrFakeTest,
    testing::Values(MsrCase{0x0000, kModemCts | kModemDcd, kMsrCts | kMsrDcd},
                    MsrCase{0x0013, kModemCts, kMsrCts | kMsrDcd},     // DCD always on
                    MsrCase{0x0010, kModemCts | kModemDcd, kMsrCts},   // DCD always off
                    MsrCase{0x0011, kModemDsr, kMsrDsr | kMsrDcd},     // DCD follows DSR
                    MsrCase{0x0012, kModemDsr, kMsrDsr},               // DCD follows CTS
                    MsrCase{0x1200, kModemCts, kMsrCts | kMsrRi},      // RI follows CTS
                    MsrCase{0x1100, kModemCts | kModemRi, kMsrCts}));  // RI follows DSR

}  // namespace
}  // namespace portvane::lanbox
