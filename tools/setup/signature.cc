/*
 * Finds the highest kind of signature a PE driver file carries and words the message for a start
 * refused because of it. Control goes from the file's bytes through the PE headers to the
 * certificate table, with each offset checked against the buffer before it is read. The
 * certificate's DER is then walked recursively, and one shared best value rises with each higher
 * identifier found. Identifiers are only looked up; no digest or certificate chain is verified
 * here. The machine facts are gathered separately and meet the class only in the diagnosis text.
 */
#include "tools/setup/signature.h"

#include <sys/utsname.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/setup/files.h"

namespace portvane::setup {
namespace {

constexpr const char* kOidWhql = "1.3.6.1.4.1.311.10.3.39";
constexpr const char* kOidAttestation = "1.3.6.1.4.1.311.10.3.5.1";
constexpr const char* kOidCodeSigning = "1.3.6.1.5.5.7.3.3";

constexpr uint16_t kPe32Magic = 0x10b;
constexpr uint16_t kPe32PlusMagic = 0x20b;
constexpr uint16_t kCertTypePkcsSignedData = 2;
constexpr uint32_t kCertificateTableIndex = 4;
// Nesting deeper than any real signature: the walk stops there.
constexpr int kMaxDepth = 64;

// Little-endian read without a bounds check: the caller must know that at + 2 bytes exist. The
// bytes 0b 02 give 0x20b. The uint8_t casts keep bytes from 0x80 up from being sign-extended.
uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
// The upper half is widened to uint32_t before the shift, since shifting it as a promoted int
// could overflow.
uint32_t U32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(U16(b, at)) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
}

// One DER element: tag byte, content position and length.
struct Tlv {
  uint8_t tag = 0;
  size_t content = 0;
  size_t length = 0;
  size_t end() const { return content + length; }
};

// Reads the element at pos within [pos, limit). Only definite lengths of up
// to four bytes are read; anything else ends the walk there.
bool ReadTlv(std::string_view der, size_t pos, size_t limit, Tlv* out) {
  if (pos + 2 > limit) return false;
  uint8_t tag = static_cast<uint8_t>(der[pos]);
  if ((tag & 0x1f) == 0x1f) return false;  // multi-byte tags do not occur here
  uint8_t first = static_cast<uint8_t>(der[pos + 1]);
  size_t p = pos + 2;
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    // Long form: the low seven bits count the length bytes that follow, most significant first. 82
    // 01 0a means two bytes and a length of 266. A count of 0 is the indefinite form, which is
    // refused.
    size_t n = first & 0x7f;
    if (n == 0 || n > 4 || p + n > limit) return false;
    for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<uint8_t>(der[p + i]);
    p += n;
  }
  // The checks above keep p at or below limit, so the subtraction cannot wrap, whereas p + len
  // could where size_t has 32 bits.
  if (len > limit - p) return false;
  out->tag = tag;
  out->content = p;
  out->length = len;
  return true;
}

// Decodes base-128 numbers in which a set high bit means that more bytes follow. 82 37 gives 2 *
// 128 + 55 = 311.
std::string OidText(std::string_view b) {
  if (b.empty()) return {};
  std::string out;
  uint64_t v = 0;
  bool first = true;
  for (size_t i = 0; i < b.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(b[i]);
    // Tested before the shift, which would otherwise drop high bits; a number too large for 64
    // bits gives up the whole identifier.
    if (v > (UINT64_MAX >> 7)) return {};
    v = v << 7 | (c & 0x7f);
    if (c & 0x80) continue;
    if (first) {
      // The first number packs two arcs as 40 * a + b, with a at most 2. So 43 becomes "1.3", and
      // 120 becomes "2.40", not "3.0".
      uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      out = std::to_string(a) + "." + std::to_string(v - a * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  return out;
}

// Visits the sibling elements in [pos, limit) and recurses into nested ones. An unreadable element
// ends only its own level; the caller goes on after the enclosing element. Each element takes at
// least two bytes, so the loop always advances.
void Walk(std::string_view der, size_t pos, size_t limit, int depth, int* best) {
  if (depth > kMaxDepth) return;
  while (pos < limit) {
    Tlv t;
    if (!ReadTlv(der, pos, limit, &t)) return;
    if (t.tag & 0x20) {
      Walk(der, t.content, t.end(), depth + 1, best);
    } else if (t.tag == 0x06) {
      std::string oid = OidText(der.substr(t.content, t.length));
      int c = oid == kOidWhql          ? kSignatureWhql
              : oid == kOidAttestation ? kSignatureAttestation
              : oid == kOidCodeSigning ? kSignatureAuthenticode
                                       : kSignatureUnsigned;
      // This relies on the kSignature constants rising with rank: a file with both the code
      // signing and the WHQL identifier ends at 3, in whatever order they appear.
      if (c > *best) *best = c;
    } else if (t.tag == 0x04) {
      // X.509 wraps extension values, the extended key usages among them, in octet strings, so
      // their identifiers would be missed without this step. Requiring one constructed element to
      // fill the string exactly keeps most plain binary data from being walked.
      Tlv inner;
      if (ReadTlv(der, t.content, t.end(), &inner) && (inner.tag & 0x20) &&
          inner.end() == t.end())
        Walk(der, t.content, t.end(), depth + 1, best);
    }
    pos = t.end();
  }
}

}  // namespace

std::optional<int> ClassifySignature(std::string_view b) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
  // Offsets are held in 64 bits so that sums of 32-bit fields from the file cannot wrap past the
  // size checks.
  const uint64_t pe = U32(b, 0x3c);
  constexpr uint64_t kCoffSize = 20;
  if (pe + 4 + kCoffSize > b.size() || b.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return std::nullopt;
  const uint64_t coff = pe + 4;
  const uint64_t opt = coff + kCoffSize;
  const uint64_t opt_size = U16(b, coff + 16);
  if (opt_size < 2 || opt + opt_size > b.size()) return std::nullopt;
  const uint16_t magic = U16(b, opt);
  // Offset of the directory count within the optional header; the eight-byte entries follow it.
  // For PE32+ the certificate entry is at 108 + 4 + 4 * 8 = 144.
  uint64_t count_at = 0;
  if (magic == kPe32Magic)
    count_at = 92;
  else if (magic == kPe32PlusMagic)
    count_at = 108;
  else
    return std::nullopt;
  if (count_at + 4 > opt_size) return std::nullopt;
  const uint32_t dirs = U32(b, opt + count_at);
  const uint64_t dir_at = count_at + 4 + 8ull * kCertificateTableIndex;
  if (dirs <= kCertificateTableIndex || dir_at + 8 > opt_size) return std::nullopt;
  // The certificate table's "address" is a file offset.
  const uint64_t cert = U32(b, opt + dir_at);
  const uint64_t cert_size = U32(b, opt + dir_at + 4);
  if (cert == 0 || cert_size < 8 || cert + cert_size > b.size()) return std::nullopt;
  // The length includes the eight-byte header, hence the minimum of 8 and the DER starting at cert
  // + 8. Only the first certificate in the table is looked at.
  const uint64_t length = U32(b, cert);
  if (length < 8 || length > cert_size) return std::nullopt;
  if (U16(b, cert + 6) != kCertTypePkcsSignedData) return std::nullopt;
  int best = kSignatureUnsigned;
  const size_t der = static_cast<size_t>(cert + 8);
  Walk(b, der, static_cast<size_t>(cert + length), 0, &best);
  return best;
}

std::optional<int> ClassifySignatureFile(const std::string& path) {
  std::string data;
  if (!ReadWholeFile(path, &data, 256u << 20)) return std::nullopt;
  return ClassifySignature(data);
}

const char* SignatureClassName(int c) {
  switch (c) {
    case kSignatureAuthenticode: return "Authenticode signed";
    case kSignatureAttestation: return "attestation signed";
    case kSignatureWhql: return "WHQL certified";
    default: return "unsigned";
  }
}

MachineFacts ReadMachineFacts() {
  MachineFacts f;
  struct utsname u;
  // A release such as "6.8.0-45-generic" gives 6 and 8; if uname fails, both stay 0.
  if (uname(&u) == 0) std::sscanf(u.release, "%d.%d", &f.major, &f.minor);
  // The firmware's SecureBoot variable: four attribute bytes, then the value.
  std::string var;
  // When the variable cannot be read, secure_boot stays false, so the diagnosis reports "off" in
  // that case too.
  if (ReadWholeFile("/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c",
                    &var, 64) &&
      var.size() >= 5)
    f.secure_boot = var[4] != 0;
  return f;
}

std::string SignatureDiagnosis(Win32Error code, const MachineFacts& facts,
                               std::optional<int> driver_class) {
  char line[256];
  std::string t;
  std::snprintf(line, sizeof line,
                "The kernel-mode drivers were installed, but could not be started (code %d).",
                static_cast<int>(code));
  t += line;
  t += "\n\n";
  t += "This particular error code indicates that the kind of signature on a driver binary does "
       "not meet the minimum requirements in effect on the target computer.";
  t += "\n\nAdditional information:\n";
  std::snprintf(line, sizeof line, "- This is Windows %d.%d %s", facts.major, facts.minor,
                facts.workstation ? "Workstation" : "Server");
  t += line;
  t += "\n";
  t += facts.secure_boot ? "- Secure Boot is on" : "- Secure Boot is off";
  // Tests for presence, not value: class 0 still prints "unsigned", while an unclassified driver
  // gets no line.
  if (driver_class) {
    t += "\n- The driver binaries are ";
    t += SignatureClassName(*driver_class);
  }
  return t;
}

}  // namespace portvane::setup
