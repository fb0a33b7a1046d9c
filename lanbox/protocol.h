// The Lanbox wire formats shared by the port driver and the test device:
// the 30-byte register image of the command link, its packet sizes and
// framing, the TCP port numbering, the device search datagrams on UDP 8513
// and the system-name reply on TCP 8003.
//
// Only layout and constants live here; what either side does with them is
// its own business. Multi-byte values inside the register image are
// little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace portvane::lanbox {

// ---------------------------------------------------------------------------
// Ports

inline constexpr int kMaxSerialPorts = 4;            // ports A to D
inline constexpr uint16_t kDataPortBase = 8000;      // data port of port A
inline constexpr uint16_t kDataPortStep = 100;       // B = 8100, C = 8200, D = 8300
inline constexpr uint16_t kCommandPortOffset = 1094; // command port = data port + 1094
inline constexpr uint16_t kSearchPort = 8513;        // UDP device search
inline constexpr uint16_t kSystemNamePort = 8003;    // TCP system-name read

// Data port of serial port index i (0 = A).
constexpr uint16_t DataPortFor(int index) {
  return static_cast<uint16_t>(kDataPortBase + kDataPortStep * index);
}
// Command port that belongs to a data port.
constexpr uint16_t CommandPortFor(uint16_t data_port) {
  return static_cast<uint16_t>(data_port + kCommandPortOffset);
}

// ---------------------------------------------------------------------------
// Command-link framing
//
// The first packet of a connection is the system password up to and
// including its terminating 0x00 (a device without password gets the single
// byte 0x00). After that, every packet arrives in one read (one TLS record
// when encrypted): 1 byte is a poll, 30 bytes are a command image, anything
// else is ignored. The device answers every packet with one 30-byte status
// image in one write, or, after a missing or wrong password, with a packet
// beginning with "PASSW".

inline constexpr size_t kImageSize = 30;
inline constexpr size_t kPollSize = 1;
inline constexpr uint8_t kPollByte = 0x00;
// Longest password, without its terminating zero; the packet is one longer.
inline constexpr size_t kMaxPasswordLength = 39;
inline constexpr size_t kMaxPasswordPacket = kMaxPasswordLength + 1;
inline constexpr std::string_view kPasswordRequestPrefix = "PASSW";
// Shortest packet that can be a password request.
inline constexpr size_t kMinPasswordRequest = 5;

using RegisterImage = std::array<uint8_t, kImageSize>;

// Byte offsets in the register image.
enum ImageByte : size_t {
  kImgZero0 = 0,          // always 0
  kImgLineStatus1 = 1,    // status: break received
  kImgLineStatus2 = 2,    // status: line errors, receive overflow
  kImgModem = 3,          // modem control and status lines
  kImgCommandFlags = 4,   // command flags / device's own flags
  kImgTxCountLo = 7,      // status: device transmit buffer fill, low byte
  kImgTxCountHi = 8,      //   high byte
  kImgBaud = 9,           // baud code (bits 0-4) and FIFO setting (bits 5-7)
  kImgLineControl = 10,   // 16550 line-control layout
  kImgXonChar = 17,
  kImgXoffChar = 18,
  kImgErrorChar = 23,
  kImgUpdateFlags = 24,
  kImgHandshakeLo = 27,
  kImgHandshakeHi = 28,
  kImgZero29 = 29,        // always 0
};

// Bytes of the command image that the driver copies from the status it got
// at open and sends back unchanged (their meaning is the device's). In the
// status image, 7-8 carry the transmit buffer fill instead.
inline constexpr std::array<size_t, 16> kEchoBytes = {5,  6,  7,  8,  11, 12, 13, 14,
                                                      15, 16, 19, 20, 21, 22, 25, 26};

// Byte 1 (status).
inline constexpr uint8_t kLs1BreakReceived = 0x10;

// Byte 2 (status).
inline constexpr uint8_t kLs2Overrun = 0x01;
inline constexpr uint8_t kLs2Parity = 0x02;
inline constexpr uint8_t kLs2Framing = 0x04;
inline constexpr uint8_t kLs2ReceiveOverflow = 0x40;

// Byte 3: inputs (status only) and outputs.
inline constexpr uint8_t kModemCts = 0x01;
inline constexpr uint8_t kModemDsr = 0x02;
inline constexpr uint8_t kModemRi = 0x04;
inline constexpr uint8_t kModemDcd = 0x08;
inline constexpr uint8_t kModemInputs = 0x0F;
inline constexpr uint8_t kModemDtr = 0x10;
inline constexpr uint8_t kModemRts = 0x20;
inline constexpr uint8_t kModemHeldByXoff = 0x40;  // status: transmitter held by received XOFF
inline constexpr uint8_t kModemSentXoff = 0x80;    // status: the device has sent XOFF

// Byte 4: command flags. Bits 0-1 are the device's and are echoed; bits 2-7
// are cleared in the driver's image after every full send.
inline constexpr uint8_t kCmdKeptMask = 0x03;
inline constexpr uint8_t kCmdPurgeReceive = 0x08;
inline constexpr uint8_t kCmdPurgeTransmit = 0x10;
inline constexpr uint8_t kCmdApplyDtrRts = 0x20;
inline constexpr uint8_t kCmdBreakOn = 0x40;
inline constexpr uint8_t kCmdBreakOff = 0x80;

// Byte 9.
inline constexpr uint8_t kBaudCodeMask = 0x1F;
inline constexpr uint8_t kFifoMask = 0xE0;
inline constexpr uint8_t kFifoLevel0 = 0x20;
inline constexpr uint8_t kFifoLevel1 = 0x60;
inline constexpr uint8_t kFifoLevel2 = 0xA0;
inline constexpr uint8_t kFifoOff = 0xC0;
inline constexpr uint8_t kBaudCodeCustom = 31;  // custom divisor, reported by the device only

// Byte 10: the 16550 line-control register.
inline constexpr uint8_t kLcrDataBitsMask = 0x03;  // data bits - 5
inline constexpr uint8_t kLcrTwoStopBits = 0x04;
inline constexpr uint8_t kLcrParityEnable = 0x08;
inline constexpr uint8_t kLcrParityTypeMask = 0x30;  // 0 odd, 1 even, 2 mark, 3 space
inline constexpr int kLcrParityTypeShift = 4;
inline constexpr uint8_t kLcrKeptBit = 0x40;

// Byte 24: update flags. Bits 6-7 are the device's and are echoed.
inline constexpr uint8_t kUpdApplyLineSettings = 0x01;  // applies 9, 10, 17, 18, 23, 27, 28
inline constexpr uint8_t kUpdClearedByApply = 0x0E;     // bits 1-3, cleared when 0x01 is set
inline constexpr uint8_t kUpdSession = 0x10;            // first packet of an open, last before close
inline constexpr uint8_t kUpdKeptMask = 0xC0;

// Byte 27: handshake configuration, low byte.
inline constexpr uint8_t kHsLoAlways = 0x03;
inline constexpr uint8_t kHsLoAutoReceive = 0x04;   // device sends XOFF/XON for its receive buffer
inline constexpr uint8_t kHsLoAutoTransmit = 0x08;  // device obeys received XOFF/XON
inline constexpr uint8_t kHsLoCtsHandshake = 0x10;
inline constexpr uint8_t kHsLoDsrHandshake = 0x20;
inline constexpr uint8_t kHsLoDtrHandshake = 0x40;  // input flow control by DTR
inline constexpr uint8_t kHsLoRtsHandshake = 0x80;  // input flow control by RTS

// Byte 28: handshake configuration, high byte.
inline constexpr uint8_t kHsHiAlways = 0x01;
inline constexpr uint8_t kHsHiErrorChar = 0x02;   // replace erroneous characters
inline constexpr uint8_t kHsHiRtsControl = 0x10;  // RTS on while the port is in use
inline constexpr uint8_t kHsHiDtrControl = 0x20;  // DTR on while the port is in use

inline uint16_t TxCount(const RegisterImage& img) {
  return static_cast<uint16_t>(img[kImgTxCountLo] | (img[kImgTxCountHi] << 8));
}
inline void SetTxCount(RegisterImage& img, uint16_t n) {
  img[kImgTxCountLo] = static_cast<uint8_t>(n & 0xFF);
  img[kImgTxCountHi] = static_cast<uint8_t>(n >> 8);
}
inline uint16_t Handshake(const RegisterImage& img) {
  return static_cast<uint16_t>(img[kImgHandshakeLo] | (img[kImgHandshakeHi] << 8));
}

// A received packet is a status image only if exactly 30 bytes arrived with
// byte 0 and byte 29 zero.
inline bool IsValidStatus(const uint8_t* p, size_t n) {
  return n == kImageSize && p[kImgZero0] == 0 && p[kImgZero29] == 0;
}
inline bool IsPasswordRequest(const uint8_t* p, size_t n) {
  return n >= kMinPasswordRequest &&
         std::string_view(reinterpret_cast<const char*>(p), kMinPasswordRequest) ==
             kPasswordRequestPrefix;
}

// ---------------------------------------------------------------------------
// Baud codes (byte 9 bits 0-4). Rate 0 = no rate for that code.

inline constexpr std::array<uint32_t, 21> kBaudRateOfCode = {
    57600, 38400, 19200, 9600, 7200, 4800, 2400, 1200, 600, 300, 150,  // 0-10
    230400, 75, 50, 153600, 115200, 110,                                // 11-16
    0, 0, 0,                                                            // 17-19
    14400};                                                             // 20

// Rate of a code, 0 for codes without a rate (custom divisor included).
constexpr uint32_t BaudRateOfCode(uint8_t code) {
  return code < kBaudRateOfCode.size() ? kBaudRateOfCode[code] : 0;
}

// ---------------------------------------------------------------------------
// Device search (UDP 8513)

// The configuration tool probes with these 12 bytes; the target-assignment
// tool sends the same text with its terminating zero (13 bytes).
inline constexpr std::string_view kSearchProbe = "Version 1.01";

// Reply layouts, selected by the little-endian word at offset 0.
inline constexpr uint16_t kSearchLayout0001 = 0x0001;  // device block at offset 10
inline constexpr uint16_t kSearchLayout0101 = 0x0101;  // device block at offset 26
inline constexpr uint16_t kSearchLayout0301 = 0x0301;  // named; device block at offset 260

inline constexpr size_t kSearchWord4 = 4;  // little-endian word checked by the tools
inline constexpr size_t kSearchWord6 = 6;
inline constexpr uint16_t kSearchKind0008 = 0x0008;
inline constexpr uint16_t kSearchKind0108 = 0x0108;
// With word 4 = 0x0108 this byte must be 1.
inline constexpr size_t kSearchFlag0001 = 32;
inline constexpr size_t kSearchFlag0101 = 48;
// 0x0301: zero-terminated 8-bit device name, and a byte whose bit 0 must be set.
inline constexpr size_t kSearchName0301 = 44;
inline constexpr size_t kSearchName0301Max = 48;  // bytes reserved for the name
inline constexpr size_t kSearchValid0301 = 92;

inline constexpr size_t kSearchBlock0001 = 10;
inline constexpr size_t kSearchBlock0101 = 26;
inline constexpr size_t kSearchBlock0301 = 260;

// Device block, relative to its start.
inline constexpr size_t kBlockMac = 0;        // 6 bytes
inline constexpr size_t kBlockIpv4 = 6;       // 32-bit LE number, first octet most significant
inline constexpr size_t kBlockPortCount = 20; // 16-bit LE
inline constexpr size_t kBlockSize = 22;

// Longest reply the tools read.
inline constexpr size_t kSearchReplyMax = 322;

// ---------------------------------------------------------------------------
// System-name read (TCP 8003): the client sends the password packet; the
// device answers with 1024 or 2048 bytes (or a password request) and closes.

inline constexpr size_t kSystemNameReplySmall = 1024;
inline constexpr size_t kSystemNameReplyLarge = 2048;
inline constexpr size_t kSystemNameOffsetSmall = 534;
inline constexpr size_t kSystemNameOffsetLarge = 1206;
inline constexpr size_t kSystemNameLength = 32;

}  // namespace portvane::lanbox
