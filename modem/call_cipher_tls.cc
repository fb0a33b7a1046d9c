// The call cipher over the TLS layer (OpenSSL, TLS 1.2).
#include "modem/call_cipher.h"
#include "modem/call_tls.h"

namespace portvane::modem {
namespace {

// Forwards each call to the CallTls state it owns and only translates the result types, so all TLS
// behaviour and all limits are decided there.
class TlsCipher final : public CallCipher {
 public:
  explicit TlsCipher(std::unique_ptr<CallTls> tls) : tls_(std::move(tls)) {}
  Step Handshake() override {
    switch (tls_->Handshake()) {
      case TlsHandshake::kDone: return Step::kDone;
      case TlsHandshake::kWantInput: return Step::kWantInput;
      case TlsHandshake::kFailed: return Step::kFailed;
    }
    // Reached only by a value outside the three cases; it counts as a failure, so the call cannot
    // go on as if the handshake were done.
    return Step::kFailed;
  }
  size_t FeedNetwork(const uint8_t* data, size_t length) override {
    return tls_->FeedNetwork(data, length);
  }
  size_t NetworkPending() const override { return tls_->NetworkPending(); }
  size_t TakeNetwork(uint8_t* out, size_t capacity) override {
    return tls_->TakeNetwork(out, capacity);
  }
  Result Read(uint8_t* out, size_t capacity) override { return Convert(tls_->Read(out, capacity)); }
  bool ReadReady() const override { return tls_->ReadReady(); }
  Result Write(const uint8_t* data, size_t length) override {
    return Convert(tls_->Write(data, length));
  }
  uint16_t suite() const override { return tls_->suite(); }
  void WriteKeyLog(const std::string& path) const override { tls_->WriteKeyLog(path); }

 private:
  // The count is copied for each status, while the status starts as kWouldBlock from Result's
  // default and is then replaced by its namesake.
  static Result Convert(TlsIoResult r) {
    Result out;
    out.count = r.count;
    switch (r.status) {
      case TlsIo::kOk: out.status = Io::kOk; break;
      case TlsIo::kWouldBlock: out.status = Io::kWouldBlock; break;
      case TlsIo::kClosed: out.status = Io::kClosed; break;
      case TlsIo::kFailed: out.status = Io::kFailed; break;
    }
    return out;
  }
  std::unique_ptr<CallTls> tls_;
};

// Owns the port's TLS context. The ciphers it hands out use that context for the saved client
// session, so the port must outlive them.
class TlsPort final : public CallCipherPort {
 public:
  explicit TlsPort(std::unique_ptr<CallTlsContext> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<CallCipher> Client(std::string_view peer) override {
    auto t = CallTls::Client(*ctx_, peer);
    // A null state is passed on as a null cipher, which the interface defines as out of memory.
    return t ? std::make_unique<TlsCipher>(std::move(t)) : nullptr;
  }
  std::unique_ptr<CallCipher> Server() override {
    auto t = CallTls::Server(*ctx_);
    return t ? std::make_unique<TlsCipher>(std::move(t)) : nullptr;
  }

 private:
  std::unique_ptr<CallTlsContext> ctx_;
};

}  // namespace

std::unique_ptr<CallCipherPort> MakeCallCipherPort(const CallCipherFiles& files,
                                                   const eventlog::EventLog* log,
                                                   const std::string& port) {
  CallTlsFiles f;
  f.certificate_file = files.certificate_file;
  f.private_key_file = files.private_key_file;
  f.trusted_certificates_file = files.trusted_certificates_file;
  auto ctx = CallTlsContext::Create(f, log, port);
  // Create has already logged an unusable file by now; here a missing context just becomes a
  // missing port.
  return ctx ? std::make_unique<TlsPort>(std::move(ctx)) : nullptr;
}

std::string CipherDisplayName(uint16_t suite) {
  // Zero is answered here because SuiteDisplayName has no case of its own for it and would look it
  // up as a real suite.
  return suite == 0 ? std::string("none") : std::string(SuiteDisplayName(suite));
}

}  // namespace portvane::modem
