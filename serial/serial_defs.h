// The serial device interface as applications see it: request kinds, the
// IOCTL_SERIAL_* control codes, the SERIAL_* constants and the plain records
// that control requests carry in their system buffers. The numbers are those
// of the Windows serial interface, so that ported Windows code and our own
// front ends speak the same values.
#pragma once

#include <cstdint>

namespace portvane::serial {

// ---- Request kinds (major function codes) ----
inline constexpr uint8_t IRP_MJ_CREATE = 0x00;
inline constexpr uint8_t IRP_MJ_CLOSE = 0x02;
inline constexpr uint8_t IRP_MJ_READ = 0x03;
inline constexpr uint8_t IRP_MJ_WRITE = 0x04;
inline constexpr uint8_t IRP_MJ_QUERY_INFORMATION = 0x05;
inline constexpr uint8_t IRP_MJ_SET_INFORMATION = 0x06;
inline constexpr uint8_t IRP_MJ_FLUSH_BUFFERS = 0x09;
inline constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr uint8_t IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr uint8_t IRP_MJ_CLEANUP = 0x12;

// File information classes of query and set information.
inline constexpr uint32_t FileBasicInformation = 4;
inline constexpr uint32_t FileStandardInformation = 5;
inline constexpr uint32_t FilePositionInformation = 14;
inline constexpr uint32_t FileAllocationInformation = 19;
inline constexpr uint32_t FileEndOfFileInformation = 20;
// Two 8-byte sizes, a 4-byte link count and two 1-byte flags make 22 bytes, padded to 24 for
// 8-byte alignment.
inline constexpr uint32_t kFileStandardInformationSize = 24;
inline constexpr uint32_t kFilePositionInformationSize = 8;

// ---- Control codes: device type 0x1B, buffered, any access ----
inline constexpr uint32_t FILE_DEVICE_SERIAL_PORT = 0x0000001B;
// Bits 16 and up hold the device type, 14 and 15 the access, 2 to 13 the function, 0 and 1 the
// transfer method. Access and method stay 0 here. Function 19 gives 0x001B0000 | 0x4C =
// 0x001B004C. The function is not masked, so one above 0xFFF would spill into the access bits.
constexpr uint32_t SerialCtlCode(uint32_t function) {
  return (FILE_DEVICE_SERIAL_PORT << 16) | (function << 2);
}
// The function number of a serial control code (0 for foreign codes).
constexpr uint32_t SerialFunction(uint32_t code) {
  // Undoes SerialCtlCode: 0x001B004C >> 2 ends in 0x013, which is 19. Nonzero method bits make a
  // code foreign, but the access bits are only masked off, so 0x001BC004 also gives 1. No code
  // below uses function 0, which leaves 0 free to mean foreign.
  return (code >> 16) == FILE_DEVICE_SERIAL_PORT && (code & 3) == 0 ? (code >> 2) & 0xFFF : 0;
}

inline constexpr uint32_t IOCTL_SERIAL_SET_BAUD_RATE = SerialCtlCode(1);      // 0x001B0004
inline constexpr uint32_t IOCTL_SERIAL_SET_QUEUE_SIZE = SerialCtlCode(2);     // 0x001B0008
inline constexpr uint32_t IOCTL_SERIAL_SET_LINE_CONTROL = SerialCtlCode(3);   // 0x001B000C
inline constexpr uint32_t IOCTL_SERIAL_SET_BREAK_ON = SerialCtlCode(4);       // 0x001B0010
inline constexpr uint32_t IOCTL_SERIAL_SET_BREAK_OFF = SerialCtlCode(5);      // 0x001B0014
inline constexpr uint32_t IOCTL_SERIAL_IMMEDIATE_CHAR = SerialCtlCode(6);     // 0x001B0018
inline constexpr uint32_t IOCTL_SERIAL_SET_TIMEOUTS = SerialCtlCode(7);       // 0x001B001C
inline constexpr uint32_t IOCTL_SERIAL_GET_TIMEOUTS = SerialCtlCode(8);       // 0x001B0020
inline constexpr uint32_t IOCTL_SERIAL_SET_DTR = SerialCtlCode(9);            // 0x001B0024
inline constexpr uint32_t IOCTL_SERIAL_CLR_DTR = SerialCtlCode(10);           // 0x001B0028
inline constexpr uint32_t IOCTL_SERIAL_RESET_DEVICE = SerialCtlCode(11);      // 0x001B002C
inline constexpr uint32_t IOCTL_SERIAL_SET_RTS = SerialCtlCode(12);           // 0x001B0030
inline constexpr uint32_t IOCTL_SERIAL_CLR_RTS = SerialCtlCode(13);           // 0x001B0034
inline constexpr uint32_t IOCTL_SERIAL_SET_XOFF = SerialCtlCode(14);          // 0x001B0038
inline constexpr uint32_t IOCTL_SERIAL_SET_XON = SerialCtlCode(15);           // 0x001B003C
inline constexpr uint32_t IOCTL_SERIAL_GET_WAIT_MASK = SerialCtlCode(16);     // 0x001B0040
inline constexpr uint32_t IOCTL_SERIAL_SET_WAIT_MASK = SerialCtlCode(17);     // 0x001B0044
inline constexpr uint32_t IOCTL_SERIAL_WAIT_ON_MASK = SerialCtlCode(18);      // 0x001B0048
inline constexpr uint32_t IOCTL_SERIAL_PURGE = SerialCtlCode(19);             // 0x001B004C
inline constexpr uint32_t IOCTL_SERIAL_GET_BAUD_RATE = SerialCtlCode(20);     // 0x001B0050
inline constexpr uint32_t IOCTL_SERIAL_GET_LINE_CONTROL = SerialCtlCode(21);  // 0x001B0054
inline constexpr uint32_t IOCTL_SERIAL_GET_CHARS = SerialCtlCode(22);         // 0x001B0058
inline constexpr uint32_t IOCTL_SERIAL_SET_CHARS = SerialCtlCode(23);         // 0x001B005C
inline constexpr uint32_t IOCTL_SERIAL_GET_HANDFLOW = SerialCtlCode(24);      // 0x001B0060
inline constexpr uint32_t IOCTL_SERIAL_SET_HANDFLOW = SerialCtlCode(25);      // 0x001B0064
inline constexpr uint32_t IOCTL_SERIAL_GET_MODEMSTATUS = SerialCtlCode(26);   // 0x001B0068
inline constexpr uint32_t IOCTL_SERIAL_GET_COMMSTATUS = SerialCtlCode(27);    // 0x001B006C
inline constexpr uint32_t IOCTL_SERIAL_XOFF_COUNTER = SerialCtlCode(28);      // 0x001B0070
inline constexpr uint32_t IOCTL_SERIAL_GET_PROPERTIES = SerialCtlCode(29);    // 0x001B0074
inline constexpr uint32_t IOCTL_SERIAL_GET_DTRRTS = SerialCtlCode(30);        // 0x001B0078
inline constexpr uint32_t IOCTL_SERIAL_LSRMST_INSERT = SerialCtlCode(31);     // 0x001B007C
inline constexpr uint32_t IOCTL_SERIAL_CONFIG_SIZE = SerialCtlCode(32);       // 0x001B0080
inline constexpr uint32_t IOCTL_SERIAL_GET_COMMCONFIG = SerialCtlCode(33);    // 0x001B0084
inline constexpr uint32_t IOCTL_SERIAL_SET_COMMCONFIG = SerialCtlCode(34);    // 0x001B0088
inline constexpr uint32_t IOCTL_SERIAL_GET_STATS = SerialCtlCode(35);         // 0x001B008C
inline constexpr uint32_t IOCTL_SERIAL_CLEAR_STATS = SerialCtlCode(36);       // 0x001B0090
inline constexpr uint32_t IOCTL_SERIAL_GET_MODEM_CONTROL = SerialCtlCode(37); // 0x001B0094
inline constexpr uint32_t IOCTL_SERIAL_SET_MODEM_CONTROL = SerialCtlCode(38); // 0x001B0098
inline constexpr uint32_t IOCTL_SERIAL_SET_FIFO_CONTROL = SerialCtlCode(39);  // 0x001B009C

// The symbolic name of a control code ("IOCTL_SERIAL_PURGE"), or nullptr.
const char* IoctlName(uint32_t code);

// ---- Timeouts ----
inline constexpr uint32_t MAXULONG = 0xFFFFFFFFu;

// ---- SERIAL_HANDFLOW.ControlHandShake ----
inline constexpr uint32_t SERIAL_DTR_MASK = 0x03;
// The low two bits are one field, not two flags: mask with SERIAL_DTR_MASK, then compare. 0 leaves
// DTR off, 1 holds it on, 2 lets the driver move it with the fill of the receive buffer.
inline constexpr uint32_t SERIAL_DTR_CONTROL = 0x01;
inline constexpr uint32_t SERIAL_DTR_HANDSHAKE = 0x02;
inline constexpr uint32_t SERIAL_CTS_HANDSHAKE = 0x08;
inline constexpr uint32_t SERIAL_DSR_HANDSHAKE = 0x10;
inline constexpr uint32_t SERIAL_DCD_HANDSHAKE = 0x20;
// The three output handshakes together: 0x08 | 0x10 | 0x20 = 0x38. A nonzero result after masking
// means that some modem input can hold transmission.
inline constexpr uint32_t SERIAL_OUT_HANDSHAKEMASK = 0x38;
inline constexpr uint32_t SERIAL_DSR_SENSITIVITY = 0x40;
inline constexpr uint32_t SERIAL_ERROR_ABORT = 0x80000000u;
// The complement of the bits defined above: 0x03, 0x38, 0x40 and 0x80000000 make 0x8000007B, and
// inverting that gives 0x7FFFFF84. A new flag must be taken out of this mask as well, or a check
// against it would refuse the flag.
inline constexpr uint32_t SERIAL_CONTROL_INVALID = 0x7FFFFF84u;

// ---- SERIAL_HANDFLOW.FlowReplace ----
inline constexpr uint32_t SERIAL_AUTO_TRANSMIT = 0x01;
inline constexpr uint32_t SERIAL_AUTO_RECEIVE = 0x02;
inline constexpr uint32_t SERIAL_ERROR_CHAR = 0x04;
inline constexpr uint32_t SERIAL_NULL_STRIPPING = 0x08;
inline constexpr uint32_t SERIAL_BREAK_CHAR = 0x10;
inline constexpr uint32_t SERIAL_RTS_MASK = 0xC0;
inline constexpr uint32_t SERIAL_RTS_CONTROL = 0x40;
inline constexpr uint32_t SERIAL_RTS_HANDSHAKE = 0x80;
// Equal to SERIAL_RTS_MASK, because bits 6 and 7 form one field with four values. A plain & test
// misleads: handshake 0x80 & 0xC0 is nonzero too, so compare the masked value for equality.
inline constexpr uint32_t SERIAL_TRANSMIT_TOGGLE = 0xC0;
inline constexpr uint32_t SERIAL_XOFF_CONTINUE = 0x80000000u;
// Built like SERIAL_CONTROL_INVALID: the defined bits are 0x1F, 0xC0 and 0x80000000, together
// 0x800000DF, whose complement is 0x7FFFFF20. Bit 5 is thus invalid between valid neighbours.
inline constexpr uint32_t SERIAL_FLOW_INVALID = 0x7FFFFF20u;

// ---- Error flags (SERIAL_STATUS.Errors) ----
inline constexpr uint32_t SERIAL_ERROR_BREAK = 0x01;
inline constexpr uint32_t SERIAL_ERROR_FRAMING = 0x02;
inline constexpr uint32_t SERIAL_ERROR_OVERRUN = 0x04;
// Here the software receive buffer was full; SERIAL_ERROR_OVERRUN is a character lost in the UART
// itself. SERIALPERF_STATS counts the two apart in the same way.
inline constexpr uint32_t SERIAL_ERROR_QUEUEOVERRUN = 0x08;
inline constexpr uint32_t SERIAL_ERROR_PARITY = 0x10;

// ---- Hold reasons (SERIAL_STATUS.HoldReasons) ----
inline constexpr uint32_t SERIAL_TX_WAITING_FOR_CTS = 0x01;
inline constexpr uint32_t SERIAL_TX_WAITING_FOR_DSR = 0x02;
inline constexpr uint32_t SERIAL_TX_WAITING_FOR_DCD = 0x04;
inline constexpr uint32_t SERIAL_TX_WAITING_FOR_XON = 0x08;
inline constexpr uint32_t SERIAL_TX_WAITING_XOFF_SENT = 0x10;
inline constexpr uint32_t SERIAL_TX_WAITING_ON_BREAK = 0x20;
inline constexpr uint32_t SERIAL_RX_WAITING_FOR_DSR = 0x40;

// ---- Purge mask ----
inline constexpr uint32_t SERIAL_PURGE_TXABORT = 0x01;
inline constexpr uint32_t SERIAL_PURGE_RXABORT = 0x02;
// Clearing empties a buffer, aborting ends the pending requests, so dropping everything in both
// directions takes all four bits, 0x0F.
inline constexpr uint32_t SERIAL_PURGE_TXCLEAR = 0x04;
inline constexpr uint32_t SERIAL_PURGE_RXCLEAR = 0x08;

// ---- Events: numbers and their mask bits (SERIAL_EV_* equal EV_*) ----
inline constexpr int kEvRxChar = 0;
inline constexpr int kEvRxFlag = 1;
inline constexpr int kEvTxEmpty = 2;
inline constexpr int kEvCts = 3;
inline constexpr int kEvDsr = 4;
inline constexpr int kEvRlsd = 5;
inline constexpr int kEvBreak = 6;
inline constexpr int kEvErr = 7;
inline constexpr int kEvRing = 8;
inline constexpr int kEvPErr = 9;
inline constexpr int kEvRx80Full = 10;
inline constexpr int kEvEvent1 = 11;
inline constexpr int kEvEvent2 = 12;

// Each mask is 1 shifted by the number of the same event: kEvRing is 8, so SERIAL_EV_RING is
// 0x0100. Nothing here checks this at compile time, so a new event needs both lines, and
// kWaitMaskLimit, now 1 << 13, must grow with it.
inline constexpr uint32_t SERIAL_EV_RXCHAR = 0x0001;
inline constexpr uint32_t SERIAL_EV_RXFLAG = 0x0002;
inline constexpr uint32_t SERIAL_EV_TXEMPTY = 0x0004;
inline constexpr uint32_t SERIAL_EV_CTS = 0x0008;
inline constexpr uint32_t SERIAL_EV_DSR = 0x0010;
inline constexpr uint32_t SERIAL_EV_RLSD = 0x0020;
inline constexpr uint32_t SERIAL_EV_BREAK = 0x0040;
inline constexpr uint32_t SERIAL_EV_ERR = 0x0080;
inline constexpr uint32_t SERIAL_EV_RING = 0x0100;
inline constexpr uint32_t SERIAL_EV_PERR = 0x0200;
inline constexpr uint32_t SERIAL_EV_RX80FULL = 0x0400;
inline constexpr uint32_t SERIAL_EV_EVENT1 = 0x0800;
inline constexpr uint32_t SERIAL_EV_EVENT2 = 0x1000;
// Every valid wait mask is below this.
inline constexpr uint32_t kWaitMaskLimit = 0x2000;

inline constexpr uint32_t EV_RXCHAR = SERIAL_EV_RXCHAR;
inline constexpr uint32_t EV_RXFLAG = SERIAL_EV_RXFLAG;
inline constexpr uint32_t EV_TXEMPTY = SERIAL_EV_TXEMPTY;
inline constexpr uint32_t EV_CTS = SERIAL_EV_CTS;
inline constexpr uint32_t EV_DSR = SERIAL_EV_DSR;
inline constexpr uint32_t EV_RLSD = SERIAL_EV_RLSD;
inline constexpr uint32_t EV_BREAK = SERIAL_EV_BREAK;
inline constexpr uint32_t EV_ERR = SERIAL_EV_ERR;
inline constexpr uint32_t EV_RING = SERIAL_EV_RING;
inline constexpr uint32_t EV_PERR = SERIAL_EV_PERR;
inline constexpr uint32_t EV_RX80FULL = SERIAL_EV_RX80FULL;
inline constexpr uint32_t EV_EVENT1 = SERIAL_EV_EVENT1;
inline constexpr uint32_t EV_EVENT2 = SERIAL_EV_EVENT2;

// ---- LSRMST insertion ----
inline constexpr uint8_t SERIAL_LSRMST_ESCAPE = 0x00;
// A tag follows the escape character in the data. With 0xFF as escape, a received 0xFF arrives as
// FF 00, a modem status change as FF 03 and the status byte. LSR_DATA is followed by the line
// status and the character, LSR_NODATA by the line status alone.
inline constexpr uint8_t SERIAL_LSRMST_LSR_DATA = 0x01;
inline constexpr uint8_t SERIAL_LSRMST_LSR_NODATA = 0x02;
inline constexpr uint8_t SERIAL_LSRMST_MST = 0x03;

// 16550 line status bits of reported line errors.
inline constexpr uint8_t kLsrOverrun = 0x02;
// These are register positions and do not match SERIAL_ERROR_*: 0x04 is parity here but overrun
// there, and 0x10 is break here but parity there. Translate bit by bit instead of copying the
// value.
inline constexpr uint8_t kLsrParity = 0x04;
inline constexpr uint8_t kLsrFraming = 0x08;
inline constexpr uint8_t kLsrBreak = 0x10;

// ---- Line control ----
inline constexpr uint8_t STOP_BIT_1 = 0;
// The codes are not counts: 1 means one and a half stop bits and 0 means one.
inline constexpr uint8_t STOP_BITS_1_5 = 1;
inline constexpr uint8_t STOP_BITS_2 = 2;
inline constexpr uint8_t NO_PARITY = 0;
inline constexpr uint8_t ODD_PARITY = 1;
inline constexpr uint8_t EVEN_PARITY = 2;
inline constexpr uint8_t MARK_PARITY = 3;
inline constexpr uint8_t SPACE_PARITY = 4;

// ---- GET_DTRRTS ----
inline constexpr uint32_t SERIAL_DTR_STATE = 0x01;
inline constexpr uint32_t SERIAL_RTS_STATE = 0x02;

// ---- Properties ----
inline constexpr uint32_t SERIAL_SP_SERIALCOMM = 0x00000001;
inline constexpr uint32_t SERIAL_SP_RS232 = 0x00000001;
inline constexpr uint32_t SERIAL_BAUD_075 = 0x00000001;
inline constexpr uint32_t SERIAL_BAUD_110 = 0x00000002;
inline constexpr uint32_t SERIAL_BAUD_134_5 = 0x00000004;
inline constexpr uint32_t SERIAL_BAUD_150 = 0x00000008;
inline constexpr uint32_t SERIAL_BAUD_300 = 0x00000010;
inline constexpr uint32_t SERIAL_BAUD_600 = 0x00000020;
inline constexpr uint32_t SERIAL_BAUD_1200 = 0x00000040;
inline constexpr uint32_t SERIAL_BAUD_1800 = 0x00000080;
inline constexpr uint32_t SERIAL_BAUD_2400 = 0x00000100;
inline constexpr uint32_t SERIAL_BAUD_4800 = 0x00000200;
inline constexpr uint32_t SERIAL_BAUD_7200 = 0x00000400;
inline constexpr uint32_t SERIAL_BAUD_9600 = 0x00000800;
inline constexpr uint32_t SERIAL_BAUD_14400 = 0x00001000;
inline constexpr uint32_t SERIAL_BAUD_19200 = 0x00002000;
inline constexpr uint32_t SERIAL_BAUD_38400 = 0x00004000;
inline constexpr uint32_t SERIAL_BAUD_56K = 0x00008000;
// Bit order does not follow speed from here on: 128K lies below 115200, and 115200 below 57600.
// Comparing two of these masks does not tell which rate is faster.
inline constexpr uint32_t SERIAL_BAUD_128K = 0x00010000;
inline constexpr uint32_t SERIAL_BAUD_115200 = 0x00020000;
inline constexpr uint32_t SERIAL_BAUD_57600 = 0x00040000;
inline constexpr uint32_t SERIAL_BAUD_USER = 0x10000000;

// ---- Records in system buffers (little-endian, packed as the system lays
// them out; sizes checked below) ----
struct SERIAL_BAUD_RATE {
  // The rate itself in bits per second, such as 9600, not a SERIAL_BAUD_* bit.
  uint32_t BaudRate;
};

struct SERIAL_LINE_CONTROL {
  uint8_t StopBits;
  uint8_t Parity;
  uint8_t WordLength;
};

// All times are milliseconds. A total limit is multiplier * bytes asked + constant: a read of 100
// bytes with multiplier 2 and constant 50 gets 250 ms. Multiplier and constant both 0 mean no
// total limit.
struct SERIAL_TIMEOUTS {
  // The longest gap between two received bytes; 0 turns it off. MAXULONG with both read totals 0
  // makes a read return at once with what is buffered, even nothing.
  uint32_t ReadIntervalTimeout;
  uint32_t ReadTotalTimeoutMultiplier;
  uint32_t ReadTotalTimeoutConstant;
  uint32_t WriteTotalTimeoutMultiplier;
  uint32_t WriteTotalTimeoutConstant;
};
using COMMTIMEOUTS = SERIAL_TIMEOUTS;

struct SERIAL_QUEUE_SIZE {
  uint32_t InSize;
  uint32_t OutSize;
};

// Single bytes without padding, so a field's offset is its position: XonChar is at 4, XoffChar at
// 5.
struct SERIAL_CHARS {
  uint8_t EofChar;
  uint8_t ErrorChar;
  uint8_t BreakChar;
  uint8_t EventChar;
  uint8_t XonChar;
  uint8_t XoffChar;
};

struct SERIAL_HANDFLOW {
  uint32_t ControlHandShake;
  uint32_t FlowReplace;
  // Resume threshold, counted in buffered bytes, while XoffLimit counts free space. With a
  // 4096-byte buffer and limits of 1024 and 512, the sender is stopped near 3584 bytes and let go
  // again near 1024.
  int32_t XonLimit;
  int32_t XoffLimit;
};

// Four 4-byte fields and two flags make 18 bytes; the last two of the 20 are padding. Start from a
// zeroed record so that no stale memory goes out with it.
struct SERIAL_STATUS {
  uint32_t Errors;
  uint32_t HoldReasons;
  uint32_t AmountInInQueue;
  uint32_t AmountInOutQueue;
  uint8_t EofReceived;
  uint8_t WaitForImmediate;
};

struct SERIAL_XOFF_COUNTER {
  uint32_t Timeout;  // ms
  int32_t Counter;
  uint8_t XoffChar;
};

struct SERIAL_COMMPROP {
  uint16_t PacketLength;
  uint16_t PacketVersion;
  uint32_t ServiceMask;
  uint32_t Reserved1;
  uint32_t MaxTxQueue;
  uint32_t MaxRxQueue;
  uint32_t MaxBaud;
  uint32_t ProvSubType;
  uint32_t ProvCapabilities;
  uint32_t SettableParams;
  uint32_t SettableBaud;
  uint16_t SettableData;
  uint16_t SettableStopParity;
  // Transmit comes before receive here, the reverse of InSize and OutSize in SERIAL_QUEUE_SIZE.
  uint32_t CurrentTxQueue;
  uint32_t CurrentRxQueue;
  uint32_t ProvSpec1;
  uint32_t ProvSpec2;
  // Starts a tail of provider data at offset 60; the record is 62 bytes of fields padded to 64.
  uint16_t ProvChar[1];
};

struct SERIALPERF_STATS {
  uint32_t ReceivedCount;
  uint32_t TransmittedCount;
  uint32_t FrameErrorCount;
  uint32_t SerialOverrunErrorCount;
  uint32_t BufferOverrunErrorCount;
  uint32_t ParityErrorCount;
};

// These check sizes only. Swapping two fields of the same type, such as XonChar and XoffChar,
// would still compile and change what applications read.
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3);
static_assert(sizeof(SERIAL_TIMEOUTS) == 20);
static_assert(sizeof(SERIAL_QUEUE_SIZE) == 8);
static_assert(sizeof(SERIAL_CHARS) == 6);
static_assert(sizeof(SERIAL_HANDFLOW) == 16);
static_assert(sizeof(SERIAL_STATUS) == 20);
static_assert(sizeof(SERIAL_XOFF_COUNTER) == 12);
static_assert(sizeof(SERIAL_COMMPROP) == 64);
static_assert(sizeof(SERIALPERF_STATS) == 24);

}  // namespace portvane::serial
