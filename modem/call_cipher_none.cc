// A build without the TLS layer: no port has TLS.
#include "modem/call_cipher.h"

namespace portvane::modem {

std::unique_ptr<CallCipherPort> MakeCallCipherPort(const CallCipherFiles&,
                                                   const eventlog::EventLog*,
                                                   const std::string&) {
  return nullptr;
}

std::string CipherDisplayName(uint16_t suite) {
  switch (suite) {
    case 0: return "none";
    case 4: return "RC4-MD5";
    case 5: return "RC4-SHA";
    case 47: return "AES128-SHA";
    case 53: return "AES256-SHA";
  }
  return "???";
}

}  // namespace portvane::modem
