// A modem port against a scripted remote modem. The port's worker runs pass
// by pass on simulated time while the network runs in real time, so that
// timeouts of seconds are tested exactly and without waiting.
#include <string>
#include <thread>

#include "tests/modem_calls/call_fixture.h"
#include "tests/modem_calls/scripted_peer.h"

namespace portvane::modem::testing {
namespace {

constexpr uint8_t kDcd = 0x80, kDsr = 0x20, kCts = 0x10, kRi = 0x40;

class ModemPeerTest : public CallTest {
 protected:
  TestModem& Modem(uint32_t listen = 0) {
    TestModem::Options o;
    o.threaded = false;
    o.listen_port = listen;
    TestModem& m = Add(o);
    m.Open();
    return m;
  }
  // Moves simulated time on and runs one pass.
  void Advance(TestModem& m, int64_t ms) {
    sim_timers_.Advance(Ms(ms));
    m.Pass();
  }
  // Runs passes until the transcript holds needle (network in real time).
  static bool Sees(TestModem& m, const std::string& needle) { return m.WaitFor(needle, 10000); }
  std::string V1(TestModem& m) {
    m.Take();
    m.Write("AT&V1\r");
    EXPECT_TRUE(Sees(m, "OK\r\n"));
    return m.Take();
  }
  // The modem dials the peer, which answers as the script says.
  void DialPeer(TestModem& m, ScriptedPeer& peer, const std::string& extra = "") {
    const uint16_t port = peer.Listen();
    m.Write("ATD127.0.0.1:" + std::to_string(port) + extra + "\r");
    ASSERT_TRUE(Within(10000, [&] { return peer.connected() || peer.Accept(1); }, [&] { m.Pass(); }));
  }
  // Runs passes until the peer has received n bytes.
  static std::string PeerGets(TestModem& m, ScriptedPeer& peer, size_t n) {
    std::string got;
    Within(10000, [&] { got += peer.Recv(1); return got.size() >= n; }, [&] { m.Pass(); });
    return got;
  }
  // A call up and on-line with a peer of the given identification.
  void Online(TestModem& m, ScriptedPeer& peer, const std::string& ident = "W2020") {
    DialPeer(m, peer);
    ASSERT_EQ(PeerGets(m, peer, 5).substr(0, 2), "M2");
    peer.Send(ident + "O");
    ASSERT_TRUE(Sees(m, "CONNECT")) << m.Received();
    m.Take();
  }
};

TEST_F(ModemPeerTest, BadIdentificationsEndTheCallWithTheirCause) {
  struct Case {
    const char* reply;
    const char* cause;
  } cases[] = {
      {"X2020", "bad modem ID"},
      {"W0020", "incompatible protocol versions"},
      {"W2a20", "bad modem ID"},
      {"W2020X", "bad modem ID"},  // answer byte other than "O"
  };
  TestModem& m = Modem();
  for (const Case& c : cases) {
    ScriptedPeer peer;
    DialPeer(m, peer);
    ASSERT_EQ(PeerGets(m, peer, 5), "M2020");
    peer.Send(c.reply);
    ASSERT_TRUE(Sees(m, "NO CARRIER")) << c.reply << ": " << m.Received();
    const std::string v1 = V1(m);
    EXPECT_NE(v1.find("FAILED"), std::string::npos) << v1;
    EXPECT_NE(v1.find(std::string("Cause of failure:        ") + c.cause), std::string::npos) << v1;
    EXPECT_TRUE(peer.Closed()) << c.reply;
  }
}

TEST_F(ModemPeerTest, SilentPeerGivesNoIdentificationAfterS6) {
  TestModem& m = Modem();
  ScriptedPeer peer;
  DialPeer(m, peer);
  ASSERT_EQ(PeerGets(m, peer, 5), "M2020");
  Advance(m, 2900);
  EXPECT_EQ(m.Received().find("NO CARRIER"), std::string::npos);
  Advance(m, 200);
  ASSERT_TRUE(Sees(m, "NO CARRIER"));
  EXPECT_NE(V1(m).find("got no modem identification"), std::string::npos);
}

TEST_F(ModemPeerTest, UnansweredCallEndsAfterS7) {
  TestModem& m = Modem();
  m.Write("ATS7=10\r");
  ScriptedPeer peer;
  DialPeer(m, peer);
  ASSERT_EQ(PeerGets(m, peer, 5), "M2020");
  peer.Send("W2020");
  // The identification is in: from here the answer has S7 seconds.
  ASSERT_TRUE(Within(5000, [&] { return m.state().call_state == CallState::kDialing &&
                                        m.state().s[9] == 8; }, [&] { m.Pass(); }));
  for (int i = 0; i < 5; ++i) m.Pass();
  Advance(m, 9900);
  EXPECT_EQ(m.Received().find("NO CARRIER"), std::string::npos);
  Advance(m, 200);
  ASSERT_TRUE(Sees(m, "NO CARRIER"));
  EXPECT_NE(V1(m).find("call was not answered"), std::string::npos);
}

TEST_F(ModemPeerTest, ClosedPortGivesBusyAndNoTcpConnection) {
  TestModem& m = Modem();
  m.Write("ATD127.0.0.1:" + std::to_string(FreePort()) + "\r");
  ASSERT_TRUE(Sees(m, "BUSY")) << m.Received();
  const std::string v1 = V1(m);
  EXPECT_EQ(v1,
            "AT&V1\r\r\nLAST CONNECTION:         FAILED\r\n"
            "Cause of failure:        no TCP connection\r\n\r\nOK\r\n");
}

TEST_F(ModemPeerTest, KeysAfterDialAbortOnlyAfterTheFirst125ms) {
  TestModem& m = Modem();
  ScriptedPeer peer;
  DialPeer(m, peer);
  Advance(m, 50);
  m.Write("x");
  Advance(m, 10);
  EXPECT_EQ(m.state().call_state, CallState::kDialing);
  Advance(m, 140);  // 200 ms after the dial
  m.Write("x");
  Advance(m, 1);
  ASSERT_TRUE(Sees(m, "NO CARRIER"));
  EXPECT_NE(V1(m).find("interrupted from keyboard"), std::string::npos);
}

TEST_F(ModemPeerTest, CarrierIsLostAboutS10AfterTheLastReception) {
  TestModem& m = Modem();
  ScriptedPeer peer;
  Online(m, peer);
  peer.Send("x");
  ASSERT_TRUE(Sees(m, "x"));
  Advance(m, 1900);
  EXPECT_EQ(m.state().call_state, CallState::kConnected);
  Advance(m, 200);
  ASSERT_TRUE(Sees(m, "NO CARRIER"));
  EXPECT_NE(V1(m).find("Cause of disconnect:     carrier lost"), std::string::npos);
  EXPECT_TRUE(peer.Closed());
}

TEST_F(ModemPeerTest, KeepAlivesFollowThePeersCarrierDropout) {
  struct Case {
    const char* ident;
    int64_t interval_ms;
  } cases[] = {{"W2020", 800}, {"W2002", 100}};
  for (const Case& c : cases) {
    TestModem& m = Modem();
    ScriptedPeer peer;
    Online(m, peer, c.ident);
    // The line states go out at once to a peer of version 2.
    EXPECT_EQ(PeerGets(m, peer, 6), std::string("\xdb\xfa\xdb\xfe\xdb\xd1", 6)) << c.ident;
    Advance(m, c.interval_ms - 10);
    EXPECT_EQ(peer.Recv(50), "") << c.ident;
    Advance(m, 20);
    EXPECT_EQ(PeerGets(m, peer, 1), "\x80") << c.ident;
    m.Write("+++");  // data, not an escape: no pause before it
    modems_.clear();
  }
}

TEST_F(ModemPeerTest, PeerOfVersion1GetsNoSignalling) {
  TestModem& m = Modem();
  ScriptedPeer peer;
  Online(m, peer, "W1020");
  m.Ioctl(serial::IOCTL_SERIAL_CLR_RTS);
  m.Write("a");
  EXPECT_EQ(PeerGets(m, peer, 1), "a");
}

TEST_F(ModemPeerTest, RemoteLinesBecomeStatusLinesAndBreak) {
  TestModem& m = Modem();
  m.Write("AT&S1&R0&K0\r");
  ScriptedPeer peer;
  Online(m, peer);
  EXPECT_EQ(m.ModemStatus() & (kDcd | kDsr), kDcd | kDsr);
  peer.Send("\xdb\xd0\xdb\xfd");  // DTR off, RTS off
  ASSERT_TRUE(Within(5000, [&] { return (m.ModemStatus() & (kDsr | kCts)) == 0; }, [&] { m.Pass(); }))
      << int(m.ModemStatus());
  peer.Send("\xdb\xd1\xdb\xfe");
  ASSERT_TRUE(Within(5000, [&] { return (m.ModemStatus() & (kDsr | kCts)) == (kDsr | kCts); },
                     [&] { m.Pass(); }));
}

TEST_F(ModemPeerTest, EscapeSequenceNeedsItsGuardTimes) {
  struct Case {
    const char* name;
    int64_t lead_ms;
    int plus;
    uint8_t s2;
    bool escapes;
  } cases[] = {
      {"three with pauses", 1100, 3, 43, true},
      {"four", 1100, 4, 43, false},
      {"no leading pause", 500, 3, 43, false},
      {"S2=128", 1100, 3, 128, false},
  };
  for (const Case& c : cases) {
    TestModem& m = Modem();
    // A long carrier dropout: the silent peer must not end the call.
    m.Write("ATS10=200S2=" + std::to_string(c.s2) + "\r");
    ScriptedPeer peer;
    Online(m, peer);
    m.Write("data");
    Advance(m, c.lead_ms);
    for (int i = 0; i < c.plus; ++i) {
      if (i) Advance(m, 500);  // half the guard time between them
      m.Write(c.s2 == 43 ? "+" : std::string(1, '\x80'));
    }
    Advance(m, 1100);
    Advance(m, 10);
    EXPECT_EQ(m.state().mode == ModemMode::kCommand, c.escapes) << c.name;
    EXPECT_EQ(m.Received().find("OK") != std::string::npos, c.escapes) << c.name << m.Received();
    modems_.clear();
  }
}

TEST_F(ModemPeerTest, DtrDropHangsUpOnlyWhenLongerThanS25) {
  TestModem& m = Modem();
  m.Write("ATS10=200\r");
  ScriptedPeer peer;
  Online(m, peer);
  m.Ioctl(serial::IOCTL_SERIAL_CLR_DTR);
  Advance(m, 40);
  m.Ioctl(serial::IOCTL_SERIAL_SET_DTR);
  Advance(m, 100);
  EXPECT_EQ(m.state().call_state, CallState::kConnected);
  m.Ioctl(serial::IOCTL_SERIAL_CLR_DTR);
  Advance(m, 40);
  EXPECT_EQ(m.state().call_state, CallState::kConnected);
  Advance(m, 20);  // the first pass more than 50 ms after the drop
  ASSERT_TRUE(Sees(m, "NO CARRIER"));
  EXPECT_NE(V1(m).find("Cause of disconnect:     DTR dropped"), std::string::npos);
}

TEST_F(ModemPeerTest, IncomingCallRingsAndIsAnsweredAtTheSecondRing) {
  const uint16_t port = FreePort();
  TestModem& m = Modem(port);
  m.Write("ATS0=2\r");
  m.Take();
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  peer.Send("M2020");
  EXPECT_EQ(PeerGets(m, peer, 5), "W2020");
  ASSERT_TRUE(Sees(m, "RING"));
  EXPECT_TRUE(m.ModemStatus() & kRi);
  Advance(m, 1000);
  EXPECT_FALSE(m.ModemStatus() & kRi);  // RI is on for one second per ring
  m.Take();
  Advance(m, 3990);
  EXPECT_EQ(m.Take(), "");
  Advance(m, 10);
  EXPECT_EQ(m.Take(), "\r\nRING\r\n");
  Advance(m, 1900);
  EXPECT_EQ(m.state().call_state, CallState::kRinging);
  Advance(m, 200);  // about 7 s after the first ring
  EXPECT_EQ(m.state().call_state, CallState::kConnected);
  EXPECT_EQ(PeerGets(m, peer, 1).substr(0, 1), "O");
  EXPECT_NE(m.Take().find("CONNECT"), std::string::npos);
}

TEST_F(ModemPeerTest, AnsweringSideDropsBadCallersSilentlyAndAnswersTheNext) {
  const uint16_t port = FreePort();
  TestModem& m = Modem(port);
  m.Write("ATS0=1\r");
  m.Take();
  for (const char* bad : {"X", "M0", "M2x", "M20"}) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Connect(port)) << bad;
    peer.Send(bad);
    if (std::string(bad) == "M20") peer.Close();  // gone in the middle
    else EXPECT_TRUE(Within(5000, [&] { return peer.Closed(1); }, [&] { m.Pass(); })) << bad;
    ASSERT_TRUE(Within(5000, [&] { return m.state().call_state == CallState::kIdle; },
                       [&] { m.Pass(); })) << bad;
  }
  EXPECT_EQ(m.Take(), "");  // silent on the answering side
  // A caller that comes while the modem still takes the last one back into
  // the pool may be refused or reset: it calls again, as a modem would.
  bool rang = false;
  for (int attempt = 0; attempt < 10 && !rang; ++attempt) {
    ScriptedPeer good;
    if (!good.Connect(port)) {
      for (int i = 0; i < 20; ++i) m.Pass();
      continue;
    }
    good.Send("M2020");
    rang = m.WaitFor("RING", 1000);
  }
  EXPECT_TRUE(rang);
}

TEST_F(ModemPeerTest, ApplicationLineChangesAreSignalledToAVersion2Peer) {
  TestModem& m = Modem();
  ScriptedPeer peer;
  Online(m, peer);
  EXPECT_EQ(PeerGets(m, peer, 6).size(), 6u);  // the initial states
  m.Ioctl(serial::IOCTL_SERIAL_CLR_RTS);
  m.Pass();
  EXPECT_EQ(PeerGets(m, peer, 2), "\xdb\xfd");
  m.Ioctl(serial::IOCTL_SERIAL_SET_BREAK_ON);
  m.Ioctl(serial::IOCTL_SERIAL_SET_RTS);
  m.Pass();
  EXPECT_EQ(PeerGets(m, peer, 4), "\xdb\xfb\xdb\xfe");  // break first, then RTS
}

TEST_F(ModemPeerTest, XonXoffFromTheApplicationHoldsDelivery) {
  struct Case {
    const char* k;
    bool passed_on;
  } cases[] = {{"4", false}, {"5", true}};
  for (const Case& c : cases) {
    TestModem& m = Modem();
    m.Write(std::string("AT&K") + c.k + "S10=200\r");
    ScriptedPeer peer;
    Online(m, peer);
    PeerGets(m, peer, 6);
    m.Write("\x13");  // XOFF
    peer.Send("held");
    for (int i = 0; i < 50; ++i) m.Pass();
    EXPECT_EQ(m.Received(), "") << c.k;
    m.Write("\x11");  // XON
    EXPECT_TRUE(Sees(m, "held")) << c.k;
    EXPECT_EQ(PeerGets(m, peer, c.passed_on ? 2 : 0), c.passed_on ? "\x13\x11" : "") << c.k;
    modems_.clear();
  }
}

TEST_F(ModemPeerTest, DataWaitsInCommandModeUntilOnLineAgain) {
  TestModem& m = Modem();
  m.Write("ATS10=200\r");
  ScriptedPeer peer;
  Online(m, peer);
  Advance(m, 1100);
  m.Write("+++");
  Advance(m, 1100);
  Advance(m, 1);
  ASSERT_EQ(m.state().mode, ModemMode::kCommand);
  m.Take();
  peer.Send("\x80\x80waiting");
  for (int i = 0; i < 50; ++i) m.Pass();
  m.Write("ATI4\r");
  ASSERT_TRUE(Sees(m, "OK"));
  EXPECT_EQ(m.Take().find("waiting"), std::string::npos);
  m.Write("ATO\r");
  ASSERT_TRUE(Sees(m, "waiting"));
  EXPECT_EQ(m.Take(), "ATO\r\r\nCONNECT\r\nwaiting");
}

TEST_F(ModemPeerTest, PeerThatClosesAtAnyByteOfTheExchangeEndsOnlyThatCall) {
  const std::string exchange = "W2020";
  TestModem& m = Modem();
  for (size_t n = 0; n <= exchange.size(); ++n) {
    ScriptedPeer peer;
    DialPeer(m, peer);
    ASSERT_EQ(PeerGets(m, peer, 5), "M2020");
    peer.Send(exchange.substr(0, n));
    peer.Close();
    ASSERT_TRUE(Sees(m, "NO CARRIER")) << n;
    const char* cause = n < exchange.size() ? "connection closed during handshake"
                                            : "call was not answered";
    EXPECT_NE(V1(m).find(cause), std::string::npos) << n;
  }
}

TEST_F(ModemPeerTest, GarbageBurstsAreDeliveredAsDataWithoutLoss) {
  TestModem& m = Modem();
  m.Write("AT&K0S10=200\r");
  ScriptedPeer peer;
  Online(m, peer);
  m.port().Dispatch([] {
    auto r = serial::Request::Make(serial::IRP_MJ_DEVICE_CONTROL, serial::IOCTL_SERIAL_SET_LINE_CONTROL);
    r->input = {0, 0, 8};
    return r;
  }());
  // 256 KiB of every byte value except the escape and keep-alive bytes,
  // far more than the port's buffers hold: the modem stops reading while the
  // application does not, and loses nothing.
  std::string burst;
  for (int i = 0; burst.size() < 256 * 1024; ++i) {
    const char c = static_cast<char>(i * 31 % 256);
    if (c != '\xdb' && c != '\x80') burst.push_back(c);
  }
  std::thread sender([&] { peer.Send(burst); });
  std::string got;
  ASSERT_TRUE(Within(30000, [&] { got += m.Take(); return got.size() >= burst.size(); },
                     [&] { m.Pass(); }));
  sender.join();
  EXPECT_TRUE(got == burst);
  EXPECT_EQ(m.state().call_state, CallState::kConnected);
}

TEST_F(ModemPeerTest, CarrierIntervalsAreMeasuredBetweenKeepAlivesAndSkippedAfterATO) {
  TestModem& m = Modem();
  m.Write("ATS10=200\r");
  ScriptedPeer peer;
  Online(m, peer);
  // The peer's keep-alives, one reception each, 800 ms apart on the
  // modem's clock.
  auto keep_alive = [&](int64_t after_ms) {
    sim_timers_.Advance(Ms(after_ms));
    peer.Send("\x80");
    // The reception completes, and is taken, on the clock as it stands.
    Within(100, [] { return false; }, [&] { m.Pass(); });
  };
  for (int i = 0; i < 4; ++i) keep_alive(800);
  keep_alive(600);
  EXPECT_TRUE(m.state().stats.carrier_measured);
  EXPECT_EQ(m.state().stats.carrier_min_ms, 600u);
  EXPECT_EQ(m.state().stats.carrier_max_ms, 800u);
  // A data byte breaks the chain: the next keep-alive is not measured
  // against the one before it.
  peer.Send("d");
  ASSERT_TRUE(m.WaitFor("d"));
  keep_alive(1500);
  EXPECT_EQ(m.state().stats.carrier_max_ms, 800u);
  // After ATO the keep-alives of the next two receptions do not count.
  sim_timers_.Advance(Ms(1100));
  m.Write("+++");
  Advance(m, 1100);
  Advance(m, 1);
  ASSERT_EQ(m.state().mode, ModemMode::kCommand);
  m.Write("ATO\r");
  ASSERT_EQ(m.state().mode, ModemMode::kOnline);
  keep_alive(300);
  keep_alive(300);
  EXPECT_EQ(m.state().stats.carrier_min_ms, 600u);
  keep_alive(300);
  EXPECT_EQ(m.state().stats.carrier_min_ms, 300u);
}

TEST_F(ModemPeerTest, EveryDtrSettingOnAConnectedCall) {
  struct Case {
    const char* d;
    CallState state;
    ModemMode mode;
    const char* result;  // what the application sees after the drop
    int s7;              // S7 afterwards: &D3 loads the stored profile
  } cases[] = {
      {"0", CallState::kConnected, ModemMode::kOnline, "", 99},
      {"1", CallState::kConnected, ModemMode::kCommand, "\r\nOK\r\n", 99},
      {"2", CallState::kIdle, ModemMode::kCommand, "\r\nNO CARRIER\r\n", 99},
      {"3", CallState::kIdle, ModemMode::kCommand, "\r\nNO CARRIER\r\n", 50},
  };
  for (const Case& c : cases) {
    TestModem& m = Modem();
    m.Write(std::string("AT&D") + c.d + "S7=99S10=200\r");
    ScriptedPeer peer;
    Online(m, peer);
    m.Ioctl(serial::IOCTL_SERIAL_CLR_DTR);
    Advance(m, 60);
    Advance(m, 1);
    EXPECT_EQ(m.state().call_state, c.state) << c.d;
    EXPECT_EQ(m.state().mode, c.mode) << c.d;
    EXPECT_EQ(m.Take(), c.result) << c.d;
    EXPECT_EQ(m.state().s[7], c.s7) << c.d;
    modems_.clear();
  }
}

}  // namespace
}  // namespace portvane::modem::testing
