// Certificates and keys for the modem TLS tests, made in the test's own
// folder: the answering modem's certificate "a", a stranger's "b".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

// The run of hexadecimal digits right after the first label in text ("" when
// the label is missing).
inline std::string HexAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  size_t end = at + label.size();
  while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(at + label.size(), end - at - label.size());
}

inline bool UpperHex(const std::string& s, size_t digits) {
  return s.size() == digits && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
         });
}

// True for "RSA Session-ID:" + 64 upper-case hex digits + " Master-Key:" +
// 96 upper-case hex digits + CR LF, and nothing else.
inline bool IsKeyLogLine(const std::string& line) {
  const std::string id = HexAfter(line, "RSA Session-ID:");
  const std::string master = HexAfter(line, " Master-Key:");
  return line == "RSA Session-ID:" + id + " Master-Key:" + master + "\r\n" && UpperHex(id, 64) &&
         UpperHex(master, 96);
}

}  // namespace portvane::modem_tls_test
