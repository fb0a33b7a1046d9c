// The test device against a raw-socket client: password, command and poll
// packets, the status answers, the serial side and injected faults.
#include <gtest/gtest.h>

#include <thread>

#include "tests/sim/sim_test_util.h"

namespace portvane::sim {
namespace {

using namespace std::chrono_literals;
using namespace portvane::lanbox;
using testing::Connect;
using testing::ConnectTcp;
using testing::EphemeralOptions;
using testing::Poll;
using testing::RawClient;

// Drives a LanboxSim inside the test process over real TCP links and checks its status images,
// serial side, events and injected faults. Each test first calls StartSim; OpenCommand then
// connects a command link, sends the empty password and takes the first status, and CommandFrom
// turns that status into a command image for the test to alter and send with Exchange. Data links
// carry the serial bytes, which a port in its default mode loops back. The device works alongside
// the test, so the tests wait for an event, sleep briefly or retry in bounded loops before they
// look at its state.
class SimTest : public ::testing::Test {
 protected:
  void StartSim(SimOptions o = EphemeralOptions()) {
    sim_ = std::make_unique<LanboxSim>(std::move(o));
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }
  // A command link past its password packet, and the first status.
  RawClient OpenCommand(RegisterImage* first = nullptr, int port = 0) {
    RawClient c = Connect("127.0.0.1", sim_->CommandPort(port));
    EXPECT_TRUE(c.ok());
    // The password is answered with a status, which has to be read here; left in the socket, it
    // would be taken for the answer to the next packet.
    RegisterImage s = c.Exchange(std::string(1, '\0'));
    if (first) *first = s;
    return c;
  }
  // A command image built from a status: echo bytes kept, flags cleared.
  static RegisterImage CommandFrom(const RegisterImage& status) {
    RegisterImage c = status;
    // Only the masked bits survive, so a command built this way asks for no action until the test
    // adds a flag.
    c[kImgCommandFlags] &= kCmdKeptMask;
    c[kImgUpdateFlags] &= kUpdKeptMask;
    c[kImgLineStatus1] = c[kImgLineStatus2] = 0;
    return c;
  }
  bool SawEvent(const std::string& link, const std::string& what,
                std::chrono::milliseconds timeout = 2s) {
    return sim_->WaitForEvent([&](const SimEvent& e) { return e.link == link && e.what == what; },
                              timeout);
  }
  std::unique_ptr<LanboxSim> sim_;
};

TEST_F(SimTest, EmptyPasswordPacketThenPollAnswersStatus) {
  StartSim();
  EXPECT_EQ(sim_->CommandPort(0), sim_->DataPort(0) + kCommandPortOffset);
  RegisterImage s{};
  RawClient c = OpenCommand(&s);
  EXPECT_TRUE(IsValidStatus(s.data(), s.size()));
  EXPECT_EQ(s[kImgBaud] & kBaudCodeMask, 3);
  // A poll is answered with a full status image, just as the password was.
  c.Send(Poll());
  std::string r = c.RecvOnce();
  ASSERT_EQ(r.size(), kImageSize);
  EXPECT_TRUE(IsValidStatus(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
  // Packets of other lengths are ignored: no answer.
  c.Send("abc");
  EXPECT_EQ(c.RecvOnce(200), "");
  EXPECT_TRUE(SawEvent("command", "ignored"));
}

TEST_F(SimTest, SystemPasswordIsChecked) {
  SimOptions o = EphemeralOptions();
  o.password = "secret";
  StartSim(o);
  RawClient c = Connect("127.0.0.1", sim_->CommandPort(0));
  // The comma expression sends first and then reads. A wrong password does not end the link: the
  // right one follows on the same connection.
  std::string r = (c.Send(std::string("wrong\0", 6)), c.RecvOnce());
  EXPECT_TRUE(IsPasswordRequest(reinterpret_cast<const uint8_t*>(r.data()), r.size())) << r;
  c.Send(std::string("secret\0", 7));
  r = c.RecvOnce();
  EXPECT_EQ(r.size(), kImageSize);
  // A missing password (the single zero byte) is asked for as well.
  c = RawClient();
  RawClient c2 = Connect("127.0.0.1", sim_->CommandPort(0));
  // The port takes one client at a time and may need a moment after the last link closes, so the
  // connect is retried for about a second.
  for (int i = 0; i < 50 && !c2.ok(); ++i) {
    std::this_thread::sleep_for(20ms);
    c2 = Connect("127.0.0.1", sim_->CommandPort(0));
  }
  c2.Send(std::string(1, '\0'));
  EXPECT_EQ(c2.RecvOnce().substr(0, 5), "PASSW");
  // A device told to demand its password refuses even the right one.
  c2 = RawClient();
  // From here on the device answers any password with its request, even the one it was configured
  // with.
  sim_->SetDemandPassword(true);
  RawClient c3 = Connect("127.0.0.1", sim_->CommandPort(0));
  for (int i = 0; i < 50 && !c3.ok(); ++i) {
    std::this_thread::sleep_for(20ms);
    c3 = Connect("127.0.0.1", sim_->CommandPort(0));
  }
  c3.Send(std::string("secret\0", 7));
  EXPECT_EQ(c3.RecvOnce().substr(0, 5), "PASSW");
  // The secret never appears in the record.
  for (const auto& e : sim_->Events()) EXPECT_EQ(e.ToString().find("secret"), std::string::npos);
}

TEST_F(SimTest, LineSettingsApplyOnlyWithTheApplyBit) {
  StartSim();
  RegisterImage s{};
  RawClient c = OpenCommand(&s);
  RegisterImage cmd = CommandFrom(s);
  // The baud byte holds the FIFO setting and the rate code together, which is why other checks
  // mask it with kBaudCodeMask.
  cmd[kImgBaud] = kFifoLevel1 | 2;  // 19200
  cmd[kImgLineControl] = 0x1A;      // 7 data bits, even parity
  cmd[kImgXonChar] = 0x21;
  RegisterImage r = c.Exchange(std::string(cmd.begin(), cmd.end()));
  EXPECT_EQ(r[kImgBaud] & kBaudCodeMask, 3) << "no apply bit: nothing changes";
  // The session flag is what makes the command's event mention "session", which the wait at the
  // end searches for.
  cmd[kImgUpdateFlags] |= kUpdApplyLineSettings | kUpdSession;
  r = c.Exchange(std::string(cmd.begin(), cmd.end()));
  EXPECT_EQ(r[kImgBaud], kFifoLevel1 | 2);
  EXPECT_EQ(r[kImgLineControl], 0x1A);
  EXPECT_EQ(r[kImgXonChar], 0x21);
  // An unknown code keeps the rate; the echo bytes come back as they were.
  cmd[kImgBaud] = 18;
  r = c.Exchange(std::string(cmd.begin(), cmd.end()));
  EXPECT_EQ(r[kImgBaud] & kBaudCodeMask, 2);
  // These positions are echo bytes: the device has to return them as they stood in the first
  // status, whatever the commands changed elsewhere.
  for (size_t i : {5, 6, 11, 16, 19, 22, 25, 26}) EXPECT_EQ(r[i], s[i]) << i;
  SimEvent e;
  ASSERT_TRUE(sim_->WaitForEvent(
      [](const SimEvent& ev) { return ev.what == "command" && ev.detail.find("session") != std::string::npos; },
      1s, &e));
  // The event detail would name an echo mismatch if the command had not carried those bytes back
  // unchanged.
  EXPECT_EQ(e.detail.find("echo-mismatch"), std::string::npos) << e.ToString();
}

TEST_F(SimTest, CustomDivisorIsReportedAndKept) {
  SimOptions o = EphemeralOptions();
  o.ports[0].baud_code = kBaudCodeCustom;
  o.ports[0].custom_baud = 31250;
  StartSim(o);
  RegisterImage s{};
  RawClient c = OpenCommand(&s);
  EXPECT_EQ(s[kImgBaud] & kBaudCodeMask, kBaudCodeCustom);
  RegisterImage cmd = CommandFrom(s);
  cmd[kImgUpdateFlags] |= kUpdApplyLineSettings;
  // Sending the custom code back with the apply bit must keep the custom rate, while the FIFO bits
  // in the same byte are still taken over.
  cmd[kImgBaud] = kFifoOff | kBaudCodeCustom;
  RegisterImage r = c.Exchange(std::string(cmd.begin(), cmd.end()));
  EXPECT_EQ(r[kImgBaud], kFifoOff | kBaudCodeCustom);
  // An ordinary rate code replaces the custom one.
  cmd[kImgBaud] = kFifoOff | 0;  // 57600
  r = c.Exchange(std::string(cmd.begin(), cmd.end()));
  EXPECT_EQ(r[kImgBaud] & kBaudCodeMask, 0);
}

TEST_F(SimTest, DtrRtsNeedFlag0x20AndLoopBackToInputs) {
  StartSim();
  RegisterImage s{};
  RawClient c = OpenCommand(&s);
  EXPECT_EQ(s[kImgModem] & (kModemDtr | kModemRts), 0);
  RegisterImage cmd = CommandFrom(s);
  // The bits alone must have no effect; the device acts on them only when the command also carries
  // kCmdApplyDtrRts.
  cmd[kImgModem] |= kModemDtr | kModemRts;
  RegisterImage r = c.Exchange(std::string(cmd.begin(), cmd.end()));
  EXPECT_EQ(r[kImgModem] & (kModemDtr | kModemRts), 0) << "without flag 0x20";
  cmd[kImgCommandFlags] |= kCmdApplyDtrRts;
  r = c.Exchange(std::string(cmd.begin(), cmd.end()));
  // The loopback plug wires RTS to CTS, and DTR to both DSR and DCD, so raising two outputs sets
  // five bits.
  EXPECT_EQ(r[kImgModem], kModemDtr | kModemRts | kModemCts | kModemDsr | kModemDcd);
  // The apply flag is still set in cmd, so clearing RTS takes effect and CTS falls with it.
  cmd[kImgModem] = static_cast<uint8_t>((cmd[kImgModem] & ~kModemRts));
  r = c.Exchange(std::string(cmd.begin(), cmd.end()));
  EXPECT_EQ(r[kImgModem], kModemDtr | kModemDsr | kModemDcd);
}

TEST_F(SimTest, TransmitBufferDrainsAtTheLineRateAndLoopsBack) {
  StartSim();
  RegisterImage s{};
  RawClient c = OpenCommand(&s);
  RegisterImage cmd = CommandFrom(s);
  // At ten bits per character, 60 bytes need 60 / 120 = 0.5 seconds, slow enough to watch the
  // buffer drain.
  cmd[kImgBaud] = 7;  // 1200 baud: 120 characters per second
  cmd[kImgUpdateFlags] |= kUpdApplyLineSettings;
  c.Exchange(std::string(cmd.begin(), cmd.end()));
  RawClient d = Connect("127.0.0.1", sim_->DataPort(0));
  std::string data(60, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  auto t0 = std::chrono::steady_clock::now();
  d.Send(data);
  // The device must have taken the bytes before the poll, or the count could still be 0.
  ASSERT_TRUE(SawEvent("data", "data"));
  RegisterImage r = c.Exchange(Poll());
  // More than 40 left means at most 19 characters have gone out, which allows the poll to come
  // nearly 160 ms late.
  EXPECT_GT(TxCount(r), 40) << "60 bytes take half a second at 1200 baud";
  std::string back = d.RecvN(data.size(), 3000);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(back, data);
  // The bounds sit loosely around the expected 500 ms: the lower one shows that the line rate is
  // kept, the upper one leaves room for a busy machine.
  EXPECT_GT(took, 400ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(TxCount(c.Exchange(Poll())), 0);
  EXPECT_EQ(sim_->SerialOutput(0), data);
}

TEST_F(SimTest, PurgeAndHold) {
  StartSim();
  RegisterImage s{};
  RawClient c = OpenCommand(&s);
  sim_->SetHoldTransmit(0, true);
  RawClient d = Connect("127.0.0.1", sim_->DataPort(0));
  d.Send(std::string(100, 'h'));
  // Waits up to half a second for all 100 bytes to arrive; the pause after it would then reveal
  // any that still drain.
  for (int i = 0; i < 100 && sim_->TxFill(0) < 100; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(TxCount(c.Exchange(Poll())), 100) << "held: nothing drains";
  RegisterImage cmd = CommandFrom(s);
  cmd[kImgCommandFlags] |= kCmdPurgeTransmit;
  EXPECT_EQ(TxCount(c.Exchange(std::string(cmd.begin(), cmd.end()))), 0);
  // The purged bytes must never have reached the line, which the recorded serial output shows.
  EXPECT_EQ(sim_->SerialOutput(0), "");
  // Received bytes wait in the device while no data link takes them; a
  // receive purge throws them away.
  d = RawClient();
  // The link has to be gone before the input is fed, or "stale" could still be passed to it and
  // not wait in the device.
  ASSERT_TRUE(SawEvent("data", "disconnect"));
  sim_->FeedSerialInput(0, "stale");
  // The transmit purge flag from the step before is masked out, so this command purges only the
  // receive side.
  cmd[kImgCommandFlags] = static_cast<uint8_t>((cmd[kImgCommandFlags] & kCmdKeptMask) | kCmdPurgeReceive);
  c.Exchange(std::string(cmd.begin(), cmd.end()));
  sim_->FeedSerialInput(0, "fresh");
  for (int i = 0; i < 50 && !d.ok(); ++i) {
    d = Connect("127.0.0.1", sim_->DataPort(0));
    if (!d.ok()) std::this_thread::sleep_for(10ms);
  }
  // Both words have five letters, so a purge that did nothing would deliver "stale" here.
  EXPECT_EQ(d.RecvN(5), "fresh");
}

// A device whose transmit buffer is full (its output held) reads nothing
// from its data link, yet notices when the client ends the link, gracefully
// or with a reset; the port is free for the next client at once.
struct PeerEnd {
  // Also used as the suffix of the test's name, so it may contain only letters, digits and
  // underscores.
  const char* name;
  bool reset;
};
class SimPeerEndTest : public SimTest, public ::testing::WithParamInterface<PeerEnd> {};

TEST_P(SimPeerEndTest, ClosedDataLinkIsNoticedWhileTheBufferIsFull) {
  StartSim();
  RawClient c = OpenCommand();
  sim_->SetHoldTransmit(0, true);
  RawClient d = Connect("127.0.0.1", sim_->DataPort(0));
  ASSERT_TRUE(d.ok());
  // The buffer's worth and as much again, which waits in the socket.
  d.Send(std::string(2 * sim_->options().tx_buffer_size, 'h'));
  for (int i = 0; i < 200 && sim_->TxFill(0) < sim_->options().tx_buffer_size; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sim_->TxFill(0), sim_->options().tx_buffer_size);
  // Taken before the link is closed, so that only a disconnect from here on can satisfy the wait.
  const uint64_t from = sim_->NextEventSeq();
  if (GetParam().reset) {
    // Lingering with a timeout of zero makes the close send a reset and not an orderly end.
    linger lg{1, 0};
    setsockopt(d.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  // Assigning an empty client closes the old link.
  d = RawClient();
  SimEvent e;
  ASSERT_TRUE(sim_->WaitForEvent(
      [](const SimEvent& ev) { return ev.link == "data" && ev.what == "disconnect"; }, 3s, &e, from));
  EXPECT_EQ(e.detail, GetParam().reset ? "reset-by-peer" : "closed-by-peer");
  EXPECT_FALSE(sim_->DataConnected(0));
  RawClient next;
  for (int i = 0; i < 100 && !next.ok(); ++i) {
    next = Connect("127.0.0.1", sim_->DataPort(0));
    if (!next.ok()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(next.ok());
}

INSTANTIATE_TEST_SUITE_P(Ends, SimPeerEndTest,
                         ::testing::Values(PeerEnd{"Graceful", false}, PeerEnd{"Reset", true}),
                         [](const ::testing::TestParamInfo<PeerEnd>& i) { return std::string(i.param.name); });

TEST_F(SimTest, ReceivedXoffHoldsTheTransmitter) {
  StartSim();
  RegisterImage s{};
  RawClient c = OpenCommand(&s);
  RegisterImage cmd = CommandFrom(s);
  // The device obeys XOFF from the line only with this handshake bit, and the bit is taken over
  // only with the apply flag below.
  cmd[kImgHandshakeLo] |= kHsLoAutoTransmit;
  cmd[kImgUpdateFlags] |= kUpdApplyLineSettings;
  c.Exchange(std::string(cmd.begin(), cmd.end()));
  // 0x13 is the usual XOFF character and 0x11 the usual XON; the status must show the transmitter
  // held after the first and released after the second.
  sim_->FeedSerialInput(0, "\x13");
  RegisterImage r = c.Exchange(Poll());
  EXPECT_TRUE(r[kImgModem] & kModemHeldByXoff);
  sim_->FeedSerialInput(0, "\x11");
  EXPECT_FALSE(c.Exchange(Poll())[kImgModem] & kModemHeldByXoff);
}

TEST_F(SimTest, FullReceiveBufferOverflowsAndStopsTheSender) {
  SimOptions o = EphemeralOptions();
  o.rx_buffer_size = 16;
  StartSim(o);
  RegisterImage s{};
  RawClient c = OpenCommand(&s);
  RegisterImage cmd = CommandFrom(s);
  // With these two bits the device stops its sender in both ways when the buffer fills: it sends
  // XOFF and drops RTS.
  cmd[kImgHandshakeLo] |= kHsLoAutoReceive | kHsLoRtsHandshake;
  cmd[kImgModem] |= kModemDtr | kModemRts;
  cmd[kImgCommandFlags] |= kCmdApplyDtrRts;
  cmd[kImgUpdateFlags] |= kUpdApplyLineSettings;
  EXPECT_TRUE(c.Exchange(std::string(cmd.begin(), cmd.end()))[kImgModem] & kModemRts);
  // No data link: the bytes stay in the device, and the last four are lost.
  sim_->FeedSerialInput(0, "0123456789abcdefWXYZ");
  std::this_thread::sleep_for(50ms);
  RegisterImage r = c.Exchange(Poll());
  EXPECT_EQ(r[kImgLineStatus2], kLs2ReceiveOverflow);
  // CTS follows RTS through the loopback plug, so both are off and only the sent XOFF remains.
  EXPECT_EQ(r[kImgModem] & (kModemRts | kModemSentXoff | kModemCts), kModemSentXoff);
  RawClient d = Connect("127.0.0.1", sim_->DataPort(0));
  // A data link receives what was waiting in the buffer, without the lost bytes.
  EXPECT_EQ(d.RecvN(16), "0123456789abcdef");
  std::this_thread::sleep_for(50ms);
  r = c.Exchange(Poll());
  // With the buffer empty, RTS and with it CTS are up again, and the device no longer counts its
  // XOFF as outstanding.
  EXPECT_EQ(r[kImgModem] & (kModemRts | kModemSentXoff | kModemCts), kModemRts | kModemCts);
}

TEST_F(SimTest, EchoPeerHasConfiguredInputLines) {
  SimOptions o = EphemeralOptions();
  o.ports[0].mode = SerialMode::kEcho;
  o.ports[0].inputs = kModemDsr;
  StartSim(o);
  RegisterImage s{};
  RawClient c = OpenCommand(&s);
  // An echo peer does not wire outputs to inputs, so the input lines show the configured value
  // until SetInputLines replaces it.
  EXPECT_EQ(s[kImgModem] & kModemInputs, kModemDsr);
  sim_->SetInputLines(0, kModemCts | kModemRi | kModemDcd);
  EXPECT_EQ(c.Exchange(Poll())[kImgModem] & kModemInputs, kModemCts | kModemRi | kModemDcd);
  // Break in loopback comes back as a received break; here it does not.
  RegisterImage cmd = CommandFrom(s);
  cmd[kImgCommandFlags] |= kCmdBreakOn;
  EXPECT_EQ(c.Exchange(std::string(cmd.begin(), cmd.end()))[kImgLineStatus1], 0);
  RawClient d = Connect("127.0.0.1", sim_->DataPort(0));
  // The break has to be switched off by its own flag, and the on flag cleared, before data is
  // sent.
  cmd[kImgCommandFlags] = static_cast<uint8_t>((cmd[kImgCommandFlags] & ~kCmdBreakOn) | kCmdBreakOff);
  c.Exchange(std::string(cmd.begin(), cmd.end()));
  d.Send("ping");
  EXPECT_EQ(d.RecvN(4), "ping");
}

TEST_F(SimTest, BreakOnALoopbackPlugIsReceived) {
  StartSim();
  RegisterImage s{};
  RawClient c = OpenCommand(&s);
  RegisterImage cmd = CommandFrom(s);
  cmd[kImgCommandFlags] |= kCmdBreakOn;
  // Unlike the echo peer, the loopback plug returns the break to the port that sent it.
  EXPECT_EQ(c.Exchange(std::string(cmd.begin(), cmd.end()))[kImgLineStatus1], kLs1BreakReceived);
}

TEST_F(SimTest, InjectedLineStatusIsReportedOnce) {
  StartSim();
  RawClient c = OpenCommand();
  sim_->InjectLineStatus(0, kLs1BreakReceived, kLs2Parity | kLs2ReceiveOverflow);
  // Both status bytes arrive in one answer, and that answer clears them, so the second poll reads
  // zeros.
  RegisterImage r = c.Exchange(Poll());
  EXPECT_EQ(r[kImgLineStatus1], kLs1BreakReceived);
  EXPECT_EQ(r[kImgLineStatus2], kLs2Parity | kLs2ReceiveOverflow);
  r = c.Exchange(Poll());
  EXPECT_EQ(r[kImgLineStatus1], 0);
  EXPECT_EQ(r[kImgLineStatus2], 0);
}

TEST_F(SimTest, StatusFaultsBreakTheNextAnswers) {
  StartSim();
  RawClient c = OpenCommand();
  struct Case {
    StatusFault fault;
    size_t length;
    size_t want_size;
    // The index of the byte the fault sets to 1. A value of 99 lies beyond every answer and means
    // there is none to check.
    size_t set_byte;
  } cases[] = {
      {StatusFault::kWrongLength, 29, 29, 99},
      {StatusFault::kByte0, 0, 30, 0},
      {StatusFault::kByte29, 0, 30, 29},
      {StatusFault::kDouble, 0, 60, 99},
  };
  for (const Case& k : cases) {
    // The fault is armed for a single answer. The length argument matters for the wrong-length
    // case; the other rows pass 0.
    sim_->InjectStatusFault(0, k.fault, 1, k.length);
    c.Send(Poll());
    std::string r = c.RecvN(k.want_size, 1000);
    EXPECT_EQ(r.size(), k.want_size);
    if (k.set_byte < r.size()) {
      EXPECT_EQ(r[k.set_byte], 1);
    }
    // This silence also shows that the doubled answer is two images of 30 bytes and nothing after
    // them.
    EXPECT_EQ(c.RecvOnce(50), "") << "one write only";
    EXPECT_EQ(c.Exchange(Poll())[0], 0) << "the fault lasts one answer";
  }
}

TEST_F(SimTest, SecondClientIsRefusedWhileThePortIsBusy) {
  StartSim();
  RawClient first = OpenCommand();
  ASSERT_TRUE(first.ok());
  testing::ConnectResult second = ConnectTcp("127.0.0.1", sim_->CommandPort(0), 1000);
  // The second client is turned away at once; it is not left waiting until the first has gone.
  EXPECT_EQ(second.err, ECONNREFUSED);
  first = RawClient();
  ASSERT_TRUE(SawEvent("command", "disconnect"));
  testing::ConnectResult again{};
  // The port may accept again only shortly after the disconnect is recorded, so the connect is
  // retried for about half a second.
  for (int i = 0; i < 50; ++i) {
    again = ConnectTcp("127.0.0.1", sim_->CommandPort(0), 1000);
    if (again.fd >= 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(again.fd, 0);
  if (again.fd >= 0) close(again.fd);
}

TEST_F(SimTest, RefusedForATimeThenReachable) {
  StartSim();
  // -1 stands for all ports, and both the command and the data listener must refuse.
  sim_->RefuseFor(-1, 300ms);
  EXPECT_EQ(ConnectTcp("127.0.0.1", sim_->CommandPort(0)).err, ECONNREFUSED);
  EXPECT_EQ(ConnectTcp("127.0.0.1", sim_->DataPort(0)).err, ECONNREFUSED);
  // Sleeps 100 ms longer than the refusal lasts.
  std::this_thread::sleep_for(400ms);
  testing::ConnectResult r = ConnectTcp("127.0.0.1", sim_->CommandPort(0));
  EXPECT_GE(r.fd, 0);
  if (r.fd >= 0) close(r.fd);
}

TEST_F(SimTest, UnreachableConnectsTimeOut) {
  StartSim();
  sim_->SetUnreachable(0, true);
  // Gives the change a moment to take effect before the connect.
  std::this_thread::sleep_for(20ms);
  testing::ConnectResult r = ConnectTcp("127.0.0.1", sim_->CommandPort(0), 300);
  // An unreachable device stays silent, so the client runs into its own 300 ms limit and gets no
  // refusal.
  EXPECT_EQ(r.err, ETIMEDOUT);
  if (r.fd >= 0) close(r.fd);
  sim_->SetUnreachable(0, false);
  r = ConnectTcp("127.0.0.1", sim_->CommandPort(0));
  EXPECT_GE(r.fd, 0);
  if (r.fd >= 0) close(r.fd);
}

TEST_F(SimTest, MuteAndDropAndReset) {
  StartSim();
  RawClient c = OpenCommand();
  sim_->SetMute(0, true);
  c.Send(Poll());
  EXPECT_EQ(c.RecvOnce(200), "");
  // A muted device still receives and records the poll; it only withholds the answer.
  EXPECT_TRUE(SawEvent("command", "poll"));
  sim_->SetMute(0, false);
  EXPECT_EQ(c.Exchange(Poll())[0], 0);
  RawClient d = Connect("127.0.0.1", sim_->DataPort(0));
  ASSERT_TRUE(SawEvent("data", "connect"));
  // The last argument chooses how the link ends: false closes it in order, so recv returns 0, and
  // true resets it, so recv fails with ECONNRESET.
  sim_->DropLink(0, SimLink::kData, false);
  char b;
  EXPECT_EQ(recv(d.fd(), &b, 1, 0), 0) << "orderly close";
  sim_->DropLink(0, SimLink::kCommand, true);
  pollfd pf{c.fd(), POLLIN, 0};
  // Waits up to a second for the reset to arrive before the socket is read.
  poll(&pf, 1, 1000);
  EXPECT_EQ(recv(c.fd(), &b, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(SimTest, SerialSourceSendsItsPatternAtTheLineRate) {
  SimOptions o = EphemeralOptions();
  o.ports[0].mode = SerialMode::kSource;
  o.ports[0].source = "ABC";
  o.ports[0].baud_code = 15;  // 115200
  StartSim(o);
  RawClient d = Connect("127.0.0.1", sim_->DataPort(0));
  // 300 bytes at 115200 baud take about 26 ms, far less than the 2 seconds allowed.
  std::string got = d.RecvN(300, 2000);
  ASSERT_EQ(got.size(), 300u);
  // The stream must begin at the start of the pattern and keep its period of three: byte 4 is
  // "ABC"[4 % 3] = 'B'.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], "ABC"[i % 3]) << i;
}

TEST_F(SimTest, DiscardSwallowsAndRecordsTheLine) {
  SimOptions o = EphemeralOptions();
  o.ports[0].mode = SerialMode::kDiscard;
  o.ports[0].baud_code = 15;
  o.port_count = 2;
  StartSim(o);
  RawClient d = Connect("127.0.0.1", sim_->DataPort(0));
  d.Send("gone");
  // The bytes leave at the line rate, so the record is checked repeatedly for up to a second.
  for (int i = 0; i < 100 && sim_->SerialOutput(0).size() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sim_->SerialOutput(0), "gone");
  // A discarding peer sends nothing back, whereas a loopback port would return the four bytes.
  EXPECT_EQ(d.RecvOnce(100), "");
  // Port B is a separate device port: own links, loopback.
  EXPECT_EQ(sim_->DataPort(1) + kCommandPortOffset, sim_->CommandPort(1));
  RawClient d2 = Connect("127.0.0.1", sim_->DataPort(1));
  EXPECT_TRUE(d2.ok());
}

}  // namespace
}  // namespace portvane::sim
