// TLS with certificates for modem calls (OpenSSL 3, TLS 1.2 exactly).
//
// CallTlsContext: one per modem port, made at port creation from the
// driver-wide certificate, key and trusted-certificate files; it acts as
// client and as server and keeps a cache of one TLS session.
//
// CallTls: the TLS state of one call, client or server. It is a transform:
// it never touches a socket. The worker feeds it the ciphertext it received
// (FeedNetwork), sends what it has to send (TakeNetwork, NetworkPending) and
// moves plaintext in and out (Write, Read). "Nothing now" is kWantInput /
// kWouldBlock, a normal outcome, not an error. The first failure sticks:
// once a call has failed, every later operation reports kFailed.
//
// After every call of Handshake, Read or Write the caller sends what
// NetworkPending() reports: the TLS layer may have produced records (its
// handshake flights, alerts) also when the call itself moved no plaintext.
//
// Threads: a context and its calls are used by the port's worker thread
// only (OpenSSL's own objects are thread-safe, the session cache here is
// not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/eventlog.h"

// OpenSSL's types, declared here so that users of this header need not see
// OpenSSL's headers.
struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;
struct bio_st;

namespace portvane::modem {

// The driver-wide settings the context is made from (paths as configured;
// empty = not set).
struct CallTlsFiles {
  std::string certificate_file;           // `TlsCertificateFile`: X.509, PEM or DER
  std::string private_key_file;           // `TlsPrivateKeyFile`: the matching key, PEM or DER
  std::string trusted_certificates_file;  // `TlsTrustedCertificatesFile`: PEM, one or more
};

// Event logged when the certificate or the key cannot be used: %2 the port,
// %4 the file. Unique values: kUniqueTlsCertificate, kUniqueTlsKey.
inline constexpr uint32_t kMsgTlsFileUnusable = 0xa00400d0;
inline constexpr uint32_t kUniqueTlsCertificate = 540;
inline constexpr uint32_t kUniqueTlsKey = 541;

// TLS suite numbers that &V1 names with their short names.
inline constexpr uint16_t kSuiteRc4Md5 = 0x0004;
inline constexpr uint16_t kSuiteRc4Sha = 0x0005;
inline constexpr uint16_t kSuiteAes128Sha = 0x002f;
inline constexpr uint16_t kSuiteAes256Sha = 0x0035;

// The name &V1 shows for a negotiated suite (0 = a plain call is not a
// suite: the caller shows "none"): "RC4-MD5" (4), "RC4-SHA" (5),
// "AES128-SHA" (47), "AES256-SHA" (53); any other suite by its standard
// name (e.g. "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"); "???" for a number
// the TLS library does not know.
std::string_view SuiteDisplayName(uint16_t suite);

class CallTls;

class CallTlsContext {
 public:
  // Makes the context. Returns nullptr when TLS is unavailable for the port:
  // neither certificate nor key is configured (no event), or one of them
  // cannot be read, parsed or used (missing, unreadable, wrong format,
  // encrypted, too weak for the library's default security level, or a key
  // that does not match the certificate): then an entry kMsgTlsFileUnusable
  // naming that file is written to log (when log is not null) for port.
  //
  // An empty, missing or unreadable trusted-certificates file leaves the
  // context usable with nothing trusted: every outgoing call then fails its
  // certificate check, while incoming calls still work.
  //
  // Both roles speak TLS 1.2 only (lowest and highest version), with the
  // library's default suites and default security level; session tickets
  // are off, so the answering side always assigns a session identifier and
  // keeps the last session in its cache of one.
  static std::unique_ptr<CallTlsContext> Create(const CallTlsFiles& files,
                                                const eventlog::EventLog* log,
                                                const std::string& port);
  ~CallTlsContext();
  CallTlsContext(const CallTlsContext&) = delete;
  CallTlsContext& operator=(const CallTlsContext&) = delete;

  // How many certificates the trusted file contributed (0 = trusts nothing).
  size_t trusted_count() const { return trusted_count_; }

 private:
  friend class CallTls;
  CallTlsContext() = default;

  ssl_ctx_st* client_ = nullptr;  // verifies the answering side
  ssl_ctx_st* server_ = nullptr;  // presents the certificate; server session cache of one
  // Client side of the cache of one session: the last session a call to
  // client_peer_ completed, offered again to the same peer only.
  ssl_session_st* client_session_ = nullptr;
  std::string client_peer_;
  size_t trusted_count_ = 0;
};

// Outcome of a handshake step.
enum class TlsHandshake : uint8_t {
  kDone,       // complete (also on every later call); send NetworkPending()
  kWantInput,  // send NetworkPending(), then wait for more network input
  kFailed,     // failed (protocol error, alert, certificate check); sticky
};

// Outcome of Read and Write.
enum class TlsIo : uint8_t {
  kOk,          // count bytes moved (0 only for a Write of nothing)
  kWouldBlock,  // nothing now: Read needs more input, Write has too much unsent
  kClosed,      // Read: the peer closed the TLS connection (close_notify)
  kFailed,      // a TLS error; sticky
};

struct [[nodiscard]] TlsIoResult {
  TlsIo status = TlsIo::kWouldBlock;
  size_t count = 0;
};

class CallTls {
 public:
  // Ciphertext the call buffers at most before FeedNetwork takes no more
  // (room for one whole record of the largest size plus the next one's
  // start).
  static constexpr size_t kMaxInputPending = 32 * 1024;
  // Ciphertext not yet taken above which Write takes no more plaintext.
  static constexpr size_t kMaxOutputPending = 16 * 1024;
  // The most plaintext one Write takes.
  static constexpr size_t kMaxWrite = 16 * 1024;

  // Connection state for the calling side. peer names the dialled address
  // (e.g. "10.0.0.5:8043"): the context's cached session is offered when it
  // came from the same peer; empty = never resume. Returns nullptr when the
  // library cannot make the state ("out of memory for SSL context").
  static std::unique_ptr<CallTls> Client(CallTlsContext& context, std::string_view peer = {});
  // Connection state for the answering side; nullptr as for Client.
  static std::unique_ptr<CallTls> Server(CallTlsContext& context);

  ~CallTls();
  CallTls(const CallTls&) = delete;
  CallTls& operator=(const CallTls&) = delete;

  bool is_client() const { return is_client_; }

  // Advances the handshake with what has been fed.
  TlsHandshake Handshake();
  bool handshake_done() const { return done_; }
  bool failed() const { return failed_; }

  // Hands received ciphertext to the TLS layer; returns how many bytes it
  // took (fewer than length once kMaxInputPending bytes wait: feed the rest
  // after reading plaintext).
  size_t FeedNetwork(const uint8_t* data, size_t length);
  // Ciphertext fed and not yet taken by the TLS library (which itself holds
  // at most the part of one record beyond this).
  size_t InputPending() const;

  // Ciphertext waiting to be sent.
  size_t NetworkPending() const;
  // Moves up to capacity bytes of it to out; returns the count.
  size_t TakeNetwork(uint8_t* out, size_t capacity);

  // Reads decrypted bytes (only after the handshake; before it kWouldBlock).
  TlsIoResult Read(uint8_t* out, size_t capacity);
  // Decrypted bytes of the current record not yet read: Read returns them
  // without more input.
  size_t PlaintextPending() const;
  // True when Read has work without more network input: decrypted bytes
  // wait, or a whole record has been fed and not yet processed. A record of
  // which only a part has arrived does not count: it needs the network.
  bool ReadReady() const;

  // Encrypts up to kMaxWrite bytes of data (only after the handshake; before
  // it kWouldBlock); kWouldBlock while more than kMaxOutputPending bytes
  // wait to be sent.
  TlsIoResult Write(const uint8_t* data, size_t length);

  // Queues a close_notify alert (NetworkPending grows); nothing before the
  // handshake or after a failure. A call's session stays in the cache of
  // one for resumption only when the call was closed this way before it is
  // released (also after the peer's close): a call that ends without it may
  // have been cut off, and its session is dropped.
  void Close();

  // After the handshake: the negotiated suite's number (0 before).
  uint16_t suite() const;
  // The key log line of the session: "RSA Session-ID:" + the session
  // identifier as upper-case hex + " Master-Key:" + the 48-byte master
  // secret as 96 upper-case hex digits + "\r\n". Empty before the handshake
  // or when the answering side assigned no session identifier.
  std::string KeyLogLine() const;
  // Appends KeyLogLine() to path (see AppendKeyLog); nothing when empty.
  void WriteKeyLog(const std::string& path) const;

  // What went wrong, for debug output ("" while nothing has).
  const std::string& failure() const { return failure_; }

 private:
  CallTls(CallTlsContext& context, bool is_client);
  // The connection state of either role over two memory buffers; nullptr
  // when the library cannot make it.
  static std::unique_ptr<CallTls> NewState(CallTlsContext& context, bool is_client);
  void Fail(const char* what);

  CallTlsContext& context_;
  ssl_st* ssl_ = nullptr;
  bio_st* in_ = nullptr;   // fed ciphertext (owned by ssl_)
  bio_st* out_ = nullptr;  // ciphertext to send (owned by ssl_)
  std::string peer_;       // the dialled peer, for the session cache
  // Record boundaries of the fed stream, so that ReadReady can tell a whole
  // record from a part: bytes fed in all, the end of the last whole record,
  // and the header or body bytes still missing of the current one.
  uint64_t fed_ = 0;
  uint64_t whole_end_ = 0;
  uint8_t header_[5] = {};
  size_t header_have_ = 0;
  size_t body_left_ = 0;
  bool is_client_ = false;
  bool done_ = false;
  bool failed_ = false;
  std::string failure_;
};

// Appends line to the key log file at path. Written only when path is
// absolute; a missing file is created with mode 0600 (it holds session
// secrets). Errors are ignored. Returns true when the line was written.
bool AppendKeyLog(const std::string& path, std::string_view line);

// Makes a self-signed X.509 certificate (RSA 2048, SHA-256, valid for
// days days from now, subject and issuer CN=common_name) and its key, both
// in PEM, at cert_path and key_path (the key with mode 0600). Returns false
// with *error set when it cannot.
bool MakeSelfSignedCertificate(const std::string& cert_path, const std::string& key_path,
                               std::string_view common_name, int days, std::string* error);

}  // namespace portvane::modem
