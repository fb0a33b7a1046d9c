/*
 * Drives DataPath and TlsReceive through a serial port on simulated time, starting no threads of
 * its own. A test opens the port with a set of flags, submits requests, then moves the path on by
 * completing sends, feeding device status or advancing the clock, and checks the bytes on the
 * link, the request's result and the time it completed. The fake link neither completes a send nor
 * wakes the path when its up flag changes, so with auto_complete off a test calls OnSendComplete
 * itself and Pump to run the next step. The receive tests seal records with one TLS session and
 * open them with another into the port's read buffer.
 */
#include "lanbox/data_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "data_path_fixture.h"
#include "tls/tessel.h"

namespace portvane::lanbox::testing {
namespace {

using serial::IOCTL_SERIAL_IMMEDIATE_CHAR;

// The i / 256 term shifts each block of 256 bytes by one: without it the pattern would repeat,
// since 7 * 256 is a multiple of 256. Bytes 0, 256 and 512 are 0, 1 and 2, so a lost, repeated or
// swapped block shows up in a comparison.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return v;
}
std::vector<uint8_t> Str(const std::string& s) { return {s.begin(), s.end()}; }

// The flags decide when a write completes: under kDelay once its time at the baud rate has passed,
// under kFast as soon as its bytes are taken, even with the send still in flight, and under
// kFollow when the device reports that it has sent everything.
constexpr uint32_t kDelay = 0x000E;
constexpr uint32_t kFast = 0x040C;
constexpr uint32_t kFollow = 0x0400;

class DataPathTest : public DataPathFixture {};

// Both writes are submitted at the same instant, yet the second is timed from the end of the first
// and not from its own submission. 96 characters of 10416 units of 100 ns make 99.99 ms, which is
// the distance expected between the two completions.
TEST_F(DataPathTest, DelayModePacesTwoWritesAtTheBaudRate) {
  Open(kDelay);
  SetBaud(9600);
  const int64_t ct = port_.Settings().char_time;
  ASSERT_EQ(ct, 10416);
  const int64_t start = clock_.Now();
  int64_t t1 = -1, t2 = -1;
  auto w1 = Write(Pattern(96), &t1);
  auto w2 = Write(Pattern(96), &t2);
  // All bytes of the first write are on the link at once; it waits for the brake.
  EXPECT_EQ(link_.Wire().size(), 96u);
  EXPECT_FALSE(w1->completed());
  Advance(Ms(300));
  ASSERT_TRUE(w1->completed());
  ASSERT_TRUE(w2->completed());
  EXPECT_EQ(w1->status, STATUS_SUCCESS);
  EXPECT_EQ(w1->information, 96u);
  EXPECT_EQ(w2->information, 96u);
  // About 100 ms, less one character and one tick.
  EXPECT_EQ(t1 - start, 96 * ct - ct - kTickIncrement);
  EXPECT_GE(t2 - t1, Ms(99));
  EXPECT_LE(t2 - t1, Ms(101));
  EXPECT_EQ(link_.Wire().size(), 192u);
}

// A write whose timeout ends before its brake must not put bytes on the link that it will then
// report as unsent. The 824 ms brake exceeds the 50 ms timeout by 774 ms, or 92.9 characters of
// 8.33 ms; rounded down, 92 bytes are held back and 8 go out. The write ends with STATUS_TIMEOUT
// and a count of 8, which matches the wire.
TEST_F(DataPathTest, WriteTimeoutShorterThanTheBrakeHoldsBytesBack) {
  Open(kDelay);
  SetBaud(1200);
  SetWriteTimeouts(0, 50);
  const int64_t ct = port_.Settings().char_time;
  ASSERT_EQ(ct, 83333);
  const int64_t start = clock_.Now();
  ASSERT_EQ(path_.virtual_end_time(), start);
  int64_t done = -1;
  auto w = Write(Pattern(100), &done);
  // The brake needs about 824 ms; only what fits into 50 ms goes out.
  const uint32_t held = path_.held_back();
  EXPECT_EQ(held, 92u);
  EXPECT_EQ(link_.Wire().size(), 100u - held);
  Advance(Ms(49));
  EXPECT_FALSE(w->completed());
  Advance(Ms(2000));
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(w->status, STATUS_TIMEOUT);
  EXPECT_EQ(w->information, 100u - held);
  EXPECT_EQ(done, start + Ms(50));
  EXPECT_EQ(link_.Wire().size(), 100u - held);
  // The held-back bytes no longer count against the serial line.
  EXPECT_EQ(path_.virtual_end_time(), start + static_cast<int64_t>(100 - held) * ct);
}

TEST_F(DataPathTest, LargeWritePassesTheRingInOrder) {
  Open(kDelay);
  SetBaud(115200);
  dev_.auto_complete = false;
  const auto data = Pattern(2000);
  auto w = Write(data);
  // Each pass completes one send and lets the step refill the ring. The bound of 100 keeps a path
  // that never stops sending from hanging the test.
  for (int i = 0; i < 100 && path_.send_in_flight(); ++i) {
    EXPECT_LE(path_.ring_count(), kTransmitRingSize);
    EXPECT_LE(link_.sends.back().size(), kTransmitRingSize);
    path_.OnSendComplete(STATUS_SUCCESS);
    dev_.Pump();
  }
  // No send may exceed the ring, so 2000 bytes need at least four of them: three full sends of 512
  // carry only 1536.
  EXPECT_GE(link_.sends.size(), 4u);
  EXPECT_EQ(link_.Wire(), data);
  EXPECT_FALSE(w->completed());  // the brake: 2000 characters at 115200 baud
  Advance(Ms(200));
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->information, 2000u);
}

// The last byte stays back until the device reports an empty transmitter, so the write's end can
// be tied to that byte alone. After it is sent, a further report of 0 completes the write. A count
// above 0 holds up either step.
TEST_F(DataPathTest, FollowOutputWaitsForTheDeviceBeforeTheLastByte) {
  Open(kFollow);
  auto w = Write(Str("HELLO"));
  EXPECT_EQ(link_.Wire(), Str("HELL"));
  EXPECT_TRUE(path_.follow_poll_armed());
  EXPECT_FALSE(path_.FollowPollDue());
  // Four characters of 8.33 ms plus 5 % are 35 ms, so 400 ms is well past the poll time.
  Advance(Ms(400));  // 4 characters at 1200 baud, plus 5 %
  EXPECT_TRUE(path_.FollowPollDue());

  path_.OnDeviceStatus(3);  // the device still sends
  dev_.Pump();
  EXPECT_EQ(link_.Wire(), Str("HELL"));
  path_.OnDeviceStatus(0);
  dev_.Pump();
  EXPECT_EQ(link_.Wire(), Str("HELLO"));
  EXPECT_FALSE(w->completed());
  path_.OnDeviceStatus(1);
  dev_.Pump();
  EXPECT_FALSE(w->completed());
  path_.OnDeviceStatus(0);
  dev_.Pump();
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->information, 5u);
}

// Two bytes are written so that one goes out and the last is kept back, which leaves the path
// waiting on the device. The same count reported twice means no progress, and the next poll is
// then set 500 ms from the second report.
TEST_F(DataPathTest, StalledDeviceIsPolledHalfASecondLater) {
  Open(kFollow);
  Write(Str("AB"));
  path_.OnDeviceStatus(1);
  const int64_t now = clock_.Now();
  path_.OnDeviceStatus(1);  // no progress since the last report
  EXPECT_EQ(path_.follow_poll_time(), now + Ms(500));
}

// One rule for writes made while the link is down. The status and info fields are compared only if
// completes is true, so their zeros in the accumulate case carry no expectation.
struct LinkDownCase {
  const char* name;
  uint32_t flags;
  bool completes;
  NTSTATUS status;
  uint64_t info;
};

class LinkDownTest : public DataPathFixture, public ::testing::WithParamInterface<LinkDownCase> {};

TEST_P(LinkDownTest, WriteWhileTheLinkIsDown) {
  const LinkDownCase& c = GetParam();
  Open(c.flags);
  link_.up = false;
  auto w = Write(Pattern(10));
  Advance(Ms(500));
  EXPECT_EQ(w->completed(), c.completes);
  if (c.completes) {
    EXPECT_EQ(w->status, c.status);
    EXPECT_EQ(w->information, c.info);
  }
  EXPECT_TRUE(link_.sends.empty());
  // The order matters: the link is up before the path is told of it, and only the Pump after that
  // runs the step that can send again.
  link_.up = true;
  path_.OnLinkRestored();
  dev_.Pump();
  Advance(Ms(500));
  // This holds for all three rules: the discarded and rejected writes completed earlier, and the
  // accumulated one completes now that its bytes can travel.
  ASSERT_TRUE(w->completed());
  // Only accumulated bytes travel after the reconnect.
  EXPECT_EQ(link_.Wire().size(), c.completes ? 0u : 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LinkDownTest,
    ::testing::Values(LinkDownCase{"discard", kDelay, true, STATUS_SUCCESS, 10},
                      LinkDownCase{"reject", kDelay | kFlagReject, true, STATUS_TIMEOUT, 0},
                      LinkDownCase{"accumulate", kDelay | kFlagAccumulate, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A write held back by SET_XOFF when the link fails: discard drops its
// bytes like those of any other write, and it completes with its length,
// as the writes behind it do at once.
TEST_F(DataPathTest, WriteHeldBySetXoffIsDiscardedWhenTheLinkFails) {
  Open(kFast);
  auto x = Ioctl(serial::IOCTL_SERIAL_SET_XOFF);
  ASSERT_TRUE(x->completed());
  auto w = Write(Pattern(10));
  EXPECT_TRUE(link_.sends.empty());
  link_.up = false;
  // Clearing the up flag wakes nobody; the Pump at the end of Advance runs the step that finds the
  // link down.
  Advance(Ms(100));
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->information, 10u);
  auto later = Write(Pattern(5));
  ASSERT_TRUE(later->completed());
  EXPECT_EQ(later->information, 5u);
  // Discarded bytes count as transmitted: 10 from the held write and 5 from the later one,
  // although no send took place.
  EXPECT_EQ(port_.Stats().TransmittedCount, 15u);
  EXPECT_TRUE(link_.sends.empty());
}

// Under reject the write reports the bytes handed to the link, not the bytes confirmed. Of 1500
// bytes, 512 were sent and completed and 512 were in the send that failed, which gives 1024; the
// remaining 476 are not counted.
TEST_F(DataPathTest, LinkFailingDuringAWriteUnderRejectReportsWhatWasSent) {
  Open(kDelay | kFlagReject);
  dev_.auto_complete = false;
  auto w = Write(Pattern(1500));
  ASSERT_TRUE(path_.send_in_flight());
  path_.OnSendComplete(STATUS_SUCCESS);
  dev_.Pump();
  path_.OnSendComplete(STATUS_CONNECTION_RESET);
  link_.up = false;
  Advance(Ms(20000));
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(w->status, STATUS_TIMEOUT);
  EXPECT_EQ(w->information, 1024u);
  // The failed bytes stay in the ring while the link is down and are dropped by OnLinkRestored, so
  // they are not sent a second time.
  EXPECT_EQ(path_.ring_count(), 512u);  // in flight when it failed
  link_.up = true;
  path_.OnLinkRestored();
  EXPECT_EQ(path_.ring_count(), 0u);
}

// Bytes in flight at the failure are not repeated, because the path can't tell whether they
// arrived. The first 512 of 1500 bytes are given up, the other 988 follow after the reconnect, and
// the write still completes with success.
TEST_F(DataPathTest, AccumulateLosesOnlyTheBytesInFlightWhenTheLinkFails) {
  Open(kDelay | kFlagAccumulate);
  SetBaud(115200);
  dev_.auto_complete = false;
  const auto data = Pattern(1500);
  auto w = Write(data);
  ASSERT_EQ(link_.sends.size(), 1u);
  link_.up = false;
  path_.OnSendComplete(STATUS_CONNECTION_RESET);
  Advance(Ms(5000));
  EXPECT_FALSE(w->completed());
  EXPECT_EQ(link_.sends.size(), 1u);
  link_.up = true;
  path_.OnLinkRestored();
  // From here sends complete by themselves, so a single Pump can carry all the remaining bytes.
  dev_.auto_complete = true;
  dev_.Pump();
  Advance(Ms(100));
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  std::vector<uint8_t> after;
  // Send 0 is the one that failed; the sends after it must continue at byte 512 with no gap or
  // repeat.
  for (size_t i = 1; i < link_.sends.size(); ++i)
    after.insert(after.end(), link_.sends[i].begin(), link_.sends[i].end());
  EXPECT_EQ(after, std::vector<uint8_t>(data.begin() + 512, data.end()));
}

// With the link down an immediate character is settled without any Pump by the test. Discard
// completes it as if sent and counts it; reject fails it with STATUS_IO_TIMEOUT, not the
// STATUS_TIMEOUT a write gets, and leaves the count at 1.
TEST_F(DataPathTest, ImmediateCharacterUnderDiscardAndReject) {
  port_.SetImmediateCharDirect(true);
  Open(kDelay);
  link_.up = false;
  auto a = Ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {'X'});
  ASSERT_TRUE(a->completed());
  EXPECT_EQ(a->status, STATUS_SUCCESS);
  EXPECT_EQ(a->information, 1u);
  // The new rule applies to the next request without reopening the port.
  path_.SetConfig({kDelay | kFlagReject});
  auto b = Ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {'X'});
  ASSERT_TRUE(b->completed());
  EXPECT_EQ(b->status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(port_.Stats().TransmittedCount, 1u);
}

// The parameter is true for reject and false for discard.
class ImmediateOnFailureTest : public DataPathFixture,
                               public ::testing::WithParamInterface<bool> {};

// The character has already been taken from the port when the link fails, so the path itself has
// to complete the request; otherwise it would stay pending. The count of 11 is the 10 written
// bytes plus this character, under either rule, though the character never reaches the link.
TEST_P(ImmediateOnFailureTest, TakenCharacterCompletesWhenTheLinkFails) {
  const bool reject = GetParam();
  port_.SetImmediateCharDirect(true);
  Open(kDelay | (reject ? kFlagReject : 0));
  dev_.auto_complete = false;
  Write(Pattern(10));
  auto imm = Ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {'Z'});
  EXPECT_FALSE(imm->completed());  // taken, waiting behind the send in flight
  link_.up = false;
  path_.OnSendComplete(STATUS_CONNECTION_RESET);
  dev_.Pump();
  ASSERT_TRUE(imm->completed());
  EXPECT_EQ(imm->status, reject ? STATUS_IO_TIMEOUT : STATUS_SUCCESS);
  if (!reject) {
    EXPECT_EQ(imm->information, 1u);
  }
  EXPECT_EQ(port_.Stats().TransmittedCount, 11u);  // counted when it was taken
  EXPECT_EQ(link_.sends.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rules, ImmediateOnFailureTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "reject" : "discard"; });

// The character overtakes bytes waiting in the ring but not the send in flight, and it completes
// when its own send does, not when that send starts.
TEST_F(DataPathTest, ImmediateCharacterTravelsAloneAheadOfTheRing) {
  port_.SetImmediateCharDirect(true);
  Open(kDelay);
  dev_.auto_complete = false;
  const auto data = Pattern(1000);
  auto w = Write(data);
  ASSERT_EQ(link_.sends.size(), 1u);
  auto imm = Ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {0xA5});
  EXPECT_EQ(link_.sends.size(), 1u);  // one send at a time
  path_.OnSendComplete(STATUS_SUCCESS);
  dev_.Pump();
  ASSERT_EQ(link_.sends.size(), 2u);
  EXPECT_EQ(link_.sends[1], std::vector<uint8_t>{0xA5});
  EXPECT_FALSE(imm->completed());
  path_.OnSendComplete(STATUS_SUCCESS);
  dev_.Pump();
  ASSERT_TRUE(imm->completed());
  EXPECT_EQ(imm->status, STATUS_SUCCESS);
  EXPECT_EQ(imm->information, 1u);
  while (path_.send_in_flight()) {
    path_.OnSendComplete(STATUS_SUCCESS);
    dev_.Pump();
  }
  std::vector<uint8_t> rest;
  // Leaving out send 1, the immediate character, the other sends must join up to the written data
  // unchanged.
  for (size_t i = 0; i < link_.sends.size(); ++i)
    if (i != 1) rest.insert(rest.end(), link_.sends[i].begin(), link_.sends[i].end());
  EXPECT_EQ(rest, data);
  (void)w;
}

// A purge can't take back the 10 bytes in flight, so it drops the 17 behind them and waits in
// kAwaitInFlight for the send to end. New bytes are then held until FinishPurge, since a purge of
// the device would otherwise take them too.
TEST_F(DataPathTest, PurgeKeepsOnlyTheBytesInFlight) {
  Open(kFast);
  dev_.auto_complete = false;
  auto a = Write(Pattern(10));
  ASSERT_TRUE(a->completed());  // complete as fast as possible
  auto b = Write(Str("never on the wire"));
  EXPECT_EQ(path_.ring_count(), 10u + 17u);
  path_.RequestPurgeTransmit();
  dev_.Pump();
  EXPECT_EQ(path_.ring_count(), 10u);
  EXPECT_EQ(path_.purge_state(), DataPath::PurgeState::kAwaitInFlight);
  path_.OnSendComplete(STATUS_SUCCESS);
  EXPECT_TRUE(b->completed());
  // Bytes written after the purge wait until the device has been told to
  // purge once more, after the bytes that were in flight.
  auto c = Write(Str("after"));
  dev_.Pump();
  EXPECT_EQ(link_.sends.size(), 1u);
  path_.FinishPurge();
  dev_.Pump();
  EXPECT_EQ(link_.Wire(), [] {
    auto w = Pattern(10);
    for (char ch : std::string("after")) w.push_back(static_cast<uint8_t>(ch));
    return w;
  }());
  EXPECT_TRUE(c->completed());
}

// ByteByByteWarning reports the condition once: the second call returns false although nothing has
// changed in between.
TEST_F(DataPathTest, ByteByByteWritesWarnOnceOutsideTheBaudPacing) {
  Open(kFast & ~kFlagWriteDelay);  // completes on taking, keeps no byte back
  for (int i = 0; i < 33; ++i) {
    auto w = Write({static_cast<uint8_t>(i)});
    path_.OnDeviceStatus(0);  // each byte waits for the device to be empty
    dev_.Pump();
    ASSERT_TRUE(w->completed());
  }
  EXPECT_TRUE(path_.ByteByByteWarning());
  EXPECT_FALSE(path_.ByteByByteWarning());
}

// The 33 one-byte writes need only 2.9 ms at 115200 baud, so 100 ms lets them all go out; the
// count of 33 proves that before the missing warning is checked.
TEST_F(DataPathTest, ByteByByteWritesDoNotWarnWhenPacedByTheBaudRate) {
  Open(kDelay);
  SetBaud(115200);
  for (int i = 0; i < 33; ++i) Write({static_cast<uint8_t>(i)});
  Advance(Ms(100));
  EXPECT_EQ(port_.Stats().TransmittedCount, 33u);
  EXPECT_FALSE(path_.ByteByByteWarning());
}

struct PacingCase {
  uint32_t baud;
  uint32_t bytes;
};

class PacingTest : public DataPathFixture, public ::testing::WithParamInterface<PacingCase> {};

// The brake ends one character and one tick early, so the error may reach that much. For a single
// character at 1200 baud the ideal is 8.33 ms, and even completion at the very start would be
// within the bound.
TEST_P(PacingTest, CompletionWithinOneTickAndOneCharacter) {
  Open(kDelay);
  SetBaud(GetParam().baud);
  const int64_t ct = port_.Settings().char_time;
  // Starting 0.1234 ms past a whole millisecond keeps the result from depending on a write that
  // begins exactly on a tick.
  Advance(Ms(3) + 1234);  // off the tick
  const int64_t start = clock_.Now();
  int64_t done = -1;
  auto w = Write(Pattern(GetParam().bytes), &done);
  // The slowest case, 3000 characters at 9600 baud, takes 3.12 s, so 20 s covers them all.
  Advance(Ms(20000));
  ASSERT_TRUE(w->completed());
  const int64_t ideal = start + static_cast<int64_t>(GetParam().bytes) * ct;
  EXPECT_LE(std::llabs(done - ideal), Ms(1) + ct) << "error " << (done - ideal);
}

INSTANTIATE_TEST_SUITE_P(Rates, PacingTest,
                         ::testing::Values(PacingCase{1200, 1}, PacingCase{1200, 100},
                                           PacingCase{9600, 96}, PacingCase{9600, 3000},
                                           PacingCase{115200, 1}, PacingCase{115200, 4096},
                                           PacingCase{460800, 100}));

// Growing 512 by half gives 768, and 768 by a third gives 1024, so every second size is a power of
// two.
TEST(ReceiveBufferSize, GrowsAlternatelyByHalfAndByAThird) {
  std::vector<size_t> seen{512};
  while (seen.back() < 6144) seen.push_back(NextReceiveBufferSize(seen.back()));
  EXPECT_EQ(seen, (std::vector<size_t>{512, 768, 1024, 1536, 2048, 3072, 4096, 6144}));
}

// device_ seals records as the server and driver_ opens them as the client. Both get the same key
// block, and only the write side of one and the read side of the other are activated, since
// records travel one way here.
class TlsReceiveTest : public DataPathFixture {
 protected:
  void SetUp() override {
    uint8_t block[40];
    for (int i = 0; i < 40; ++i) block[i] = static_cast<uint8_t>(i * 11 + 3);
    ASSERT_EQ(tessel_session_init(&device_, TESSEL_ROLE_SERVER), TESSEL_OK);
    ASSERT_EQ(tessel_session_set_keys(&device_, block), TESSEL_OK);
    tessel_session_activate_write(&device_);
    ASSERT_EQ(tessel_session_init(&driver_, TESSEL_ROLE_CLIENT), TESSEL_OK);
    ASSERT_EQ(tessel_session_set_keys(&driver_, block), TESSEL_OK);
    tessel_session_activate_read(&driver_);
    Open(kDelay);
  }
  // Records must be fed to driver_ in the order they were sealed, because TLS ties each one to its
  // sequence number. The buffer starts with room for the full overhead and is cut to the length
  // actually written.
  std::vector<uint8_t> Seal(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> rec(plain.size() + kTesselRecordOverhead);
    uint64_t len = 0, used = 0;
    EXPECT_EQ(
        tessel_encrypt(&device_, rec.data(), rec.size(), &len, plain.data(), plain.size(), &used),
        TESSEL_OK);
    rec.resize(len);
    return rec;
  }
  TlsSession device_{}, driver_{};
};

TEST_F(TlsReceiveTest, LargeRecordGrowsTheBuffersStepByStep) {
  std::vector<uint8_t> plain(4000);  // 7-bit characters: the port's default line has 7 data bits
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>('A' + i % 26);
  auto wire = Seal(plain);
  auto second = Seal(Str("and more"));
  wire.insert(wire.end(), second.begin(), second.end());
  TlsReceive rx(&driver_);
  std::vector<size_t> sizes{rx.capacity()};
  size_t fed = 0;
  for (int i = 0; i < 100 && fed < wire.size(); ++i) {
    // Append takes only what fits and returns that count, so the rest is offered again after
    // Process has grown the buffer or consumed a record.
    fed += rx.Append(wire.data() + fed, wire.size() - fed);
    if (rx.Process(port_) == TlsReceive::Result::kGrown) sizes.push_back(rx.capacity());
  }
  EXPECT_EQ(rx.Process(port_), TlsReceive::Result::kIdle);
  // The sealed 4000-byte record is too large for 3072 but fits 4096, so growth stops there. The
  // second record then needs no further step.
  EXPECT_EQ(sizes, (std::vector<size_t>{512, 768, 1024, 1536, 2048, 3072, 4096}));
  auto expect = plain;
  expect.insert(expect.end(), {'a', 'n', 'd', ' ', 'm', 'o', 'r', 'e'});
  EXPECT_EQ(ReadAll(), expect);
}

// A receive in flight may still be writing into the buffer, so it must not be replaced by a larger
// one. The record doesn't fit the 512 bytes, but Process asks for more instead of growing.
TEST_F(TlsReceiveTest, NoGrowthWhileAReceiveIsInFlight) {
  auto wire = Seal(Pattern(1000));
  TlsReceive rx(&driver_);
  EXPECT_EQ(rx.Append(wire.data(), wire.size()), 512u);
  EXPECT_EQ(rx.Process(port_, true), TlsReceive::Result::kNeedMore);
  EXPECT_EQ(rx.capacity(), 512u);
}

// A receive purge drops the plaintext of every record that began before
// it, also one only partly received and records still queued before the
// buffer; the records are decrypted all the same, so the next one reads.
TEST_F(TlsReceiveTest, PurgeDropsRecordsReceivedBeforeIt) {
  std::vector<uint8_t> before;
  for (const char* s : {"old one", "old two", "old three"}) {
    auto r = Seal(Str(s));
    before.insert(before.end(), r.begin(), r.end());
  }
  auto after = Seal(Str("new"));
  TlsReceive rx(&driver_);
  // The buffer holds the first record and half of the second; the rest
  // waits in the link's queue.
  const size_t held = before.size() / 2;
  ASSERT_EQ(rx.Append(before.data(), held), held);
  // The argument is the number of bytes received before the purge that are not yet in the buffer;
  // together with the held ones they mark where the dropped data ends.
  rx.DiscardReceived(before.size() - held);
  ASSERT_EQ(rx.Append(before.data() + held, before.size() - held), before.size() - held);
  ASSERT_EQ(rx.Append(after.data(), after.size()), after.size());
  EXPECT_EQ(rx.Process(port_), TlsReceive::Result::kIdle);
  EXPECT_EQ(ReadAll(), Str("new"));
}

TEST_F(TlsReceiveTest, RecordThatFailsToDecryptStaysInTheBuffer) {
  auto wire = Seal(Str("hello"));
  // One flipped bit in the last byte is enough to make decryption fail. The record must then
  // remain unread as a whole, and none of its plaintext may reach the port.
  wire[wire.size() - 1] ^= 1;
  TlsReceive rx(&driver_);
  rx.Append(wire.data(), wire.size());
  EXPECT_EQ(rx.Process(port_), TlsReceive::Result::kFailed);
  EXPECT_EQ(rx.unread(), wire.size());
  EXPECT_TRUE(ReadAll().empty());
}

}  // namespace
}  // namespace portvane::lanbox::testing
