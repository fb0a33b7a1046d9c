/*
 * Picks the TLS certificate and key a server is to use from a folder, or makes a self-signed pair
 * when none there will do. Each certificate file is loaded with the key beside it and judged once;
 * the verdicts then serve two passes, first for the certificate already in use, then for the first
 * good one in name order. A new pair is built in memory, staged as two temporary files and renamed
 * into place. OpenSSL's error queue is shared by all these steps, so the helpers that expect
 * failures empty it before they return.
 */
#include "tools/setup/certificate.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/paths.h"
#include "tools/setup/files.h"
#include "tools/setup/report.h"

namespace portvane::setup {
namespace {

// The three deleters let unique_ptr own OpenSSL objects, so the many early returns below release
// them.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Base name of a generated pair. With ".crt" added it matches what ListStore looks for, so a later
// run finds the pair again.
constexpr const char* kNewName = "vanedial";
// Both the size of a generated key and the least size accepted from the store, so a generated key
// passes Unsuitable. The message there spells out 2048 and must change with it.
constexpr int kKeyBits = 2048;
constexpr int kValidYears = 5;
constexpr size_t kMaxCommonName = 64;  // the X.520 upper bound

// Reports the earliest queued error, usually the root cause, and drops the rest. An error left
// over from an earlier step would be reported instead, which is why the loaders clear the queue.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Tries PEM first and then DER on the same bytes, so the file's extension does not decide the
// format. Only the first certificate of a PEM file is read. The 1 MiB limit also keeps the size
// within the int that the BIO takes.
X509Ptr LoadCertificate(const std::string& path) {
  std::string data;
  if (!ReadWholeFile(path, &data, 1u << 20)) return nullptr;
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return nullptr;
  X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    // d2i_X509 moves the pointer it is given, so it gets the local p.
    x.reset(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
  }
  // A DER file has just failed as PEM, which leaves an error in the queue even though loading
  // succeeded.
  ERR_clear_error();
  return x;
}

// Works like LoadCertificate, with the DER form's key type detected from its content. Null covers
// a missing file, a key with a passphrase and unreadable content alike.
PkeyPtr LoadKey(const std::string& path) {
  std::string data;
  if (!ReadWholeFile(path, &data, 1u << 20)) return nullptr;
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return nullptr;
  // No passphrase: a key that asks for one cannot be used by the driver.
  PkeyPtr k(PEM_read_bio_PrivateKey(bio.get(), nullptr,
                                    [](char*, int, int, void*) { return 0; }, nullptr));
  if (!k) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    k.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size())));
  }
  ERR_clear_error();
  return k;
}

// 20 bytes for SHA-1, or empty when the digest fails.
std::vector<uint8_t> Thumbprint(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(x, EVP_sha1(), md, &n) != 1) return {};
  return std::vector<uint8_t>(md, md + n);
}

// Why a certificate is not suitable; empty when it is.
std::string Unsuitable(X509* x, EVP_PKEY* key) {
  // The flag must be tested as well as the usage bits: for a certificate without the extension
  // OpenSSL returns a value with all bits set, which would look like server authentication.
  const uint32_t flags = X509_get_extension_flags(x);
  if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(x) & XKU_SSL_SERVER))
    return "its extended key usage does not list server authentication";
  // The comparison gives -1 for a time up to now, 1 for a later one and 0 for a time it cannot
  // read. Both tests count 0 as a refusal. A certificate whose start is this very second passes.
  if (X509_cmp_current_time(X509_get0_notBefore(x)) >= 0) return "it is not valid yet";
  if (X509_cmp_current_time(X509_get0_notAfter(x)) <= 0) return "it has expired";
  EVP_PKEY* pub = X509_get0_pubkey(x);
  if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA || EVP_PKEY_get_bits(pub) < kKeyBits)
    return "it carries no RSA key of at least 2048 bits";
  if (!key) return "its private key cannot be read";
  // A mismatch also queues an OpenSSL error, which is dropped because the returned text already
  // says what is wrong.
  if (X509_check_private_key(x, key) != 1) {
    ERR_clear_error();
    return "its private key does not match it";
  }
  return {};
}

struct StoreEntry {
  std::string cert_file;
  std::string key_file;
};

// Lists candidates by name only; whether the files load is found out later. "a.crt" and "a.pem"
// give two entries that share "a.key". A folder that cannot be opened gives an empty list, which
// leads to a new certificate.
std::vector<StoreEntry> ListStore(const std::string& dir) {
  std::vector<StoreEntry> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    for (const char* ext : {".crt", ".pem"}) {
      const size_t n = std::strlen(ext);
      // The strict size test leaves out a file named just ".crt", which has no stem.
      if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
        std::string stem = name.substr(0, name.size() - n);
        out.push_back({dir + "/" + name, dir + "/" + stem + ".key"});
      }
    }
  }
  closedir(d);
  // readdir returns names in no fixed order. Without the sort, the choice between several suitable
  // certificates could change from run to run.
  std::sort(out.begin(), out.end(),
            [](const StoreEntry& a, const StoreEntry& b) { return a.cert_file < b.cert_file; });
  return out;
}

// Two digits per byte, high half first: 0xAB gives index 10, "A", then index 11, "B".
std::string Hex(const std::vector<uint8_t>& v) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : v) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// Names x as both issuer and subject, as fits a self-signed certificate. The "hash" form of the
// subject key identifier is computed from the public key in x, so the key must be set before this
// is called.
bool AddExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed here whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The words of each line of a configuration file, without comments.
std::vector<std::vector<std::string>> ConfigLines(const std::string& path) {
  // A file that cannot be opened gives no lines, so callers need no separate check. Lines that are
  // blank or hold only a comment are dropped, so each entry has at least one word.
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    std::string word;
    while (words >> word) w.push_back(word);
    if (!w.empty()) lines.push_back(std::move(w));
  }
  return lines;
}

}  // namespace

// Calculates in UTC, so the local time zone and daylight saving play no part. timegm normalises a
// day that does not exist: 29 February 2024 plus 5 years becomes 1 March 2029.
time_t AddYears(time_t t, int years) {
  struct tm tm;
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

std::string FullyQualifiedHostName() {
  // The zeroed buffer and the size reduced by one keep the name terminated even when gethostname
  // cuts it short.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  const std::string host = buf;
  if (host.find('.') != std::string::npos) return host;
  for (const auto& w : ConfigLines("/etc/hosts")) {
    if (w.size() < 2) continue;
    for (size_t i = 1; i < w.size(); ++i)
      if (Lower(w[i]) == Lower(host) && w[1].find('.') != std::string::npos) return w[1];
  }
  std::string domain;
  // A domain line replaces whatever was found before it, while a search line counts only if
  // nothing was. "search a.org b.org" gives a.org, and a later "domain c.org" changes that to
  // c.org.
  for (const auto& w : ConfigLines(paths::ResolvConf())) {
    if (w.size() >= 2 && (w[0] == "domain" || (w[0] == "search" && domain.empty()))) domain = w[1];
  }
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  return domain.empty() ? host : host + "." + domain;
}

bool MakeSelfSignedPem(const std::string& common_name, time_t not_before, time_t not_after,
                       std::string* cert_pem, std::string* key_pem, std::string* error) {
  // Reads the error queue at the moment of failure, so it must be called before any other OpenSSL
  // call. The output strings are assigned only after the last step has succeeded.
  auto fail = [error](const char* step) {
    *error = std::string(step) + ": " + OpenSslError();
    return false;
  };
  PkeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) return fail("RSA key generation");
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return fail("certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("serial number");
  // Clearing the top bit keeps the number from being read as negative, and setting the lowest bit
  // keeps the first byte from being zero: 0x80 becomes 0x00 and then 0x01.
  serial[0] &= 0x7f;  // a positive number
  serial[0] |= 0x01;  // of full length
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  if (!serial_ok) return fail("serial number");
  const std::string cn = common_name.substr(0, kMaxCommonName);
  // name points into x and is not freed here. Setting it as issuer too copies it, which makes the
  // certificate self-issued.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1)
    return fail("subject name");
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), not_before) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), not_after))
    return fail("validity");
  if (X509_set_pubkey(x.get(), key.get()) != 1) return fail("public key");
  // The host name is repeated as a subject alternative name because modern TLS clients match
  // against that and not the CN.
  if (!AddExtension(x.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(x.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(x.get(), NID_subject_alt_name, ("DNS:" + cn).c_str()))
    return fail("extensions");
  // Signing comes last because the signature covers all the fields set above. The call returns the
  // signature's length, hence the test against 0.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail("signature");

  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("PEM encoding");
  // p points into the BIO's own buffer, which has no terminating zero, so the text is copied by
  // length while the BIO still exists.
  char* p = nullptr;
  long n = BIO_get_mem_data(cb.get(), &p);
  cert_pem->assign(p, static_cast<size_t>(n));
  n = BIO_get_mem_data(kb.get(), &p);
  key_pem->assign(p, static_cast<size_t>(n));
  return true;
}

std::vector<uint8_t> CertificateFileThumbprint(const std::string& path) {
  X509Ptr x = LoadCertificate(path);
  return x ? Thumbprint(x.get()) : std::vector<uint8_t>();
}

// On failure the returned choice has an empty thumbprint and the cause has gone to the reporter.
CertificateChoice EnsureCertificate(const std::vector<uint8_t>& current,
                                    const std::string& store_dir, Reporter& r) {
  CertificateChoice choice;
  const std::vector<StoreEntry> store = ListStore(store_dir);
  // entry points into store, which must therefore outlive the candidates and stay unchanged.
  struct Candidate {
    const StoreEntry* entry;
    std::vector<uint8_t> thumbprint;
    std::string unsuitable;
  };
  std::vector<Candidate> candidates;
  for (const StoreEntry& e : store) {
    X509Ptr x = LoadCertificate(e.cert_file);
    if (!x) {
      r.Progress("certificate store: " + e.cert_file + " holds no certificate; it is skipped");
      continue;
    }
    PkeyPtr key = LoadKey(e.key_file);
    candidates.push_back({&e, Thumbprint(x.get()), Unsuitable(x.get(), key.get())});
  }
  auto take = [&choice](const Candidate& c) {
    choice.thumbprint = c.thumbprint;
    choice.cert_file = c.entry->cert_file;
    choice.key_file = c.entry->key_file;
  };
  if (!current.empty()) {
    // Goes on after an unsuitable match, since the same certificate may also be in the store under
    // another name with a usable key.
    for (const Candidate& c : candidates) {
      if (c.thumbprint != current) continue;
      if (c.unsuitable.empty()) {
        take(c);
        r.Progress("certificate " + Hex(current) + " (" + c.entry->cert_file + ") is kept");
        return choice;
      }
      r.Progress("certificate " + Hex(current) + " is not suitable: " + c.unsuitable);
    }
  }
  for (const Candidate& c : candidates) {
    if (!c.unsuitable.empty()) {
      r.Progress("certificate " + c.entry->cert_file + " is not suitable: " + c.unsuitable);
      continue;
    }
    take(c);
    r.Progress("certificate " + Hex(c.thumbprint) + " (" + c.entry->cert_file + ") is used");
    return choice;
  }

  // A new one.
  const time_t now = time(nullptr);
  const std::string cn = FullyQualifiedHostName();
  std::string cert_pem, key_pem, error;
  if (!MakeSelfSignedPem(cn, now, AddYears(now, kValidYears), &cert_pem, &key_pem, &error)) {
    r.Failure("create certificate", error);
    return choice;
  }
  // Must come before staging, because the temporary files are created in this same folder.
  if (!paths::MakeDirs(store_dir, 0755)) {
    r.Failure("create " + store_dir, Win32ErrorFromErrno(errno));
    return choice;
  }
  const std::string cert_file = store_dir + "/" + kNewName + ".crt";
  const std::string key_file = store_dir + "/" + kNewName + ".key";
  // Both files are staged before either replaces its predecessor, so a
  // failure leaves the old pair as it was.
  std::string staged_key, staged_cert;
  // Owner and group 0 are set explicitly, so this step fails for a caller without the right to
  // change ownership.
  Win32Error e = StageFile(key_file, key_pem, 0600, 0, 0, &staged_key);
  if (e != ERROR_SUCCESS) {
    r.Failure("write " + key_file, e);
    return choice;
  }
  e = StageFile(cert_file, cert_pem, 0644, 0, 0, &staged_cert);
  if (e != ERROR_SUCCESS) {
    (void)CommitFile(staged_key, key_file, false);
    r.Failure("write " + cert_file, e);
    return choice;
  }
  // If this rename fails, CommitFile has already removed the staged key, so only the staged
  // certificate is left to discard.
  e = CommitFile(staged_key, key_file);
  if (e != ERROR_SUCCESS) {
    (void)CommitFile(staged_cert, cert_file, false);
    r.Failure("write " + key_file, e);
    return choice;
  }
  e = CommitFile(staged_cert, cert_file);
  if (e != ERROR_SUCCESS) {
    r.Failure("write " + cert_file, e);
    return choice;
  }
  // Calculated from the file just written and not from the text in memory, so it describes what is
  // on disk.
  choice.thumbprint = CertificateFileThumbprint(cert_file);
  choice.cert_file = cert_file;
  choice.key_file = key_file;
  choice.created = true;
  r.Progress("new self-signed certificate " + Hex(choice.thumbprint) + " for CN=" + cn + " in " +
             cert_file);
  return choice;
}

}  // namespace portvane::setup
