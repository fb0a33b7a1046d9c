// portvane-mode: shows and sets a virtual COM port's settings through the
// native request channel, or runs a raw terminal on it; written against the
// Windows serial API, as the port's own users would write it.
#include <windows.h>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/version.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: portvane-mode COMn                 show the port's settings\n"
               "       portvane-mode COMn SETTING...      change them\n"
               "       portvane-mode COMn --terminal      raw terminal (leave with Ctrl-])\n"
               "\n"
               "settings:  baud=N  parity=n|e|o|m|s  data=5|6|7|8  stop=1|1.5|2\n"
               "           xon=on|off  octs=on|off  odsr=on|off  idsr=on|off\n"
               "           dtr=on|off|hs  rts=on|off|hs|tg  to=on|off\n");
}

const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

// Call it directly after the failed function, since a further API call may replace the last error.
// It returns 1 so that callers can use the result as their exit status.
int Fail(const char* what) {
  std::fprintf(stderr, "portvane-mode: %s (error %u)\n", what, GetLastError());
  return 1;
}

int Show(HANDLE h, const char* name) {
  DCB dcb;
  COMMTIMEOUTS t;
  DWORD modem = 0;
  if (!GetCommState(h, &dcb) || !GetCommTimeouts(h, &t)) return Fail("cannot read the settings");
  GetCommModemStatus(h, &modem);
  // The tables are indexed by the raw DCB values, so their order must follow the Windows
  // constants: EVENPARITY is 2 and finds "Even". Parity and StopBits are whole bytes and need a
  // range check before the lookup; the DTR and RTS fields are two bits wide, so four entries cover
  // them.
  static const char* const kParity[] = {"None", "Odd", "Even", "Mark", "Space"};
  static const char* const kStop[] = {"1", "1.5", "2"};
  static const char* const kDtr[] = {"OFF", "ON", "HANDSHAKE", "?"};
  static const char* const kRts[] = {"OFF", "ON", "HANDSHAKE", "TOGGLE"};
  std::string title = std::string("Status for device ") + name + ":";
  std::printf("%s\n%s\n", title.c_str(), std::string(title.size(), '-').c_str());
  std::printf("    Baud:            %u\n", dcb.BaudRate);
  std::printf("    Parity:          %s\n", dcb.Parity < 5 ? kParity[dcb.Parity] : "?");
  std::printf("    Data Bits:       %u\n", dcb.ByteSize);
  std::printf("    Stop Bits:       %s\n", dcb.StopBits < 3 ? kStop[dcb.StopBits] : "?");
  // ON as soon as one of the four total timeouts is nonzero. The interval timeout is not looked
  // at.
  std::printf("    Timeout:         %s\n", OnOff(t.ReadTotalTimeoutConstant ||
                                                   t.ReadTotalTimeoutMultiplier ||
                                                   t.WriteTotalTimeoutConstant ||
                                                   t.WriteTotalTimeoutMultiplier));
  // Apply sets both directions together, but another program may have set only one; either is
  // enough for ON.
  std::printf("    XON/XOFF:        %s\n", OnOff(dcb.fOutX || dcb.fInX));
  std::printf("    CTS handshaking: %s\n", OnOff(dcb.fOutxCtsFlow));
  std::printf("    DSR handshaking: %s\n", OnOff(dcb.fOutxDsrFlow));
  std::printf("    DSR sensitivity: %s\n", OnOff(dcb.fDsrSensitivity));
  std::printf("    DTR circuit:     %s\n", kDtr[dcb.fDtrControl]);
  std::printf("    RTS circuit:     %s\n", kRts[dcb.fRtsControl]);
  std::printf("    Modem lines:     CTS %s, DSR %s, RING %s, DCD %s\n",
              OnOff(modem & MS_CTS_ON), OnOff(modem & MS_DSR_ON), OnOff(modem & MS_RING_ON),
              OnOff(modem & MS_RLSD_ON));
  return 0;
}

// Knows lower-case words only, which Apply ensures beforehand. On failure *out keeps its value.
bool ParseOnOff(const std::string& v, DWORD* out) {
  if (v == "on") *out = 1;
  else if (v == "off") *out = 0;
  else return false;
  return true;
}

// Applies one "key=value" to dcb (and timeouts); returns an error text.
const char* Apply(const std::string& arg, DCB* dcb, COMMTIMEOUTS* t) {
  // Changes only the caller's structures; nothing reaches the port until main hands them over.
  // Each branch checks its value before storing it, and key and value are lower-cased first, so
  // Parity=E works like parity=e.
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) return "expected key=value";
  std::string key = arg.substr(0, eq), v = arg.substr(eq + 1);
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 0x7F can have.
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  DWORD flag = 0;
  if (key == "baud") {
    char* end = nullptr;
    unsigned long b = std::strtoul(v.c_str(), &end, 10);
    // *end is nonzero when text follows the digits, as in 9600x. The upper limit is what fits the
    // 32-bit BaudRate; without it the cast would cut the number silently.
    if (v.empty() || *end || b == 0 || b > 0xFFFFFFFFul) return "baud must be a positive number";
    dcb->BaudRate = static_cast<DWORD>(b);
  } else if (key == "parity") {
    static const char kNames[] = "noems";
    // The position in kNames is the parity number itself, so the letters must stay in this order:
    // 'e' stands at index 2, which is EVENPARITY. strchr also matches the terminating zero, hence
    // the test of *p.
    const char* p = v.size() == 1 ? std::strchr(kNames, v[0]) : nullptr;
    if (!p || !*p) return "parity must be n, o, e, m or s";
    dcb->Parity = static_cast<BYTE>(p - kNames);
    // Keeps the parity-checking flag in step with the chosen mode, so that "n" also turns checking
    // off.
    dcb->fParity = dcb->Parity != NOPARITY;
  } else if (key == "data") {
    if (v.size() != 1 || v[0] < '5' || v[0] > '8') return "data must be 5, 6, 7 or 8";
    dcb->ByteSize = static_cast<BYTE>(v[0] - '0');
  } else if (key == "stop") {
    if (v == "1") dcb->StopBits = ONESTOPBIT;
    else if (v == "1.5") dcb->StopBits = ONE5STOPBITS;
    else if (v == "2") dcb->StopBits = TWOSTOPBITS;
    else return "stop must be 1, 1.5 or 2";
  } else if (key == "xon") {
    if (!ParseOnOff(v, &flag)) return "xon must be on or off";
    dcb->fOutX = dcb->fInX = flag;
  } else if (key == "octs" || key == "odsr" || key == "idsr") {
    if (!ParseOnOff(v, &flag)) return "expected on or off";
    if (key == "octs") dcb->fOutxCtsFlow = flag;
    if (key == "odsr") dcb->fOutxDsrFlow = flag;
    if (key == "idsr") dcb->fDsrSensitivity = flag;
  } else if (key == "dtr") {
    // The extra word is tried before ParseOnOff, which knows only on and off; rts below works the
    // same way.
    if (v == "hs") dcb->fDtrControl = DTR_CONTROL_HANDSHAKE;
    else if (ParseOnOff(v, &flag)) dcb->fDtrControl = flag ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    else return "dtr must be on, off or hs";
  } else if (key == "rts") {
    if (v == "hs") dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
    else if (v == "tg") dcb->fRtsControl = RTS_CONTROL_TOGGLE;
    else if (ParseOnOff(v, &flag)) dcb->fRtsControl = flag ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    else return "rts must be on, off, hs or tg";
  } else if (key == "to") {
    // "on" limits each read and each write to 60000 ms in total, and "off" zeroes all five fields,
    // which means no time limits. Interval and multipliers are cleared in both cases, so earlier
    // values do not linger.
    if (!ParseOnOff(v, &flag)) return "to must be on or off";
    *t = COMMTIMEOUTS{0, 0, flag ? 60000u : 0u, 0, flag ? 60000u : 0u};
  } else {
    return "unknown setting";
  }
  return nullptr;
}

int Terminal(HANDLE h) {
  // The 100 ms limit also bounds how long the reader thread can sit in a read before it looks at
  // done again, and so how long the join below takes.
  COMMTIMEOUTS t = {MAXDWORD, MAXDWORD, 100, 0, 0};  // return what is there, wait 100 ms
  if (!SetCommTimeouts(h, &t)) return Fail("cannot set timeouts");
  termios saved{};
  // Input from a pipe or file is left as it is, and there the byte 0x1d is ordinary data instead
  // of the leave key.
  const bool tty = isatty(0) && tcgetattr(0, &saved) == 0;
  if (tty) {
    termios raw = saved;
    // Raw mode switches off echo, line editing and signal keys, so Ctrl-C travels to the port as a
    // byte. Output processing is off as well, which is why the message below carries its own \r.
    cfmakeraw(&raw);
    tcsetattr(0, TCSANOW, &raw);
    std::fprintf(stderr, "[connected; Ctrl-] leaves]\r\n");
  }
  std::atomic<bool> done{false};
  // Carries port to stdout while the loop below carries stdin to port. It uses locals by
  // reference, so it must be joined before this function returns.
  std::thread reader([&] {
    char buf[4096];
    while (!done) {
      DWORD n = 0;
      if (!ReadFile(h, buf, sizeof buf, &n, NULL)) break;
      if (n && write(1, buf, n) < 0) break;
    }
    // Tells the input loop that the port or stdout has failed; otherwise that loop would go on
    // waiting for keys.
    done = true;
  });
  char buf[4096];
  while (!done) {
    pollfd p{0, POLLIN, 0};
    // The timeout lets the loop look at done even when no key is pressed.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    if (tty && std::memchr(buf, 0x1d, static_cast<size_t>(n))) break;
    DWORD w = 0;
    if (!WriteFile(h, buf, static_cast<DWORD>(n), &w, NULL)) break;
  }
  done = true;
  // Joined before the terminal is restored and before main closes the handle, so no read is still
  // running on h by then.
  reader.join();
  if (tty) tcsetattr(0, TCSANOW, &saved);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    portvane::PrintVersion("portvane-mode");
    return 0;
  }
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") ||
      !std::strcmp(argv[1], "/?")) {
    Usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const char* name = argv[1];
  // Serial ports are opened without sharing, so a port already held by another program fails with
  // ERROR_ACCESS_DENIED; the message below therefore names both causes.
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    std::fprintf(stderr, "portvane-mode: cannot open %s: %s\n", name,
                 e == ERROR_FILE_NOT_FOUND    ? "no such port"
                 : e == ERROR_ACCESS_DENIED   ? "the port is in use or access is denied"
                                              : "open failed");
    return 1;
  }
  int rc = 0;
  if (argc == 2) {
    rc = Show(h, name);
  } else if (argc == 3 && !std::strcmp(argv[2], "--terminal")) {
    rc = Terminal(h);
  } else {
    // Starts from the current settings, so those not named on the command line stay as they are.
    // All words are parsed before the port is touched: "baud=9600 parity=x" changes nothing.
    DCB dcb;
    COMMTIMEOUTS t;
    if (!GetCommState(h, &dcb) || !GetCommTimeouts(h, &t)) {
      rc = Fail("cannot read the settings");
    } else {
      for (int i = 2; i < argc && rc == 0; ++i) {
        if (const char* err = Apply(argv[i], &dcb, &t)) {
          std::fprintf(stderr, "portvane-mode: %s: %s\n", argv[i], err);
          rc = 1;
        }
      }
      if (rc == 0 && !SetCommState(h, &dcb)) rc = Fail("the port refused these settings");
      if (rc == 0 && !SetCommTimeouts(h, &t)) rc = Fail("the port refused the timeouts");
      // Reads the settings back from the port, so the output shows what is in effect and not
      // merely what was asked for.
      if (rc == 0) rc = Show(h, name);
    }
  }
  CloseHandle(h);
  return rc;
}
