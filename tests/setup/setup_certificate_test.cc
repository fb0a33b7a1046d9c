// The modem driver's TLS certificate as portvane-setup keeps or makes it,
// checked with the openssl program and with a real TLS handshake.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <thread>

#include "config/config_data.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"
#include "tools/setup/certificate.h"

namespace portvane::setup_test {
namespace {

const std::string kOpenssl = "/usr/bin/openssl";
const std::string kModemParams = config::ParametersKeyPath(config::kModemDriver);

// The names setup gives to a pair it makes itself; a certificate found under another name keeps
// that name.
std::string CertFile() { return paths::TlsDir() + "/vanedial.crt"; }
std::string KeyFile() { return paths::TlsDir() + "/vanedial.key"; }

// SHA-1 fingerprint of a certificate file, as openssl prints it, without
// the colons; empty when openssl cannot read it.
std::string OpensslThumbprint(const std::string& cert) {
  RunResult r = RunProgram({kOpenssl, "x509", "-in", cert, "-noout", "-fingerprint", "-sha1"});
  if (r.status != 0) return {};
  std::string hex;
  // The label before the equals sign contains letters and digits that are valid hexadecimal, such
  // as the "1" of SHA1, so collecting starts after it.
  size_t eq = r.output.find('=');
  for (size_t i = eq == std::string::npos ? 0 : eq + 1; i < r.output.size(); ++i)
    if (std::isxdigit(static_cast<unsigned char>(r.output[i]))) hex.push_back(r.output[i]);
  return hex;
}

std::string StoredThumbprint() {
  auto v = RegBinary(kModemParams, "TlsCertThumbprint");
  // Compared as text with openssl's output, so Hex has to give upper-case digits without
  // separators. A missing value reads as an empty string.
  return v ? Hex(*v) : "";
}

// Stores thumbprint as the configured one, in the registry's copy and in
// Weaveport.ini (the file is imported over the registry).
void SetConfiguredThumbprint(const std::vector<uint8_t>& thumbprint) {
  config::CConfigData cfg;
  cfg.LoadFromRegistry();
  // The file is read after the registry so that its settings survive the rewrite below; only the
  // thumbprint is changed.
  ASSERT_TRUE(cfg.ImportFromFile());
  cfg.options.tls_cert_thumbprint = thumbprint;
  ASSERT_TRUE(cfg.SaveToRegistry());
  ASSERT_TRUE(cfg.ExportToFile());
}

// A certificate pair in the store under name, made with the given validity.
void PlacePair(const std::string& name, time_t not_before, time_t not_after) {
  std::string cert, key, error;
  // The host name in the certificate is deliberately not this machine's, and the validity is the
  // caller's, which lets a test place expired or future pairs.
  ASSERT_TRUE(setup::MakeSelfSignedPem("other.example", not_before, not_after, &cert, &key, &error))
      << error;
  testing::WriteFile(paths::TlsDir() + "/" + name + ".crt", cert);
  testing::WriteFile(paths::TlsDir() + "/" + name + ".key", key);
}

class SetupCertificateTest : public SetupTest {};

TEST_F(SetupCertificateTest, ANewCertificateIsRsa2048Sha256ForServersForFiveYears) {
  RunResult r = RunSetup({"/Install"});
  ASSERT_EQ(r.status, InstallOk()) << r.output;
  RunResult text = RunProgram({kOpenssl, "x509", "-in", CertFile(), "-noout", "-text"});
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("Public-Key: (2048 bit)"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.output.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.output.find("Subject: CN = " + setup::FullyQualifiedHostName()),
            std::string::npos)
      << text.output;
  // Valid now and for (almost) five years, not for six.
  EXPECT_EQ(RunProgram({kOpenssl, "x509", "-in", CertFile(), "-noout", "-checkend", "0"}).status, 0);
  // 5 * 365 - 2 = 1823 days ahead. The two days leave room for rounding and for the time the test
  // takes; exit status 0 means the certificate is still valid then.
  EXPECT_EQ(RunProgram({kOpenssl, "x509", "-in", CertFile(), "-noout", "-checkend",
                 std::to_string(5 * 365 * 86400 - 2 * 86400)})
                .status,
            0);
  // 5 * 366 = 1830 days ahead, more than five calendar years with their one or two leap days, so
  // the certificate must have run out and openssl exits with 1.
  EXPECT_EQ(RunProgram({kOpenssl, "x509", "-in", CertFile(), "-noout", "-checkend",
                 std::to_string(5 * 366 * 86400)})
                .status,
            1);
  // The key: root's alone, and the certificate's.
  FileFacts key = Stat(KeyFile());
  EXPECT_EQ(key.mode, 0600u);
  EXPECT_EQ(key.uid, 0u);
  EXPECT_EQ(key.gid, 0u);
  EXPECT_EQ(Stat(CertFile()).mode, 0644u);
  RunResult m1 = RunProgram({kOpenssl, "x509", "-in", CertFile(), "-noout", "-modulus"});
  RunResult m2 = RunProgram({kOpenssl, "rsa", "-in", KeyFile(), "-noout", "-modulus"});
  // An RSA key and its certificate share the modulus, so equal output proves that the two files
  // belong together.
  EXPECT_EQ(m1.output, m2.output);

  EXPECT_EQ(StoredThumbprint(), OpensslThumbprint(CertFile()));
  EXPECT_EQ(RegString(kModemParams, "TlsCertificateFile"), CertFile());
  EXPECT_EQ(RegString(kModemParams, "TlsPrivateKeyFile"), KeyFile());
  // A self-signed certificate is its own root, so the same file serves as the list of trusted
  // certificates.
  EXPECT_EQ(RegString(kModemParams, "TlsTrustedCertificatesFile"), CertFile());
}

// A TLS 1.2 server with the new certificate is accepted by a client that
// trusts the trusted-certificates file: what two modem ports of this
// machine do.
TEST_F(SetupCertificateTest, TheNewCertificateServesATlsHandshake) {
  ASSERT_EQ(RunSetup({"/Install"}).status, InstallOk());
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is 0, so the kernel picks a free one. getsockname reads it back, and the socket
  // is closed so that openssl can listen there.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  close(s);
  testing::ChildProcess server(kOpenssl, {"s_server", "-accept", "127.0.0.1:" + port, "-cert",
                                          CertFile(), "-key", KeyFile(), "-tls1_2", "-quiet"});
  RunResult client;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The server needs a moment before it listens. Only a failed connection is tried again, for up
  // to 30 seconds; any other outcome, a failed verification included, leaves the loop and is
  // judged below.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // With -verify_return_error a certificate that does not verify ends the handshake instead of
    // only being reported.
    client = RunProgram({kOpenssl, "s_client", "-connect", "127.0.0.1:" + port, "-tls1_2", "-CAfile",
                  *RegString(kModemParams, "TlsTrustedCertificatesFile"), "-verify_return_error"},
                 {}, 30000);
  } while (client.output.find("connect:errno") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(client.output.find("Verify return code: 0 (ok)"), std::string::npos) << client.output;
  server.Stop();
}

TEST_F(SetupCertificateTest, ASuitableCertificateIsKept) {
  ASSERT_EQ(RunSetup({"/Install"}).status, InstallOk());
  const std::string first = testing::ReadFile(CertFile());
  const std::string thumb = StoredThumbprint();
  StopServicePrograms();
  RunResult r = RunSetup({"/Install"});
  ASSERT_EQ(r.status, InstallOk()) << r.output;
  // The file must be the same byte for byte. A new certificate with the same subject would not
  // pass, as it would have a new key.
  EXPECT_EQ(testing::ReadFile(CertFile()), first);
  EXPECT_EQ(StoredThumbprint(), thumb);
  EXPECT_NE(r.output.find("is kept"), std::string::npos) << r.output;
}

// The certificate the thumbprint names is unsuitable or unreadable: another
// suitable one of the store, or a new one, takes its place.
TEST_F(SetupCertificateTest, AnUnsuitableCertificateIsReplaced) {
  const time_t now = time(nullptr);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the time reaches
    // them as an argument.
    void (*prepare)(time_t now);
  };
  const Case cases[] = {
      {"expired", [](time_t t) { PlacePair("vanedial", t - 3 * 365 * 86400, t - 86400); }},
      {"not yet valid", [](time_t t) { PlacePair("vanedial", t + 86400, t + 2 * 86400); }},
      {"garbage", [](time_t) { testing::WriteFile(CertFile(), "-----BEGIN garbage\x01\x02"); }},
      {"no key", [](time_t) { ASSERT_EQ(unlink(KeyFile().c_str()), 0); }},
      {"client only", [](time_t) {
         // A pair that is valid in time and has its key, but whose extended key usage allows
         // clients only, so it cannot serve the modem driver.
         RunResult r = RunProgram({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            KeyFile(), "-out", CertFile(), "-subj", "/CN=client", "-days", "30",
                            "-addext", "extendedKeyUsage=clientAuth"});
         ASSERT_EQ(r.status, 0) << r.output;
       }},
  };
  // The first run makes the pair that the cases spoil. Each later case starts from the certificate
  // that the run before it created.
  ASSERT_EQ(RunSetup({"/Install"}).status, InstallOk());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopServicePrograms();
    c.prepare(now);
    // Read after the case has spoiled the files, so it describes the unsuitable certificate. It is
    // empty for the garbage file, and then the configured thumbprint still names the previous
    // certificate.
    const std::string old = OpensslThumbprint(CertFile());
    if (!old.empty()) {
      std::vector<uint8_t> bytes;
      // Two digits make one byte: "A1" becomes 161, and the 40 digits of a SHA-1 fingerprint
      // become 20 bytes.
      for (size_t i = 0; i + 1 < old.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(old.substr(i, 2), nullptr, 16)));
      // Names the unsuitable certificate as the configured one; otherwise setup would look for the
      // previous one and the case would not test a refusal.
      SetConfiguredThumbprint(bytes);
    }
    RunResult r = RunSetup({"/Install"});
    ASSERT_EQ(r.status, InstallOk()) << r.output;
    // For the garbage file old is empty, so this asks only that some thumbprint was stored.
    EXPECT_NE(StoredThumbprint(), old);
    EXPECT_EQ(StoredThumbprint(), OpensslThumbprint(CertFile())) << r.output;
    EXPECT_EQ(RunProgram({kOpenssl, "x509", "-in", CertFile(), "-noout", "-checkend", "86400"}).status,
              0);
    EXPECT_NE(r.output.find("new self-signed certificate"), std::string::npos) << r.output;
  }
}

TEST_F(SetupCertificateTest, TheFirstSuitableCertificateOfTheStoreIsTaken) {
  const time_t now = time(nullptr);
  // Placed out of order: "zzz" is the first one made and "aaa-expired" the first by name. Only a
  // search by name that skips expired certificates arrives at "mmm".
  PlacePair("zzz", now - 60, now + 86400 * 30);
  PlacePair("aaa-expired", now - 86400 * 30, now - 60);
  PlacePair("mmm", now - 60, now + 86400 * 30);
  RunResult r = RunSetup({"/Install"});
  ASSERT_EQ(r.status, InstallOk()) << r.output;
  EXPECT_EQ(StoredThumbprint(), OpensslThumbprint(paths::TlsDir() + "/mmm.crt"));
  // A suitable certificate was found, so setup must not have made a pair of its own.
  EXPECT_FALSE(Stat(CertFile()).exists);
  EXPECT_EQ(RegString(kModemParams, "TlsCertificateFile"), paths::TlsDir() + "/mmm.crt");
}

TEST_F(SetupCertificateTest, ConfiguredFilesAreNotReplaced) {
  reg::Key params;
  // The value is set before the first install, as an administrator with a certificate of their own
  // might do.
  ASSERT_EQ(reg::Key::LocalMachine().Create(kModemParams, &params), ERROR_SUCCESS);
  ASSERT_EQ(params.SetString("TlsCertificateFile", "/etc/ssl/mine.crt"), ERROR_SUCCESS);
  ASSERT_EQ(RunSetup({"/Install"}).status, InstallOk());
  EXPECT_EQ(RegString(kModemParams, "TlsCertificateFile"), "/etc/ssl/mine.crt");
  // Each setting stands by itself: the configured one is left alone, and the key file that was not
  // configured still gets setup's default.
  EXPECT_EQ(RegString(kModemParams, "TlsPrivateKeyFile"), KeyFile());
}

}  // namespace
}  // namespace portvane::setup_test
