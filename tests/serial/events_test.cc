// The wait mask machinery, receive processing and the error-abort rule.
#include "tests/serial/port_fixture.h"

namespace portvane::serial::testing {
namespace {

class EventsTest : public PortFixture {
 protected:
  // The request returns at once. It stays pending until an event in the mask, a new mask or a
  // cancel completes it, unless an event is already recorded.
  RequestPtr Wait() { return Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4); }
};

TEST_F(EventsTest, WaitMaskLimitAndWaitPreconditions) {
  // 0x1FFF covers the low thirteen bits, so 0x2000 is the first bit outside the accepted range.
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_SET_WAIT_MASK, Bytes(uint32_t{0x2000})), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_SET_WAIT_MASK, Bytes(uint32_t{0x1FFF})), STATUS_SUCCESS);
  auto g = Ioctl(IOCTL_SERIAL_GET_WAIT_MASK, {}, 4);
  EXPECT_EQ(Out32(*g), 0x1FFFu);
  SetWaitMask(0);
  EXPECT_EQ(Wait()->status, STATUS_INVALID_PARAMETER);  // mask 0
  SetWaitMask(EV_CTS);
  auto first = Wait();
  EXPECT_FALSE(first->completed());
  EXPECT_EQ(Wait()->status, STATUS_INVALID_PARAMETER);  // a second wait
  EXPECT_FALSE(first->completed());
}

TEST_F(EventsTest, EventCharacterGivesRxCharAndRxFlagInOneWait) {
  ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_SET_CHARS, Bytes(SERIAL_CHARS{0, 0, 0, '\n', 0x11, 0x13})),
            STATUS_SUCCESS);
  SetWaitMask(EV_RXCHAR | EV_RXFLAG);
  auto w = Wait();
  Receive("\n");
  ASSERT_TRUE(w->completed());
  // One byte raises both events, and they must be gathered before the wait completes. Completing
  // on EV_RXCHAR alone would leave EV_RXFLAG for a second wait.
  EXPECT_EQ(Out32(*w), EV_RXCHAR | EV_RXFLAG);
  EXPECT_EQ(w->information, 4u);
}

TEST_F(EventsTest, EventSignalledTwiceBeforeAWaitIsReportedOnce) {
  SetWaitMask(EV_CTS | EV_DSR);
  // Bit 0x10 is CTS. Its rise and fall are two changes but leave one recorded event, so the first
  // wait takes it and the next stays pending.
  port_.SetModemLines(0x10);
  port_.SetModemLines(0x00);
  auto w = Wait();
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(Out32(*w), EV_CTS);
  auto next = Wait();
  EXPECT_FALSE(next->completed());
  port_.SetModemLines(0x20);
  EXPECT_EQ(Out32(*next), EV_DSR);
}

TEST_F(EventsTest, EventsAreTakenOldestFirst) {
  SetWaitMask(EV_CTS | EV_DSR | EV_ERR);
  port_.SetModemLines(0x20);            // DSR
  port_.ReportLineStatus(kLsrOverrun);  // ERR
  port_.SetModemLines(0x30);            // CTS
  port_.SetModemLines(0x20);            // CTS again: moves to the end? it is the newest already
  std::vector<uint32_t> got;
  // Each wait takes one event, though three are recorded. A wait that returned no bytes would read
  // as 0 through Out32 and fail the comparison.
  for (int i = 0; i < 3; ++i) got.push_back(Out32(*Wait()));
  EXPECT_EQ(got, (std::vector<uint32_t>{EV_DSR, EV_ERR, EV_CTS}));
}

TEST_F(EventsTest, SetWaitMaskCompletesAPendingWaitWithZero) {
  SetWaitMask(EV_RXCHAR);
  auto w = Wait();
  // A new mask ends the old wait with success and zero events, even though EV_RXCHAR is in both
  // masks.
  SetWaitMask(EV_RXCHAR | EV_CTS);
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(Out32(*w), 0u);
}

TEST_F(EventsTest, NewMaskDropsEventsOutsideIt) {
  SetWaitMask(EV_RXCHAR | EV_CTS);
  Receive("a");
  port_.SetModemLines(0x10);
  // EV_RXCHAR was recorded before EV_CTS, so it would be reported first if it outlived the mask
  // change.
  SetWaitMask(EV_CTS);
  EXPECT_EQ(Out32(*Wait()), EV_CTS);
}

TEST_F(EventsTest, CancelledWaitAndRx80Full) {
  SetWaitMask(EV_RX80FULL);
  auto w = Wait();
  // Cancelling must free the place of the pending wait, or the next one would be refused as a
  // second wait.
  w->Cancel();
  EXPECT_EQ(w->status, STATUS_CANCELLED);
  auto w2 = Wait();
  std::string burst(3276, 'x');  // 4/5 of the 4096-byte ring
  // 4096 * 4 / 5 gives a mark of 3276, so 3275 bytes stay one short and the next byte reaches it.
  Receive(burst.substr(0, 3275));
  EXPECT_FALSE(w2->completed());
  Receive("y");
  ASSERT_TRUE(w2->completed());
  EXPECT_EQ(Out32(*w2), EV_RX80FULL);
}

TEST_F(EventsTest, NullStrippingAndDataMask) {
  SetHandflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_NULL_STRIPPING);
  // An interval of MAXULONG with zero totals makes a read return at once with whatever is
  // buffered, here two bytes out of eight.
  SetTimeouts(MAXULONG, 0, 0);
  const uint8_t in[] = {0x00, 0xC1, 0x00, 0x42};
  port_.ReceiveBytes(in, sizeof in);
  auto r = Read(8);
  EXPECT_EQ(r->output, (std::vector<uint8_t>{0x41, 0x42}));  // 7 data bits by default
}

// Received bytes fill the pending read, complete it, go on into the next
// read and then the ring alike whether they are stored in blocks (nothing
// per byte to do) or byte by byte (EV_RXCHAR wanted); the data mask applies
// to both.
TEST_F(EventsTest, BlocksAndSingleBytesFillReadsAndTheRingAlike) {
  for (const bool per_byte : {false, true}) {
    SCOPED_TRACE(per_byte ? "byte by byte" : "in blocks");
    // The first pass leaves bytes in the ring, which would otherwise be served to the reads of the
    // second.
    ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_PURGE, Bytes(uint32_t{SERIAL_PURGE_RXCLEAR})), STATUS_SUCCESS);
    SetWaitMask(per_byte ? EV_RXCHAR : 0);
    // Only a total timeout is set and no simulated time passes, so the reads can complete only by
    // being filled.
    SetTimeouts(0, 0, 1000);
    std::vector<uint8_t> in(5000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 13 + 0x80);
    auto first = Read(700);
    auto second = Read(300);
    const size_t used = port_.ReceiveBytes(in.data(), in.size());
    EXPECT_EQ(used, in.size());  // no flow control: the excess is lost
    ASSERT_TRUE(first->completed());
    ASSERT_TRUE(second->completed());
    ASSERT_EQ(first->output.size(), 700u);
    ASSERT_EQ(second->output.size(), 300u);
    for (size_t i = 0; i < 700; ++i) ASSERT_EQ(first->output[i], in[i] & 0x7F) << i;
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(second->output[i], in[700 + i] & 0x7F) << i;
    // The ring filled up to its kept room; the second read then took its
    // bytes from there.
    EXPECT_EQ(port_.ReadRingCount(), 4095u - 300u);
    // Of the 5000 bytes, 700 went to the first read, 4095 into the ring and 205 were lost. The
    // second read took 300 from the ring, so the next byte out is in[1000].
    auto rest = Read(10);
    ASSERT_TRUE(rest->completed());
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(rest->output[i], in[1000 + i] & 0x7F) << i;
  }
}

TEST_F(EventsTest, BurstWithoutInputFlowControlLosesTheExcessSilently) {
  std::string burst(5000, 'b');
  // The ring keeps 4095 bytes and 905 are dropped, yet the returned count covers all 5000 and no
  // error bit is set.
  size_t used = port_.ReceiveBytes(reinterpret_cast<const uint8_t*>(burst.data()), burst.size());
  EXPECT_EQ(used, burst.size());
  EXPECT_EQ(port_.ReadRingCount(), 4095u);  // the loop keeps two bytes of room
  EXPECT_EQ(port_.Settings().errors, 0u);
}

TEST_F(EventsTest, BurstWithRtsHandshakeLosesNothing) {
  SetHandflow(SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE);
  std::vector<uint8_t> burst(6000);
  // Values stop at 126, so the default 7-bit mask leaves them unchanged and the result can be
  // compared byte for byte.
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i % 127);
  dev_.Feed(port_, burst);
  Pump();
  EXPECT_GT(dev_.PendingReceive(), 0u);  // the rest waits on the device side
  std::vector<uint8_t> got;
  while (got.size() < burst.size()) {
    auto r = Read(1000);
    // The read makes room in the ring, and the pump then moves more of the held bytes over from
    // the device.
    Pump();
    ASSERT_TRUE(r->completed());
    got.insert(got.end(), r->output.begin(), r->output.end());
  }
  EXPECT_EQ(got, burst);
  EXPECT_EQ(port_.Settings().errors, 0u);
}

TEST_F(EventsTest, QueueOverrunOfDeliveredBytesSetsTheErrorAndErrorChar) {
  SetHandflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_ERROR_CHAR);
  ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_SET_CHARS, Bytes(SERIAL_CHARS{0, '#', 0, 0, 0x11, 0x13})),
            STATUS_SUCCESS);
  // This is one byte more than the 4096-byte ring holds. The overrun is counted once, and the
  // error character ends up as the last byte read.
  std::vector<uint8_t> fill(4097, 'f');
  port_.DeliverBytes(fill.data(), fill.size());
  EXPECT_EQ(port_.Settings().errors, SERIAL_ERROR_QUEUEOVERRUN);
  EXPECT_EQ(port_.Stats().BufferOverrunErrorCount, 1u);
  auto r = Read(4096);
  EXPECT_EQ(r->output.back(), '#');
}

TEST_F(EventsTest, ErrorAbortCancelsReadsAndWritesUntilTheErrorsAreRead) {
  SetHandflow(SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, SERIAL_RTS_CONTROL);
  // The device leaves the written bytes alone, so the write is still pending when the error
  // arrives.
  dev_.set_auto_take(false);
  auto rd = Read(10);
  auto wr = Write(Str("out"));
  port_.ReportLineStatus(kLsrOverrun);
  ASSERT_TRUE(rd->completed());
  ASSERT_TRUE(wr->completed());
  EXPECT_EQ(rd->status, STATUS_CANCELLED);
  EXPECT_EQ(wr->status, STATUS_CANCELLED);
  // Requests issued after the error are cancelled too, until the status query below reads and
  // clears the errors. The statistics keep their count.
  EXPECT_EQ(Read(1)->status, STATUS_CANCELLED);
  EXPECT_EQ(Write(Str("x"))->status, STATUS_CANCELLED);
  auto cs = Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
  SERIAL_STATUS s{};
  std::memcpy(&s, cs->output.data(), 20);
  EXPECT_EQ(s.Errors, SERIAL_ERROR_OVERRUN);
  EXPECT_EQ(port_.Stats().SerialOverrunErrorCount, 1u);
  auto again = Read(1);
  EXPECT_FALSE(again->completed());
  Receive("k");
  EXPECT_EQ(again->status, STATUS_SUCCESS);
}

TEST_F(EventsTest, LineErrorsAndBreak) {
  SetWaitMask(EV_ERR | EV_BREAK);
  SetHandflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_BREAK_CHAR);
  ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_SET_CHARS, Bytes(SERIAL_CHARS{0, 0, '*', 0, 0x11, 0x13})),
            STATUS_SUCCESS);
  port_.ReportLineStatus(kLsrBreak | kLsrParity);  // parity is not counted with a break
  EXPECT_EQ(Out32(*Wait()), EV_BREAK);
  EXPECT_EQ(port_.Settings().errors, SERIAL_ERROR_BREAK);
  EXPECT_EQ(port_.Stats().ParityErrorCount, 0u);
  // The break also puts the break character, the third field set above, into the received data.
  EXPECT_EQ(Read(1)->output, Str("*"));
  port_.ReportLineStatus(kLsrParity);
  EXPECT_EQ(Out32(*Wait()), EV_ERR);
  EXPECT_EQ(port_.Stats().ParityErrorCount, 1u);
}

TEST_F(EventsTest, RingIndicatorSignalsOnTheTrailingEdgeOnly) {
  SetWaitMask(EV_RING);
  auto w = Wait();
  // Bit 0x40 is the ring indicator. Its rise records nothing; the fall back to zero completes the
  // wait.
  port_.SetModemLines(0x40);
  EXPECT_FALSE(w->completed());
  port_.SetModemLines(0x00);
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(Out32(*w), EV_RING);
}

}  // namespace
}  // namespace portvane::serial::testing
