// Two modem ports calling each other over loopback, each on its own worker
// thread: set-up, data both ways, escape, hang-up, busy ports and pools.
#include <string>

#include "tests/modem_calls/call_fixture.h"

namespace portvane::modem::testing {
namespace {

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
    auto r = serial::Request::Make(serial::IRP_MJ_DEVICE_CONTROL, serial::IOCTL_SERIAL_SET_LINE_CONTROL);
    r->input = {0, 0, 8};  // one stop bit, no parity, 8 data bits
    return r;
  }());
  std::string data = "hello";
  data += std::string("\x03\x80\xdb\xdb\x80\x03", 6);
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
  b.port().Dispatch([] {
    auto r = serial::Request::Make(serial::IRP_MJ_DEVICE_CONTROL, serial::IOCTL_SERIAL_SET_LINE_CONTROL);
    r->input = {0, 0, 8};
    return r;
  }());
  a.Write(data);
  ASSERT_TRUE(Within(10000, [&] { return b.Received().size() >= data.size(); })) << b.Received().size();
  EXPECT_EQ(b.Take(), data);
  b.Write("and back");
  ASSERT_TRUE(a.WaitFor("and back"));
  EXPECT_EQ(a.Take(), "and back");
  // Escape to command mode: pause, "+++", pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
  EXPECT_NE(v1.find("Characters sent:         " + std::to_string(data.size() + 3)), std::string::npos) << v1;
  EXPECT_NE(v1.find("Characters received:     8"), std::string::npos) << v1;
  b.Write("AT&V1\r");
  ASSERT_TRUE(b.WaitFor("Encryption")) << b.Received();
  const std::string bv1 = b.Take();
  EXPECT_NE(bv1.find("remote modem has hung up"), std::string::npos) << bv1;
  EXPECT_NE(bv1.find("TCP connect:             passive"), std::string::npos) << bv1;
}

}  // namespace
}  // namespace portvane::modem::testing
