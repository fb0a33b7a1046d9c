// TlsHandshake and the record layer over real loopback sockets against
// OpenSSL's command-line TLS server (openssl s_server), one per test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tls/tls_handshake.h"

namespace {

// Each test starts a peer on loopback, connects a non-blocking Socket to its port, runs
// TlsHandshake on that descriptor and checks the result code. Where the handshake succeeds,
// Exchange sends and receives application data with the same descriptor, session and
// TlsHandshakeRest, since the rest carries received bytes over from the handshake. SServer reports
// port 0 when openssl did not come up, so the tests assert on the port before connecting.
// SilentListener is the peer where a stall or a hangup is wanted.
const std::string kPskHex = "00112233445566778899aabbccddeeff";
// The same 16 bytes as kPskHex: the server takes the key as hex, TlsHandshake takes it raw, so the
// two must change together.
const std::vector<uint8_t> kPsk = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// One openssl s_server on an ephemeral loopback port. The destructor kills
// and reaps it by its pid, whatever the test did.
class SServer {
 public:
  explicit SServer(const std::string& pskHex, const std::string& identity,
                   std::vector<std::string> extra = {}) {
    // Port 0 lets the kernel pick a free port, and -rev makes the server answer each line with its
    // characters reversed.
    std::vector<std::string> args = {"openssl", "s_server", "-tls1_2", "-psk", pskHex,
                                     "-psk_identity", identity, "-cipher", "PSK-AES128-CCM",
                                     "-nocert", "-accept", "127.0.0.1:0", "-rev"};
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // Error text joins standard output in the pipe, so a failed start can be read in output().
      dup2(out[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("openssl", argv.data());
      // _exit skips the exit handlers and stdio buffers copied from the test process. The closed
      // pipe then ends WaitForAccept with port 0.
      _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, read could not report end of file after the server
    // died.
    close(out[1]);
    stdin_ = in[1];  // held open for the server's life
    stdout_ = out[0];
    port_ = WaitForAccept();
  }
  ~SServer() {
    // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process the user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
  }
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;

  int port() const { return port_; }
  const std::string& output() const { return output_; }

 private:
  // The server prints "ACCEPT 127.0.0.1:PORT" once it listens.
  int WaitForAccept() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return 0;
      output_.append(buf, static_cast<size_t>(n));
      size_t at = output_.find("ACCEPT 127.0.0.1:");
      size_t end = at == std::string::npos ? at : output_.find('\n', at);
      if (end != std::string::npos) return std::stoi(output_.substr(at + 17, end - at - 17));
    }
    return 0;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::string output_;
};

class Socket {
 public:
  explicit Socket(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect usually returns at once with EINPROGRESS; the socket turns writable
    // when the attempt has finished, awaited here for up to 2 seconds.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EINPROGRESS) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 2000);
    }
  }
  ~Socket() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sends text as one record and collects the answer until it holds `expect`
// bytes of application data.
std::string Exchange(int fd, TlsSession* session, const std::string& text, size_t expect,
                     TlsHandshakeRest* rest) {
  std::vector<uint8_t> out(text.size() + 29);
  uint64_t n = 0, consumed = 0;
  EXPECT_EQ(tessel_encrypt(session, out.data(), out.size(), &n,
                           reinterpret_cast<const uint8_t*>(text.data()), text.size(), &consumed),
            TESSEL_OK);
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
  // that would end the test program.
  EXPECT_EQ(send(fd, out.data(), n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
  std::vector<uint8_t> in(rest->bytes, rest->bytes + rest->length);
  // Cleared once taken, so the next Exchange does not decrypt the same bytes again.
  rest->length = 0;
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < expect && std::chrono::steady_clock::now() < until) {
    std::vector<uint8_t> plain(in.size());
    // An empty buffer counts as an incomplete record, which leads straight to the receive below.
    TesselResult r = in.empty() ? TESSEL_INCOMPLETE_MESSAGE
                                : tessel_decrypt(session, plain.data(), plain.size(), &n,
                                                 in.data(), in.size(), &consumed);
    if (r == TESSEL_OK) {
      got.append(reinterpret_cast<const char*>(plain.data()), n);
      // Only the decrypted record is removed; one read may hold several records, or the start of
      // the next.
      in.erase(in.begin(), in.begin() + static_cast<long>(consumed));
      continue;
    }
    EXPECT_EQ(r, TESSEL_INCOMPLETE_MESSAGE);
    // More bytes can only help an incomplete record, so other results end the loop.
    if (r != TESSEL_INCOMPLETE_MESSAGE) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    uint8_t buf[4096];
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k == 0) break;
    // A negative result, such as nothing having arrived within the 100 ms, just leads to another
    // round until the deadline.
    if (k > 0) in.insert(in.end(), buf, buf + k);
  }
  return got;
}

// The connection closes on return, so this suits tests that need only the result code; those that
// exchange data keep their own Socket.
int32_t Handshake(int port, TlsSession* session, const std::vector<uint8_t>& psk,
                  const std::string& identity, TlsHandshakeRest* rest, int seconds = 2) {
  Socket s(port);
  return TlsHandshake(s.fd(), session, psk.data(), psk.size(),
                      reinterpret_cast<const uint8_t*>(identity.data()), identity.size(), seconds,
                      rest);
}

TEST(TesselSServer, HandshakeAndDataBothWays) {
  SServer server(kPskHex, "lanbox");
  ASSERT_NE(server.port(), 0) << server.output();
  Socket s(server.port());
  TlsSession session;
  TlsHandshakeRest rest;
  ASSERT_EQ(TlsHandshake(s.fd(), &session, kPsk.data(), kPsk.size(),
                         reinterpret_cast<const uint8_t*>("lanbox"), 6, 2, &rest),
            TESSEL_OK);
  EXPECT_EQ(Exchange(s.fd(), &session, "hello lanbox\n", 13, &rest), "xobnal olleh\n");
  EXPECT_EQ(Exchange(s.fd(), &session, "second record\n", 14, &rest), "drocer dnoces\n");
  // Sequence numbers start at 0 under new keys: the Finished takes 0, the two records 1 and 2, and
  // 3 is next.
  EXPECT_EQ(session.states[1].sequence, 3u) << "the Finished and two records";
}

// The identity matches but the keys differ, so the mismatch first shows at the encrypted Finished,
// which the server cannot authenticate.
TEST(TesselSServer, WrongKeyIsTheDevicesRefusal) {
  SServer server("0123456789abcdef0123456789abcdef", "lanbox");
  ASSERT_NE(server.port(), 0) << server.output();
  TlsSession session;
  TlsHandshakeRest rest;
  EXPECT_EQ(Handshake(server.port(), &session, kPsk, "lanbox", &rest), TESSEL_UNEXPECTED_MESSAGE);
}

// 256 is the smallest length that needs the high byte of the identity's 16-bit length field (0x01
// 0x00).
TEST(TesselSServer, IdentityOf256Bytes) {
  std::string identity(256, 'i');
  SServer server(kPskHex, identity);
  ASSERT_NE(server.port(), 0) << server.output();
  Socket s(server.port());
  TlsSession session;
  TlsHandshakeRest rest;
  ASSERT_EQ(TlsHandshake(s.fd(), &session, kPsk.data(), kPsk.size(),
                         reinterpret_cast<const uint8_t*>(identity.data()), identity.size(), 2,
                         &rest),
            TESSEL_OK);
  EXPECT_EQ(Exchange(s.fd(), &session, "abc\n", 4, &rest), "cba\n");
}

TEST(TesselSServer, IdentityHintIsRefused) {
  // A hint makes the server send a ServerKeyExchange message, which plain PSK otherwise leaves
  // out.
  SServer server(kPskHex, "lanbox", {"-psk_hint", "device-hint"});
  ASSERT_NE(server.port(), 0) << server.output();
  TlsSession session;
  TlsHandshakeRest rest;
  EXPECT_EQ(Handshake(server.port(), &session, kPsk, "lanbox", &rest), TESSEL_UNEXPECTED_MESSAGE);
}

// A listener that accepts connections but never says a word, or closes them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The kernel completes connections from the backlog, so clients connect even if accept is not
    // called.
    listen(fd_, 4);
    socklen_t len = sizeof a;
    // Binding to port 0 let the kernel choose; the chosen port is read back here.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  int port_;
};

TEST(TesselSServer, TimeLimitGivesTimeout) {
  SilentListener quiet;
  TlsSession session;
  TlsHandshakeRest rest;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Handshake(quiet.port(), &session, kPsk, "lanbox", &rest, 1), TESSEL_TIMEOUT);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows the limit was waited out, with 10 ms of slack for clock rounding; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(990));
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(TesselSServer, PeerThatClosesEndsWithMinusOne) {
  SilentListener closing;
  Socket s(closing.port());
  // Socket has already connected, so this blocking accept finds a connection waiting, and the
  // close comes before the handshake starts.
  int accepted = accept(closing.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  close(accepted);
  TlsSession session;
  EXPECT_EQ(TlsHandshake(s.fd(), &session, kPsk.data(), kPsk.size(), nullptr, 0, 2), -1);
}

}  // namespace
