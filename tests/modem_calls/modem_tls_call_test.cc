// Modem calls over TLS between two ports, with a certificate the test makes
// with OpenSSL's command-line tool (RSA 2048, SHA-256).
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/registry.h"
#include "serial/driver_host.h"
#include "tests/modem_calls/call_fixture.h"
#include "tests/modem_calls/scripted_peer.h"

namespace portvane::modem::testing {
namespace {

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison in the caller.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Also true for an empty string; the key log test therefore checks the line's length first.
bool IsUpperHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// All ports of a test share one set of TLS files in the fixture's network, so the certificate the
// answering side presents is the one a caller can be told to trust. Modem() sets S13=1, with which
// a bare address is dialled over TLS.
class TlsCallTest : public CallTest {
 protected:
  void SetUp() override {
    CallTest::SetUp();
    dir_ = portvane::testing::MakeTempDir("tls");
    cert_ = dir_ + "/modem.crt";
    key_ = dir_ + "/modem.key";
    // The certificate is self-signed, so it can serve as its own trust anchor, and -nodes leaves
    // the key without a passphrase that someone would have to type.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj "
                            "/CN=modem -keyout " + key_ + " -out " + cert_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // A trust file without a certificate, for the caller that must reject its peer.
    portvane::testing::WriteFile(dir_ + "/empty.pem", "");
    net_->tls_files.certificate_file = cert_;
    net_->tls_files.private_key_file = key_;
  }
  // The tests that dial call this before they add their ports.
  void Trust(const std::string& file) { net_->tls_files.trusted_certificates_file = file; }
  TestModem& Modem(const char* key, uint32_t plain = 0, uint32_t tls = 0) {
    TestModem::Options o;
    o.key = key;
    o.listen_port = plain;
    o.listen_port_ssl = tls;
    TestModem& m = Add(o);
    m.Open();
    m.Write("ATS29=0S13=1\r");
    EXPECT_TRUE(m.WaitFor("OK"));
    m.Take();
    return m;
  }
  // Waits for the Encryption line and then the closing OK, so that Take() returns the whole
  // report. Callers empty the transcript first, or an OK from an earlier command would satisfy the
  // second wait.
  std::string V1(TestModem& m) {
    m.Write("AT&V1\r");
    EXPECT_TRUE(m.WaitFor("Encryption"));
    EXPECT_TRUE(m.WaitFor("OK\r\n"));
    return m.Take();
  }

  std::string dir_, cert_, key_;
};

TEST_F(TlsCallTest, CallCarriesDataAndWritesTheKeyLog) {
  const std::string log = dir_ + "/keys.log";
  reg::Key params;
  ASSERT_EQ(reg::Key::LocalMachine().Create(serial::ParametersPath(serial::ModemDriver()), &params),
            ERROR_SUCCESS);
  // The log file is named in the driver's parameters before Modem() creates the first port.
  ASSERT_EQ(params.SetString("SessionSecretLogFile", log), ERROR_SUCCESS);
  Trust(cert_);
  const uint16_t port = FreePort();
  TestModem& a = Modem("Vanedial0");
  TestModem& b = Modem("Vanedial1", FreePort(), port);
  a.Write("ATD127.0.0.1:" + std::to_string(port) + "\r");
  ASSERT_TRUE(b.WaitFor("RING")) << b.Received();
  b.Write("ATA\r");
  ASSERT_TRUE(a.WaitFor("CONNECT")) << a.Received();
  ASSERT_TRUE(b.WaitFor("CONNECT"));
  a.Take();
  b.Take();
  std::string data;
  for (int i = 0; i < 20000; ++i) data.push_back(static_cast<char>('A' + i % 26));
  a.Write(data);
  b.Write("pong");
  ASSERT_TRUE(Within(10000, [&] { return b.Received().size() >= data.size(); }));
  EXPECT_TRUE(b.Take() == data);
  ASSERT_TRUE(a.WaitFor("pong"));
  // Escape and hang up through TLS.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Modem() leaves the guard time at its default of one second here, hence the 1100 ms pause in
  // front instead of the 300 ms used for plain calls.
  a.Write("+++");
  ASSERT_TRUE(a.WaitFor("OK", 5000)) << a.Received();
  a.Take();
  a.Write("ATH\r");
  ASSERT_TRUE(a.WaitFor("NO CARRIER"));
  ASSERT_TRUE(b.WaitFor("NO CARRIER"));
  a.Take();
  const std::string v1 = V1(a);
  EXPECT_EQ(v1.find("Encryption (SSL/TLS):    none"), std::string::npos) << v1;
  EXPECT_EQ(v1.find("???"), std::string::npos) << v1;
  // One line per completed handshake, written by both ends.
  const std::string keys = Slurp(log);
  std::istringstream lines(keys);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // 15 + 64 + 12 + 96 + 1 = 188 characters: a 32-byte session ID and a 48-byte master key, two
    // hex digits per byte, each behind its label, and a CR that getline() leaves. The fixed
    // offsets below (79 = 15 + 64, 91 = 79 + 12) depend on this length, so a mismatch stops the
    // test.
    ASSERT_EQ(line.size(), 15u + 64 + 12 + 96 + 1) << line;
    EXPECT_EQ(line.substr(0, 15), "RSA Session-ID:");
    EXPECT_TRUE(IsUpperHex(line.substr(15, 64)));
    EXPECT_EQ(line.substr(79, 12), " Master-Key:");
    EXPECT_TRUE(IsUpperHex(line.substr(91, 96)));
    EXPECT_EQ(line.back(), '\r');
  }
  EXPECT_EQ(count, 2);
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // The log holds keys that can decrypt the calls, so only its owner may read it. The mask removes
  // the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TlsCallTest, CallerThatTrustsNothingFailsItsHandshake) {
  Trust(dir_ + "/empty.pem");
  const uint16_t port = FreePort();
  TestModem& a = Modem("Vanedial0");
  TestModem& b = Modem("Vanedial1", 0, port);
  // With S0=1 the port would ring and answer if a call got past the handshake.
  b.Write("ATS0=1\r");
  a.Write("ATD127.0.0.1:" + std::to_string(port) + "\r");
  ASSERT_TRUE(a.WaitFor("NO CARRIER")) << a.Received();
  a.Take();
  EXPECT_NE(V1(a).find("Cause of failure:        SSL handshake failed"), std::string::npos);
  // The answering side went back to listening without a word.
  ASSERT_TRUE(Within(5000, [&] { return b.Received().find("RING") == std::string::npos; }));
}

TEST_F(TlsCallTest, SilentAnsweringSideEndsTheHandshakeAfterS6) {
  Trust(cert_);
  TestModem& a = Modem("Vanedial0");
  a.Write("ATS6=1\r");
  ScriptedPeer peer;
  const uint16_t port = peer.Listen();
  a.Write("ATD127.0.0.1:" + std::to_string(port) + "\r");
  // Only the TCP connection is accepted. The peer never sends a byte, so the handshake can end
  // only through S6, set to one second above.
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(a.WaitFor("NO CARRIER", 10000)) << a.Received();
  a.Take();
  EXPECT_NE(V1(a).find("SSL handshake failed"), std::string::npos);
}

TEST_F(TlsCallTest, ClientHelloOnThePlainPortIsDroppedSilently) {
  const uint16_t plain = FreePort();
  TestModem& b = Modem("Vanedial1", plain, FreePort());
  b.Write("ATS0=1\r");
  ASSERT_TRUE(b.WaitFor("OK"));
  b.Take();
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Connect(plain));
  // The start of a TLS handshake record: length 0x2f = 47, holding a ClientHello of 0x2b = 43
  // bytes plus its 4-byte header. The explicit size of 11 is needed because the text contains NUL
  // bytes. Its first byte already differs from the "M" that opens a caller's identification.
  peer.Send(std::string("\x16\x03\x01\x00\x2f\x01\x00\x00\x2b\x03\x03", 11));
  EXPECT_TRUE(peer.Closed());
  EXPECT_EQ(b.Take(), "");
}

TEST_F(TlsCallTest, RealTlsClientReachesTheIdentification) {
  const uint16_t port = FreePort();
  TestModem& b = Modem("Vanedial1", 0, port);
  (void)b;
  // OpenSSL's own client: it sees the modem's identification inside TLS.
  const std::string out = dir_ + "/s_client.out";
  // With -quiet the client prints no session details, so the output begins with the modem's own
  // bytes; the timeout ends a client that would otherwise stay connected.
  const std::string cmd = "timeout 10 sh -c 'sleep 1 | openssl s_client -tls1_2 -quiet -connect 127.0.0.1:" +
                          std::to_string(port) + " -CAfile " + cert_ + " >" + out + " 2>/dev/null'";
  (void)std::system(cmd.c_str());
  // The client sends no identification of its own, so the answering modem must send W2020 without
  // waiting for the caller's.
  EXPECT_EQ(Slurp(out).substr(0, 5), "W2020");
}

}  // namespace
}  // namespace portvane::modem::testing
