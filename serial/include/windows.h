/* The Windows serial API on Linux, as libportvane provides it.
 *
 * Ordinary Windows serial code compiles unchanged against this header (add
 * serial/include to the include path and link libportvane): CreateFile on
 * "COM5" or "\\\\.\\COM5", ReadFile, WriteFile, DeviceIoControl, overlapped
 * I/O with events, and the Comm functions, with the values and structures a
 * Windows program expects. Only what serial code needs is declared here.
 */
#ifndef PORTVANE_WINDOWS_H_
#define PORTVANE_WINDOWS_H_

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque to callers: compare it with INVALID_HANDLE_VALUE or NULL, but never dereference it. */
typedef void* HANDLE;
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
/* Fixed at 32 bits, as on Windows. A plain unsigned long has 64 bits on 64-bit Linux and would
   shift every structure below that is built from this type. */
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef char CHAR;
typedef uintptr_t ULONG_PTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef const char* LPCSTR;
/* wchar_t normally has 4 bytes on Linux and 2 on Windows, so wide strings passed here are not
   UTF-16 buffers. */
typedef const wchar_t* LPCWSTR;
typedef void* LPSECURITY_ATTRIBUTES;

#define TRUE 1
#define FALSE 0
/* All bits set, not null. A null check alone therefore does not catch a failed CreateFile, while
   CreateEvent reports failure with NULL on Windows. */
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
/* INFINITE, MAXDWORD and WAIT_FAILED share one bit pattern; the meaning comes from where the value
   is used (a wait argument, a timeout field or a wait result). */
#define INFINITE 0xFFFFFFFFu
#define MAXDWORD 0xFFFFFFFFu
/* A satisfied wait returns zero, so a result must be compared with this value, not tested for
   being nonzero. */
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
/* Same bit as GENERIC_WRITE. The two stay apart only because one goes into the flags argument of
   CreateFile and the other into access. */
#define FILE_FLAG_OVERLAPPED 0x40000000u

/* Error codes that serial code tests for. */
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NOT_READY 21u
#define ERROR_GEN_FAILURE 31u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_SEM_TIMEOUT 121u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MORE_DATA 234u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
/* Returned through GetLastError after a FALSE result, this means that an overlapped request has
   started, not that it failed. */
#define ERROR_IO_PENDING 997u
#define ERROR_COUNTER_TIMEOUT 1121u
#define ERROR_DEVICE_NOT_CONNECTED 1167u

/* The caller owns this block. It must stay in place, and must not be reused for another request,
   until the request it was passed to has completed. */
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  /* Two views of the same 8 bytes on a 64-bit build: a split 64-bit offset or one pointer. */
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    void* Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

/* The flag fields add up to exactly 32 bits, so they fill one DWORD and the whole structure takes
   28 bytes. Windows code sets DCBlength to that size before use. */
typedef struct _DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  /* Pads the 15 flag bits above to 32; a new flag must take its bits from here. */
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  /* ByteSize is a plain count of data bits, but Parity and StopBits hold the codes defined below. */
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
} DCB, *LPDCB;

/* Times are in milliseconds. A total timeout is multiplier * bytes requested + constant: with
   multiplier 2 and constant 100, a 50-byte read gets 2 * 50 + 100 = 200 ms. */
typedef struct _COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

/* Seven flags plus 25 reserved bits fill one DWORD, which puts cbInQue at offset 4 and cbOutQue at
   offset 8. */
typedef struct _COMSTAT {
  DWORD fCtsHold : 1;
  DWORD fDsrHold : 1;
  DWORD fRlsdHold : 1;
  DWORD fXoffHold : 1;
  DWORD fXoffSent : 1;
  DWORD fEof : 1;
  DWORD fTxim : 1;
  DWORD fReserved : 25;
  DWORD cbInQue;
  DWORD cbOutQue;
} COMSTAT, *LPCOMSTAT;

typedef struct _COMMPROP {
  WORD wPacketLength;
  WORD wPacketVersion;
  DWORD dwServiceMask;
  DWORD dwReserved1;
  DWORD dwMaxTxQueue;
  DWORD dwMaxRxQueue;
  DWORD dwMaxBaud;
  DWORD dwProvSubType;
  DWORD dwProvCapabilities;
  DWORD dwSettableParams;
  DWORD dwSettableBaud;
  WORD wSettableData;
  WORD wSettableStopParity;
  DWORD dwCurrentTxQueue;
  DWORD dwCurrentRxQueue;
  DWORD dwProvSpec1;
  DWORD dwProvSpec2;
  /* Starts at offset 60. With a 4-byte wchar_t the structure takes 64 bytes, the same as on
     Windows, where a 2-byte element is padded to that size. */
  wchar_t wcProvChar[1];
} COMMPROP, *LPCOMMPROP;

/* DCB fields */
#define DTR_CONTROL_DISABLE 0x00
#define DTR_CONTROL_ENABLE 0x01
#define DTR_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_DISABLE 0x00
#define RTS_CONTROL_ENABLE 0x01
#define RTS_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_TOGGLE 0x03
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
/* These are codes, not counts: a StopBits value of 1 means one and a half stop bits, and one stop
   bit is 0. */
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2
#define CBR_110 110
#define CBR_300 300
#define CBR_600 600
#define CBR_1200 1200
#define CBR_2400 2400
#define CBR_4800 4800
#define CBR_9600 9600
#define CBR_14400 14400
#define CBR_19200 19200
#define CBR_38400 38400
#define CBR_56000 56000
#define CBR_57600 57600
#define CBR_115200 115200
#define CBR_128000 128000
#define CBR_256000 256000

/* COMMPROP dwSettableBaud / dwMaxBaud bits */
#define BAUD_075 0x00000001
/* Unlike the CBR_ values, which are the rates themselves, these are single bits to be combined.
   Their order does not follow the rates at the top: 57600 has a higher bit than 115200, and 115200
   a higher one than 128K. */
#define BAUD_110 0x00000002
#define BAUD_134_5 0x00000004
#define BAUD_150 0x00000008
#define BAUD_300 0x00000010
#define BAUD_600 0x00000020
#define BAUD_1200 0x00000040
#define BAUD_1800 0x00000080
#define BAUD_2400 0x00000100
#define BAUD_4800 0x00000200
#define BAUD_7200 0x00000400
#define BAUD_9600 0x00000800
#define BAUD_14400 0x00001000
#define BAUD_19200 0x00002000
#define BAUD_38400 0x00004000
#define BAUD_56K 0x00008000
#define BAUD_128K 0x00010000
#define BAUD_115200 0x00020000
#define BAUD_57600 0x00040000
#define BAUD_USER 0x10000000

/* Events */
#define EV_RXCHAR 0x0001
/* Bits to be combined into the mask of SetCommMask; WaitCommEvent reports what happened with the
   same bits. */
#define EV_RXFLAG 0x0002
#define EV_TXEMPTY 0x0004
#define EV_CTS 0x0008
#define EV_DSR 0x0010
#define EV_RLSD 0x0020
#define EV_BREAK 0x0040
#define EV_ERR 0x0080
#define EV_RING 0x0100
#define EV_PERR 0x0200
#define EV_RX80FULL 0x0400
#define EV_EVENT1 0x0800
#define EV_EVENT2 0x1000

/* PurgeComm */
#define PURGE_TXABORT 0x0001
/* The ABORT bits end outstanding requests and the CLEAR bits discard buffered data, so a full
   reset of both directions needs all four, 0x000F. */
#define PURGE_RXABORT 0x0002
#define PURGE_TXCLEAR 0x0004
#define PURGE_RXCLEAR 0x0008

/* EscapeCommFunction */
#define SETXOFF 1
/* Function codes, not bits: pass one per call. Combining SETXOFF and SETXON (1 | 2) would give 3,
   which is SETRTS. */
#define SETXON 2
#define SETRTS 3
#define CLRRTS 4
#define SETDTR 5
#define CLRDTR 6
#define RESETDEV 7
#define SETBREAK 8
#define CLRBREAK 9

/* ClearCommError */
#define CE_RXOVER 0x0001
#define CE_OVERRUN 0x0002
#define CE_RXPARITY 0x0004
#define CE_FRAME 0x0008
#define CE_BREAK 0x0010
#define CE_TXFULL 0x0100

/* GetCommModemStatus */
#define MS_CTS_ON 0x0010
/* Line states, not events, and numbered differently from EV_: 0x0010 is CTS here but EV_DSR in an
   event mask. */
#define MS_DSR_ON 0x0020
#define MS_RING_ON 0x0040
#define MS_RLSD_ON 0x0080

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL CloseHandle(HANDLE handle);
/* On a handle opened with FILE_FLAG_OVERLAPPED, a FALSE result needs a look at GetLastError:
   ERROR_IO_PENDING means the buffer is still in use. A read that times out may succeed with fewer
   bytes than requested, even zero. */
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD size, LPDWORD written,
               LPOVERLAPPED overlapped);
BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED overlapped);
/* With wait FALSE, a request that is still running gives FALSE and ERROR_IO_INCOMPLETE, which is
   not a failure of the request. */
BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD transferred,
                         BOOL wait);
BOOL CancelIo(HANDLE handle);
/* Cancelling only asks for an end. The OVERLAPPED and its buffer stay in use until the request
   completes, usually with ERROR_OPERATION_ABORTED. */
BOOL CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped);
BOOL FlushFileBuffers(HANDLE handle);
/* Read it straight after the failing call, since a later call may overwrite the code. */
DWORD GetLastError(void);
void SetLastError(DWORD code);

/* Use manual_reset TRUE for an event placed in an OVERLAPPED; an auto-reset event is consumed by
   the first wait, and a second wait on it could then block. */
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
void Sleep(DWORD milliseconds);

BOOL GetCommState(HANDLE handle, LPDCB dcb);
/* Applies the whole DCB, so fill it with GetCommState first and change only the fields that
   matter. */
BOOL SetCommState(HANDLE handle, LPDCB dcb);
BOOL GetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts);
BOOL SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts);
/* By the Windows contract, a new mask also ends a pending WaitCommEvent, which then reports an
   event mask of zero. */
BOOL SetCommMask(HANDLE handle, DWORD mask);
BOOL GetCommMask(HANDLE handle, LPDWORD mask);
BOOL WaitCommEvent(HANDLE handle, LPDWORD mask, LPOVERLAPPED overlapped);
BOOL PurgeComm(HANDLE handle, DWORD flags);
BOOL EscapeCommFunction(HANDLE handle, DWORD function);
/* Fetching the CE_ bits also clears them, so a caller must keep the returned value if it needs it
   later. */
BOOL ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status);
BOOL GetCommModemStatus(HANDLE handle, LPDWORD status);
BOOL GetCommProperties(HANDLE handle, LPCOMMPROP properties);
BOOL SetupComm(HANDLE handle, DWORD in_queue, DWORD out_queue);
BOOL TransmitCommChar(HANDLE handle, char c);
BOOL SetCommBreak(HANDLE handle);
BOOL ClearCommBreak(HANDLE handle);

#ifndef UNICODE
/* A plain macro, so it rewrites every later use of this name, including a class member called
   CreateFile. */
#define CreateFile CreateFileA
#define CreateEvent CreateEventA
#endif

#ifdef __cplusplus
}
#endif

#endif /* PORTVANE_WINDOWS_H_ */
