/*
 * Runs TLS 1.2 for modem calls entirely in memory, and also makes self-signed certificates. A
 * context loads the port's files once and is shared by its calls; each call has one buffer for
 * received ciphertext and one for ciphertext to send. The caller feeds network bytes in, calls
 * Handshake until it is done, then uses Read and Write, and must drain the output after each of
 * these steps. The context also keeps the last client session, which a later call to the same peer
 * offers for resumption. A failure is final for its call.
 */
#include "modem/call_tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace portvane::modem {
namespace {

// A TLS 1.2 master secret has this fixed length; KeyLogLine gives no line for any other.
constexpr size_t kMasterSecretSize = 48;
// Names the answering side's sessions, so that its cache only resumes its
// own.
constexpr unsigned char kSessionContext[] = "portvane-modem-call";

// Never ask for a passphrase: an encrypted key is an unusable key, and the
// library's default would prompt on a terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// These deleters let the many early returns below release OpenSSL objects without cleanup code of
// their own.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // The "e" opens the file close-on-exec, so a child process does not inherit the descriptor of a
  // key file.
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return std::nullopt;
  std::string bytes;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  // fread returns 0 both at the end and on an error. Without this check a partly read file would
  // pass as a whole one.
  const bool error = std::ferror(f) != 0;
  std::fclose(f);
  if (error) return std::nullopt;
  return bytes;
}

// The BIO reads the string in place without copying it, so the string must outlive the BIO and
// stay unchanged.
BioPtr MemoryBio(const std::string& bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

bool LooksLikePem(const std::string& bytes) {
  return bytes.find("-----BEGIN ") != std::string::npos;
}

// Every certificate of a PEM text, in order.
std::vector<X509Ptr> PemCertificates(const std::string& bytes) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemoryBio(bytes);
  if (!bio) return out;
  // Each call goes on after the block read before it. The loop stops at the end or at the first
  // block that does not parse, and keeps the certificates read so far.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    out.emplace_back(x);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

// The certificate (and any further certificates of a PEM chain) of a PEM or
// DER file.
std::vector<X509Ptr> LoadCertificates(const std::string& path) {
  std::vector<X509Ptr> out;
  std::optional<std::string> bytes = ReadWholeFile(path);
  if (!bytes || bytes->size() > INT_MAX) return out;
  if (LooksLikePem(*bytes)) return PemCertificates(*bytes);
  // d2i_X509 moves the pointer it is given, hence the separate variable. This branch yields at
  // most one certificate.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes->data());
  if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes->size()))) out.emplace_back(x);
  ERR_clear_error();
  return out;
}

// Returns null alike for a file that is unreadable, encrypted PEM or not a key; the caller reports
// them all as an unusable key file.
PkeyPtr LoadPrivateKey(const std::string& path) {
  std::optional<std::string> bytes = ReadWholeFile(path);
  if (!bytes || bytes->size() > INT_MAX) return nullptr;
  PkeyPtr key;
  if (LooksLikePem(*bytes)) {
    BioPtr bio = MemoryBio(*bytes);
    if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  } else {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes->data());
    // Works out the key type from the encoding, so RSA and EC keys, for example, need no separate
    // branches.
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes->size())));
  }
  // Scrub the copy of the key's bytes before it is freed.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  ERR_clear_error();
  return key;
}

std::string Hex(const unsigned char* data, size_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// OpenSSL's first queued error as text, and the queue cleared.
std::string TakeErrors() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  // SSL_get_error also looks at this thread's error queue, so an entry left here could make a
  // later, harmless result look like a failure.
  ERR_clear_error();
  return text;
}

// With both ends pinned, a handshake either settles on TLS 1.2 or fails. Saving the session as
// soon as the handshake ends relies on this, since TLS 1.3 delivers resumable sessions later.
bool TlsTwelveOnly(SSL_CTX* ctx) {
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1;
}

}  // namespace

// The four cases return short names; other suites get the library's standard name. The view points
// at static text in each case, so callers may keep it.
std::string_view SuiteDisplayName(uint16_t suite) {
  switch (suite) {
    case kSuiteRc4Md5:
      return "RC4-MD5";
    case kSuiteRc4Sha:
      return "RC4-SHA";
    case kSuiteAes128Sha:
      return "AES128-SHA";
    case kSuiteAes256Sha:
      return "AES256-SHA";
    default:
      break;
  }
  // The library looks a number up among every suite it knows, enabled or
  // not; it needs a connection object to ask, made once.
  static SSL* const lookup = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    return ctx != nullptr ? SSL_new(ctx) : nullptr;
  }();
  if (lookup != nullptr) {
    // The lookup wants the number in wire order, high byte first: 0xC02F becomes C0, 2F.
    const unsigned char bytes[2] = {static_cast<unsigned char>(suite >> 8),
                                    static_cast<unsigned char>(suite & 0xff)};
    if (const SSL_CIPHER* c = SSL_CIPHER_find(lookup, bytes)) {
      if (const char* name = SSL_CIPHER_standard_name(c)) return name;
    }
    ERR_clear_error();
  }
  return "???";
}

// ---------------------------------------------------------------------------
// CallTlsContext

std::unique_ptr<CallTlsContext> CallTlsContext::Create(const CallTlsFiles& files,
                                                       const eventlog::EventLog* log,
                                                       const std::string& port) {
  // Both paths empty means TLS is not configured, which is no error and logs nothing. With only
  // one path set, loading goes on and the empty one is reported as unusable.
  if (files.certificate_file.empty() && files.private_key_file.empty()) return nullptr;
  auto unusable = [&](const std::string& file, uint32_t unique) {
    ERR_clear_error();
    if (log != nullptr) {
      // The text is %4 by the number %3 before it (0, not shown).
      log->Write(port, kMsgTlsFileUnusable, unique, 0, 0, eventlog::NumberFormat::kDecimal, file);
    }
    return nullptr;
  };

  // The first certificate must be the port's own; any others are sent along as its chain.
  std::vector<X509Ptr> chain = LoadCertificates(files.certificate_file);
  if (chain.empty()) return unusable(files.certificate_file, kUniqueTlsCertificate);
  PkeyPtr key = LoadPrivateKey(files.private_key_file);
  if (!key) return unusable(files.private_key_file, kUniqueTlsKey);

  // From here on each early return frees both SSL contexts through the destructor.
  std::unique_ptr<CallTlsContext> context(new CallTlsContext());
  context->server_ = SSL_CTX_new(TLS_server_method());
  context->client_ = SSL_CTX_new(TLS_client_method());
  // No file is to blame for a failure here, so no event is written.
  if (context->server_ == nullptr || context->client_ == nullptr ||
      !TlsTwelveOnly(context->server_) || !TlsTwelveOnly(context->client_)) {
    ERR_clear_error();
    return nullptr;
  }

  // The answering side. Using the certificate fails for one the default
  // security level refuses (a short key, a weak signature); using the key
  // fails for one that does not match it.
  SSL_CTX* server = context->server_;
  if (SSL_CTX_use_certificate(server, chain.front().get()) != 1) {
    return unusable(files.certificate_file, kUniqueTlsCertificate);
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    // The add1 call takes its own reference, so the entry in chain is still released as usual.
    if (SSL_CTX_add1_chain_cert(server, chain[i].get()) != 1) {
      return unusable(files.certificate_file, kUniqueTlsCertificate);
    }
  }
  if (SSL_CTX_use_PrivateKey(server, key.get()) != 1 || SSL_CTX_check_private_key(server) != 1) {
    return unusable(files.private_key_file, kUniqueTlsKey);
  }
  // Without tickets the answering side names every session by an identifier
  // from its cache, which the key log needs.
  SSL_CTX_set_options(server, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(server, SSL_SESS_CACHE_SERVER);
  // Room for a single session: storing a new one pushes out the one before.
  SSL_CTX_sess_set_cache_size(server, 1);
  // The context is the text without its terminating zero, hence the minus one.
  SSL_CTX_set_session_id_context(server, kSessionContext, sizeof kSessionContext - 1);

  // The calling side trusts exactly the certificates of the trusted file:
  // no system store, so an empty or missing file trusts nothing.
  SSL_CTX* client = context->client_;
  SSL_CTX_set_options(client, SSL_OP_NO_TICKET);
  // With no callback the library's own verdict stands: a certificate chain that does not lead to
  // the trusted store ends the handshake.
  SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  // An unreadable file does not stop the context from being made, so the port can still answer
  // calls. Only PEM is read here, unlike the port's own certificate, which may be DER.
  if (std::optional<std::string> trusted = ReadWholeFile(files.trusted_certificates_file)) {
    X509_STORE* store = SSL_CTX_get_cert_store(client);
    for (const X509Ptr& cert : PemCertificates(*trusted)) {
      if (X509_STORE_add_cert(store, cert.get()) == 1) ++context->trusted_count_;
    }
  }
  ERR_clear_error();
  return context;
}

// The OpenSSL free functions accept null, which covers a context that never saved a client
// session.
CallTlsContext::~CallTlsContext() {
  SSL_SESSION_free(client_session_);
  SSL_CTX_free(client_);
  SSL_CTX_free(server_);
}

// ---------------------------------------------------------------------------
// CallTls

CallTls::CallTls(CallTlsContext& context, bool is_client)
    : context_(context), is_client_(is_client) {}

// Builds what both roles share: the connection object and its two memory buffers, in_ for
// ciphertext received and out_ for ciphertext to send. The caller must still set the role before
// the first Handshake.
std::unique_ptr<CallTls> CallTls::NewState(CallTlsContext& context, bool is_client) {
  std::unique_ptr<CallTls> tls(new CallTls(context, is_client));
  tls->ssl_ = SSL_new(is_client ? context.client_ : context.server_);
  if (tls->ssl_ == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  tls->in_ = BIO_new(BIO_s_mem());
  tls->out_ = BIO_new(BIO_s_mem());
  if (tls->in_ == nullptr || tls->out_ == nullptr) {
    // The connection does not own the buffers until SSL_set_bio, so they are freed by hand here;
    // the one that was not made is null, which BIO_free ignores.
    BIO_free(tls->in_);
    BIO_free(tls->out_);
    tls->in_ = tls->out_ = nullptr;
    ERR_clear_error();
    return nullptr;
  }
  // An empty input buffer means "more to come", not the end of the stream.
  BIO_set_mem_eof_return(tls->in_, -1);
  // Ownership of both buffers passes to the connection. The pointers kept in this object only
  // borrow them.
  SSL_set_bio(tls->ssl_, tls->in_, tls->out_);
  return tls;
}

// Offers the saved session only when it came from the same, non-empty peer name. The answering
// side may decline it, and a full handshake follows.
std::unique_ptr<CallTls> CallTls::Client(CallTlsContext& context, std::string_view peer) {
  std::unique_ptr<CallTls> tls = NewState(context, true);
  if (!tls) return nullptr;
  SSL_set_connect_state(tls->ssl_);
  tls->peer_ = std::string(peer);
  if (!tls->peer_.empty() && context.client_session_ != nullptr && context.client_peer_ == peer) {
    // The connection takes its own reference, so the context may replace or free its session while
    // this call runs.
    SSL_set_session(tls->ssl_, context.client_session_);
  }
  return tls;
}

std::unique_ptr<CallTls> CallTls::Server(CallTlsContext& context) {
  std::unique_ptr<CallTls> tls = NewState(context, false);
  if (!tls) return nullptr;
  SSL_set_accept_state(tls->ssl_);
  return tls;
}

CallTls::~CallTls() { SSL_free(ssl_); }  // frees both buffers too

// Marks the call as failed for good and builds its text from the step, the certificate verdict and
// the first library error, as in "handshake: certificate check: ...". The verdict is added only
// for a client still in its handshake, when the peer's certificate is being checked.
void CallTls::Fail(const char* what) {
  failed_ = true;
  failure_ = what;
  if (is_client_ && !done_) {
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      failure_ += ": certificate check: ";
      failure_ += X509_verify_cert_error_string(verify);
    }
  }
  std::string errors = TakeErrors();
  if (!errors.empty()) {
    failure_ += ": ";
    failure_ += errors;
  }
  // A session that ended in a failure is not offered again.
  if (is_client_ && context_.client_session_ != nullptr && context_.client_peer_ == peer_) {
    SSL_SESSION_free(context_.client_session_);
    context_.client_session_ = nullptr;
    context_.client_peer_.clear();
  }
}

// Call it again after each feed until it stops returning kWantInput; finished and failed states
// are remembered and returned at once. Whatever the result, drain the output buffer, since it may
// hold handshake messages or an alert for the peer.
TlsHandshake CallTls::Handshake() {
  if (failed_) return TlsHandshake::kFailed;
  if (done_) return TlsHandshake::kDone;
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    done_ = true;
    if (is_client_ && !peer_.empty()) {
      // get1 returns a reference that the caller owns. It is handed to the context, which first
      // drops the session it held.
      if (SSL_SESSION* session = SSL_get1_session(ssl_)) {
        SSL_SESSION_free(context_.client_session_);
        context_.client_session_ = session;
        context_.client_peer_ = peer_;
      }
    }
    return TlsHandshake::kDone;
  }
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return TlsHandshake::kWantInput;
    default:
      Fail("handshake");
      return TlsHandshake::kFailed;
  }
}

// Takes only as much as fits under the input limit, possibly nothing. The caller keeps the rest
// and offers it again once Handshake or Read has used up some input.
size_t CallTls::FeedNetwork(const uint8_t* data, size_t length) {
  const size_t pending = BIO_ctrl_pending(in_);
  if (failed_ || length == 0 || pending >= kMaxInputPending) return 0;
  // Cannot wrap, because pending is below the limit after the check above.
  const size_t n = std::min(length, kMaxInputPending - pending);
  const int written = BIO_write(in_, data, static_cast<int>(n));
  if (written <= 0) return 0;
  // Follow the record framing (5-byte header, its last two bytes the body's
  // length) over what was taken.
  const size_t taken = static_cast<size_t>(written);
  // whole_end_ becomes the stream offset just past the last complete record. For a 300-byte body
  // the length bytes are 1 and 44, as 256 + 44 = 300. If the first 200 bytes of that record
  // arrive, 5 fill the header and 195 count against the body, leaving 105; the next 105 bytes set
  // whole_end_ to 305.
  for (size_t i = 0; i < taken;) {
    if (body_left_ > 0) {
      const size_t step = std::min(body_left_, taken - i);
      body_left_ -= step;
      i += step;
    } else {
      header_[header_have_++] = data[i++];
      // A header may be split between feeds, so the bytes gathered so far stay in header_ for the
      // next call.
      if (header_have_ < sizeof header_) continue;
      header_have_ = 0;
      body_left_ = (size_t{header_[3]} << 8) | header_[4];
    }
    // A record with an empty body is complete right after its header. fed_ still holds the total
    // before this feed, so adding i gives the offset in the whole stream.
    if (body_left_ == 0 && header_have_ == 0) whole_end_ = fed_ + i;
  }
  fed_ += taken;
  return taken;
}

size_t CallTls::InputPending() const { return BIO_ctrl_pending(in_); }

size_t CallTls::NetworkPending() const { return BIO_ctrl_pending(out_); }

// Works after a failure too, so an alert already queued can still reach the peer. An empty buffer
// makes BIO_read return a negative number, reported as 0.
size_t CallTls::TakeNetwork(uint8_t* out, size_t capacity) {
  if (capacity == 0) return 0;
  const int n = BIO_read(out_, out, static_cast<int>(std::min<size_t>(capacity, INT_MAX)));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

TlsIoResult CallTls::Read(uint8_t* out, size_t capacity) {
  if (failed_) return {TlsIo::kFailed, 0};
  if (!done_ || capacity == 0) return {TlsIo::kWouldBlock, 0};
  size_t n = 0;
  const int r = SSL_read_ex(ssl_, out, capacity, &n);
  if (r == 1) return {TlsIo::kOk, n};
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return {TlsIo::kWouldBlock, 0};
    // The peer sent its close alert. A connection that just ends without one is not seen here,
    // only by whoever reads the socket.
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return {TlsIo::kClosed, 0};
    default:
      Fail("read");
      return {TlsIo::kFailed, 0};
  }
}

// Counts only bytes of a record already decrypted; records still waiting in the input buffer are
// covered by ReadReady.
size_t CallTls::PlaintextPending() const {
  const int n = SSL_pending(ssl_);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool CallTls::ReadReady() const {
  if (SSL_pending(ssl_) > 0) return true;
  // The library takes a record from the input as far as it has arrived and
  // processes it once it is whole. So while it has not taken everything up
  // to the end of the last whole record, the record it is on is whole and
  // the next Read processes it.
  const uint64_t taken = fed_ - BIO_ctrl_pending(in_);
  // Bytes fed minus bytes still buffered is what the library has taken. With two 305-byte records
  // fed and the first taken, 305 < 610 means a Read will make progress. With only 95 bytes of the
  // second fed, whole_end_ is 305 and the answer is false.
  return taken < whole_end_;
}

// May accept less than length, so the caller must send the rest again from the returned count.
TlsIoResult CallTls::Write(const uint8_t* data, size_t length) {
  if (failed_) return {TlsIo::kFailed, 0};
  // The limit is checked before encrypting, so one write may carry the buffer past it; later
  // writes then wait until TakeNetwork has drained enough.
  if (!done_ || NetworkPending() > kMaxOutputPending) return {TlsIo::kWouldBlock, 0};
  if (length == 0) return {TlsIo::kOk, 0};
  size_t n = 0;
  const int r = SSL_write_ex(ssl_, data, std::min(length, kMaxWrite), &n);
  if (r == 1) return {TlsIo::kOk, n};
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return {TlsIo::kWouldBlock, 0};
    default:
      Fail("write");
      return {TlsIo::kFailed, 0};
  }
}

// Only queues the close alert; the caller must still take it from the output and send it. The
// peer's own alert is not waited for. SSL_shutdown must not be called after a fatal error, hence
// the check.
void CallTls::Close() {
  if (failed_ || !done_) return;
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

uint16_t CallTls::suite() const {
  if (!done_) return 0;
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  // The two-byte number from the standard, such as 47 for AES128-SHA, which SuiteDisplayName turns
  // into text.
  return c != nullptr ? static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(c)) : 0;
}

// Gives an empty string before the handshake is done or when the session has no identifier. A
// 32-byte identifier becomes 64 hex digits, the master secret 96.
std::string CallTls::KeyLogLine() const {
  if (!done_) return {};
  const SSL_SESSION* session = SSL_get_session(ssl_);
  if (session == nullptr) return {};
  unsigned int id_length = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &id_length);
  unsigned char master[kMasterSecretSize];
  const size_t master_length = SSL_SESSION_get_master_key(session, master, sizeof master);
  if (id_length == 0 || master_length != kMasterSecretSize) return {};
  std::string line = "RSA Session-ID:" + Hex(id, id_length) + " Master-Key:" +
                     Hex(master, master_length) + "\r\n";
  OPENSSL_cleanse(master, sizeof master);
  return line;
}

// The result of the append is ignored, so a log that cannot be written does not disturb the call.
void CallTls::WriteKeyLog(const std::string& path) const {
  std::string line = KeyLogLine();
  if (!line.empty()) AppendKeyLog(path, line);
  OPENSSL_cleanse(line.data(), line.size());
}

bool AppendKeyLog(const std::string& path, std::string_view line) {
  // A relative path would depend on the daemon's working folder.
  if (path.empty() || path.front() != '/' || line.empty()) return false;
  // O_APPEND puts each write at the current end of the file, so ports sharing a log do not
  // overwrite each other. The mode counts only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // False after a short write, in which case part of the line may remain in the file.
  return done == line.size();
}

// ---------------------------------------------------------------------------
// Self-signed certificates

namespace {

// Encodes into memory first and then copies to the file. The untyped callback lets the key and the
// certificate share this code. The old content is already gone if encoding or writing fails.
bool WritePem(const std::string& path, unsigned mode, bool (*write)(BIO*, void*), void* what,
              std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // The mode of a file that existed before is set too.
  ::fchmod(fd, mode);
  BioPtr mem(BIO_new(BIO_s_mem()));
  bool ok = mem && write(mem.get(), what);
  char* data = nullptr;
  // Points into the BIO's own buffer, so mem must live until the loop ends, and the wipe below
  // clears the encoded key itself.
  const long size = ok ? BIO_get_mem_data(mem.get(), &data) : 0;
  size_t done = 0;
  while (ok && done < static_cast<size_t>(size)) {
    const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (data != nullptr) OPENSSL_cleanse(data, static_cast<size_t>(size));
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) ok = false;
  if (!ok) *error = path + ": cannot be written";
  return ok;
}

}  // namespace

// The certificate is valid from now for the given number of days and names itself as issuer. On
// failure the function returns false and puts the reason in error, which may be null.
bool MakeSelfSignedCertificate(const std::string& cert_path, const std::string& key_path,
                               std::string_view common_name, int days, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  PkeyPtr key(EVP_RSA_gen(2048));
  X509Ptr cert(X509_new());
  if (!key || !cert) {
    *error = "no key: " + TakeErrors();
    return false;
  }
  unsigned char serial[8];
  bool ok = RAND_bytes(serial, sizeof serial) == 1;
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
  ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // This name belongs to the certificate, so the entry added below changes the certificate
  // directly; the finished name is then copied as the issuer.
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
       X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr) != nullptr &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(common_name.data()),
                                  static_cast<int>(common_name.size()), -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both issuer and subject. Its public key must be set by now, because the
  // "hash" value is computed from it.
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = ok ? X509V3_EXT_conf_nid(nullptr, &v3, nid, value) : nullptr;
    ok = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
    // X509_add_ext stores a copy, so the extension is freed in each round, and a null one is
    // ignored.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    *error = "no certificate: " + TakeErrors();
    return false;
  }
  auto write_key = [](BIO* bio, void* k) {
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                    nullptr) == 1;
  };
  auto write_cert = [](BIO* bio, void* c) {
    return PEM_write_bio_X509(bio, static_cast<X509*>(c)) == 1;
  };
  // The key goes first, and the certificate is written only if that worked. If the second write
  // fails, the new key file stays in place.
  return WritePem(key_path, 0600, write_key, key.get(), error) &&
         WritePem(cert_path, 0644, write_cert, cert.get(), error);
}

}  // namespace portvane::modem
