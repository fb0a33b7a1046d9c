// The seam between the modem's worker and the TLS of its calls: a per-port
// source of per-call ciphers, each a transform over memory (ciphertext in
// and out, plaintext in and out) that never touches a socket. The worker
// moves the bytes; the cipher only says what is pending and what it needs.
//
// The TLS build (OpenSSL, TLS 1.2) provides MakeCallCipherPort; without it
// no port has TLS and MakeCallCipherPort returns nullptr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/eventlog.h"

namespace portvane::modem {

class CallCipher {
 public:
  enum class Step : uint8_t { kDone, kWantInput, kFailed };
  enum class Io : uint8_t { kOk, kWouldBlock, kClosed, kFailed };
  struct Result {
    Io status = Io::kWouldBlock;
    size_t count = 0;
  };

  virtual ~CallCipher() = default;
  virtual Step Handshake() = 0;
  // Takes received ciphertext; returns how much it took.
  virtual size_t FeedNetwork(const uint8_t* data, size_t length) = 0;
  virtual size_t NetworkPending() const = 0;
  virtual size_t TakeNetwork(uint8_t* out, size_t capacity) = 0;
  virtual Result Read(uint8_t* out, size_t capacity) = 0;
  // Decrypted bytes not yet read, or a whole record fed and not processed.
  virtual bool ReadReady() const = 0;
  virtual Result Write(const uint8_t* data, size_t length) = 0;
  // The negotiated suite (0 before the handshake).
  virtual uint16_t suite() const = 0;
  // Appends the session's key log line to path (absolute paths only).
  virtual void WriteKeyLog(const std::string& path) const = 0;
};

// The driver-wide files of TLS calls (empty: not configured).
struct CallCipherFiles {
  std::string certificate_file;
  std::string private_key_file;
  std::string trusted_certificates_file;
};

class CallCipherPort {
 public:
  virtual ~CallCipherPort() = default;
  // nullptr: the state cannot be made ("out of memory for SSL context").
  virtual std::unique_ptr<CallCipher> Client(std::string_view peer) = 0;
  virtual std::unique_ptr<CallCipher> Server() = 0;
};

// The port's TLS context; nullptr when TLS is unavailable for the port (not
// configured, unusable files: then an event names the file).
std::unique_ptr<CallCipherPort> MakeCallCipherPort(const CallCipherFiles& files,
                                                   const eventlog::EventLog* log,
                                                   const std::string& port);

// The name &V1 shows for a negotiated suite ("none" for 0).
std::string CipherDisplayName(uint16_t suite);

}  // namespace portvane::modem
