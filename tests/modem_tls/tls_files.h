// Certificates and keys for the modem TLS tests, made in the test's own
// folder: the answering modem's certificate "a", a stranger's "b".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "modem/call_tls.h"
#include "tests/support/test_env.h"

namespace portvane::modem_tls_test {

struct KeyPair {
  std::string cert;  // PEM
  std::string key;   // PEM, PKCS#8
};

inline KeyPair MakeKeyPair(const std::string& name) {
  const std::string dir = testing::MakeTempDir("tls-" + name);
  KeyPair pair{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  std::string error;
  EXPECT_TRUE(modem::MakeSelfSignedCertificate(pair.cert, pair.key, "modem " + name, 2, &error))
      << error;
  return pair;
}

// The answering modem's files, made once per test process.
inline const KeyPair& CertA() {
  static const KeyPair pair = MakeKeyPair("a");
  return pair;
}
inline const KeyPair& CertB() {
  static const KeyPair pair = MakeKeyPair("b");
  return pair;
}

// A context presenting a and trusting trusted (a's certificate by default).
inline std::unique_ptr<modem::CallTlsContext> ContextTrusting(const std::string& trusted) {
  modem::CallTlsFiles files{CertA().cert, CertA().key, trusted};
  return modem::CallTlsContext::Create(files, nullptr, "COM7");
}
inline std::unique_ptr<modem::CallTlsContext> ContextA() { return ContextTrusting(CertA().cert); }

}  // namespace portvane::modem_tls_test
