// Two modem ports calling each other over loopback, each on its own worker
// thread: set-up, data both ways, escape, hang-up, busy ports and pools.
#include <string>

#include "tests/modem_calls/call_fixture.h"
#include "tests/support/event_records.h"
#include "platform/registry.h"

namespace portvane::modem::testing {
namespace {

// Ports run on their own threads, so a test can only follow a call by waiting for text in the
// transcripts. Modem() and Connect() both end by emptying them, so that a later wait cannot match
// an old OK or CONNECT and received data can be compared exactly.
class ModemCallTest : public CallTest {
 protected:
  // A calls B; both end up on-line. B answers with ATA.
  void Connect(TestModem& a, TestModem& b, uint16_t b_port) {
    a.Write("ATD127.0.0.1:" + std::to_string(b_port) + "\r");
    ASSERT_TRUE(b.WaitFor("RING")) << b.Received();
    b.Write("ATA\r");
    ASSERT_TRUE(b.WaitFor("CONNECT")) << b.Received();
    ASSERT_TRUE(a.WaitFor("CONNECT")) << a.Received();
    a.Take();
    b.Take();
  }
  TestModem& Modem(const char* key, uint32_t listen = 0) {
    TestModem::Options o;
    o.key = key;
    o.listen_port = listen;
    TestModem& m = Add(o);
    m.Open();
    // Quick answers and a short escape guard (0.1 s).
    m.Write("ATS29=0S12=5\r");
    EXPECT_TRUE(m.WaitFor("OK")) << m.Received();
    m.Take();
    return m;
  }
};

TEST_F(ModemCallTest, CallCarriesDataBothWaysAndHangsUp) {
  const uint16_t port = FreePort();
  TestModem& a = Modem("Vanedial0");
  TestModem& b = Modem("Vanedial1", port);
  Connect(a, b, port);
  // Bytes the data phase escapes arrive unchanged, 8-bit data too.
  a.port().Dispatch([] {
    // Both ends are set to 8 data bits before any data flows, because the payload holds every
    // value up to 0xff.
    auto r = serial::Request::Make(serial::IRP_MJ_DEVICE_CONTROL, serial::IOCTL_SERIAL_SET_LINE_CONTROL);
    r->input = {0, 0, 8};  // one stop bit, no parity, 8 data bits
    return r;
  }());
  std::string data = "hello";
  // 0xdb and 0x80 are the bytes the modems use between themselves for escapes and keep-alives.
  // They are sent next to each other and doubled, where a mistake in escaping would lose or add a
  // byte.
  data += std::string("\x03\x80\xdb\xdb\x80\x03", 6);
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
  b.port().Dispatch([] {
    auto r = serial::Request::Make(serial::IRP_MJ_DEVICE_CONTROL, serial::IOCTL_SERIAL_SET_LINE_CONTROL);
    r->input = {0, 0, 8};
    return r;
  }());
  a.Write(data);
  // Data may arrive in pieces, so the wait is for the length and the content is compared
  // afterwards.
  ASSERT_TRUE(Within(10000, [&] { return b.Received().size() >= data.size(); })) << b.Received().size();
  EXPECT_EQ(b.Take(), data);
  b.Write("and back");
  ASSERT_TRUE(a.WaitFor("and back"));
  EXPECT_EQ(a.Take(), "and back");
  // Escape to command mode: pause, "+++", pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The 300 ms of silence before this outlast the 0.1 s guard time set in Modem(); without them
  // the plus signs would pass as plain data.
  a.Write("+++");
  ASSERT_TRUE(a.WaitFor("OK")) << a.Received();
  a.Take();
  a.Write("ATH\r");
  ASSERT_TRUE(a.WaitFor("NO CARRIER")) << a.Received();
  ASSERT_TRUE(b.WaitFor("NO CARRIER")) << b.Received();
  a.Take();
  b.Take();
  a.Write("AT&V1\r");
  ASSERT_TRUE(a.WaitFor("Encryption")) << a.Received();
  const std::string v1 = a.Take();
  EXPECT_NE(v1.find("Cause of disconnect:     local AT command"), std::string::npos) << v1;
  // The payload is 5 + 6 + 256 = 267 bytes and the three plus signs count as sent too, which makes
  // 270. Bytes added by escaping do not count.
  EXPECT_NE(v1.find("Characters sent:         " + std::to_string(data.size() + 3)), std::string::npos) << v1;
  EXPECT_NE(v1.find("Characters received:     8"), std::string::npos) << v1;
  b.Write("AT&V1\r");
  ASSERT_TRUE(b.WaitFor("Encryption")) << b.Received();
  const std::string bv1 = b.Take();
  EXPECT_NE(bv1.find("remote modem has hung up"), std::string::npos) << bv1;
  EXPECT_NE(bv1.find("TCP connect:             passive"), std::string::npos) << bv1;
}

TEST_F(ModemCallTest, PoolTakesTwoCallsAndRefusesTheThird) {
  const uint16_t port = FreePort();
  // Both members listen on the same number, which is what makes them a pool.
  TestModem& p1 = Modem("Vanedial0", port);
  TestModem& p2 = Modem("Vanedial1", port);
  TestModem& c1 = Modem("Vanedial2");
  TestModem& c2 = Modem("Vanedial3");
  TestModem& c3 = Modem("Vanedial4");
  for (TestModem* p : {&p1, &p2}) {
    // With S0=1 a member answers at the first ring, so no ATA is typed in this test.
    p->Write("ATS0=1\r");
    ASSERT_TRUE(p->WaitFor("OK"));
    p->Take();
  }
  const std::string dial = "ATD127.0.0.1:" + std::to_string(port) + "\r";
  c1.Write(dial);
  // Each caller must be on-line before the next one dials; otherwise the third call could arrive
  // while a member is still free and the BUSY would not be certain.
  ASSERT_TRUE(c1.WaitFor("CONNECT")) << c1.Received();
  c2.Write(dial);
  ASSERT_TRUE(c2.WaitFor("CONNECT")) << c2.Received();
  c3.Write(dial);
  ASSERT_TRUE(c3.WaitFor("BUSY")) << c3.Received();
  c3.Take();
  // Which member took which call is the transport's choice; each carries
  // its own caller's data.
  c1.Write("one");
  c2.Write("two");
  ASSERT_TRUE(Within(10000, [&] {
    // Received() leaves the transcripts in place, so every poll sees all the text so far. They
    // also hold RING and CONNECT, hence a search instead of an exact comparison.
    const std::string a = p1.Received(), b = p2.Received();
    return (a.find("one") != std::string::npos && b.find("two") != std::string::npos) ||
           (a.find("two") != std::string::npos && b.find("one") != std::string::npos);
  })) << p1.Received() << " / " << p2.Received();
  // After a hang-up its member answers again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c1.Write("+++");
  ASSERT_TRUE(c1.WaitFor("OK"));
  c1.Write("ATH\r");
  ASSERT_TRUE(c1.WaitFor("NO CARRIER"));
  // Either member may have had the first caller, so a NO CARRIER from one of them is enough.
  // Dialling again before it shows could still find both members busy.
  ASSERT_TRUE(Within(10000, [&] {
    return p1.Received().find("NO CARRIER") != std::string::npos ||
           p2.Received().find("NO CARRIER") != std::string::npos;
  }));
  c3.Write(dial);
  ASSERT_TRUE(c3.WaitFor("CONNECT")) << c3.Received();
}

TEST_F(ModemCallTest, ListeningNumberHeldByAnotherProgramIsLoggedAndSkipped) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The zeroed address means any interface and port 0, so the kernel picks a free port;
  // getsockname() then reads it back into the same structure. Binding alone is enough to hold the
  // number.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t taken = ntohs(sa.sin_port);
  const uint16_t free_tls = FreePort();
  TestModem::Options o;
  o.listen_port = taken;
  o.listen_port_ssl = free_tls;
  TestModem& m = Add(o);
  // A port that could not be taken reports 0, and the TLS listener of the same modem must come up
  // regardless.
  EXPECT_EQ(m.dev().ListeningPort(false), 0);
  EXPECT_EQ(m.dev().ListeningPort(true), free_tls);
  std::vector<eventlog::Record> entries;
  // Other events may be on record as well, so only this message is counted: one entry, with the
  // port's name and the number it could not get.
  for (const eventlog::Record& r : test_support::EventRecords())
    if (r.message_id == MSG_LISTEN_PORT_IN_USE) entries.push_back(r);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].strings.size(), 2u);
  EXPECT_EQ(entries[0].strings[0], "COM7");
  EXPECT_EQ(entries[0].strings[1], std::to_string(taken));
  // The socket stays open up to here, so the number remains taken during all the checks.
  close(fd);
}


// Soft links: a passive and an active port that connect by themselves
// while their applications hold them open, with no AT command typed.
class SoftLinkTest : public ModemCallTest {
 protected:
  // Stores the settings under the port's key before Add() creates the port, so that they are there
  // when it starts. The port is not opened here, because the tests examine the open request
  // itself.
  TestModem& Port(const char* key, const std::string& once, uint32_t listen = 0) {
    reg::Key k;
    EXPECT_EQ(reg::Key::LocalMachine().Create(ModemPortKey(key), &k), ERROR_SUCCESS);
    EXPECT_EQ(k.SetString("ExecuteOnce", once), ERROR_SUCCESS);
    TestModem::Options o;
    o.key = key;
    o.listen_port = listen;
    return Add(o);
  }
};

TEST_F(SoftLinkTest, PairCarriesDataBothWaysAndEndsWhenAPortCloses) {
  const uint16_t port = FreePort();
  // S2=128 turns the escape sequence off, so nothing in the data can drop the link into command
  // mode.
  TestModem& passive = Port("Vanedial0", "&F2S2=128", port);
  TestModem& active =
      Port("Vanedial1", "&F3S2=128S8=0&Z0=127.0.0.1:" + std::to_string(port));
  // Neither open is waited for until both are issued: each stays pending for the call, and the
  // call needs both ports open.
  auto passive_open = passive.Open();
  auto active_open = active.Open();
  // Both opens complete once the call is on-line, well before their 3 s.
  ASSERT_TRUE(Within(10000, [&] { return passive_open->completed() && active_open->completed(); }));
  EXPECT_EQ(passive_open->status, STATUS_SUCCESS);
  EXPECT_EQ(active_open->status, STATUS_SUCCESS);
  for (TestModem* m : {&passive, &active}) {
    auto r = m->Ioctl(serial::IOCTL_SERIAL_SET_LINE_CONTROL, {0, 0, 8});
    EXPECT_EQ(r->status, STATUS_SUCCESS);
  }
  // No result code reaches either application: a plain data line.
  EXPECT_EQ(passive.Take(), "");
  EXPECT_EQ(active.Take(), "");
  std::string a_to_p, p_to_a;
  // The first pattern runs through all 256 byte values, the second repeats after 251, so lost,
  // shifted or crossed data cannot compare equal by chance.
  for (int i = 0; i < 100000; ++i) {
    a_to_p.push_back(static_cast<char>(i * 7 % 256));
    p_to_a.push_back(static_cast<char>(i * 13 % 251));
  }
  // Both directions are loaded before either is read, so the link carries them at the same time.
  active.Write(a_to_p);
  passive.Write(p_to_a);
  ASSERT_TRUE(Within(20000, [&] {
    return passive.Received().size() >= a_to_p.size() && active.Received().size() >= p_to_a.size();
  })) << passive.Received().size() << " " << active.Received().size();
  // Compared inside EXPECT_TRUE to keep 100000 bytes of binary data out of a failure message.
  EXPECT_TRUE(passive.Take() == a_to_p);
  EXPECT_TRUE(active.Take() == p_to_a);
  active.CloseHandle();
  ASSERT_TRUE(Within(10000, [&] {
    // A status of 0 is not accepted as a dropped carrier: 0x30, with DSR and CTS still on, passes,
    // while 0xb0 has DCD on and 0 says nothing about the line.
    return passive.ModemStatus() != 0 && (passive.ModemStatus() & 0x80) == 0;  // DCD off
  }));
  // The device is stopped before its state is read, since its worker runs on a thread of its own.
  active.dev().Stop();
  EXPECT_EQ(active.state().cause, DisconnectCause::kPortWasClosed);
}

// Nobody calls the passive port, so its open has to wait the full 3 s and must then still succeed,
// leaving the application with a usable handle. The lower limit of 2900 ms allows 100 ms for timer
// tolerance.
TEST_F(SoftLinkTest, OpenWithoutAPeerCompletesAfterItsWait) {
  TestModem& passive = Port("Vanedial0", "&F2S2=128", FreePort());
  // Taken before Open(), so the measured time cannot come out shorter than the wait itself.
  const auto start = std::chrono::steady_clock::now();
  auto open = passive.Open();
  EXPECT_FALSE(open->completed());
  ASSERT_TRUE(Within(10000, [&] { return open->completed(); }));
  EXPECT_EQ(open->status, STATUS_SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

}  // namespace
}  // namespace portvane::modem::testing
