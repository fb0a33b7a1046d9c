// Windows serial code, written as it would be for Windows, against a port of
// the test's channel server.
#include "tests/frontend/channel_fixture.h"

#include <windows.h>

#include <cstring>
#include <string>

namespace portvane::testing {
namespace {

// Makes the Windows serial calls in the test process against COM5, whose loopback device echoes,
// so that what a test writes comes back as received data. Handles are synchronous unless a test
// passes FILE_FLAG_OVERLAPPED; the last one does, and follows ERROR_IO_PENDING through an event
// and GetOverlappedResult. GetLastError is read directly after the call it belongs to, since a
// later call may change it. Opens are exclusive, so each test closes its handle.
class Win32Api : public ChannelFixture {
 protected:
  HANDLE OpenCom(DWORD flags = 0) {
    return CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                       flags, NULL);
  }
};

TEST_F(Win32Api, CreateFileErrors) {
  EXPECT_EQ(CreateFileA("COM77", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE h = OpenCom();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The first handle is still open, so the name is found but the open is refused.
  EXPECT_EQ(OpenCom(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(h));
  DCB dcb;
  EXPECT_FALSE(GetCommState(INVALID_HANDLE_VALUE, &dcb));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Win32Api, CommStateRoundTripAndRejectedStateKept) {
  HANDLE h = OpenCom();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(h, &dcb));
  // Nothing has set the line yet, so these are the values from SetLineDefaults in the fixture.
  EXPECT_EQ(dcb.BaudRate, 1200u);
  EXPECT_EQ(dcb.ByteSize, 7);
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  ASSERT_TRUE(SetCommState(h, &dcb)) << GetLastError();
  DCB back;
  ASSERT_TRUE(GetCommState(h, &back));
  EXPECT_EQ(back.BaudRate, 115200u);
  EXPECT_EQ(back.ByteSize, 8);
  EXPECT_TRUE(back.fOutxCtsFlow);
  EXPECT_EQ(back.fRtsControl, RTS_CONTROL_HANDSHAKE);
  EXPECT_EQ(back.fDtrControl, DTR_CONTROL_ENABLE);

  // A copy of the accepted state with one field changed, so that only the word length can be the
  // cause of the refusal.
  DCB bad = back;
  bad.ByteSize = 9;  // no such word length
  EXPECT_FALSE(SetCommState(h, &bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(GetCommState(h, &back));
  EXPECT_EQ(back.ByteSize, 8);
  CloseHandle(h);
}

TEST_F(Win32Api, TimeoutsReadWriteAndQueueState) {
  HANDLE h = OpenCom();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS t = {MAXDWORD, 0, 0, 0, 0};  // return at once with what is there
  ASSERT_TRUE(SetCommTimeouts(h, &t));
  COMMTIMEOUTS back = {};
  ASSERT_TRUE(GetCommTimeouts(h, &back));
  EXPECT_EQ(back.ReadIntervalTimeout, MAXDWORD);
  char buf[32];
  // Starts at 99 so that the 0 checked below must have been stored by ReadFile.
  DWORD n = 99;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, NULL));
  EXPECT_EQ(n, 0u);

  // For the 10-byte read below the limit is 0 * 10 + 200 = 200 ms; running into it is a success
  // with the bytes received so far.
  t = {0, 0, 200, 0, 0};  // total timeout of 200 ms
  ASSERT_TRUE(SetCommTimeouts(h, &t));
  ASSERT_TRUE(WriteFile(h, "abc", 3, &n, NULL));
  EXPECT_EQ(n, 3u);
  ASSERT_TRUE(ReadFile(h, buf, 10, &n, NULL));  // times out with 3 bytes
  EXPECT_EQ(std::string(buf, n), "abc");

  ASSERT_TRUE(TransmitCommChar(h, 'Z'));
  // The loopback device runs threaded, so the echo may arrive after the call has returned.
  Sleep(50);
  DWORD errors = 1;
  COMSTAT st;
  ASSERT_TRUE(ClearCommError(h, &errors, &st));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(st.cbInQue, 1u);
  ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR));
  ASSERT_TRUE(ClearCommError(h, &errors, &st));
  EXPECT_EQ(st.cbInQue, 0u);

  COMMPROP props;
  ASSERT_TRUE(GetCommProperties(h, &props));
  EXPECT_EQ(props.dwProvSubType, 1u);  // RS-232
  EXPECT_TRUE(SetupComm(h, 8192, 512));
  EXPECT_TRUE(EscapeCommFunction(h, SETDTR));
  EXPECT_FALSE(EscapeCommFunction(h, 42));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DWORD modem = 0;
  EXPECT_TRUE(GetCommModemStatus(h, &modem));
  CloseHandle(h);
}

TEST_F(Win32Api, OverlappedWaitCommEventAndCancel) {
  HANDLE h = OpenCom(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
  DWORD mask_back = 0;
  ASSERT_TRUE(GetCommMask(h, &mask_back));
  EXPECT_EQ(mask_back, static_cast<DWORD>(EV_RXCHAR));

  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  ov.hEvent = CreateEvent(NULL, TRUE, FALSE, NULL);
  DWORD events = 0;
  ASSERT_FALSE(WaitCommEvent(h, &events, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  // No data has come yet; the unsignalled event shows that the later signal is due to the write.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 50), WAIT_TIMEOUT);

  OVERLAPPED wov;
  std::memset(&wov, 0, sizeof wov);
  DWORD n = 0;
  // An overlapped write may finish at once or stay pending, and both are correct; n holds the
  // count either way.
  if (!WriteFile(h, "x", 1, &n, &wov)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(h, &wov, &n, TRUE));
  }
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  // No waiting is needed, as the event is already signalled. The mask was stored through the
  // pointer given to WaitCommEvent, so events had to stay in scope until now.
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));

  // A read that waits for more than arrives, cancelled.
  COMMTIMEOUTS t = {0, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(h, &t));
  char buf[64];
  OVERLAPPED rov;
  std::memset(&rov, 0, sizeof rov);
  // The echoed x is still unread, but with all timeouts zero the read waits for its full 64 bytes.
  ASSERT_FALSE(ReadFile(h, buf, sizeof buf, &n, &rov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(GetOverlappedResult(h, &rov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  ASSERT_TRUE(CancelIo(h));
  // TRUE waits for the cancelled read to end, after which buf and rov are no longer in use.
  EXPECT_FALSE(GetOverlappedResult(h, &rov, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

}  // namespace
}  // namespace portvane::testing
