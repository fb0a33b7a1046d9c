// The read path: every COMMTIMEOUTS case, interval and total timers.
#include "tests/serial/port_fixture.h"

namespace portvane::serial::testing {
namespace {

class ReadPathTest : public PortFixture {};

// Equality with a short string also needs output cut to the bytes delivered: "abc" after Read(10)
// matches only if the buffer holds three bytes, not ten.
std::string Got(const RequestPtr& r) { return {r->output.begin(), r->output.end()}; }

TEST_F(ReadPathTest, MaxulongIntervalWithoutTotalsReturnsAtOnce) {
  SetTimeouts(MAXULONG, 0, 0);
  auto empty = Read(10);
  ASSERT_TRUE(empty->completed());
  EXPECT_EQ(empty->status, STATUS_SUCCESS);
  // Finding nothing counts as success with zero bytes here, not as a timeout.
  EXPECT_EQ(empty->information, 0u);
  Receive("abc");
  auto some = Read(10);
  ASSERT_TRUE(some->completed());
  EXPECT_EQ(Got(some), "abc");
}

TEST_F(ReadPathTest, MaxulongMultiplierReturnsOnFirstByteOrAfterConstant) {
  SetTimeouts(MAXULONG, MAXULONG, 500);
  auto r = Read(100);
  EXPECT_FALSE(r->completed());
  Advance(100);
  Receive("x");
  ASSERT_TRUE(r->completed());
  // One byte out of 100 ends the read with success; the constant is only the limit on waiting for
  // that first byte.
  EXPECT_EQ(r->status, STATUS_SUCCESS);
  EXPECT_EQ(Got(r), "x");

  auto idle = Read(100);
  // The 500 ms count from the start of this read: still pending at 499, ended at 500.
  Advance(499);
  EXPECT_FALSE(idle->completed());
  Advance(1);
  ASSERT_TRUE(idle->completed());
  EXPECT_EQ(idle->status, STATUS_TIMEOUT);
  EXPECT_EQ(idle->information, 0u);
}

TEST_F(ReadPathTest, MaxulongIntervalWithConstantMaxulongWaitsForAllBytes) {
  SetTimeouts(MAXULONG, 0, MAXULONG);
  auto r = Read(4);
  Receive("ab");
  // An hour passes with two of four bytes in hand. A constant of MAXULONG must not be taken as a
  // very long total timer, which the check on NextDeadline below would reveal.
  Advance(3600 * 1000);
  EXPECT_FALSE(r->completed());
  EXPECT_EQ(timers_.NextDeadline(), -1);  // no timer runs
  Receive("cd");
  ASSERT_TRUE(r->completed());
  EXPECT_EQ(Got(r), "abcd");
}

TEST_F(ReadPathTest, MaxulongIntervalWithFiniteTotalsReturnsIfAny) {
  SetTimeouts(MAXULONG, 10, 100);  // 10 * 5 + 100 = 150 ms
  auto r = Read(5);
  Advance(149);
  EXPECT_FALSE(r->completed());
  Advance(1);
  ASSERT_TRUE(r->completed());
  EXPECT_EQ(r->status, STATUS_TIMEOUT);
  // Bytes already there complete a read at once; a read that found none
  // waits for all its bytes or the total timer.
  Receive("p");
  auto at_once = Read(5);
  ASSERT_TRUE(at_once->completed());
  EXPECT_EQ(Got(at_once), "p");
  auto s = Read(5);
  Receive("q");
  EXPECT_FALSE(s->completed());
  // The byte "q" neither completes the read nor restarts its clock, so the total still ends 150 ms
  // after the read was issued.
  Advance(150);
  ASSERT_TRUE(s->completed());
  EXPECT_EQ(s->status, STATUS_TIMEOUT);
  EXPECT_EQ(Got(s), "q");
}

TEST_F(ReadPathTest, IntervalNeverExpiresBeforeTheFirstByte) {
  SetTimeouts(50, 0, 0);
  auto r = Read(10);
  // With no totals set, a full minute without data must leave the read pending, because silence is
  // measured from a received byte.
  Advance(60 * 1000);
  EXPECT_FALSE(r->completed());
  Receive("a");
  Advance(49);
  EXPECT_FALSE(r->completed());
  Advance(50);  // a poll (every 20 ms) after 50 ms of silence ends it
  ASSERT_TRUE(r->completed());
  EXPECT_EQ(r->status, STATUS_TIMEOUT);
  EXPECT_EQ(Got(r), "a");
}

TEST_F(ReadPathTest, IntervalStartsAtOnceWithBufferedBytes) {
  Receive("1234");
  SetTimeouts(50, 0, 0);
  auto r = Read(10);
  EXPECT_FALSE(r->completed());
  // The bytes arrived before the read, so no further byte is needed to start the interval. 80 ms
  // is more than the 50 + 20 = 70 ms upper bound.
  Advance(80);  // 50 ms plus at most one poll period (20 ms)
  ASSERT_TRUE(r->completed());
  EXPECT_EQ(r->status, STATUS_TIMEOUT);
  EXPECT_EQ(Got(r), "1234");
}

TEST_F(ReadPathTest, BytesWithinTheIntervalKeepTheReadAlive) {
  SetTimeouts(50, 0, 0);
  auto r = Read(10);
  for (int i = 0; i < 5; ++i) {
    Receive("z");
    // Each gap of 40 ms is shorter than the 50 ms interval, yet the five gaps add up to 200 ms.
    // The read survives only if every byte restarts the measurement.
    Advance(40);
  }
  EXPECT_FALSE(r->completed());
  // 40 ms of silence have already passed, so this brings it to 140 ms, well past 50 ms plus a
  // poll.
  Advance(100);
  ASSERT_TRUE(r->completed());
  EXPECT_EQ(Got(r), "zzzzz");
}

TEST_F(ReadPathTest, TotalTimeoutReportsTheBytesSoFar) {
  SetTimeouts(0, 10, 50);  // 10 * 8 + 50 = 130 ms
  auto r = Read(8);
  Receive("abc");
  // Bytes received at the start leave the total alone, and an interval of 0 puts no limit on the
  // silence after them.
  Advance(129);
  EXPECT_FALSE(r->completed());
  Advance(1);
  ASSERT_TRUE(r->completed());
  EXPECT_EQ(r->status, STATUS_TIMEOUT);
  EXPECT_EQ(Got(r), "abc");
}

TEST_F(ReadPathTest, FullReadCompletesAndTheNextReadTakesTheRest) {
  auto a = Read(3);
  auto b = Read(3);
  // One delivery of seven bytes must serve both reads in the order they were issued: three for a,
  // three for b, and "g" stays in the ring.
  Receive("abcdefg");
  ASSERT_TRUE(a->completed());
  ASSERT_TRUE(b->completed());
  EXPECT_EQ(Got(a), "abc");
  EXPECT_EQ(Got(b), "def");
  EXPECT_EQ(port_.ReadRingCount(), 1u);
}

TEST_F(ReadPathTest, ZeroLengthReadCompletesAtOnce) {
  auto r = Read(0);
  ASSERT_TRUE(r->completed());
  EXPECT_EQ(r->status, STATUS_SUCCESS);
}

TEST_F(ReadPathTest, CancelledReadReportsNothingAndTheNextStarts) {
  auto a = Read(4);
  auto b = Read(2);
  a->Cancel();
  ASSERT_TRUE(a->completed());
  EXPECT_EQ(a->status, STATUS_CANCELLED);
  EXPECT_EQ(a->information, 0u);
  // Cancelling a makes b the current read, but b has no data yet and must wait for its own bytes.
  EXPECT_FALSE(b->completed());
  Receive("hi");
  ASSERT_TRUE(b->completed());
  EXPECT_EQ(Got(b), "hi");
}

TEST_F(ReadPathTest, CancelledQueuedReadLeavesTheCurrentOne) {
  auto a = Read(2);
  auto b = Read(2);
  // b is still queued behind a, so it can end without touching the read that is under way.
  b->Cancel();
  EXPECT_EQ(b->status, STATUS_CANCELLED);
  EXPECT_FALSE(a->completed());
  Receive("ok");
  EXPECT_EQ(Got(a), "ok");
}

TEST_F(ReadPathTest, QueueSizeGrowsTheRingKeepingItsContent) {
  Receive("keep");
  auto q = Ioctl(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(SERIAL_QUEUE_SIZE{8192, 0}));
  ASSERT_TRUE(q->completed());
  EXPECT_EQ(q->status, STATUS_SUCCESS);
  auto h = Ioctl(IOCTL_SERIAL_GET_HANDFLOW, {}, 16);
  SERIAL_HANDFLOW hf{};
  std::memcpy(&hf, h->output.data(), 16);
  // Growing the queue also sets the flow control limits anew: 4096 is half of 8192 and 1024 an
  // eighth of it.
  EXPECT_EQ(hf.XonLimit, 4096);
  EXPECT_EQ(hf.XoffLimit, 1024);
  auto p = Ioctl(IOCTL_SERIAL_GET_PROPERTIES, {}, 64);
  SERIAL_COMMPROP cp{};
  std::memcpy(&cp, p->output.data(), 64);
  EXPECT_EQ(cp.CurrentRxQueue, 8192u);
  auto r = Read(4);
  EXPECT_EQ(Got(r), "keep");
}

TEST_F(ReadPathTest, QueueSizeWaitsBehindACurrentReadAndAbsurdSizesFail) {
  auto r = Read(4);
  auto q = Ioctl(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(SERIAL_QUEUE_SIZE{8192, 0}));
  // The ring is not exchanged while a read is current; the request takes its turn behind r and
  // completes once r has its four bytes.
  EXPECT_FALSE(q->completed());
  Receive("abcd");
  EXPECT_TRUE(q->completed());
  EXPECT_EQ(q->status, STATUS_SUCCESS);
  // No read is pending now, so the refusal comes at once instead of waiting in the queue.
  auto huge = Ioctl(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(SERIAL_QUEUE_SIZE{0xFFFFFFFFu, 0}));
  EXPECT_EQ(huge->status, STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
}  // namespace portvane::serial::testing
