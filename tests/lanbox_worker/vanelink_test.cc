// The vanelink daemon with its Lanbox ports: an application opens COM5 and
// through libportvane and its bytes travel through the device and back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "sim/lanbox/lanbox_sim.h"
#include "tests/lanbox_worker/vanelink_fixture.h"
#include "tests/support/event_records.h"

// Last: its macros would rename the registry's own constants.
#include <windows.h>

namespace portvane {
namespace {


// Always eight digits with leading zeros, so 0x040E comes out as "0000040E"; callers put the 0x in
// front themselves.
std::string ToHex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

class VanelinkTest : public testing::VanelinkFixture {
 protected:
  // The second argument makes the fixture write a Flags value to the port's key before the daemon
  // starts; with std::nullopt the value would stay unset.
  void SetUp() override { StartSimAndDaemon(SimDefaults(), 0x040E); }
  void TearDown() override {
    // The daemon's state has to be asked for before the base TearDown, which destroys it. The
    // extra failures only add detail, since the test has failed already.
    if (HasFailure()) {
      // The pointer is null when SetUp stopped at an assertion before it created the daemon.
      if (daemon_) ADD_FAILURE() << "daemon state " << daemon_->Ended();
      // What the driver said, for the failure's report.
      for (const auto& r : portvane::test_support::EventRecords()) {
        std::string line = "event 0x" + ToHex(r.message_id) + " unique " +
                           std::to_string(r.unique_value) + " status 0x" + ToHex(r.final_status);
        for (const auto& s : r.strings) line += " [" + s + "]";
        ADD_FAILURE() << line;
      }
    }
    // Runs on success and failure alike, and stops the daemon before the simulator it is connected
    // to.
    VanelinkFixture::TearDown();
  }
};

TEST_F(VanelinkTest, ApplicationOpenConnectsToTheDevice) {
  // No overlapped flag is given, so the reads and writes on this handle block until they complete
  // or time out.
  HANDLE h = CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0,
                         NULL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  // Checked without waiting: both links must be up by the time CreateFileA returns.
  EXPECT_TRUE(sim_->CommandConnected(0));
  EXPECT_TRUE(sim_->DataConnected(0));
  COMMTIMEOUTS t{};
  // With the other members zero, a read ends when it has its bytes or after 2000 ms. ReadFile then
  // still returns TRUE with a smaller count, so lost bytes show up in the comparison below and the
  // test does not hang.
  t.ReadTotalTimeoutConstant = 2000;
  ASSERT_TRUE(SetCommTimeouts(h, &t));
  const char msg[] = "through the lanbox";
  DWORD n = 0;
  // The subtraction leaves out the terminating zero: the array has 19 bytes and 18 are sent.
  ASSERT_TRUE(WriteFile(h, msg, sizeof msg - 1, &n, NULL));
  EXPECT_EQ(n, sizeof msg - 1);
  char buf[64] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof msg - 1, &got, NULL));
  EXPECT_EQ(std::string(buf, got), msg);
  EXPECT_TRUE(CloseHandle(h));
  // The simulator may notice the end of the command link only after CloseHandle has returned, so
  // it gets up to 200 rounds of 10 ms, about 2 s.
  for (int i = 0; i < 200 && sim_->CommandConnected(0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(sim_->CommandConnected(0));
}

// The limit counts sleeps, not elapsed time: 5000 gives 1000 rounds of 5 ms, and the time pred
// itself takes comes on top. The last call after the loop catches a change during the final sleep,
// and makes sure pred runs once even when ms is below 5.
bool WaitUntil(const std::function<bool()>& pred, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The Windows serial API of an application reaches the Lanbox device: line
// settings and handshake, the modem lines both ways, break, the immediate
// character, purges and the status and property queries.
TEST_F(VanelinkTest, SerialApiRequestsReachTheDevice) {
  using namespace lanbox;
  HANDLE h = CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0,
                         NULL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  COMMTIMEOUTS t{};
  t.ReadTotalTimeoutConstant = 2000;
  ASSERT_TRUE(SetCommTimeouts(h, &t));

  DCB dcb{};
  // The current state is read first because SetCommState applies the whole structure; the fields
  // not assigned below keep the port's own values.
  ASSERT_TRUE(GetCommState(h, &dcb));
  dcb.BaudRate = CBR_19200;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fOutxCtsFlow = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fOutX = TRUE;
  dcb.fInX = TRUE;
  // These differ from the customary 0x11 and 0x13, so finding them in the device's image shows
  // that the application's characters arrived.
  dcb.XonChar = 0x12;
  dcb.XoffChar = 0x14;
  ASSERT_TRUE(SetCommState(h, &dcb)) << GetLastError();
  constexpr uint8_t kFlow = kHsLoCtsHandshake | kHsLoRtsHandshake | kHsLoAutoTransmit |
                            kHsLoAutoReceive;
  // The device's status is polled because it may follow the return of SetCommState with a delay.
  EXPECT_TRUE(WaitUntil([&] {
    const RegisterImage img = sim_->Status(0);
    // Baud code 2 is 19200, as in the stty test. The data bits field holds the count less five, so
    // 7 bits read as 2 where 8 would read as 3. Even parity is type 1, shifted into its place
    // beside the enable bit.
    return (img[kImgBaud] & kBaudCodeMask) == 2 &&
           (img[kImgLineControl] & (kLcrDataBitsMask | kLcrTwoStopBits | kLcrParityEnable |
                                    kLcrParityTypeMask)) ==
               (2 | kLcrTwoStopBits | kLcrParityEnable | (1 << kLcrParityTypeShift)) &&
           (img[kImgHandshakeLo] & kFlow) == kFlow && img[kImgXonChar] == 0x12 &&
           img[kImgXoffChar] == 0x14;
  })) << "device image not applied";
  DCB back{};
  ASSERT_TRUE(GetCommState(h, &back));
  EXPECT_EQ(back.BaudRate, static_cast<DWORD>(CBR_19200));
  EXPECT_EQ(back.ByteSize, 7);
  EXPECT_EQ(back.StopBits, TWOSTOPBITS);

  // DTR is the application's under DTR control.
  ASSERT_TRUE(EscapeCommFunction(h, CLRDTR));
  // The cleared state has to be seen before DTR is set again; otherwise the next wait could be
  // satisfied by the old raised state.
  EXPECT_TRUE(WaitUntil([&] { return !(sim_->Status(0)[kImgModem] & kModemDtr); }));
  ASSERT_TRUE(EscapeCommFunction(h, SETDTR));
  EXPECT_TRUE(WaitUntil([&] { return (sim_->Status(0)[kImgModem] & kModemDtr) != 0; }));

  // Input lines come back from the device's status.
  sim_->SetInputLines(0, kModemCts | kModemDsr | kModemDcd);
  DWORD lines = 0;
  // Each round overwrites lines, so a timeout prints the last value read. The mask leaves out the
  // ring indicator, which this test does not set.
  EXPECT_TRUE(WaitUntil([&] {
    return GetCommModemStatus(h, &lines) &&
           (lines & (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON)) == (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
  })) << lines;

  ASSERT_TRUE(SetCommBreak(h));
  ASSERT_TRUE(ClearCommBreak(h));
  ASSERT_TRUE(TransmitCommChar(h, 'Z'));
  char c = 0;
  DWORD got = 0;
  // The first byte read must be the Z, so the break that the plug returns must not leave a
  // character ahead of it.
  ASSERT_TRUE(ReadFile(h, &c, 1, &got, NULL));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(c, 'Z');

  DWORD errors = 0;
  COMSTAT st{};
  ASSERT_TRUE(ClearCommError(h, &errors, &st));
  EXPECT_EQ(errors & ~static_cast<DWORD>(CE_BREAK), 0u);  // the loopback plug returns the break
  // The Z was the only byte expected back and has been read. This check has to stay ahead of
  // PurgeComm, which would empty the queue anyway.
  EXPECT_EQ(st.cbInQue, 0u);
  ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR));
  COMMPROP prop{};
  ASSERT_TRUE(GetCommProperties(h, &prop));
  EXPECT_NE(prop.dwSettableBaud & BAUD_19200, 0u);
  EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
}  // namespace portvane
