// Ordinary Linux programs on the port's path: pyserial, cat, echo, socat.
// Each runs as a child process that the test kills and reaps by pid.
#include <sys/stat.h>

#include "tests/pty/pty_fixture.h"
#include "tests/support/test_env.h"

namespace portvane::serial::testing {
namespace {

using PtyProgramsTest = PtyPortTest;

std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

constexpr const char* kPyserialScript = R"(
import os, sys, time, serial
port = serial.Serial(sys.argv[1], 115200, bytesize=8, parity='N', stopbits=1, timeout=3)
data = bytes(range(256)) * 4
port.write(data)
got = b''
while len(got) < len(data):
    chunk = port.read(len(data) - len(got))
    if not chunk:
        break
    got += chunk
print('ok' if got == data else 'mismatch %d' % len(got), flush=True)
end = time.time() + 5
while not os.path.exists(sys.argv[2]) and time.time() < end:
    time.sleep(0.01)
port.close()
sys.exit(0 if got == data else 1)
)";

TEST_F(PtyProgramsTest, PyserialOpensAt115200AndDataRoundTrips) {
  const std::string dir = portvane::testing::MakeTempDir("pyserial");
  const std::string script = dir + "/roundtrip.py";
  const std::string out = dir + "/out.txt";
  const std::string release = dir + "/release";
  portvane::testing::WriteFile(script, kPyserialScript);
  Child py({"/usr/bin/python3", script, link_, release}, out);
  ASSERT_GT(py.pid(), 0);
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(out).find('\n') != std::string::npos; }, 8s)) << ReadAll(out);
  EXPECT_EQ(ReadAll(out), "ok\n");
  // Looked at while pyserial still holds the port.
  EXPECT_EQ(St().state, PtyFrontEnd::State::kOpen);
  EXPECT_EQ(St().opener_pid, static_cast<uint32_t>(py.pid()));
  EXPECT_EQ(Get<SERIAL_BAUD_RATE>(port_, IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 115200u);
  const auto lc = Get<SERIAL_LINE_CONTROL>(port_, IOCTL_SERIAL_GET_LINE_CONTROL);
  EXPECT_EQ(lc.WordLength, 8);
  EXPECT_EQ(lc.Parity, NO_PARITY);
  EXPECT_EQ(lc.StopBits, STOP_BIT_1);
  std::string want;
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 256; ++c) want.push_back(static_cast<char>(c));
  EXPECT_TRUE(Str(device_.inner().TakeSent()) == want);
  portvane::testing::WriteFile(release, "");
  EXPECT_EQ(py.Wait(), 0);
  EXPECT_TRUE(WaitClosed(1));
}

// pyserial's own test suite opens, writes, closes and opens again within
// milliseconds: every session sees its own bytes and nothing of the one
// before (whose last bytes are still on their way when it closes).
TEST_F(PtyProgramsTest, QuickReopensNeverShareBytes) {
  const std::string dir = portvane::testing::MakeTempDir("sessions");
  const std::string script = dir + "/sessions.py";
  const std::string out = dir + "/out.txt";
  portvane::testing::WriteFile(script, R"(
import sys, serial
bad = []
for i in range(50):
    s = serial.Serial(sys.argv[1], 115200, timeout=3)
    tag = b'<%02d>' % i
    s.write(tag)
    got = s.read(len(tag))
    if got != tag:
        bad.append('%d:%r' % (i, got))
    s.write(b'[closing %02d]' % i)
    s.close()
print('ok' if not bad else ' '.join(bad[:5]), flush=True)
)");
  Child py({"/usr/bin/python3", script, link_}, out);
  ASSERT_GT(py.pid(), 0);
  EXPECT_EQ(py.Wait(60s), 0);
  EXPECT_EQ(ReadAll(out), "ok\n");
  // Every session's bytes reached the port, in order.
  std::string want;
  for (int i = 0; i < 50; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    want += "<" + n + ">[closing " + n + "]";
  }
  EXPECT_TRUE(WaitClosed(50));
  EXPECT_EQ(Str(device_.inner().TakeSent()), want);
}

TEST_F(PtyProgramsTest, EchoLosesNothingWhenThePortIsSlow) {
  // The device takes nothing until told: the last close must wait.
  device_.inner().set_auto_take(false);
  Child sh({"/bin/sh", "-c", "echo hi > " + link_});
  EXPECT_EQ(sh.Wait(), 0);
  ASSERT_TRUE(WaitUntil([&] { return St().state == PtyFrontEnd::State::kClosing; }));
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(port_.is_open());
  EXPECT_EQ(St().sessions_closed, 0u);
  device_.inner().set_auto_take(true);
  device_.inner().Wake(port_);
  ASSERT_TRUE(WaitClosed(1));
  // Output processing of the slave's default settings applies (ONLCR).
  EXPECT_EQ(Str(device_.inner().TakeSent()), "hi\r\n");
  EXPECT_FALSE(port_.is_open());
}

TEST_F(PtyProgramsTest, EchoAndCatWorkWithTheDefaultSettings) {
  const std::string out = portvane::testing::MakeTempDir("cat") + "/out.txt";
  Child cat({"/bin/cat", link_}, out);
  ASSERT_GT(cat.pid(), 0);
  ASSERT_TRUE(WaitUntil([&] { return St().state == PtyFrontEnd::State::kOpen; }));
  device_.inner().Feed(port_, {'o', 'n', 'e', '\n', 't', 'w', 'o', '\n'});
  EXPECT_TRUE(WaitUntil([&] { return ReadAll(out) == "one\ntwo\n"; })) << ReadAll(out);
}

TEST_F(PtyProgramsTest, SocatUsesThePath) {
  const std::string out = portvane::testing::MakeTempDir("socat") + "/out.txt";
  Child sh({"/bin/sh", "-c", "printf 'abc' | socat -t 0.5 - FILE:" + link_ + ",rawer,b57600"}, out);
  EXPECT_EQ(sh.Wait(), 0) << ReadAll(out);
  EXPECT_EQ(ReadAll(out), "abc");
  EXPECT_EQ(Str(device_.inner().TakeSent()), "abc");
  // socat puts the slave's settings back before it closes; the port saw
  // its speed on the way.
  bool saw = false;
  for (const Recorded& r : device_.controls()) {
    uint32_t v = 0;
    if (r.code == IOCTL_SERIAL_SET_BAUD_RATE && r.input.size() == 4) std::memcpy(&v, r.input.data(), 4);
    saw = saw || v == 57600;
  }
  EXPECT_TRUE(saw);
  EXPECT_TRUE(WaitClosed(1));
}

}  // namespace
}  // namespace portvane::serial::testing
