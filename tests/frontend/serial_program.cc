// An application written against the Windows serial API, run as its own
// process against a running driver daemon: the COMMTIMEOUTS cases,
// WaitCommEvent, PurgeComm and cancellation. Prints "PASS" and exits 0, or
// names the first failed check and exits 1.
//
//   serial_program COMn [--hold]
// With --hold it prints "OPEN <pid>" once the port is open and waits for a
// line on standard input before it runs the checks.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

int failures = 0;
#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::printf("FAIL line %d: %s (error %u)\n", __LINE__, #cond, GetLastError()); \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

double Ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMn [--hold]\n", argv[0]);
    return 2;
  }
  const std::string name = std::string("\\\\.\\") + argv[1];
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("FAIL open %s (error %u)\n", argv[1], GetLastError());
    return 1;
  }
  if (argc > 2 && !std::strcmp(argv[2], "--hold")) {
    std::printf("OPEN %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return 1;
  }

  DCB dcb;
  CHECK(GetCommState(h, &dcb));
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  CHECK(SetCommState(h, &dcb));

  OVERLAPPED ov;
  char buf[64];
  DWORD n = 0;
  auto sync_read = [&](DWORD len) {
    std::memset(&ov, 0, sizeof ov);
    n = 0;
    if (ReadFile(h, buf, len, &n, &ov)) return true;
    return GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(h, &ov, &n, TRUE);
  };
  auto sync_write = [&](const char* text) {
    OVERLAPPED wov;
    std::memset(&wov, 0, sizeof wov);
    DWORD w = 0;
    if (WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &w, &wov)) return true;
    return GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(h, &wov, &w, TRUE);
  };

  // Interval MAXDWORD with zero totals: return at once with what is there.
  COMMTIMEOUTS t = {MAXDWORD, 0, 0, 0, 0};
  CHECK(SetCommTimeouts(h, &t));
  auto t0 = std::chrono::steady_clock::now();
  CHECK(sync_read(10));
  CHECK(n == 0);
  CHECK(Ms(t0) < 1000);

  // A total timeout of 150 ms with nothing to read: STATUS_TIMEOUT, 0 bytes.
  t = {0, 0, 150, 0, 0};
  CHECK(SetCommTimeouts(h, &t));
  t0 = std::chrono::steady_clock::now();
  CHECK(sync_read(10));
  CHECK(n == 0);
  CHECK(Ms(t0) >= 140);

  // MAXDWORD/MAXDWORD/constant: wait for the first byte, then return.
  t = {MAXDWORD, MAXDWORD, 2000, 0, 0};
  CHECK(SetCommTimeouts(h, &t));
  CHECK(sync_write("abc"));
  CHECK(sync_read(sizeof buf));
  std::string got(buf, n);
  while (got.size() < 3 && sync_read(sizeof buf) && n > 0) got.append(buf, n);
  CHECK(got == "abc");

  // WaitCommEvent: EV_RXCHAR after a write that the device echoes.
  CHECK(SetCommMask(h, EV_RXCHAR));
  OVERLAPPED eov;
  std::memset(&eov, 0, sizeof eov);
  eov.hEvent = CreateEvent(NULL, TRUE, FALSE, NULL);
  DWORD events = 0;
  const BOOL waited = WaitCommEvent(h, &events, &eov);
  CHECK(!waited && GetLastError() == ERROR_IO_PENDING);
  CHECK(sync_write("z"));
  CHECK(WaitForSingleObject(eov.hEvent, 5000) == WAIT_OBJECT_0);
  CHECK(GetOverlappedResult(h, &eov, &n, FALSE));
  CHECK(events == EV_RXCHAR);

  // PurgeComm empties what was received.
  Sleep(100);
  DWORD errors = 0;
  COMSTAT cs;
  CHECK(ClearCommError(h, &errors, &cs));
  CHECK(cs.cbInQue == 1);
  CHECK(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR));
  CHECK(ClearCommError(h, &errors, &cs));
  CHECK(cs.cbInQue == 0);

  // Cancellation of a read that waits without a timeout.
  t = {0, 0, 0, 0, 0};
  CHECK(SetCommTimeouts(h, &t));
  std::memset(&ov, 0, sizeof ov);
  CHECK(!ReadFile(h, buf, sizeof buf, &n, &ov) && GetLastError() == ERROR_IO_PENDING);
  Sleep(50);
  CHECK(!GetOverlappedResult(h, &ov, &n, FALSE) && GetLastError() == ERROR_IO_INCOMPLETE);
  CHECK(CancelIo(h));
  CHECK(!GetOverlappedResult(h, &ov, &n, TRUE) && GetLastError() == ERROR_OPERATION_ABORTED);

  CloseHandle(eov.hEvent);
  CHECK(CloseHandle(h));
  if (failures == 0) std::printf("PASS\n");
  return failures ? 1 : 0;
}
