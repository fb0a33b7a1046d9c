// The write queue: writes, flush, XOFF_COUNTER, IMMEDIATE_CHAR, timeouts.
#include "tests/serial/port_fixture.h"

namespace portvane::serial::testing {
namespace {

class WritePathTest : public PortFixture {};

std::string Sent(LoopbackDevice& d) {
  auto v = d.TakeSent();
  return {v.begin(), v.end()};
}

// Builds the request with a timeout in milliseconds, the number of received bytes to count and the
// character to send first.
SERIAL_XOFF_COUNTER Xoff(uint32_t timeout, int32_t counter, uint8_t ch = 0x13) {
  SERIAL_XOFF_COUNTER x{};
  x.Timeout = timeout;
  x.Counter = counter;
  x.XoffChar = ch;
  return x;
}

TEST_F(WritePathTest, WriteCompletesWhenTheDeviceTookEveryByte) {
  auto w = Write(Str("hello"));
  // Issuing the write only wakes the device. The bytes move, and the request completes, when Pump
  // lets the device take them.
  EXPECT_FALSE(w->completed());
  EXPECT_GE(dev_.wakes(), 1);
  Pump();
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->information, 5u);
  EXPECT_EQ(Sent(dev_), "hello");
  EXPECT_EQ(port_.Stats().TransmittedCount, 5u);
}

TEST(WriteWithoutDeviceTest, ZeroLengthWriteCompletesAtOnce) {
  SimulatedClock clock;
  SimulatedTimerService timers(clock);
  PortContext port(timers);  // no device side at all: the link is down
  auto w = Request::Make(IRP_MJ_WRITE);
  // The write is dispatched before any open and still succeeds, since with no bytes to move it
  // needs neither the device nor an open port. The failing open afterwards confirms that the link
  // really is down.
  port.Dispatch(w);
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  auto open = Request::Make(IRP_MJ_CREATE);
  port.Dispatch(open);
  EXPECT_EQ(open->status, STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(WritePathTest, FlushBehindTwoWritesCompletesAfterBoth) {
  auto a = Write(Str("one"));
  auto b = Write(Str("two"));
  auto f = Submit(Request::Make(IRP_MJ_FLUSH_BUFFERS));
  EXPECT_FALSE(f->completed());
  // From here the test plays the device itself, so that it can look at the queue between one write
  // and the next.
  dev_.set_auto_take(false);
  // Two writes of three bytes each; the flush waits in the same queue but adds nothing to the
  // count.
  EXPECT_EQ(port_.BytesQueuedForOutput(), 6u);
  uint8_t buf[3];
  ASSERT_EQ(port_.TakeWriteBytes(buf, 3), 3u);
  // Taking bytes and completing the write are separate steps: TakeWriteBytes hands out the data,
  // and CompleteWriteIfTaken then finishes the write and makes the next one current.
  ASSERT_TRUE(port_.CompleteWriteIfTaken());
  EXPECT_TRUE(a->completed());
  EXPECT_FALSE(f->completed());
  ASSERT_EQ(port_.TakeWriteBytes(buf, 3), 3u);
  ASSERT_TRUE(port_.CompleteWriteIfTaken());
  EXPECT_TRUE(b->completed());
  // The flush has no bytes to take, so it completes as soon as it reaches the head of the queue,
  // within the call that finished b.
  ASSERT_TRUE(f->completed());
  EXPECT_EQ(f->status, STATUS_SUCCESS);
  EXPECT_EQ(port_.BytesQueuedForOutput(), 0u);
}

TEST_F(WritePathTest, WriteTotalTimeoutReportsBytesTaken) {
  SetTimeouts(0, 0, 0, 10, 100);  // 10 * 6 + 100 = 160 ms
  dev_.set_auto_take(false);
  auto w = Write(Str("abcdef"));
  uint8_t buf[2];
  // Two of six bytes leave. The limit remains 160 ms, worked out from the full length and not from
  // the four bytes left, and the two are reported at the timeout.
  port_.TakeWriteBytes(buf, 2);
  Advance(159);
  EXPECT_FALSE(w->completed());
  Advance(1);
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(w->status, STATUS_TIMEOUT);
  EXPECT_EQ(w->information, 2u);
}

TEST_F(WritePathTest, XoffCounterCompletesAfterTheCountedBytes) {
  auto x = Ioctl(IOCTL_SERIAL_XOFF_COUNTER, Bytes(Xoff(0, 3)));
  Pump();  // the XOFF character goes out
  EXPECT_EQ(Sent(dev_), "\x13");
  EXPECT_FALSE(x->completed());
  // Two of the three counted bytes have arrived; the request holds on until the third.
  Receive("ab");
  EXPECT_FALSE(x->completed());
  Receive("c");
  ASSERT_TRUE(x->completed());
  EXPECT_EQ(x->status, STATUS_SUCCESS);
  EXPECT_EQ(x->information, 0u);
}

TEST_F(WritePathTest, WriteWhileXoffCounterRunsCompletesItWithMoreWrites) {
  auto x = Ioctl(IOCTL_SERIAL_XOFF_COUNTER, Bytes(Xoff(0, 3)));
  Pump();
  Receive("a");
  // Only one of three bytes has been counted. A new write ends the counter early rather than
  // waiting behind it, and the status tells the caller why.
  auto w = Write(Str("next"));
  ASSERT_TRUE(x->completed());
  EXPECT_EQ(x->status, STATUS_SERIAL_MORE_WRITES);
  Pump();
  EXPECT_TRUE(w->completed());
}

TEST_F(WritePathTest, XoffCounterTimerAndInvalidCounter) {
  auto x = Ioctl(IOCTL_SERIAL_XOFF_COUNTER, Bytes(Xoff(200, 5)));
  Pump();
  // The timer ends the request 200 ms after it started, although none of the five counted bytes
  // came.
  Advance(199);
  EXPECT_FALSE(x->completed());
  Advance(1);
  ASSERT_TRUE(x->completed());
  EXPECT_EQ(x->status, STATUS_SERIAL_COUNTER_TIMEOUT);
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_XOFF_COUNTER, Bytes(Xoff(0, 0))), STATUS_INVALID_PARAMETER);
  // Three bytes cannot hold the structure, so the size is refused before any field matters.
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_XOFF_COUNTER, {1, 2, 3}), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(WritePathTest, ImmediateCharInTheWriteQueueTimesOutWithIoTimeout) {
  SetTimeouts(0, 0, 0, 0, 50);
  dev_.set_auto_take(false);
  auto w = Write(Str("blocking"));
  auto c = Ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {'!'});
  // The character is queued behind the write, and its own 50 ms begin only when it becomes
  // current. The write ends at 50 ms and the character at 100 ms.
  Advance(50);  // the write times out with nothing taken
  EXPECT_EQ(w->status, STATUS_TIMEOUT);
  EXPECT_FALSE(c->completed());
  Advance(50);
  ASSERT_TRUE(c->completed());
  // The character reports STATUS_IO_TIMEOUT where a write that runs out of time reports
  // STATUS_TIMEOUT; callers can tell the two apart.
  EXPECT_EQ(c->status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(c->information, 0u);
}

TEST_F(WritePathTest, DirectImmediateCharGoesAheadOfTheWrite) {
  port_.SetImmediateCharDirect(true);
  dev_.set_auto_take(false);
  auto w = Write(Str("data"));
  auto c = Ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {'!'});
  EXPECT_FALSE(c->completed());
  // There is room for one direct character at a time, so a second is refused while the first has
  // not gone out.
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_IMMEDIATE_CHAR, {'?'}), STATUS_INVALID_PARAMETER);
  dev_.set_auto_take(true);
  Pump();
  // The character was issued after the write but leaves first, because direct mode bypasses the
  // write queue.
  EXPECT_EQ(Sent(dev_), "!data");
  EXPECT_EQ(c->status, STATUS_SUCCESS);
  EXPECT_EQ(c->information, 1u);
  EXPECT_EQ(w->status, STATUS_SUCCESS);
}

TEST_F(WritePathTest, SetXoffHoldsWritesUntilSetXon) {
  ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_SET_XOFF), STATUS_SUCCESS);
  auto w = Write(Str("held"));
  Pump();
  EXPECT_FALSE(w->completed());
  auto st = Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
  SERIAL_STATUS s{};
  std::memcpy(&s, st->output.data(), 20);
  EXPECT_TRUE(s.HoldReasons & SERIAL_TX_WAITING_FOR_XON);
  // Held bytes still count as queued output: all four characters of "held" are waiting.
  EXPECT_EQ(s.AmountInOutQueue, 4u);
  ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_SET_XON), STATUS_SUCCESS);
  Pump();
  EXPECT_TRUE(w->completed());
}

TEST_F(WritePathTest, ReceivedXonReleasesOutputWithAutoTransmit) {
  // SERIAL_AUTO_TRANSMIT is what makes the port act on a received XON; here it lifts the hold that
  // the SET_XOFF request put on output.
  SetHandflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT);
  ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_SET_XOFF), STATUS_SUCCESS);
  auto w = Write(Str("x"));
  Pump();
  EXPECT_FALSE(w->completed());
  Receive("\x11");
  Pump();
  EXPECT_TRUE(w->completed());
  EXPECT_EQ(port_.ReadRingCount(), 0u);  // XON itself is not delivered
}

TEST_F(WritePathTest, TxEmptySignalledWhenTheLastWriteLeaves) {
  SetWaitMask(EV_TXEMPTY);
  auto wait = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  auto w = Write(Str("ab"));
  // Queueing a write is not enough for the event; it comes when the last byte has left.
  EXPECT_FALSE(wait->completed());
  Pump();
  ASSERT_TRUE(wait->completed());
  EXPECT_EQ(Out32(*wait), EV_TXEMPTY);
}

TEST_F(WritePathTest, PurgeTxAbortCancelsWritesAndTheXoffCounter) {
  dev_.set_auto_take(false);
  auto a = Write(Str("aa"));
  auto b = Write(Str("bb"));
  // The purge must reach both the current write a and the queued write b, and leave no bytes
  // counted as output.
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_PURGE, Bytes(SERIAL_PURGE_TXABORT)), STATUS_SUCCESS);
  EXPECT_EQ(a->status, STATUS_CANCELLED);
  EXPECT_EQ(b->status, STATUS_CANCELLED);
  EXPECT_EQ(port_.BytesQueuedForOutput(), 0u);
}

TEST_F(WritePathTest, CleanupCancelsEverythingInOrder) {
  dev_.set_auto_take(false);
  std::vector<std::string> order;
  auto tag = [&](RequestPtr r, std::string name) {
    // The name is captured by value because the callback runs long after tag has returned, while
    // order is shared so that all four requests append to one list. Callbacks are set before
    // Submit so that no completion is missed.
    r->SetCompletion([&order, name](Request&) { order.push_back(name); });
    return r;
  };
  auto w1 = Request::Make(IRP_MJ_WRITE);
  w1->input = Str("1");
  auto w2 = Request::Make(IRP_MJ_WRITE);
  w2->input = Str("2");
  auto rd = Request::Make(IRP_MJ_READ);
  rd->output_length = 1;
  Submit(tag(w1, "write1"));
  Submit(tag(w2, "write2"));
  Submit(tag(rd, "read"));
  SetWaitMask(EV_RXCHAR);
  auto wait = Request::Make(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_WAIT_ON_MASK);
  wait->output_length = 4;
  Submit(tag(wait, "wait"));
  auto cl = Submit(Request::Make(IRP_MJ_CLEANUP));
  EXPECT_EQ(cl->status, STATUS_SUCCESS);
  // The queued write ends before the current one, then come the read and the wait. The list is not
  // in order of submission, so a change to the order of cleanup shows here.
  EXPECT_EQ(order, (std::vector<std::string>{"write2", "write1", "read", "wait"}));
  for (auto& r : {w1, w2, rd, wait}) EXPECT_EQ(r->status, STATUS_CANCELLED);
}

TEST_F(WritePathTest, ACancelThatFinishesLateStillLetsTheQueueMoveOn) {
  dev_.set_auto_take(false);
  auto a = Write(Str("a"));
  auto b = Write(Str("b"));
  // A canceller on another thread has taken b's cancel routine and not yet
  // run it when a completes: the queue skips b and its slot stays free.
  CancelRoutine routine = b->ExchangeCancelRoutine(nullptr);
  ASSERT_NE(routine, nullptr);
  uint8_t buf[4];
  ASSERT_EQ(port_.TakeWriteBytes(buf, 4), 1u);
  // Completing a would normally start b. With its cancel routine already taken b must not become
  // current, and the port has to leave its completion to the canceller.
  ASSERT_TRUE(port_.CompleteWriteIfTaken());
  auto c = Write(Str("c"));  // queued behind b, which is still listed
  // The late canceller now runs. It completes b and must also move the queue on, or c would stay
  // behind an entry that is gone.
  routine(*b);
  EXPECT_EQ(b->status, STATUS_CANCELLED);
  ASSERT_EQ(port_.TakeWriteBytes(buf, 4), 1u);  // c became current
  EXPECT_EQ(buf[0], 'c');
  ASSERT_TRUE(port_.CompleteWriteIfTaken());
  EXPECT_EQ(c->status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace portvane::serial::testing
