// The credential test against lanbox-sim on loopback (plain, TLS-PSK, wrong
// credentials, missing and wrong password, refused and silent ports, odd
// replies), and against raw peers that stall or flood.
#include "apps/common/credential_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/lanbox/lanbox_sim.h"
#include "tls/result.h"

namespace portvane::apps {
namespace {

using sim::LanboxSim;
using sim::SimOptions;

// Runs the credential test end to end over loopback and checks the outcome it returns: kind,
// message number, icon, texts and connection counts. The first half starts a simulated device per
// test, takes address and data port from it, and then waits until the device has dropped its
// links. The second half replaces the device with bare sockets, which can hold a connection open,
// leave it unanswered or flood it. There the command port has to lie 1094 above the data port, so
// both are reserved as a pair. Listeners are declared before the peer thread that borrows their
// descriptor, so they outlive it.
const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");

// Waits until the device holds no connection of port 0 (every test closes
// what it opened).
bool DeviceIdle(const LanboxSim& sim) {
  // Up to 500 rounds of 10 ms give the device about five seconds. Polling is needed because the
  // device notices a closed socket on its own time, after the client's close has already returned.
  for (int i = 0; i < 500; ++i) {
    if (!sim.CommandConnected(0) && !sim.DataConnected(0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Ties a running simulator to the scope of a test: the constructor starts it and the destructor
// stops it, even when an ASSERT leaves the test early.
struct Device {
  explicit Device(SimOptions o) : sim(std::move(o)) {
    std::string error;
    started = sim.Start(&error);
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor. A failed start is therefore reported, but the test body still runs.
    EXPECT_TRUE(started) << error;
  }
  ~Device() { sim.Stop(); }
  // Fills in just the address and data port, so TLS switch, identity, key and password keep their
  // defaults until a test sets them. The port is asked of the simulator, so no number is fixed
  // here.
  CredentialInput Input() const {
    CredentialInput in;
    in.address = QStringLiteral("127.0.0.1");
    in.data_port = sim.DataPort(0);
    return in;
  }
  LanboxSim sim;
  bool started = false;
};

SimOptions Plain() { return sim::LocalOptions(); }
SimOptions WithTls() {
  SimOptions o = sim::LocalOptions();
  o.psk_identity = "portdesk";
  // The key begins with a zero byte. toStdString() carries the length along, so all 16 bytes
  // arrive, where a C string would end at once.
  o.psk_key = kKey.toStdString();
  return o;
}
SimOptions WithPassword() {
  SimOptions o = sim::LocalOptions();
  o.password = "Geheim1";
  return o;
}

TEST(CredentialTest, PlainDeviceAfterTheTlsAttempt) {
  Device d(Plain());
  CredentialOutcome o = RunCredentialTest(d.Input());
  EXPECT_EQ(o.kind, CredentialOutcome::Kind::kMessage);
  EXPECT_EQ(o.message_id, 372);
  EXPECT_EQ(o.icon, BoxIcon::kInformation);
  EXPECT_FALSE(o.used_tls);
  // The first connection always tries TLS; the second goes without.
  EXPECT_EQ(o.command_connections, 2);
  EXPECT_TRUE(o.data_port_accepted);
  EXPECT_EQ(o.reply.size(), 30);
  EXPECT_EQ(OutcomeCaption(o), QStringLiteral("Orvane Portvane"));
  EXPECT_EQ(OutcomeText(o), QStringLiteral("Zugangsdaten erfolgreich überprüft."));
  EXPECT_TRUE(DeviceIdle(d.sim));
}

// One device serves all five cases, and the wrong key differs from the right one in its first byte
// alone. With the box off, even matching credentials must end in 448, and the single command
// connection shows that no plain attempt follows.
TEST(CredentialTest, TlsPskCases) {
  struct Case {
    const char* name;
    bool tls;
    const char* identity;
    QByteArray key;
    int message;
    BoxIcon icon;
  } cases[] = {
      {"right credentials", true, "portdesk", kKey, 372, BoxIcon::kInformation},
      {"wrong key", true, "portdesk", QByteArray::fromHex("ff112233445566778899aabbccddeeff"),
       447, BoxIcon::kWarning},
      {"wrong identity", true, "somebody", kKey, 447, BoxIcon::kWarning},
      // The device speaks TLS although the box is off.
      {"box off", false, "", {}, 448, BoxIcon::kWarning},
      {"box off, right credentials", false, "portdesk", kKey, 448, BoxIcon::kWarning},
  };
  Device d(WithTls());
  for (const Case& c : cases) {
    CredentialInput in = d.Input();
    in.tls = c.tls;
    in.identity = QString::fromLatin1(c.identity);
    in.key = c.key;
    CredentialOutcome o = RunCredentialTest(in);
    EXPECT_EQ(o.kind, CredentialOutcome::Kind::kMessage) << c.name;
    EXPECT_EQ(o.message_id, c.message) << c.name << " " << OutcomeText(o).toStdString();
    EXPECT_EQ(o.icon, c.icon) << c.name;
    EXPECT_EQ(o.command_connections, 1) << c.name;
    // Also separates the cases: the device takes one client per link, so a link left over from
    // this case could make the next one fail for the wrong reason.
    EXPECT_TRUE(DeviceIdle(d.sim)) << c.name;
  }
}

// Uses the same identity and key that succeed against the TLS device, so the 445 can come only
// from the device not speaking TLS.
TEST(CredentialTest, TlsBoxOnAgainstAPlainDevice) {
  Device d(Plain());
  CredentialInput in = d.Input();
  in.tls = true;
  in.identity = QStringLiteral("portdesk");
  in.key = kKey;
  CredentialOutcome o = RunCredentialTest(in);
  EXPECT_EQ(o.message_id, 445);
  EXPECT_EQ(o.icon, BoxIcon::kWarning);
  EXPECT_TRUE(DeviceIdle(d.sim));
}

TEST(CredentialTest, EmptyIdentityWithTlsStopsBeforeAnyConnection) {
  Device d(Plain());
  // Taken before the run, so that the loop below looks only at events from this point on and a
  // connect logged earlier would not count.
  const uint64_t from = d.sim.NextEventSeq();
  CredentialInput in = d.Input();
  in.tls = true;
  CredentialOutcome o = RunCredentialTest(in);
  EXPECT_EQ(o.message_id, 446);
  EXPECT_EQ(o.icon, BoxIcon::kWarning);
  // Checked from both sides: the outcome counts no command connection, and the device's event log
  // shows no connect on any link, the data link included.
  EXPECT_EQ(o.command_connections, 0);
  for (const sim::SimEvent& e : d.sim.Events())
    EXPECT_FALSE(e.seq >= from && e.what == "connect") << e.ToString();
}

// The three passwords cover missing, wrong and right. The wrong one differs only in the case of
// its first letter, so a comparison that ignores case would give 372 instead of 450.
TEST(CredentialTest, SystemPassword) {
  Device d(WithPassword());
  struct Case {
    const char* password;
    int message;
  } cases[] = {{"", 449}, {"geheim1", 450}, {"Geheim1", 372}};
  for (const Case& c : cases) {
    CredentialInput in = d.Input();
    in.password = c.password;
    CredentialOutcome o = RunCredentialTest(in);
    EXPECT_EQ(o.message_id, c.message) << c.password << " " << OutcomeText(o).toStdString();
    EXPECT_TRUE(DeviceIdle(d.sim));
  }
  CredentialInput in = d.Input();
  in.password = "";
  // The loop compares message numbers only; this further run pins the wording that belongs to 449.
  EXPECT_EQ(OutcomeText(RunCredentialTest(in)),
            QStringLiteral("Für diesen Lanbox ist ein System-Passwort erforderlich."));
}

TEST(CredentialTest, RefusedDataPortStillReachesTheCommandPort) {
  Device d(Plain());
  // The device takes one client per link: while the data link is held, the
  // data port refuses.
  const uint64_t from = d.sim.NextEventSeq();
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(d.sim.DataPort(0));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // connect() returns once the kernel has finished the handshake, which may be before the device
  // has taken the client. Without this wait the test could reach the data port while it still
  // accepts, and data_port_accepted would be true.
  ASSERT_TRUE(d.sim.WaitForEvent(
      [](const sim::SimEvent& e) { return e.link == "data" && e.what == "connect"; },
      std::chrono::seconds(5), nullptr, from));
  CredentialOutcome o = RunCredentialTest(d.Input());
  // The holder must stay open until the run is over, because closing it earlier would free the
  // data link.
  close(holder);
  EXPECT_FALSE(o.data_port_accepted);
  EXPECT_EQ(o.message_id, 665);
  EXPECT_EQ(o.icon, BoxIcon::kWarning);
  const int data = d.sim.DataPort(0);
  // The command port comes first in the text, then the data port: with data port 40000 it would
  // name 41094 and 40000.
  EXPECT_EQ(OutcomeText(o), QStringLiteral("Verbindung zum Kommandoport (%1) hergestellt, aber auf "
                                           "dem Datenport (%2) abgewiesen.")
                                .arg(data + 1094)
                                .arg(data));
}

TEST(CredentialTest, MuteCommandLinkEndsWithTheSelectTimeout) {
  Device d(Plain());
  // The device still accepts connections but does not answer on the command link, so the run ends
  // in the wait for the reply and not in connect().
  d.sim.SetMute(0, true);
  CredentialOutcome o = RunCredentialTest(d.Input());
  EXPECT_EQ(o.kind, CredentialOutcome::Kind::kSocketError);
  EXPECT_EQ(o.error, ETIMEDOUT);
  EXPECT_EQ(o.step, QStringLiteral("select()"));
  EXPECT_EQ(o.icon, BoxIcon::kError);
  EXPECT_EQ(OutcomeCaption(o), QStringLiteral("Orvane Portvane: select()"));
  EXPECT_TRUE(OutcomeText(o).startsWith(QStringLiteral("WSAETIMEDOUT ")));
  EXPECT_TRUE(DeviceIdle(d.sim));
}

TEST(CredentialTest, ASevenByteReplyShowsItsFirstFourBytes) {
  Device d(Plain());
  // Both connections (the TLS attempt's password packet is answered too)
  // get the broken answer.
  d.sim.InjectStatusFault(0, sim::StatusFault::kWrongLength, 2, 7);
  CredentialOutcome o = RunCredentialTest(d.Input());
  ASSERT_EQ(o.message_id, 660);
  EXPECT_EQ(o.icon, BoxIcon::kError);
  ASSERT_EQ(o.reply.size(), 7);
  QString detail = QStringLiteral(":");
  // Builds the expected dump by hand: two hex digits per byte, padded with a zero, so bytes 01 and
  // 0a give " 01 0a". The cast to uint8_t keeps bytes from 0x80 up from turning negative where
  // char is signed.
  for (int i = 0; i < 4; ++i)
    detail += QStringLiteral(" %1").arg(static_cast<uint8_t>(o.reply[i]), 2, 16, QLatin1Char('0'));
  EXPECT_EQ(o.args, (QStringList{QStringLiteral("7"), detail + QStringLiteral("...")}));
  EXPECT_EQ(OutcomeText(o), QStringLiteral("Unerwartete Antwort vom Lanbox, 7 Byte") + detail +
                                QStringLiteral("..."));
  EXPECT_TRUE(DeviceIdle(d.sim));
}

// No device is started and no port is set, as the run has to end while resolving the address. Here
// the caption names the failure itself instead of the program.
TEST(CredentialTest, AddressThatIsNoAddress) {
  CredentialInput in;
  in.address = QStringLiteral("999.1.2.3");
  CredentialOutcome o = RunCredentialTest(in);
  EXPECT_EQ(o.message_id, 656);
  EXPECT_EQ(o.icon, BoxIcon::kWarning);
  EXPECT_EQ(OutcomeCaption(o), QStringLiteral("Adressauflösung fehlgeschlagen"));
  EXPECT_EQ(OutcomeText(o),
            QStringLiteral("'999.1.2.3' ist weder eine IP-Adresse noch ein gültiger Hostname."));
}

TEST(CredentialTest, HostNameThroughTheSystemResolver) {
  Device d(Plain());
  CredentialInput in = d.Input();
  // The leading blank is deliberate: it has to be skipped before the name is looked up.
  in.address = QStringLiteral(" localhost");
  EXPECT_EQ(RunCredentialTest(in).message_id, 372);
}

// --- raw peers

// A listening socket on 127.0.0.1; backlog 0 and two queued connections
// make a port that neither accepts nor refuses.
struct Listener {
  int fd = -1;
  std::vector<int> fillers;
  ~Listener() {
    for (int f : fillers) close(f);
    if (fd >= 0) close(fd);
  }
  // Port 0 lets the kernel pick a free port, which Port() then reads back. On failure fd stays
  // set, and the destructor closes it.
  bool Open(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 16) == 0;
  }
  uint16_t Port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  void Blackhole() {
    // A second listen() on a listening socket merely changes its backlog. Once the tiny queue is
    // full, Linux drops further connection requests instead of refusing them, so a client sees
    // neither success nor an error.
    listen(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, because a connect that finds the queue full would otherwise hang here. The
      // results are ignored, and the sockets stay in fillers so that the queue remains full.
      int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(f);
    }
    // Gives the loopback handshakes time to settle, so the queue is full before the test connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

// A data port and its command port (+ 1094), both free.
bool PortPair(Listener* data, Listener* command) {
  for (int i = 0; i < 50; ++i) {
    Listener d;
    if (!d.Open(0)) continue;
    const uint16_t p = d.Port();
    // Keeps the sum within 16 bits: 65000 + 1094 = 66094 would wrap to 558 in the cast below. The
    // highest usable data port is 64441.
    if (p > 65535 - 1094) continue;
    Listener c;
    if (!c.Open(static_cast<uint16_t>(p + 1094))) continue;
    // Hands the open sockets to the caller. The locals receive the caller's old descriptors, -1
    // for fresh listeners, and so close nothing.
    std::swap(data->fd, d.fd);
    std::swap(command->fd, c.fd);
    return true;
  }
  return false;
}

// A peer on the command port that accepts, reads the first packet and
// answers with reply (nothing: it stalls), for every connection.
class CommandPeer {
 public:
  // Borrows listen_fd without closing it, so the listener must outlive this object. The thread
  // starts in the body, after all members are initialised, because Serve() reads them at once.
  CommandPeer(int listen_fd, std::string reply) : fd_(listen_fd), reply_(std::move(reply)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~CommandPeer() {
    // The flag has to be set before join(), or Serve() would never leave its loop. The join can
    // take up to about three seconds if the thread is waiting for a first packet.
    stop_ = true;
    thread_.join();
  }
  int connections() const { return connections_; }

 private:
  void Serve() {
    std::vector<int> open;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop look at stop_ every 20 ms even when nobody connects.
      if (poll(&p, 1, 20) != 1) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      // Accepted sockets stay open until the thread ends. Closing one here would look to the
      // client like a hang-up and not like a stall.
      open.push_back(c);
      char buf[512];
      pollfd q{c, POLLIN, 0};
      // Waits at most three seconds for the first packet, and later connections queue meanwhile.
      // MSG_NOSIGNAL makes a send to a client that has already gone fail with an error instead of
      // raising SIGPIPE.
      if (poll(&q, 1, 3000) == 1 && recv(c, buf, sizeof buf, 0) > 0 && !reply_.empty())
        send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
    for (int c : open) close(c);
  }
  int fd_;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(CredentialTest, SilentCommandPortNamesWhatTheDataPortDid) {
  for (bool data_listens : {true, false}) {
    Listener data, command;
    ASSERT_TRUE(PortPair(&data, &command));
    const uint16_t port = data.Port();
    if (!data_listens) {
      // Closing the socket makes the data port refuse. Setting fd to -1 keeps the destructor from
      // closing that number again, when it might already belong to another socket.
      close(data.fd);
      data.fd = -1;
    }
    command.Blackhole();
    CredentialInput in;
    in.address = QStringLiteral("127.0.0.1");
    in.data_port = port;
    CredentialOutcome o = RunCredentialTest(in);
    ASSERT_EQ(o.message_id, 666);
    EXPECT_EQ(o.icon, BoxIcon::kError);
    EXPECT_EQ(o.args, (QStringList{QString::number(port + 1094), QString::number(port),
                                   data_listens ? QStringLiteral("akzeptiert")
                                                : QStringLiteral("explizit abgewiesen")}));
    EXPECT_TRUE(OutcomeText(o).startsWith(
        QStringLiteral("Keine Reaktion beim Verbindungsversuch auf Port %1.").arg(port + 1094)));
  }
}

// The same refusal gives 658 for data port 8000 and 659 for 8100, so the message depends on the
// port entered. Loopback covers the whole 127 block on Linux, so the address needs no setup.
TEST(CredentialTest, RefusedCommandPort) {
  // Port 8000 of an address of its own, where nothing listens.
  CredentialInput in;
  in.address = QStringLiteral("127.0.19.7");
  in.data_port = 8000;
  CredentialOutcome o = RunCredentialTest(in);
  EXPECT_EQ(o.message_id, 658);
  EXPECT_EQ(o.icon, BoxIcon::kError);
  EXPECT_FALSE(o.data_port_accepted);
  in.data_port = 8100;
  EXPECT_EQ(RunCredentialTest(in).message_id, 659);
}

TEST(CredentialTest, DeviceThatAcceptsAndStalls) {
  Listener data, command;
  // Nobody accepts on the data listener, but the kernel completes connections into its queue, so
  // the data port counts as open.
  ASSERT_TRUE(PortPair(&data, &command));
  CommandPeer peer(command.fd, "");
  CredentialInput in;
  in.address = QStringLiteral("127.0.0.1");
  in.data_port = data.Port();
  // With the box on, the handshake's time limit ends the test.
  in.tls = true;
  in.identity = QStringLiteral("portdesk");
  CredentialOutcome o = RunCredentialTest(in);
  EXPECT_EQ(o.kind, CredentialOutcome::Kind::kLibraryError);
  EXPECT_EQ(o.error, TESSEL_TIMEOUT);
  EXPECT_EQ(OutcomeCaption(o), QStringLiteral("Orvane Portvane: TlsHandshake"));
  EXPECT_EQ(OutcomeText(o), QStringLiteral("Error -88: TESSEL_TIMEOUT"));
  // With it off, the plain attempt waits for the reply in vain.
  in.tls = false;
  o = RunCredentialTest(in);
  EXPECT_EQ(o.kind, CredentialOutcome::Kind::kSocketError);
  EXPECT_EQ(o.step, QStringLiteral("select()"));
  EXPECT_EQ(o.error, ETIMEDOUT);
  // Two connections, the TLS attempt and then the plain one: with the box off, a TLS attempt that
  // gets no answer does not end the test.
  EXPECT_EQ(o.command_connections, 2);
}

TEST(CredentialTest, AFloodingReplyIsReadUpToItsLimit) {
  Listener data, command;
  ASSERT_TRUE(PortPair(&data, &command));
  CommandPeer peer(command.fd, std::string(100000, 'A'));
  CredentialInput in;
  in.address = QStringLiteral("127.0.0.1");
  in.data_port = data.Port();
  CredentialOutcome o = RunCredentialTest(in);
  ASSERT_EQ(o.message_id, 660);
  // Of the 100000 bytes sent, 80 are kept. The arguments carry that size and the first four bytes,
  // each 'A' being 41 in hex.
  EXPECT_EQ(o.reply.size(), 80);
  EXPECT_EQ(o.args, (QStringList{QStringLiteral("80"), QStringLiteral(": 41 41 41 41...")}));
}

// Socket errors go in as errno values and come out under their Winsock names. A number without a
// name falls back to hex, 9999 being 0x270f, while an unknown library error is shown in decimal.
TEST(CredentialTest, ErrorTexts) {
  EXPECT_EQ(SocketErrorName(ECONNREFUSED), QStringLiteral("WSAECONNREFUSED"));
  EXPECT_EQ(SocketErrorName(ETIMEDOUT), QStringLiteral("WSAETIMEDOUT"));
  EXPECT_EQ(SocketErrorName(EHOSTUNREACH), QStringLiteral("WSAEHOSTUNREACH"));
  EXPECT_TRUE(SocketErrorText(ECONNRESET).startsWith(QStringLiteral("WSAECONNRESET ")));
  EXPECT_EQ(SocketErrorText(9999), QStringLiteral("Error 0x270f"));
  EXPECT_EQ(TesselErrorText(-5), QStringLiteral("Error -5: TESSEL_INVALID_MESSAGE"));
  EXPECT_EQ(TesselErrorText(-6), QStringLiteral("Error -6: TESSEL_UNEXPECTED_MESSAGE"));
  EXPECT_EQ(TesselErrorText(42), QStringLiteral("Unknown Tessel error 42"));
}

}  // namespace
}  // namespace portvane::apps
