// An in-process TLS-PSK server: OpenSSL's TLS 1.2 server over memory BIOs,
// restricted to PSK-AES128-CCM. Bytes from the client go in with Feed();
// what the server answers comes out of Take().
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tessel_test {

class OpenSslPeer {
 public:
  OpenSslPeer(std::vector<uint8_t> psk, std::string identity)
      : psk_(std::move(psk)), identity_(std::move(identity)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "PSK-AES128-CCM");
    // The PSK callback is a static function, so it finds its object through this pointer. The
    // pointer would go stale if the object were copied or moved, hence the deleted copy
    // operations.
    SSL_CTX_set_app_data(ctx_, this);
    SSL_CTX_set_psk_server_callback(ctx_, &OpenSslPeer::PskCallback);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both BIOs here. The destructor therefore frees only ssl_
    // and ctx_, and in_ and out_ must not be used after SSL_free.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~OpenSslPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  OpenSslPeer(const OpenSslPeer&) = delete;
  OpenSslPeer& operator=(const OpenSslPeer&) = delete;

  // Hands client bytes to the server and lets it make progress.
  void Feed(const uint8_t* data, size_t length) {
    if (length > 0) BIO_write(in_, data, static_cast<int>(length));
    // Once the handshake is done, new bytes just wait in in_ until Read() decrypts them. Before
    // that, a partial flight makes SSL_do_handshake return -1, and the stored error is then
    // SSL_ERROR_WANT_READ, which is normal. Success does not reset lastError_, so HandshakeDone()
    // is the test for completion.
    if (!SSL_is_init_finished(ssl_)) {
      int r = SSL_do_handshake(ssl_);
      if (r <= 0) lastError_ = SSL_get_error(ssl_, r);
    }
  }

  // Drains out_, so each byte is handed over once. BIO_read returns a value of zero or less when
  // the memory BIO is empty, which ends the loop.
  std::vector<uint8_t> Take() {
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    return bytes;
  }

  bool HandshakeDone() const { return SSL_is_init_finished(ssl_) == 1; }
  int LastError() const { return lastError_; }
  const std::string& SeenIdentity() const { return seenIdentity_; }

  // Application data the server received (after Feed of the records).
  std::string Read() {
    std::string text;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  // The encrypted record lands in out_; the caller has to fetch it with Take() and pass it to the
  // client.
  void Write(const std::string& text) {
    SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
  }
  void Shutdown() { SSL_shutdown(ssl_); }
  bool ReceivedShutdown() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

 private:
  static unsigned PskCallback(SSL* ssl, const char* identity, unsigned char* psk,
                              unsigned maxLength) {
    auto* self = static_cast<OpenSslPeer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    self->seenIdentity_ = identity != nullptr ? identity : "";
    // Returning 0 tells OpenSSL that there is no key, which makes the handshake fail instead of
    // overrunning the buffer.
    if (self->psk_.size() > maxLength) return 0;
    std::memcpy(psk, self->psk_.data(), self->psk_.size());
    return static_cast<unsigned>(self->psk_.size());
  }

  std::vector<uint8_t> psk_;
  std::string identity_;
  std::string seenIdentity_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  int lastError_ = 0;
};

}  // namespace tessel_test
