// The Windows serial API of serial/include/windows.h, built on PortHandle
// the way the Windows API is built on the serial IOCTLs.
//
// The port headers come before windows.h: its macros (EV_RXCHAR, ...) must
// not reach the C++ declarations of the same names.
#include "serial/client/port_client.h"
#include "serial/serial_defs.h"
#include "platform/event.h"

#include "serial/include/windows.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace pv = portvane;
namespace ps = portvane::serial;
using portvane::client::Completion;
using portvane::client::PortHandle;

// Each thread keeps its own code, as on Windows, so a failure on one thread can't hide what
// another is about to read. The completion callback in Io leaves it alone, since it may run on a
// different thread; Finish sets it on the thread that asks for the result.
thread_local DWORD t_last_error = 0;

// What a HANDLE points to. The handle is the object's address held as a void pointer and cast
// straight back to Object, so Object must stay the first base of the derived types, and kind must
// be checked before a cast down. The virtual destructor lets CloseHandle delete either type
// through the base.
struct Object {
  enum class Kind { kPort, kEvent } kind;
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
};

struct EventObject : Object {
  EventObject(bool manual, bool initial)
      : Object(Kind::kEvent),
        event(manual ? pv::Event::Kind::kManualReset : pv::Event::Kind::kAutoReset) {
    if (initial) event.Set();
  }
  pv::Event event;
};

struct PortObject : Object {
  PortObject() : Object(Kind::kPort) {}
  std::unique_ptr<PortHandle> port;
  // Set from FILE_FLAG_OVERLAPPED at open. Without it, Io runs a request synchronously even if the
  // caller passes an OVERLAPPED.
  bool overlapped = false;
  // Guards the Internal fields of this handle's OVERLAPPED records while
  // requests are in flight.
  std::mutex mu;
  // Notified at each overlapped completion on this handle. Waiters for different requests share
  // it, so each must test its own record again after waking.
  std::condition_variable cv;
};

// Several statuses share one error, so the mapping can't be reversed: a missing name and a missing
// device both give ERROR_FILE_NOT_FOUND. A status without a case ends as ERROR_GEN_FAILURE.
DWORD Win32FromStatus(pv::NTSTATUS s) {
  switch (s) {
    case pv::STATUS_SUCCESS: return ERROR_SUCCESS;
    case pv::STATUS_PENDING: return ERROR_IO_PENDING;
    case pv::STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    case pv::STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case pv::STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case pv::STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    case pv::STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
    case pv::STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case pv::STATUS_NO_SUCH_DEVICE: return ERROR_FILE_NOT_FOUND;
    case pv::STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case pv::STATUS_INVALID_DEVICE_REQUEST:
    case pv::STATUS_NOT_SUPPORTED:
    case pv::STATUS_NOT_IMPLEMENTED: return ERROR_INVALID_FUNCTION;
    case pv::STATUS_INSUFFICIENT_RESOURCES:
    case pv::STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case pv::STATUS_IO_TIMEOUT: return ERROR_SEM_TIMEOUT;
    case pv::STATUS_SERIAL_COUNTER_TIMEOUT: return ERROR_COUNTER_TIMEOUT;
    case pv::STATUS_DEVICE_NOT_CONNECTED: return ERROR_DEVICE_NOT_CONNECTED;
  }
  return ERROR_GEN_FAILURE;
}

// The result of a finished request as a Win32 call reports it.
BOOL Finish(pv::NTSTATUS s) {
  // STATUS_PENDING passes NT_SUCCESS, hence the separate test: a pending request must return FALSE
  // with ERROR_IO_PENDING. STATUS_SERIAL_COUNTER_TIMEOUT passes too, so the call returns TRUE
  // while the last error still says ERROR_COUNTER_TIMEOUT. A warning such as
  // STATUS_BUFFER_OVERFLOW doesn't pass and gives FALSE with ERROR_MORE_DATA.
  t_last_error = pv::NT_SUCCESS(s) && s != pv::STATUS_PENDING
                     ? (s == pv::STATUS_SERIAL_COUNTER_TIMEOUT ? ERROR_COUNTER_TIMEOUT : 0)
                     : Win32FromStatus(s);
  return pv::NT_SUCCESS(s) && s != pv::STATUS_PENDING ? TRUE : FALSE;
}

// On failure the last error is already set, so callers can simply return FALSE.
PortObject* Port(HANDLE h) {
  auto* o = static_cast<Object*>(h);
  // The null and INVALID_HANDLE_VALUE tests must come first: they keep kind from being read
  // through a pointer that leads to no object.
  if (!h || h == INVALID_HANDLE_VALUE || o->kind != Object::Kind::kPort) {
    t_last_error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return static_cast<PortObject*>(o);
}

// One request the Win32 way: synchronous unless the handle is overlapped and
// an OVERLAPPED is given. out receives the output bytes at completion (the
// caller's buffer must stay valid until then, as on Windows).
BOOL Io(HANDLE h, uint8_t major, uint32_t ioctl, const void* in, size_t in_len, void* out,
        uint32_t out_len, DWORD* transferred, OVERLAPPED* ov) {
  PortObject* p = Port(h);
  if (!p) return FALSE;
  if (!p->overlapped || !ov) {
    // Blocks until the request is done. The copy below is bounded by out_len, so a completion with
    // 8 bytes of output for a 4-byte buffer writes only 4, while the count reported is still the
    // completion's own.
    Completion c = p->port->Call(major, ioctl, in, in_len, out_len);
    if (out && !c.output.empty())
      std::memcpy(out, c.output.data(), std::min<size_t>(c.output.size(), out_len));
    if (transferred) *transferred = static_cast<DWORD>(c.information);
    return Finish(c.status);
  }
  {
    // The record must read as pending before Submit, or this store could overwrite the result of a
    // request that finishes quickly. The lock is released before Submit because the callback takes
    // the same mutex, and a callback running inside Submit would deadlock.
    std::lock_guard<std::mutex> lk(p->mu);
    ov->Internal = pv::STATUS_PENDING;
    ov->InternalHigh = 0;
  }
  auto* ev = static_cast<Object*>(ov->hEvent);
  // Reset before the request goes out, so a signal left by an earlier request isn't taken for this
  // one. A reset after Submit could wipe out the signal of a request that has already completed.
  if (ev && ev->kind == Object::Kind::kEvent) static_cast<EventObject*>(ev)->event.Reset();
  // The callback keeps p, ov and out as plain pointers, so all three must live until it has run.
  // The transferred pointer is not among them, which lets WaitCommEvent pass the address of a
  // local.
  p->port->Submit(major, ioctl, in, in_len, out_len, [p, ov, out, out_len](Completion& c) {
    // Everything happens under the handle's lock: once a waiter sees the
    // result, neither the OVERLAPPED nor its event is touched again (the
    // application may reuse or close them at once).
    std::lock_guard<std::mutex> lk(p->mu);
    if (out && !c.output.empty())
      std::memcpy(out, c.output.data(), std::min<size_t>(c.output.size(), out_len));
    auto* e = static_cast<Object*>(ov->hEvent);
    ov->InternalHigh = static_cast<ULONG_PTR>(c.information);
    ov->Internal = c.status;
    if (e && e->kind == Object::Kind::kEvent) static_cast<EventObject*>(e)->event.Set();
    p->cv.notify_all();
  });
  std::lock_guard<std::mutex> lk(p->mu);
  // A request that has finished by now is reported at once, like a synchronous one, although its
  // event was signalled too. Otherwise the caller gets the result later from GetOverlappedResult.
  if (ov->Internal != pv::STATUS_PENDING) {
    if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
    return Finish(static_cast<pv::NTSTATUS>(ov->Internal));
  }
  t_last_error = ERROR_IO_PENDING;
  return FALSE;
}

// Passes no OVERLAPPED, so Io waits for the answer even on an overlapped handle. The functions
// below rely on this when they hand in the addresses of local structures.
BOOL Control(HANDLE h, uint32_t code, const void* in, size_t in_len, void* out = nullptr,
             uint32_t out_len = 0) {
  DWORD n = 0;
  return Io(h, ps::IRP_MJ_DEVICE_CONTROL, code, in, in_len, out, out_len, &n, nullptr);
}

// Characters outside ASCII become question marks, so a name with an accented letter won't match a
// port by accident of truncation. Null gives an empty string.
std::string Narrow(LPCWSTR w) {
  std::string s;
  for (; w && *w; ++w) s.push_back(static_cast<char>(*w < 128 ? *w : '?'));
  return s;
}

}  // namespace

extern "C" {

DWORD GetLastError(void) { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags, HANDLE) {
  // Opening never creates a port, so a disposition other than OPEN_EXISTING is refused. The
  // unnamed parameters have no effect.
  if (!name || disposition != OPEN_EXISTING) {
    t_last_error = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  std::unique_ptr<PortHandle> port;
  const pv::NTSTATUS s = PortHandle::Open(name, &port);
  if (!pv::NT_SUCCESS(s)) {
    t_last_error = Win32FromStatus(s);
    return INVALID_HANDLE_VALUE;
  }
  // Made only after the open succeeded, so the error paths have nothing to free. The caller owns
  // the object until CloseHandle.
  auto* p = new PortObject;
  p->port = std::move(port);
  p->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  t_last_error = 0;
  return p;
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
  const std::string n = Narrow(name);
  // The null test is on name itself: Narrow turns null into an empty string, and CreateFileA must
  // still see null to answer ERROR_INVALID_PARAMETER.
  return CreateFileA(name ? n.c_str() : nullptr, access, share, security, disposition, flags,
                     template_file);
}

BOOL CloseHandle(HANDLE h) {
  auto* o = static_cast<Object*>(h);
  if (!h || h == INVALID_HANDLE_VALUE) {
    t_last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  // The port is closed while its PortObject still exists, since callbacks of overlapped requests
  // use the object's lock. After the delete the handle dangles, so no other call may use it or
  // still be running on it.
  if (o->kind == Object::Kind::kPort) static_cast<PortObject*>(o)->port->Close();
  delete o;
  return TRUE;
}

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED ov) {
  // Cleared up front, so the caller reads zero if the handle is bad or the request stays pending;
  // Io stores a count only when it has a result.
  if (read) *read = 0;
  return Io(h, ps::IRP_MJ_READ, 0, nullptr, 0, buffer, size, read, ov);
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED ov) {
  if (written) *written = 0;
  return Io(h, ps::IRP_MJ_WRITE, 0, buffer, size, nullptr, 0, written, ov);
}

BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED ov) {
  return Io(h, ps::IRP_MJ_DEVICE_CONTROL, code, in, in_size, out, out_size, returned, ov);
}

BOOL FlushFileBuffers(HANDLE h) {
  DWORD n = 0;
  return Io(h, ps::IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0, nullptr, 0, &n, nullptr);
}

BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  PortObject* p = Port(h);
  if (!p || !ov) return FALSE;
  std::unique_lock<std::mutex> lk(p->mu);
  // The predicate is tested before sleeping, so a request that finished earlier returns at once.
  // It is tested again after each wake-up, which may belong to another request on the same handle.
  if (wait) p->cv.wait(lk, [&] { return ov->Internal != pv::STATUS_PENDING; });
  // Still pending here only when the caller chose not to wait. ERROR_IO_INCOMPLETE lets a polling
  // caller tell this from a failed request.
  if (ov->Internal == pv::STATUS_PENDING) {
    t_last_error = ERROR_IO_INCOMPLETE;
    return FALSE;
  }
  if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
  return Finish(static_cast<pv::NTSTATUS>(ov->Internal));
}

BOOL CancelIo(HANDLE h) {
  PortObject* p = Port(h);
  if (!p) return FALSE;
  // A request that ends with STATUS_CANCELLED is reported as ERROR_OPERATION_ABORTED. Its
  // OVERLAPPED and buffer must stay valid until its callback has run.
  p->port->CancelAll();
  return TRUE;
}

BOOL CancelIoEx(HANDLE h, LPOVERLAPPED) { return CancelIo(h); }

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR) {
  return new EventObject(manual_reset != 0, initial_state != 0);
}

BOOL SetEvent(HANDLE h) {
  auto* o = static_cast<Object*>(h);
  if (!o || o->kind != Object::Kind::kEvent) {
    t_last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  static_cast<EventObject*>(o)->event.Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto* o = static_cast<Object*>(h);
  if (!o || o->kind != Object::Kind::kEvent) {
    t_last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  static_cast<EventObject*>(o)->event.Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  auto* o = static_cast<Object*>(h);
  // Only events can be waited on; a port handle gives WAIT_FAILED, so overlapped callers wait on
  // the event in hEvent.
  if (!o || h == INVALID_HANDLE_VALUE || o->kind != Object::Kind::kEvent) {
    t_last_error = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  // Wait takes units of 100 ns, with -1 for no limit: 250 ms becomes 2,500,000. The cast to 64
  // bits comes before the product, which soon outgrows 32 bits: 500,000 ms is 5,000,000,000 units.
  const int64_t timeout = ms == INFINITE ? -1 : static_cast<int64_t>(ms) * pv::k100nsPerMs;
  return static_cast<EventObject*>(o)->event.Wait(timeout) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

BOOL GetCommState(HANDLE h, LPDCB dcb) {
  if (!dcb) return Finish(pv::STATUS_INVALID_PARAMETER);
  ps::SERIAL_BAUD_RATE baud{};
  ps::SERIAL_LINE_CONTROL lc{};
  ps::SERIAL_CHARS chars{};
  ps::SERIAL_HANDFLOW hf{};
  // The DCB is written only after all four queries succeed, so a failure leaves the caller's copy
  // unchanged and the last error is that of the query that failed.
  if (!Control(h, ps::IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud) ||
      !Control(h, ps::IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &lc, sizeof lc) ||
      !Control(h, ps::IOCTL_SERIAL_GET_CHARS, nullptr, 0, &chars, sizeof chars) ||
      !Control(h, ps::IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &hf, sizeof hf))
    return FALSE;
  std::memset(dcb, 0, sizeof *dcb);
  dcb->DCBlength = sizeof *dcb;
  dcb->BaudRate = baud.BaudRate;
  dcb->fBinary = 1;
  dcb->fParity = lc.Parity != ps::NO_PARITY;
  dcb->ByteSize = lc.WordLength;
  dcb->Parity = lc.Parity;
  dcb->StopBits = lc.StopBits;
  dcb->XonChar = static_cast<char>(chars.XonChar);
  dcb->XoffChar = static_cast<char>(chars.XoffChar);
  dcb->ErrorChar = static_cast<char>(chars.ErrorChar);
  dcb->EofChar = static_cast<char>(chars.EofChar);
  dcb->EvtChar = static_cast<char>(chars.EventChar);
  const uint32_t chs = hf.ControlHandShake, fr = hf.FlowReplace;
  dcb->fOutxCtsFlow = (chs & ps::SERIAL_CTS_HANDSHAKE) != 0;
  dcb->fOutxDsrFlow = (chs & ps::SERIAL_DSR_HANDSHAKE) != 0;
  // Handshake is tested first, so it wins if both DTR bits are set.
  dcb->fDtrControl = (chs & ps::SERIAL_DTR_HANDSHAKE)  ? DTR_CONTROL_HANDSHAKE
                     : (chs & ps::SERIAL_DTR_CONTROL) ? DTR_CONTROL_ENABLE
                                                      : DTR_CONTROL_DISABLE;
  dcb->fDsrSensitivity = (chs & ps::SERIAL_DSR_SENSITIVITY) != 0;
  dcb->fAbortOnError = (chs & ps::SERIAL_ERROR_ABORT) != 0;
  dcb->fTXContinueOnXoff = (fr & ps::SERIAL_XOFF_CONTINUE) != 0;
  dcb->fOutX = (fr & ps::SERIAL_AUTO_TRANSMIT) != 0;
  dcb->fInX = (fr & ps::SERIAL_AUTO_RECEIVE) != 0;
  dcb->fErrorChar = (fr & ps::SERIAL_ERROR_CHAR) != 0;
  dcb->fNull = (fr & ps::SERIAL_NULL_STRIPPING) != 0;
  // The RTS mode is a two-bit field rather than two flags: both bits together mean toggle and
  // neither means disabled. Testing the bits one at a time would take toggle for enable or
  // handshake.
  switch (fr & ps::SERIAL_RTS_MASK) {
    case ps::SERIAL_RTS_CONTROL: dcb->fRtsControl = RTS_CONTROL_ENABLE; break;
    case ps::SERIAL_RTS_HANDSHAKE: dcb->fRtsControl = RTS_CONTROL_HANDSHAKE; break;
    case ps::SERIAL_RTS_MASK: dcb->fRtsControl = RTS_CONTROL_TOGGLE; break;
    default: dcb->fRtsControl = RTS_CONTROL_DISABLE;
  }
  dcb->XonLim = static_cast<WORD>(hf.XonLimit);
  dcb->XoffLim = static_cast<WORD>(hf.XoffLimit);
  t_last_error = 0;
  return TRUE;
}

// The reverse of GetCommState. It sends the settings one request at a time and stops at the first
// failure, with the earlier ones already in force; SetCommState therefore keeps the old state to
// put back.
static BOOL ApplyCommState(HANDLE h, const DCB* dcb) {
  ps::SERIAL_BAUD_RATE baud{dcb->BaudRate};
  ps::SERIAL_LINE_CONTROL lc{dcb->StopBits, dcb->Parity, dcb->ByteSize};
  ps::SERIAL_CHARS chars{static_cast<uint8_t>(dcb->EofChar), static_cast<uint8_t>(dcb->ErrorChar),
                         0, static_cast<uint8_t>(dcb->EvtChar),
                         static_cast<uint8_t>(dcb->XonChar), static_cast<uint8_t>(dcb->XoffChar)};
  ps::SERIAL_HANDFLOW hf{};
  if (dcb->fDtrControl == DTR_CONTROL_ENABLE) hf.ControlHandShake |= ps::SERIAL_DTR_CONTROL;
  if (dcb->fDtrControl == DTR_CONTROL_HANDSHAKE) hf.ControlHandShake |= ps::SERIAL_DTR_HANDSHAKE;
  if (dcb->fOutxCtsFlow) hf.ControlHandShake |= ps::SERIAL_CTS_HANDSHAKE;
  if (dcb->fOutxDsrFlow) hf.ControlHandShake |= ps::SERIAL_DSR_HANDSHAKE;
  if (dcb->fDsrSensitivity) hf.ControlHandShake |= ps::SERIAL_DSR_SENSITIVITY;
  if (dcb->fAbortOnError) hf.ControlHandShake |= ps::SERIAL_ERROR_ABORT;
  if (dcb->fOutX) hf.FlowReplace |= ps::SERIAL_AUTO_TRANSMIT;
  if (dcb->fInX) hf.FlowReplace |= ps::SERIAL_AUTO_RECEIVE;
  if (dcb->fErrorChar) hf.FlowReplace |= ps::SERIAL_ERROR_CHAR;
  if (dcb->fNull) hf.FlowReplace |= ps::SERIAL_NULL_STRIPPING;
  if (dcb->fTXContinueOnXoff) hf.FlowReplace |= ps::SERIAL_XOFF_CONTINUE;
  switch (dcb->fRtsControl) {
    case RTS_CONTROL_ENABLE: hf.FlowReplace |= ps::SERIAL_RTS_CONTROL; break;
    case RTS_CONTROL_HANDSHAKE: hf.FlowReplace |= ps::SERIAL_RTS_HANDSHAKE; break;
    case RTS_CONTROL_TOGGLE: hf.FlowReplace |= ps::SERIAL_RTS_MASK; break;
  }
  hf.XonLimit = dcb->XonLim;
  hf.XoffLimit = dcb->XoffLim;
  if (!Control(h, ps::IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud) ||
      !Control(h, ps::IOCTL_SERIAL_SET_LINE_CONTROL, &lc, sizeof lc) ||
      !Control(h, ps::IOCTL_SERIAL_SET_CHARS, &chars, sizeof chars) ||
      !Control(h, ps::IOCTL_SERIAL_SET_HANDFLOW, &hf, sizeof hf))
    return FALSE;
  // Only the plain enable and disable modes drive the lines here. With DTR disabled and RTS in
  // handshake mode, for example, DTR is cleared and no request is sent for RTS.
  if (dcb->fDtrControl == DTR_CONTROL_ENABLE && !Control(h, ps::IOCTL_SERIAL_SET_DTR, nullptr, 0))
    return FALSE;
  if (dcb->fDtrControl == DTR_CONTROL_DISABLE && !Control(h, ps::IOCTL_SERIAL_CLR_DTR, nullptr, 0))
    return FALSE;
  if (dcb->fRtsControl == RTS_CONTROL_ENABLE && !Control(h, ps::IOCTL_SERIAL_SET_RTS, nullptr, 0))
    return FALSE;
  if (dcb->fRtsControl == RTS_CONTROL_DISABLE && !Control(h, ps::IOCTL_SERIAL_CLR_RTS, nullptr, 0))
    return FALSE;
  return TRUE;
}

BOOL SetCommState(HANDLE h, LPDCB dcb) {
  // Checked before the DCB, so a bad handle reports ERROR_INVALID_HANDLE even when the DCB is null
  // too.
  if (!Port(h)) return FALSE;
  if (!dcb) return Finish(pv::STATUS_INVALID_PARAMETER);
  DCB old;
  if (!GetCommState(h, &old)) return FALSE;
  if (ApplyCommState(h, dcb)) {
    t_last_error = 0;
    return TRUE;
  }
  // A rejected setting leaves the port as it was.
  const DWORD error = t_last_error;
  // The restore sends requests that set the last error themselves, so the error of the rejected
  // setting is saved before it and put back after.
  ApplyCommState(h, &old);
  t_last_error = error;
  return FALSE;
}

BOOL GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
  return Control(h, ps::IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, t, sizeof *t);
}
BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
  return Control(h, ps::IOCTL_SERIAL_SET_TIMEOUTS, t, sizeof *t);
}
BOOL SetCommMask(HANDLE h, DWORD mask) {
  return Control(h, ps::IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask);
}
BOOL GetCommMask(HANDLE h, LPDWORD mask) {
  return Control(h, ps::IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, mask, sizeof *mask);
}
BOOL WaitCommEvent(HANDLE h, LPDWORD mask, LPOVERLAPPED ov) {
  // The count is of no interest to the caller. The mask is the output buffer, so in an overlapped
  // wait it is filled at completion and must outlive this call.
  DWORD n = 0;
  return Io(h, ps::IRP_MJ_DEVICE_CONTROL, ps::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, mask,
            sizeof(DWORD), &n, ov);
}
BOOL PurgeComm(HANDLE h, DWORD flags) {
  return Control(h, ps::IOCTL_SERIAL_PURGE, &flags, sizeof flags);
}
BOOL EscapeCommFunction(HANDLE h, DWORD function) {
  // Indexed by the function code, so the order must follow the Windows values from SETXOFF (1) to
  // CLRBREAK (9): SETRTS is 3 and picks IOCTL_SERIAL_SET_RTS. Entry 0 is a filler that the range
  // check keeps out of use.
  static const uint32_t kCodes[] = {0,
                                    ps::IOCTL_SERIAL_SET_XOFF,
                                    ps::IOCTL_SERIAL_SET_XON,
                                    ps::IOCTL_SERIAL_SET_RTS,
                                    ps::IOCTL_SERIAL_CLR_RTS,
                                    ps::IOCTL_SERIAL_SET_DTR,
                                    ps::IOCTL_SERIAL_CLR_DTR,
                                    ps::IOCTL_SERIAL_RESET_DEVICE,
                                    ps::IOCTL_SERIAL_SET_BREAK_ON,
                                    ps::IOCTL_SERIAL_SET_BREAK_OFF};
  if (function == 0 || function > CLRBREAK) {
    if (!Port(h)) return FALSE;
    return Finish(pv::STATUS_INVALID_PARAMETER);
  }
  return Control(h, kCodes[function], nullptr, 0);
}
BOOL SetCommBreak(HANDLE h) { return EscapeCommFunction(h, SETBREAK); }
BOOL ClearCommBreak(HANDLE h) { return EscapeCommFunction(h, CLRBREAK); }

BOOL ClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT status) {
  ps::SERIAL_STATUS st{};
  if (!Control(h, ps::IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st)) return FALSE;
  if (errors) {
    // The driver's error bits and the CE_ flags are separate sets, so they are translated one by
    // one. Either output pointer may be null.
    DWORD e = 0;
    if (st.Errors & ps::SERIAL_ERROR_QUEUEOVERRUN) e |= CE_RXOVER;
    if (st.Errors & ps::SERIAL_ERROR_OVERRUN) e |= CE_OVERRUN;
    if (st.Errors & ps::SERIAL_ERROR_PARITY) e |= CE_RXPARITY;
    if (st.Errors & ps::SERIAL_ERROR_FRAMING) e |= CE_FRAME;
    if (st.Errors & ps::SERIAL_ERROR_BREAK) e |= CE_BREAK;
    *errors = e;
  }
  if (status) {
    std::memset(status, 0, sizeof *status);
    status->fCtsHold = (st.HoldReasons & ps::SERIAL_TX_WAITING_FOR_CTS) != 0;
    status->fDsrHold = (st.HoldReasons & ps::SERIAL_TX_WAITING_FOR_DSR) != 0;
    status->fRlsdHold = (st.HoldReasons & ps::SERIAL_TX_WAITING_FOR_DCD) != 0;
    status->fXoffHold = (st.HoldReasons & ps::SERIAL_TX_WAITING_FOR_XON) != 0;
    status->fXoffSent = (st.HoldReasons & ps::SERIAL_TX_WAITING_XOFF_SENT) != 0;
    status->fEof = st.EofReceived != 0;
    status->fTxim = st.WaitForImmediate != 0;
    status->cbInQue = st.AmountInInQueue;
    status->cbOutQue = st.AmountInOutQueue;
  }
  return TRUE;
}

BOOL GetCommModemStatus(HANDLE h, LPDWORD status) {
  return Control(h, ps::IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, status, sizeof *status);
}

BOOL GetCommProperties(HANDLE h, LPCOMMPROP props) {
  static_assert(sizeof(COMMPROP) >= sizeof(ps::SERIAL_COMMPROP) - 2);
  ps::SERIAL_COMMPROP sp{};
  if (!Control(h, ps::IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &sp, sizeof sp)) return FALSE;
  // The copy stops where the provider characters begin; they and anything after them stay zero
  // from the memset.
  std::memset(props, 0, sizeof *props);
  std::memcpy(props, &sp, offsetof(ps::SERIAL_COMMPROP, ProvChar));
  return TRUE;
}

BOOL SetupComm(HANDLE h, DWORD in_queue, DWORD out_queue) {
  ps::SERIAL_QUEUE_SIZE q{in_queue, out_queue};
  return Control(h, ps::IOCTL_SERIAL_SET_QUEUE_SIZE, &q, sizeof q);
}

BOOL TransmitCommChar(HANDLE h, char c) {
  return Control(h, ps::IOCTL_SERIAL_IMMEDIATE_CHAR, &c, 1);
}

}  // extern "C"
