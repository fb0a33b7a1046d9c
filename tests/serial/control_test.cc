// Device-independent control requests: buffer rules, validation, storage.
#include "tests/serial/port_fixture.h"

namespace portvane::serial::testing {
namespace {

// Sends control, information and open requests to a port and compares the status, the returned
// bytes and the state the port shows afterwards. Ioctl gives back the request, so that its output
// and information can be read, while IoctlStatus gives the status alone. Settings are confirmed by
// the matching get request or through port_.Settings(), which also shows whether a refused request
// changed anything. Where a request waits for the device, the test calls Pump or finishes it by
// hand with CompleteControl.
class ControlTest : public PortFixture {};

struct SizeCase {
  uint32_t code;
  uint32_t in;   // minimum input
  uint32_t out;  // minimum output
};

TEST_F(ControlTest, ShortBuffersFailWithBufferTooSmall) {
  const SizeCase cases[] = {
      {IOCTL_SERIAL_SET_BAUD_RATE, 4, 0},     {IOCTL_SERIAL_GET_BAUD_RATE, 0, 4},
      {IOCTL_SERIAL_SET_LINE_CONTROL, 3, 0},  {IOCTL_SERIAL_GET_LINE_CONTROL, 0, 3},
      {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0},    {IOCTL_SERIAL_XOFF_COUNTER, 12, 0},
      {IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0},    {IOCTL_SERIAL_SET_TIMEOUTS, 20, 0},
      {IOCTL_SERIAL_GET_TIMEOUTS, 0, 20},     {IOCTL_SERIAL_SET_CHARS, 6, 0},
      {IOCTL_SERIAL_GET_CHARS, 0, 6},         {IOCTL_SERIAL_SET_HANDFLOW, 16, 0},
      {IOCTL_SERIAL_GET_HANDFLOW, 0, 16},     {IOCTL_SERIAL_SET_WAIT_MASK, 4, 0},
      {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4},     {IOCTL_SERIAL_WAIT_ON_MASK, 0, 4},
      {IOCTL_SERIAL_PURGE, 4, 0},             {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4},
      {IOCTL_SERIAL_GET_COMMSTATUS, 0, 20},   {IOCTL_SERIAL_GET_PROPERTIES, 0, 64},
      {IOCTL_SERIAL_GET_DTRRTS, 0, 4},        {IOCTL_SERIAL_LSRMST_INSERT, 1, 0},
      {IOCTL_SERIAL_CONFIG_SIZE, 0, 4},       {IOCTL_SERIAL_GET_STATS, 0, 24},
  };
  for (const SizeCase& c : cases) {
    const char* name = IoctlName(c.code);
    // Only one side is short at a time: SET_TIMEOUTS gets 19 of its 20 input bytes, GET_TIMEOUTS
    // an output length of 19. A failure therefore points at the check for that side. Codes with a
    // zero minimum skip that half, which also keeps the subtraction from wrapping.
    if (c.in) {
      EXPECT_EQ(IoctlStatus(c.code, std::vector<uint8_t>(c.in - 1, 0), c.out),
                STATUS_BUFFER_TOO_SMALL) << name;
    }
    if (c.out) {
      EXPECT_EQ(IoctlStatus(c.code, std::vector<uint8_t>(c.in, 0), c.out - 1),
                STATUS_BUFFER_TOO_SMALL) << name;
    }
  }
}

TEST_F(ControlTest, UnknownCodesFailWithInvalidParameter) {
  // Both buffers have 64 bytes, so that a size check is not what refuses these codes.
  for (uint32_t code : {IOCTL_SERIAL_GET_COMMCONFIG, IOCTL_SERIAL_SET_FIFO_CONTROL, 0x00220000u, 0u})
    EXPECT_EQ(IoctlStatus(code, std::vector<uint8_t>(64, 0), 64), STATUS_INVALID_PARAMETER) << code;
}

TEST_F(ControlTest, LineControlValidationAndImage) {
  struct Case {
    uint8_t word, parity, stop;
    NTSTATUS want;
  };
  // Stop bits depend on the word length: 5 data bits take 1.5 but not 2, and 6 data bits do not
  // take 1.5. Word lengths 4 and 9 lie just outside the range of 5 to 8, and the last two rows use
  // the first values past the parity and stop bit codes.
  const Case cases[] = {
      {8, NO_PARITY, STOP_BIT_1, STATUS_SUCCESS},
      {5, NO_PARITY, STOP_BITS_1_5, STATUS_SUCCESS},
      {5, NO_PARITY, STOP_BITS_2, STATUS_INVALID_PARAMETER},
      {6, NO_PARITY, STOP_BITS_1_5, STATUS_INVALID_PARAMETER},
      {7, SPACE_PARITY, STOP_BITS_2, STATUS_SUCCESS},
      {4, NO_PARITY, STOP_BIT_1, STATUS_INVALID_PARAMETER},
      {9, NO_PARITY, STOP_BIT_1, STATUS_INVALID_PARAMETER},
      {8, 5, STOP_BIT_1, STATUS_INVALID_PARAMETER},
      {8, NO_PARITY, 3, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Read afresh in each round, because an earlier accepted case has changed the setting that a
    // refusal must now preserve.
    SERIAL_LINE_CONTROL before{};
    std::memcpy(&before, Ioctl(IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3)->output.data(), 3);
    // The structure holds stop bits, parity and word length in that order, the reverse of the
    // fields in Case.
    NTSTATUS st = IoctlStatus(IOCTL_SERIAL_SET_LINE_CONTROL,
                              Bytes(SERIAL_LINE_CONTROL{c.stop, c.parity, c.word}));
    EXPECT_EQ(st, c.want) << int(c.word) << "/" << int(c.parity) << "/" << int(c.stop);
    SERIAL_LINE_CONTROL now{};
    std::memcpy(&now, Ioctl(IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3)->output.data(), 3);
    if (st == STATUS_SUCCESS) {
      EXPECT_EQ(now.WordLength, c.word);
      EXPECT_EQ(now.Parity, c.parity);
      EXPECT_EQ(now.StopBits, c.stop);
    } else {
      EXPECT_EQ(std::memcmp(&now, &before, 3), 0);  // unchanged
    }
  }
  ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_SET_LINE_CONTROL,
                        Bytes(SERIAL_LINE_CONTROL{STOP_BITS_2, EVEN_PARITY, 6})),
            STATUS_SUCCESS);
  // The image follows the line control register of a 16550 UART: 0x01 for six data bits, 0x18 for
  // even parity and 0x04 for two stop bits, together 0x1D. The mask 0x3F keeps the matching six
  // low bits of a character.
  EXPECT_EQ(port_.Settings().line_control, 0x01 | 0x18 | 0x04);
  EXPECT_EQ(port_.Settings().data_mask, 0x3F);
}

TEST_F(ControlTest, LineDefaultsOfANewPort) {
  LineSettings s = port_.Settings();
  EXPECT_EQ(s.baud_rate, 1200u);
  EXPECT_EQ(s.char_time, 83333u);
  // Seven data bits, no parity and one stop bit in the same register layout, which is why the data
  // mask is 0x7F.
  EXPECT_EQ(s.line_control, 0x02);
  EXPECT_EQ(s.data_mask, 0x7F);
  EXPECT_EQ(s.chars.XonChar, 0x11);
  EXPECT_EQ(s.chars.XoffChar, 0x13);
  EXPECT_EQ(s.handflow.ControlHandShake, SERIAL_DTR_CONTROL);
  EXPECT_EQ(s.handflow.FlowReplace, SERIAL_RTS_CONTROL);
}

TEST_F(ControlTest, HandflowValidation) {
  struct Case {
    uint32_t chs, fr;
    NTSTATUS want;
  };
  // The refused rows set a single undefined bit or, with SERIAL_DTR_MASK, both DTR mode bits at
  // once, which selects no mode.
  const Case cases[] = {
      {SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, STATUS_SUCCESS},
      {SERIAL_ERROR_ABORT | SERIAL_DSR_SENSITIVITY, SERIAL_XOFF_CONTINUE, STATUS_SUCCESS},
      {0x04, 0, STATUS_INVALID_PARAMETER},
      {0x100, 0, STATUS_INVALID_PARAMETER},
      {SERIAL_DTR_MASK, 0, STATUS_INVALID_PARAMETER},
      {0, 0x20, STATUS_INVALID_PARAMETER},
      {0, 0x100, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_SET_HANDFLOW, Bytes(SERIAL_HANDFLOW{c.chs, c.fr, 10, 20})),
              c.want) << std::hex << c.chs << " " << c.fr;
  }
  // Five refused requests followed the second case, so finding its flags here shows that a refusal
  // stores nothing.
  auto g = Ioctl(IOCTL_SERIAL_GET_HANDFLOW, {}, 16);
  SERIAL_HANDFLOW h{};
  std::memcpy(&h, g->output.data(), 16);
  EXPECT_EQ(h.ControlHandShake, SERIAL_ERROR_ABORT | SERIAL_DSR_SENSITIVITY);  // last valid one
}

TEST_F(ControlTest, TimeoutsAllMaxulongAreRefused) {
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_SET_TIMEOUTS,
                        Bytes(SERIAL_TIMEOUTS{MAXULONG, MAXULONG, MAXULONG, 0, 0})),
            STATUS_INVALID_PARAMETER);
  // Interval and multiplier may both be MAXULONG as long as the constant is not: with 100 the same
  // pair is accepted.
  SetTimeouts(MAXULONG, MAXULONG, 100, 1, 2);
  auto g = Ioctl(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20);
  SERIAL_TIMEOUTS t{};
  std::memcpy(&t, g->output.data(), 20);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 100u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 2u);
}

TEST_F(ControlTest, LsrmstAgainstXonXoffAndErrorChar) {
  // 0x11 and 0x13 are the default XON and XOFF characters, and the escape byte may equal neither.
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_LSRMST_INSERT, {0x11}), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_LSRMST_INSERT, {0x13}), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_LSRMST_INSERT, {0xFF}), STATUS_SUCCESS);
  // The rule holds in the other direction too: with 0xFF as the escape byte, XON cannot be moved
  // onto it, and error character replacement cannot be switched on.
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_SET_CHARS, Bytes(SERIAL_CHARS{0, 0, 0, 0, 0xFF, 0x13})),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_SET_HANDFLOW,
                        Bytes(SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_ERROR_CHAR, 0, 0})),
            STATUS_INVALID_PARAMETER);
  // Zero turns the insertion off. Only then is SERIAL_ERROR_CHAR accepted, and once it is set a
  // new escape byte is refused, so whichever comes first blocks the other.
  ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_LSRMST_INSERT, {0}), STATUS_SUCCESS);
  SetHandflow(SERIAL_DTR_CONTROL, SERIAL_ERROR_CHAR);
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_LSRMST_INSERT, {0x55}), STATUS_INVALID_PARAMETER);
}

TEST_F(ControlTest, LsrmstEscapesTheEscapeByteAndReportsLineStatus) {
  ASSERT_EQ(IoctlStatus(IOCTL_SERIAL_LSRMST_INSERT, {0x7E}), STATUS_SUCCESS);
  // Reads now return at once with what is buffered, so the read of 16 below can end with six
  // bytes.
  SetTimeouts(MAXULONG, 0, 0);
  Receive("a\x7e");
  port_.ReportLineStatus(kLsrParity);
  auto r = Read(16);
  // The received 0x7E comes out as 7E 00, which lets a reader tell it from an inserted event. The
  // parity error follows as 7E 02 and the line status byte 0x04.
  EXPECT_EQ(r->output, (std::vector<uint8_t>{'a', 0x7E, 0x00, 0x7E, 0x02, 0x04}));
}

TEST_F(ControlTest, DtrAndRtsUnderTheirHandshake) {
  // A line that the port drives by handshake cannot be set or cleared by hand. Transmit toggle
  // counts as such a mode for RTS, while DTR is free again under SERIAL_DTR_CONTROL.
  SetHandflow(SERIAL_DTR_HANDSHAKE, SERIAL_RTS_HANDSHAKE);
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_CLR_DTR), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_SET_RTS), STATUS_INVALID_PARAMETER);
  SetHandflow(SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE);
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_CLR_RTS), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_SET_DTR), STATUS_SUCCESS);
  auto g = Ioctl(IOCTL_SERIAL_GET_DTRRTS, {}, 4);
  // The query may still be waiting for the device when Ioctl returns, so its output is read only
  // after this call.
  Pump();
  EXPECT_EQ(Out32(*g), SERIAL_DTR_STATE);
}

TEST_F(ControlTest, PurgeMaskRangeAndRxClear) {
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_PURGE, Bytes(uint32_t{0})), STATUS_INVALID_PARAMETER);
  // The four purge flags occupy the values 1 to 8, so 16 is the first bit outside the mask; an
  // empty mask is refused as well.
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_PURGE, Bytes(uint32_t{16})), STATUS_INVALID_PARAMETER);
  Receive("junk");
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_PURGE, Bytes(SERIAL_PURGE_TXCLEAR)), STATUS_SUCCESS);
  EXPECT_EQ(port_.ReadRingCount(), 4u);  // TXCLEAR touches nothing here
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_PURGE, Bytes(SERIAL_PURGE_RXCLEAR)), STATUS_SUCCESS);
  EXPECT_EQ(port_.ReadRingCount(), 0u);
  // The buffer was just cleared, so this read stays pending and gives RXABORT something to cancel.
  auto r = Read(2);
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_PURGE, Bytes(SERIAL_PURGE_RXABORT)), STATUS_SUCCESS);
  EXPECT_EQ(r->status, STATUS_CANCELLED);
}

TEST_F(ControlTest, CommStatusReportsAndClearsErrors) {
  Receive("xyz");
  port_.ReportLineStatus(kLsrFraming);
  auto g = Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
  ASSERT_EQ(g->status, STATUS_SUCCESS);
  ASSERT_EQ(g->information, 20u);
  SERIAL_STATUS s{};
  std::memcpy(&s, g->output.data(), 20);
  EXPECT_EQ(s.Errors, SERIAL_ERROR_FRAMING);
  // The framing error is reported without a byte of its own, so the queue still holds the three
  // characters.
  EXPECT_EQ(s.AmountInInQueue, 3u);
  // Reading the status clears the pending errors, but the statistics keep their count.
  EXPECT_EQ(port_.Settings().errors, 0u);
  EXPECT_EQ(port_.Stats().FrameErrorCount, 1u);
}

TEST_F(ControlTest, PropertiesStatsAndSmallRequests) {
  auto p = Ioctl(IOCTL_SERIAL_GET_PROPERTIES, {}, 64);
  ASSERT_EQ(p->information, 64u);
  SERIAL_COMMPROP cp{};
  std::memcpy(&cp, p->output.data(), 64);
  EXPECT_EQ(cp.PacketLength, 64);
  EXPECT_EQ(cp.PacketVersion, 2);
  EXPECT_EQ(cp.MaxBaud, SERIAL_BAUD_USER);
  EXPECT_EQ(cp.ProvCapabilities, 0xFBu);
  // 0x07 stands for the three stop bit settings and 0x1F00 for the five parities.
  EXPECT_EQ(cp.SettableStopParity, 0x1F07);
  EXPECT_EQ(cp.CurrentRxQueue, 4096u);
  EXPECT_EQ(cp.CurrentTxQueue, 512u);
  Receive("12345");
  auto st = Ioctl(IOCTL_SERIAL_GET_STATS, {}, 24);
  SERIALPERF_STATS ps{};
  std::memcpy(&ps, st->output.data(), 24);
  EXPECT_EQ(ps.ReceivedCount, 5u);
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_CLEAR_STATS), STATUS_SUCCESS);
  EXPECT_EQ(port_.Stats().ReceivedCount, 0u);
  auto cs = Ioctl(IOCTL_SERIAL_CONFIG_SIZE, {}, 4);
  EXPECT_EQ(cs->information, 4u);
  EXPECT_EQ(Out32(*cs), 0u);
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_RESET_DEVICE), STATUS_SUCCESS);
  auto b = Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, Bytes(uint32_t{115200}));
  // Lets the device take the new rate before it is read back.
  Pump();
  auto gb = Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4);
  EXPECT_EQ(Out32(*gb), 115200u);
  EXPECT_EQ(IoctlStatus(IOCTL_SERIAL_SET_BAUD_RATE, Bytes(uint32_t{0})), STATUS_INVALID_PARAMETER);
}

TEST_F(ControlTest, InformationRequests) {
  struct Case {
    uint8_t major;
    uint32_t cls;
    NTSTATUS want;
    uint64_t info;
  };
  // The information field counts the bytes really returned, 24 or 8, and not the 64 offered.
  // Position can be queried but not set.
  const Case cases[] = {
      {IRP_MJ_QUERY_INFORMATION, FileStandardInformation, STATUS_SUCCESS, 24},
      {IRP_MJ_QUERY_INFORMATION, FilePositionInformation, STATUS_SUCCESS, 8},
      {IRP_MJ_QUERY_INFORMATION, FileBasicInformation, STATUS_INVALID_PARAMETER, 0},
      {IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, STATUS_SUCCESS, 0},
      {IRP_MJ_SET_INFORMATION, FileAllocationInformation, STATUS_SUCCESS, 0},
      {IRP_MJ_SET_INFORMATION, FilePositionInformation, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    auto r = Request::Make(c.major);
    r->info_class = c.cls;
    r->output_length = 64;
    Submit(r);
    EXPECT_EQ(r->status, c.want) << c.cls;
    EXPECT_EQ(r->information, c.info) << c.cls;
  }
}

TEST_F(ControlTest, ExclusiveOpenAndDirectoryOpen) {
  auto again = Submit(Request::Make(IRP_MJ_CREATE));
  EXPECT_EQ(again->status, STATUS_ACCESS_DENIED);
  // Without this close the directory open could be refused as a second open, and its own check
  // would not be reached.
  auto close = Submit(Request::Make(IRP_MJ_CLOSE));
  EXPECT_EQ(close->status, STATUS_SUCCESS);
  auto dir = Request::Make(IRP_MJ_CREATE);
  dir->open_directory = true;
  Submit(dir);
  EXPECT_EQ(dir->status, STATUS_NOT_A_DIRECTORY);
}

TEST_F(ControlTest, ControlRequestsWaitForTheDeviceAndAreSerialised) {
  // From here on a control request stays queued until the device side completes it through Pump or
  // CompleteControl.
  dev_.set_control_need(DeviceNeed::kDevice);
  auto a = Ioctl(IOCTL_SERIAL_SET_BREAK_ON);
  auto b = Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
  EXPECT_FALSE(a->completed());
  EXPECT_FALSE(b->completed());
  DeviceNeed need;
  // Just the head of the queue is offered to the device; b waits behind a even though it was
  // dispatched too.
  ASSERT_EQ(port_.WaitingControl(&need), a);
  EXPECT_EQ(need, DeviceNeed::kDevice);
  port_.CompleteControl(a.get(), STATUS_SUCCESS);
  EXPECT_EQ(a->status, STATUS_SUCCESS);
  ASSERT_EQ(port_.WaitingControl(), b);
  // The two lines were off, so their change also shows in the two low bits, as in a 16550 modem
  // status register: 0x30 | 0x03 gives 0x33.
  port_.SetModemLines(0x30);  // CTS and DSR on
  // A null request names none in particular, and the one now waiting, b, is completed.
  port_.CompleteControl(nullptr, STATUS_SUCCESS);
  EXPECT_EQ(Out32(*b), 0x33u);  // answered from the state at completion
  // A waiting request that is cancelled leaves the queue to the next.
  auto c = Ioctl(IOCTL_SERIAL_SET_BREAK_OFF);
  auto d = Ioctl(IOCTL_SERIAL_SET_BREAK_ON);
  // Cancel finishes a waiting request before it returns, so the status can be checked at once.
  c->Cancel();
  EXPECT_EQ(c->status, STATUS_CANCELLED);
  port_.CompleteControl(c.get(), STATUS_SUCCESS);  // late: must not touch d
  EXPECT_FALSE(d->completed());
  Pump();
  EXPECT_EQ(d->status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace portvane::serial::testing
