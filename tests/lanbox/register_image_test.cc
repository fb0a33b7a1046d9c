// The status side: framing of command-link indications, the reply
// bookkeeping with freshness and watchdog, and the interpretation of a
// status image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lanbox/register_image.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/paths.h"
#include "tests/support/event_records.h"

namespace portvane::lanbox {
namespace {

using namespace serial;
using Kind = Indication::Kind;

std::vector<eventlog::Record> ReadLog() { return portvane::test_support::EventRecords(); }

// Builds a status that FrameIndication accepts, with bytes 0 and 29 zero. The marker sits in the
// low byte of the transmit count, so TxCount tells which of several statuses was used.
std::vector<uint8_t> Status(uint8_t marker) {
  std::vector<uint8_t> s(kImageSize, 0);
  s[kImgBaud] = 3;
  s[kImgTxCountLo] = marker;
  return s;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A status needs its full length and zeros in bytes 0 and 29. Only the first image is judged:
// after a bad one, a good one behind it is not looked for, so the result is kNothing with the rest
// marked as discarded.
TEST(FrameIndication, Table) {
  std::vector<uint8_t> bad0 = Status(1);
  bad0[0] = 1;
  std::vector<uint8_t> bad29 = Status(1);
  bad29[29] = 1;
  const std::string passw = "PASSWORD";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Counts bytes that arrived behind the ones passed in. A single complete status with 30 bytes
    // beyond it is used, but still reports that something was discarded.
    size_t beyond;
    Kind kind;
    bool discarded;
  } cases[] = {
      {"exactly one status", Status(7), 0, Kind::kStatus, false},
      {"byte 29 set", bad29, 0, Kind::kNothing, false},
      {"byte 0 set", bad0, 0, Kind::kNothing, false},
      {"29 bytes", std::vector<uint8_t>(29, 0), 0, Kind::kNothing, false},
      {"two statuses", Concat(Status(7), Status(8)), 0, Kind::kStatus, true},
      {"a status and a stray byte", Concat(Status(7), {0}), 0, Kind::kStatus, true},
      {"a bad status and a good one", Concat(bad29, Status(8)), 0, Kind::kNothing, true},
      {"password request", {passw.begin(), passw.end()}, 0, Kind::kPasswordRequest, false},
      {"shortest password request", {'P', 'A', 'S', 'S', 'W'}, 0, Kind::kPasswordRequest, false},
      {"too short for a request", {'P', 'A', 'S', 'S'}, 0, Kind::kNothing, false},
      {"empty (undecryptable record)", {}, 0, Kind::kNothing, false},
      {"one record, more records behind it", Status(7), 30, Kind::kStatus, true},
      {"a poll echo", {0}, 0, Kind::kNothing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Indication ind = FrameIndication(c.bytes.data(), c.bytes.size(), c.beyond);
    EXPECT_EQ(ind.kind, c.kind);
    EXPECT_EQ(ind.discarded, c.discarded);
    if (c.kind == Kind::kStatus) {
      EXPECT_EQ(TxCount(ind.status), 7);
    }
  }
}

// Every one of the three double indications is marked as discarded, yet the shared marks let only
// the first reach the log.
TEST(FrameIndication, SeveralStatusPacketsAreReportedOncePerPort) {
  eventlog::EventLog log(eventlog::Source::kVanelink);
  PortLogMarks marks;
  const std::vector<uint8_t> two = Concat(Status(1), Status(2));
  for (int i = 0; i < 3; ++i) {
    Indication ind = FrameIndication(two.data(), two.size());
    ASSERT_EQ(ind.kind, Kind::kStatus);
    EXPECT_EQ(TxCount(ind.status), 1);  // the first one is used
    ReportDiscarded(ind, "COM5", log, &marks);
  }
  const std::vector<uint8_t> one = Status(3);
  ReportDiscarded(FrameIndication(one.data(), one.size()), "COM5", log, &marks);
  auto records = ReadLog();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message_id, 0xa00400d1u);
  EXPECT_EQ(records[0].unique_value, 601u);
  EXPECT_EQ(records[0].strings, std::vector<std::string>{"COM5"});
}

// The link state counts time in units of 100 ns; this lets the tests write milliseconds.
constexpr int64_t kMs = k100nsPerMs;

TEST(CommandLinkState, OneSendInFlight) {
  CommandLinkState st;
  EXPECT_TRUE(st.BeginSend(100 * kMs, 8));
  EXPECT_TRUE(st.in_flight());
  EXPECT_TRUE(st.reply_pending());
  // A refused send changes nothing: last_send stays at 100 ms and does not move to 150.
  EXPECT_FALSE(st.BeginSend(150 * kMs, 8));
  EXPECT_EQ(st.last_send(), 100 * kMs);
  st.SendDone();
  // The end of the send frees the link for another one but does not count as an answer, so the
  // reply stays pending. The next send may start anyway, and the watchdog then runs from it: 200
  // ms plus 8 s.
  EXPECT_TRUE(st.reply_pending());
  EXPECT_TRUE(st.BeginSend(200 * kMs, 8));
  EXPECT_EQ(st.watchdog_deadline(), 200 * kMs + 8 * k100nsPerSecond);
}

// A status stays fresh for as long as its own round trip took. Sent at 1000 ms and answered at
// 1040, it is fresh until just before 1080. Before any status has arrived nothing is fresh.
TEST(CommandLinkState, FreshForOneRoundTrip) {
  CommandLinkState st;
  EXPECT_FALSE(st.Fresh(0));
  ASSERT_TRUE(st.BeginSend(1000 * kMs, 8));
  st.SendDone();
  const std::vector<uint8_t> s = Status(0);
  Indication ind = FrameIndication(s.data(), s.size());
  EXPECT_TRUE(st.OnIndication(1040 * kMs, ind));  // round trip 40 ms
  EXPECT_FALSE(st.reply_pending());
  EXPECT_TRUE(st.status_received());
  EXPECT_TRUE(st.Fresh(1079 * kMs));
  EXPECT_FALSE(st.Fresh(1080 * kMs));
  // At 1100 ms the status is stale, so a query needs a new one unless kFlagNoStatusOnDemand is
  // set; with that flag the stored status answers whatever its age.
  EXPECT_FALSE(st.CacheAnswers(1100 * kMs, 0x0E & ~kFlagNoStatusOnDemand));
  EXPECT_TRUE(st.CacheAnswers(1100 * kMs, kFlagNoStatusOnDemand));
}

// A status with byte 29 = 1 answers nothing: a waiting query keeps waiting
// and the watchdog still fires when no valid status follows.
TEST(CommandLinkState, InvalidStatusIsNoAnswer) {
  CommandLinkState st;
  ASSERT_TRUE(st.BeginSend(0, 8));
  st.SendDone();
  std::vector<uint8_t> s = Status(0);
  s[29] = 1;
  EXPECT_FALSE(st.OnIndication(40 * kMs, FrameIndication(s.data(), s.size())));
  EXPECT_TRUE(st.reply_pending());
  EXPECT_FALSE(st.status_received());
  EXPECT_FALSE(st.Fresh(41 * kMs));
  // The watchdog fires only after the deadline: at exactly 8 s it is still quiet, one unit later
  // it has expired.
  EXPECT_FALSE(st.WatchdogExpired(8 * k100nsPerSecond));
  EXPECT_TRUE(st.WatchdogExpired(8 * k100nsPerSecond + 1));
  s[29] = 0;
  // A valid status counts even after the deadline and ends the wait, so the watchdog no longer
  // fires at 20 s.
  EXPECT_TRUE(st.OnIndication(9 * k100nsPerSecond, FrameIndication(s.data(), s.size())));
  EXPECT_FALSE(st.WatchdogExpired(20 * k100nsPerSecond));
}

// A password request ends the wait for a reply just as a status does, but leaves no status behind.
// It is accepted although SendDone has not been called, so an answer may overtake the completion
// of its send.
TEST(CommandLinkState, PasswordRequest) {
  CommandLinkState st;
  ASSERT_TRUE(st.BeginSend(0, 8));
  const std::string req = "PASSWORD";
  Indication ind = FrameIndication(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  EXPECT_TRUE(st.OnIndication(10 * kMs, ind));
  EXPECT_TRUE(st.password_requested());
  EXPECT_FALSE(st.status_received());
  EXPECT_FALSE(st.reply_pending());
  st.ClearAnswerFlags();
  EXPECT_FALSE(st.password_requested());
}

TEST(InterpretStatus, LinesErrorsAndCounts) {
  RegisterImage s{};
  // The line errors are gathered from two bytes of the image, the break from the first and the
  // others from the second. The receive overflow gets its own flag and adds no bit to line_status.
  s[kImgLineStatus1] = kLs1BreakReceived;
  s[kImgLineStatus2] = kLs2Overrun | kLs2Parity | kLs2Framing | kLs2ReceiveOverflow;
  // Only the input lines may reach modem_lines; DTR and the two XOFF states share this byte but
  // are reported as separate flags.
  s[kImgModem] = kModemCts | kModemDcd | kModemDtr | kModemHeldByXoff | kModemSentXoff;
  // The bits 0xA0 lie outside the baud code and have to be masked off to leave 15.
  s[kImgBaud] = 0xA0 | 15;
  SetTxCount(s, 0x1234);
  StatusReport r = InterpretStatus(s, 0);
  EXPECT_TRUE(r.receive_overflow);
  EXPECT_EQ(r.line_status, kLsrOverrun | kLsrParity | kLsrFraming | kLsrBreak);
  EXPECT_EQ(r.modem_lines, kMsrCts | kMsrDcd);
  EXPECT_TRUE(r.dtr);
  EXPECT_FALSE(r.rts);
  EXPECT_TRUE(r.tx_held_by_xoff);
  EXPECT_TRUE(r.device_sent_xoff);
  EXPECT_EQ(r.tx_count, 0x1234);
  EXPECT_EQ(r.baud_code, 15);

  RegisterImage quiet{};
  StatusReport q = InterpretStatus(quiet, 0);
  EXPECT_FALSE(q.receive_overflow);
  EXPECT_EQ(q.line_status, 0);
  EXPECT_EQ(q.modem_lines, 0);
}

TEST(InterpretStatus, MsrFake) {
  struct Case {
    uint8_t lines;  // status byte 3 inputs
    // Bit 0x0010 replaces DCD and the lowest digit picks the source: 0 off, 1 DSR, 2 CTS, 3 on.
    // Bit 0x1000 does the same for RI with the source in the third digit. So 0x1113 holds DCD on
    // and lets RI follow DSR.
    uint32_t msr_fake;
    uint8_t want;
  } cases[] = {
      {kModemDcd | kModemRi, 0, kMsrDcd | kMsrRi},
      {kModemDcd, 0x0010, 0},                           // DCD always off
      {kModemDsr, 0x0011, kMsrDsr | kMsrDcd},           // DCD follows DSR
      {kModemCts, 0x0012, kMsrCts | kMsrDcd},           // DCD follows CTS
      {0, 0x0013, kMsrDcd},                             // DCD always on
      {kModemRi, 0x1000, 0},                            // RI always off
      {kModemCts, 0x1200, kMsrCts | kMsrRi},            // RI follows CTS
      {kModemDsr, 0x1113, kMsrDsr | kMsrRi | kMsrDcd},  // both faked
      {kModemDcd, 0x0003, kMsrDcd},                     // source bits alone do nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lines " << int(c.lines) << " fake " << c.msr_fake);
    RegisterImage s{};
    s[kImgModem] = c.lines;
    EXPECT_EQ(InterpretStatus(s, c.msr_fake).modem_lines, c.want);
  }
}

// The change bits come from comparing the line bits of the previous value with the new lines. From
// CTS and DSR to nothing, both lines go and only their two change bits remain. RI differs, as only
// its falling edge is recorded.
TEST(ModemStatus, ChangeBits) {
  struct Case {
    uint8_t previous, lines, want;
  } cases[] = {
      {0x00, kMsrCts, kMsrCts | kMsrDeltaCts},
      {kMsrCts, kMsrCts, kMsrCts},
      {kMsrCts | kMsrDeltaCts, kMsrCts, kMsrCts},  // old change bits do not count
      {kMsrCts | kMsrDsr, 0, kMsrDeltaCts | kMsrDeltaDsr},
      {0, kMsrRi, kMsrRi},          // RI rising: no change bit
      {kMsrRi, 0, kMsrTrailingRi},  // RI falling: trailing edge
      {kMsrDcd, 0, kMsrDeltaDcd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextModemStatus(c.previous, c.lines), c.want)
        << int(c.previous) << " -> " << int(c.lines);
  }
}

TEST(HoldReasons, FromTheDevice) {
  StatusReport r;
  r.modem_lines = 0;
  r.tx_held_by_xoff = true;
  r.device_sent_xoff = true;
  // The lines are low and both XOFF states are set, but without a handshake that uses them none is
  // a reason to hold.
  EXPECT_EQ(DeviceHoldReasons(r, 0, 0), 0u);
  // With all four handshakes on, each state adds its bit: CTS low 0x01, DSR low 0x02, transmission
  // held by XOFF 0x08 and XOFF sent by the device 0x10.
  EXPECT_EQ(DeviceHoldReasons(r, SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE,
                              SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE),
            0x01u | 0x02 | 0x08 | 0x10);
  r.modem_lines = kMsrCts | kMsrDsr;
  r.tx_held_by_xoff = false;
  EXPECT_EQ(DeviceHoldReasons(r, SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE,
                              SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE),
            0x10u);
}

}  // namespace
}  // namespace portvane::lanbox
