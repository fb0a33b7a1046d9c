// The TLS server certificate of the modem driver's TLS calls.
//
// The certificate store is the folder root/tls: each certificate is a file
// NAME.crt or NAME.pem (PEM or DER) whose private key is NAME.key beside it.
// Store order is the order of the file names.
//
// A certificate is suitable when its extended key usage lists server
// authentication, it is valid at this moment, it carries an RSA key of at
// least 2048 bits, and its private key can be read and matches it.
//
// EnsureCertificate keeps the certificate whose thumbprint (SHA-1 of the DER
// form) is the current one when it is suitable, else takes the first
// suitable certificate of the store, else makes a new self-signed one
// (vanedial.crt, vanedial.key): RSA 2048, signed with SHA-256, subject
// CN = the host's fully qualified name, valid from now for five years,
// extended key usage server authentication. The key file is mode 0600,
// owned by root; the certificate 0644.
#pragma once

#include <ctime>
#include <cstdint>
#include <string>
#include <vector>

namespace portvane::setup {

class Reporter;

struct CertificateChoice {
  std::vector<uint8_t> thumbprint;  // 20 bytes; empty when every way failed
  std::string cert_file;
  std::string key_file;
  bool created = false;
};

CertificateChoice EnsureCertificate(const std::vector<uint8_t>& current_thumbprint,
                                    const std::string& store_dir, Reporter& reporter);

// A new self-signed certificate and its key as PEM text. False with *error
// set (OpenSSL's text) when a step fails.
bool MakeSelfSignedPem(const std::string& common_name, time_t not_before, time_t not_after,
                       std::string* cert_pem, std::string* key_pem, std::string* error);

// The same moment `years` calendar years later.
time_t AddYears(time_t t, int years);

// The host's fully qualified name: the host name when it has a dot, else the
// canonical name that /etc/hosts gives it, else the host name with the
// resolver configuration's domain (or first search domain), else the host
// name alone. Never asks a name server.
std::string FullyQualifiedHostName();

// SHA-1 of the DER form of the certificate file's certificate; empty when it
// cannot be read.
std::vector<uint8_t> CertificateFileThumbprint(const std::string& path);

}  // namespace portvane::setup
