// The driver-signature diagnosis: what kind of signature a driver file
// carries, and the text that explains a start refused for its signature.
//
// A file is classified from its PE headers (a 32-bit or 64-bit optional
// header with at least five data directories): the certificate table entry
// names a WIN_CERTIFICATE; when its type is PKCS signed data (2), the DER of
// the PKCS#7 content is walked (into constructed elements, and into octet
// strings that hold exactly one constructed element) and every object
// identifier is looked up. The class is the highest found:
//   3 "WHQL certified"      1.3.6.1.4.1.311.10.3.39
//   2 "attestation signed"  1.3.6.1.4.1.311.10.3.5.1
//   1 "Authenticode signed" 1.3.6.1.5.5.7.3.3 (code signing)
//   0 "unsigned"            none of them
// A file that cannot be read, is no PE file, or has no certificate of that
// type is not classified (nullopt).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win32_error.h"

namespace portvane::setup {

inline constexpr int kSignatureUnsigned = 0;
inline constexpr int kSignatureAuthenticode = 1;
inline constexpr int kSignatureAttestation = 2;
inline constexpr int kSignatureWhql = 3;

std::optional<int> ClassifySignature(std::string_view file_bytes);
std::optional<int> ClassifySignatureFile(const std::string& path);

// The class's name (strings 240 to 243).
const char* SignatureClassName(int signature_class);

// What the diagnosis says about the machine.
struct MachineFacts {
  int major = 0;
  int minor = 0;
  bool workstation = true;
  bool secure_boot = false;
};
MachineFacts ReadMachineFacts();

// The text of the "Setup Error" message for a start refused with code.
std::string SignatureDiagnosis(Win32Error code, const MachineFacts& facts,
                               std::optional<int> driver_class);

}  // namespace portvane::setup
