// CallTls against OpenSSL's own peers over real loopback sockets: our
// calling side against `openssl s_server`, our answering side against
// `openssl s_client`. The test does the socket I/O; CallTls only does TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "modem/call_tls.h"
#include "tests/modem_tls/openssl_tool.h"
#include "tests/modem_tls/tls_files.h"
#include "tests/support/test_env.h"

namespace portvane::modem {
namespace {

using modem_tls_test::CertA;
using modem_tls_test::CertB;
using modem_tls_test::ContextA;
using modem_tls_test::OpenSslPeer;
using Clock = std::chrono::steady_clock;

// Generous: s_server and s_client start slowly under the sanitizers.
constexpr auto kLimit = std::chrono::seconds(20);

// Owns one descriptor and closes it once: a move leaves -1 behind, and copying is ruled out. A
// Socket holding -1 stands for no connection, which is how Accept reports its timeout.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The connect runs while the socket still blocks, so it has finished on return. Only then is
// O_NONBLOCK set, which Pump needs so that a full send buffer shows as EAGAIN. A refused connect
// marks the test as failed but still returns the socket.
Socket ConnectTo(int port) {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  fcntl(s.fd(), F_SETFL, O_NONBLOCK);
  return s;
}

// A listening socket on an ephemeral loopback port.
Socket Listen(int* port) {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(s.fd(), 1), 0);
  // The port stayed 0 in a, so bind let the kernel choose one; it has to be read back before a
  // peer can be told where to connect.
  getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

// Waits up to kLimit, 20000 ms, for a peer to call. On a timeout the result holds -1, which the
// tests check before they start TLS. The accepted socket is non-blocking from the start, as Pump
// expects.
Socket Accept(const Socket& listener) {
  pollfd p{listener.fd(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) != 1) {
    return Socket();
  }
  Socket s(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  return s;
}

// One round of socket I/O for tls: sends what it has, then waits up to ms
// for bytes and feeds them. False once the peer has closed the socket.
bool Pump(const Socket& s, CallTls& tls, int ms) {
  uint8_t buf[4096];
  // Bytes taken from tls are no longer held there, so each piece must be sent in full before the
  // next is taken. With a buffer of 4096, 10000 pending bytes need at least three turns.
  while (tls.NetworkPending() > 0) {
    const size_t n = tls.TakeNetwork(buf, sizeof buf);
    size_t done = 0;
    while (done < n) {
      const ssize_t w = send(s.fd(), buf + done, n - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EAGAIN) {
        pollfd p{s.fd(), POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
  }
  pollfd p{s.fd(), POLLIN, 0};
  // Silence is no end: the callers go round again until their own deadline. With ms at 0 the call
  // only flushes the output and feeds what has already arrived.
  if (poll(&p, 1, ms) != 1) return true;
  const ssize_t n = recv(s.fd(), buf, sizeof buf, 0);
  if (n == 0) return false;
  // EAGAIN after a successful poll counts as silence, while another error, such as a reset, ends
  // the connection like an orderly close.
  if (n < 0) return errno == EAGAIN;
  // CallTls may take less than it is offered, and the rest would be lost here. The callers avoid
  // that by stepping the handshake or reading until kWouldBlock before they pump again.
  EXPECT_EQ(tls.FeedNetwork(buf, static_cast<size_t>(n)), static_cast<size_t>(n));
  return true;
}

// Runs the handshake over s to its end.
TlsHandshake HandshakeOver(const Socket& s, CallTls& tls) {
  const auto until = Clock::now() + kLimit;
  for (;;) {
    // The handshake is stepped before the first Pump because the calling side has to produce its
    // first message before the peer will send anything.
    const TlsHandshake h = tls.Handshake();
    if (h != TlsHandshake::kWantInput) {
      Pump(s, tls, 0);  // the last flight, or the alert
      return h;
    }
    // When the peer has gone or time is up, one more step judges the bytes fed so far. The result
    // can still be kWantInput, which the tests see as neither done nor failed.
    if (!Pump(s, tls, 50) || Clock::now() > until) return tls.Handshake();
  }
}

// Meant for short lines: nothing is sent until the loop is over, so the whole text has to fit in
// the output that CallTls is willing to hold. A kWouldBlock fails the ASSERT, which ends this
// helper but not the calling test.
void WriteAll(const Socket& s, CallTls& tls, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    TlsIoResult w = tls.Write(reinterpret_cast<const uint8_t*>(text.data()) + done,
                              text.size() - done);
    ASSERT_EQ(w.status, TlsIo::kOk);
    done += w.count;
  }
  Pump(s, tls, 0);
}

// Reads plaintext until it contains text or the peer closes; what was read.
std::string ReadUntil(const Socket& s, CallTls& tls, const std::string& text,
                      TlsIo* last = nullptr) {
  std::string got;
  const auto until = Clock::now() + kLimit;
  uint8_t buf[4096];
  TlsIo status = TlsIo::kWouldBlock;
  // Reading comes before pumping because the peer's data may have arrived together with its last
  // handshake bytes. Waiting on the socket first would then wait for bytes that CallTls already
  // holds.
  while (got.find(text) == std::string::npos && Clock::now() < until) {
    TlsIoResult r = tls.Read(buf, sizeof buf);
    status = r.status;
    if (r.status == TlsIo::kOk) {
      got.append(reinterpret_cast<char*>(buf), r.count);
      continue;
    }
    // If the socket ends without a TLS close, status stays kWouldBlock, so a caller that looks at
    // last can tell this from kClosed.
    if (r.status != TlsIo::kWouldBlock || !Pump(s, tls, 50)) break;
  }
  if (last != nullptr) *last = status;
  return got;
}

// The master secret of the NSS key log line s_server writes ("CLIENT_RANDOM
// <client random> <master secret>"), in upper case.
std::string NssMasterSecret(const std::string& log) {
  // The client random is read first because it is part of the prefix that leads to the master
  // secret. It is 32 bytes, so anything but 64 hex digits means there is no usable line.
  std::string random = modem_tls_test::HexAfter(log, "CLIENT_RANDOM ");
  if (random.size() != 64) return "";
  std::string hex = modem_tls_test::HexAfter(log, "CLIENT_RANDOM " + random + " ");
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// The marker is 11 characters long and a TLS 1.2 master secret is 48 bytes, so 96 hex digits
// follow it. The fixed length also cuts off the line ending.
std::string MasterOf(const std::string& key_log_line) {
  const size_t at = key_log_line.find("Master-Key:");
  return at == std::string::npos ? "" : key_log_line.substr(at + 11, 96);
}

// s_server on an ephemeral loopback port, answering every line reversed.
struct SServer {
  // keylog has to be declared before peer: members are initialised in that order, and the lambda
  // that builds peer's arguments reads keylog. The arguments in extra come last.
  SServer(const modem_tls_test::KeyPair& pair, const std::vector<std::string>& extra)
      : keylog(testing::MakeTempDir("s_server") + "/nss.log"), peer([&] {
          std::vector<std::string> args = {"s_server",    "-accept", "127.0.0.1:0", "-rev",
                                           "-keylogfile", keylog,    "-cert",       pair.cert,
                                           "-key",        pair.key};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()) {
    if (peer.WaitFor("ACCEPT 127.0.0.1:") && peer.WaitFor("\n")) {
      const std::string& out = peer.output();
      // The searched text is 17 characters long, so atoi starts at the first digit of the port. If
      // the line never comes, port stays 0 and the tests stop there.
      port = std::atoi(out.c_str() + out.find("ACCEPT 127.0.0.1:") + 17);
    }
  }
  std::string keylog;
  OpenSslPeer peer;
  int port = 0;
};

TEST(CallTlsCallingSide, AgainstSServer) {
  struct Case {
    std::vector<std::string> args;
    std::string name;  // "" = any standard name of an ECDHE-RSA suite
  } cases[] = {
      {{}, ""},
      {{"-cipher", "AES128-SHA"}, "AES128-SHA"},
      {{"-cipher", "AES256-SHA"}, "AES256-SHA"},
  };
  auto context = ContextA();
  ASSERT_NE(context, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SServer server(CertA(), c.args);
    ASSERT_NE(server.port, 0) << server.peer.output();
    Socket s = ConnectTo(server.port);
    auto tls = CallTls::Client(*context);
    ASSERT_EQ(HandshakeOver(s, *tls), TlsHandshake::kDone) << tls->failure();

    const std::string_view name = SuiteDisplayName(tls->suite());
    if (c.name.empty()) {
      EXPECT_THAT(std::string(name), ::testing::StartsWith("TLS_ECDHE_RSA_WITH_"));
    } else {
      EXPECT_EQ(name, c.name);
    }
    WriteAll(s, *tls, "hello modem\n");
    // The -rev option returns the line backwards, so a match proves that both directions were
    // decrypted, not that our own text came back.
    EXPECT_THAT(ReadUntil(s, *tls, "medom olleh"), ::testing::HasSubstr("medom olleh"));

    const std::string master = MasterOf(tls->KeyLogLine());
    // Without the length check, two empty strings would pass the comparison below when neither
    // side had logged a secret.
    EXPECT_EQ(master.size(), 96u);
    EXPECT_EQ(NssMasterSecret(testing::ReadFile(server.keylog)), master);
    tls->Close();
    Pump(s, *tls, 0);
  }
}

TEST(CallTlsCallingSide, RefusesAServerItDoesNotTrustOrWithoutTls12) {
  struct Case {
    const char* name;
    const modem_tls_test::KeyPair& pair;
    std::vector<std::string> args;
  } cases[] = {
      {"untrusted certificate", CertB(), {}},
      {"TLS 1.3 only", CertA(), {"-tls1_3"}},
  };
  auto context = ContextA();
  ASSERT_NE(context, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SServer server(c.pair, c.args);
    ASSERT_NE(server.port, 0) << server.peer.output();
    Socket s = ConnectTo(server.port);
    auto tls = CallTls::Client(*context);
    EXPECT_EQ(HandshakeOver(s, *tls), TlsHandshake::kFailed);
    // A refused call must leave no key log line, whether our side rejected the certificate or the
    // server rejected the version.
    EXPECT_EQ(tls->KeyLogLine(), "");
  }
}

// "Session-ID: ..." and "Master-Key: ..." of a session file, as one key log
// line.
std::string SessionAsKeyLogLine(const std::string& session_file) {
  OpenSslPeer text({"sess_id", "-in", session_file, "-noout", "-text"});
  EXPECT_EQ(text.Wait(), 0) << text.output();
  const std::string id = modem_tls_test::HexAfter(text.output(), "Session-ID: ");
  const std::string master = modem_tls_test::HexAfter(text.output(), "Master-Key: ");
  // With a field missing, the tool's whole output is returned, so the failed comparison in the
  // test shows what openssl printed.
  if (id.empty() || master.empty()) return text.output();
  return "RSA Session-ID:" + id + " Master-Key:" + master + "\r\n";
}

TEST(CallTlsAnsweringSide, AgainstSClient) {
  auto context = ContextA();
  ASSERT_NE(context, nullptr);
  int port = 0;
  Socket listener = Listen(&port);
  const std::string session = testing::MakeTempDir("s_client") + "/session.pem";
  // The listener exists before s_client is started, so its connection can wait in the backlog
  // until Accept runs.
  OpenSslPeer client({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2",
                      "-CAfile", CertA().cert, "-verify_return_error", "-sess_out", session});
  Socket s = Accept(listener);
  ASSERT_GE(s.fd(), 0);
  auto tls = CallTls::Server(*context);
  ASSERT_EQ(HandshakeOver(s, *tls), TlsHandshake::kDone) << tls->failure();

  client.Send("ping from s_client\n");
  EXPECT_THAT(ReadUntil(s, *tls, "\n"), ::testing::HasSubstr("ping from s_client"));
  WriteAll(s, *tls, "pong from COM7\n");
  EXPECT_TRUE(client.WaitFor("pong from COM7")) << client.output();
  EXPECT_THAT(client.output(), ::testing::HasSubstr("Verify return code: 0 (ok)"));

  // The end of s_client's input ends its connection with a close_notify.
  client.CloseInput();
  TlsIo last = TlsIo::kOk;
  // The peer does not send this text, so the loop runs on to the end of the connection, and last
  // tells how it ended.
  ReadUntil(s, *tls, "never", &last);
  EXPECT_EQ(last, TlsIo::kClosed);
  // The session file is read only after s_client has exited, so that it is complete by then.
  client.Wait();

  const std::string line = tls->KeyLogLine();
  EXPECT_TRUE(modem_tls_test::IsKeyLogLine(line)) << line;
  EXPECT_EQ(line, SessionAsKeyLogLine(session));
}

TEST(CallTlsAnsweringSide, RefusesAClientWithoutTls12) {
  auto context = ContextA();
  ASSERT_NE(context, nullptr);
  int port = 0;
  Socket listener = Listen(&port);
  OpenSslPeer client({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3"});
  Socket s = Accept(listener);
  ASSERT_GE(s.fd(), 0);
  auto tls = CallTls::Server(*context);
  EXPECT_EQ(HandshakeOver(s, *tls), TlsHandshake::kFailed);
  // HandshakeOver pumps once more after the failure, so the alert reaches s_client while s is
  // still open and the wait can end.
  EXPECT_NE(client.Wait(), 0);
}

}  // namespace
}  // namespace portvane::modem
