// Completion without the port lock, event delivery corner cases and the
// buffer descriptor's in-flight bookkeeping.
#include <chrono>
#include <future>

#include "tests/serial/port_fixture.h"

namespace portvane::serial::testing {
namespace {

class CompletionLockTest : public PortFixture {
 protected:
  // Issues r with a completion callback that asks the port for its settings
  // from another thread; that call finishes at once only if the completion
  // runs without the port lock.
  bool CompletesUnlocked(RequestPtr r) {
    std::future<void> probe;
    bool unlocked = false;
    r->SetCompletion([&](Request&) {
      probe = std::async(std::launch::async, [this] { (void)port_.Settings(); });
      unlocked = probe.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    });
    Submit(r);
    EXPECT_TRUE(r->completed());
    if (probe.valid()) probe.get();
    return unlocked;
  }
};

TEST_F(CompletionLockTest, RequestsRefusedAtDispatchCompleteWithoutThePortLock) {
  // Each case leaves the port as the next one needs it.
  SetHandflow(SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, SERIAL_RTS_CONTROL);
  port_.ReportLineStatus(kLsrFraming);
  auto rd = Request::Make(IRP_MJ_READ);
  rd->output_length = 4;
  EXPECT_TRUE(CompletesUnlocked(rd));
  EXPECT_EQ(rd->status, STATUS_CANCELLED);

  auto wr = Request::Make(IRP_MJ_WRITE);
  wr->input = Str("x");
  EXPECT_TRUE(CompletesUnlocked(wr));
  EXPECT_EQ(wr->status, STATUS_CANCELLED);

  auto again = Request::Make(IRP_MJ_CREATE);
  EXPECT_TRUE(CompletesUnlocked(again));
  EXPECT_EQ(again->status, STATUS_ACCESS_DENIED);

  auto qs = Request::Make(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_QUEUE_SIZE);
  qs->input = Bytes(SERIAL_QUEUE_SIZE{64, 64});  // smaller than the ring: done at once
  EXPECT_TRUE(CompletesUnlocked(qs));
  EXPECT_EQ(qs->status, STATUS_SUCCESS);

  port_.SetImmediateCharDirect(true);
  dev_.set_auto_take(false);
  auto first = Ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {'!'});
  EXPECT_FALSE(first->completed());
  auto second = Request::Make(IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR);
  second->input = {'?'};
  EXPECT_TRUE(CompletesUnlocked(second));
  EXPECT_EQ(second->status, STATUS_INVALID_PARAMETER);
}


class EventCornerTest : public PortFixture {
 protected:
  RequestPtr Wait() { return Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4); }
};

TEST_F(EventCornerTest, EventCharacterWakesAWaitForRxCharAlone) {
  struct Case {
    uint8_t event_char;
    uint8_t received;
  };
  // The default event character is 0, so a received NUL is the event
  // character too.
  for (const Case c : {Case{'\n', '\n'}, Case{0, 0}}) {
    ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_SET_CHARS,
                          Bytes(SERIAL_CHARS{0, 0, 0, c.event_char, 0x11, 0x13})),
              STATUS_SUCCESS);
    SetWaitMask(EV_RXCHAR);
    auto w = Wait();
    ASSERT_FALSE(w->completed());
    port_.ReceiveBytes(&c.received, 1);
    ASSERT_TRUE(w->completed()) << int(c.event_char);
    EXPECT_EQ(Out32(*w), EV_RXCHAR);
  }
}

TEST_F(EventCornerTest, EntryPutBackAfterTheRxPairCountsAsTheNewest) {
  ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_SET_CHARS, Bytes(SERIAL_CHARS{0, 0, 0, '\n', 0x11, 0x13})),
            STATUS_SUCCESS);
  SetWaitMask(EV_RXCHAR | EV_RXFLAG | EV_CTS | EV_DSR);
  Receive("\n");             // RXCHAR RXFLAG
  port_.SetModemLines(0x10);  // RXCHAR RXFLAG CTS
  Receive("a");               // RXFLAG CTS RXCHAR
  port_.SetModemLines(0x30);  // RXFLAG CTS RXCHAR DSR
  // The pair is taken together; CTS, taken along with it, goes back to the
  // end: DSR CTS.
  EXPECT_EQ(Out32(*Wait()), EV_RXCHAR | EV_RXFLAG);
  port_.SetModemLines(0x10);  // DSR again: it moves behind CTS
  EXPECT_EQ(Out32(*Wait()), EV_CTS);
  EXPECT_EQ(Out32(*Wait()), EV_DSR);
}

class ReadCancelTest : public PortFixture {};

TEST_F(ReadCancelTest, ReadCancelledBeforeItStartsLeavesTheBufferedBytes) {
  Receive("ab");
  auto r = Request::Make(IRP_MJ_READ);
  r->output_length = 4;  // more than is buffered: it would have to wait
  r->Cancel();           // cancelled on its way in, before any routine is armed
  Submit(r);
  ASSERT_TRUE(r->completed());
  EXPECT_EQ(r->status, STATUS_CANCELLED);
  EXPECT_EQ(r->information, 0u);
  EXPECT_EQ(port_.ReadRingCount(), 2u);
  SetTimeouts(MAXULONG, 0, 0);
  EXPECT_EQ(Read(4)->output, Str("ab"));
}

class TxEmptyTest : public PortFixture {};

TEST_F(TxEmptyTest, AFlushAfterTheLastWriteSignalsNoSecondTxEmpty) {
  SetWaitMask(EV_TXEMPTY);
  Write(Str("ab"));
  Pump();
  EXPECT_EQ(Out32(*Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4)), EV_TXEMPTY);
  auto flush = Submit(Request::Make(IRP_MJ_FLUSH_BUFFERS));
  ASSERT_TRUE(flush->completed());
  // Nothing was sent since the last EV_TXEMPTY: the next wait waits for the
  // next write to go out.
  auto wait = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  EXPECT_FALSE(wait->completed());
  Write(Str("c"));
  EXPECT_FALSE(wait->completed());
  Pump();
  ASSERT_TRUE(wait->completed());
  EXPECT_EQ(Out32(*wait), EV_TXEMPTY);
}

}  // namespace
}  // namespace portvane::serial::testing
