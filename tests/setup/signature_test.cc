// The signature classifier on PE files the test builds, with PKCS#7
// signatures made by the openssl program.
#include "tools/setup/signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "tests/setup/setup_fixture.h"
#include "tests/support/test_env.h"

namespace portvane::setup {
namespace {

using setup_test::RunProgram;
using setup_test::RunResult;

// Builds small PE images in memory, attaches a certificate table to them and checks which class
// the classifier returns. Build lays out the headers and the table; the table's content comes from
// Pkcs7, which has openssl make a key, a certificate and a signature, or from Nested, which writes
// DER by hand. The tests keep two results apart: nullopt when no usable table of the right type is
// found, and kSignatureUnsigned when a table was walked without meeting a known usage. One test
// repeats the check through a file on disk and the setup program, and the last covers only the
// diagnosis text.
constexpr const char* kWhql = "1.3.6.1.4.1.311.10.3.39";
constexpr const char* kAttestation = "1.3.6.1.4.1.311.10.3.5.1";
constexpr const char* kCodeSigning = "codeSigning";

// PE fields are little-endian: 0x0200 is stored as 00 02. The string must already reach at + 1,
// since the index is not checked.
void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

struct Pe {
  bool plus = true;         // PE32+ (64-bit) or PE32
  // The certificate table is directory entry 4, so a count of 4 or less leaves no entry to point
  // to it.
  uint32_t directories = 16;
  std::optional<std::string> certificate;  // the WIN_CERTIFICATE's content
  uint16_t certificate_type = 2;           // PKCS signed data
};

// A PE file of headers only, with the certificate table after them.
std::string Build(const Pe& pe) {
  // The NT headers follow the 64-byte DOS header, which puts the optional header at 0x40 + 4 + 20
  // = 0x58. The damage tests below patch bytes by these same offsets.
  const size_t nt = 0x40, coff = nt + 4, opt = coff + 20;
  const size_t count_at = pe.plus ? 108 : 92;
  // With 16 directories this gives 108 + 4 + 128 = 240 bytes for PE32+ and 92 + 4 + 128 = 224 for
  // PE32.
  const size_t opt_size = count_at + 4 + 8 * pe.directories;
  std::string b(opt + opt_size, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3c, static_cast<uint32_t>(nt));
  std::memcpy(&b[nt], "PE\0\0", 4);
  Put16(b, coff, pe.plus ? 0x8664 : 0x14c);
  Put16(b, coff + 16, static_cast<uint16_t>(opt_size));
  Put16(b, opt, pe.plus ? 0x20b : 0x10b);
  Put32(b, opt + count_at, pe.directories);
  if (pe.certificate) {
    while (b.size() % 8) b.push_back('\0');
    const size_t at = b.size();
    std::string entry(8, '\0');
    // The entry's own length covers its 8-byte header and the content but not the padding, whereas
    // the directory size below includes the padding.
    Put32(entry, 0, static_cast<uint32_t>(8 + pe.certificate->size()));
    Put16(entry, 4, 0x0200);
    Put16(entry, 6, pe.certificate_type);
    entry += *pe.certificate;
    while (entry.size() % 8) entry.push_back('\0');
    b += entry;
    if (pe.directories > 4) {
      // Unlike the other directories, this one holds a file offset and not a virtual address, so
      // the position in the string is right as it is.
      Put32(b, opt + count_at + 4 + 8 * 4, static_cast<uint32_t>(at));
      Put32(b, opt + count_at + 4 + 8 * 4 + 4, static_cast<uint32_t>(entry.size()));
    }
  }
  return b;
}

// PKCS#7 signed data over content, by a certificate whose extended key
// usage lists usages.
std::string Pkcs7(const std::string& usages, const std::string& content = "driver image") {
  const std::string dir = testing::MakeTempDir("p7");
  RunResult r = RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/k.pem", "-out",
                     dir + "/c.pem", "-subj", "/CN=driver signer", "-days", "2", "-addext",
                     "extendedKeyUsage=" + usages});
  // EXPECT rather than ASSERT, because a function that returns a value cannot contain a fatal
  // assertion.
  EXPECT_EQ(r.status, 0) << r.output;
  testing::WriteFile(dir + "/data", content);
  // -nodetach puts the content inside the signature, which the octet string test needs, and
  // -binary keeps its bytes from being changed as text.
  r = RunProgram({"/usr/bin/openssl", "smime", "-sign", "-binary", "-nodetach", "-in", dir + "/data",
           "-signer", dir + "/c.pem", "-inkey", dir + "/k.pem", "-outform", "DER", "-out",
           dir + "/p7.der"});
  EXPECT_EQ(r.status, 0) << r.output;
  return testing::ReadFile(dir + "/p7.der");
}

TEST(SignatureClassifier, TheHighestUsageOfTheSignatureIsTheClass) {
  struct Case {
    std::string usages;
    int expected;
  };
  // The combined rows put the code signing usage first, so a classifier that stopped at the first
  // usage it met would fail them.
  const Case cases[] = {
      {kWhql, kSignatureWhql},
      {kAttestation, kSignatureAttestation},
      {kCodeSigning, kSignatureAuthenticode},
      {"serverAuth", kSignatureUnsigned},
      {std::string(kCodeSigning) + "," + kWhql + "," + kAttestation, kSignatureWhql},
      {std::string(kCodeSigning) + "," + kAttestation, kSignatureAttestation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usages);
    const std::string p7 = Pkcs7(c.usages);
    for (bool plus : {true, false}) {
      EXPECT_EQ(ClassifySignature(Build({.plus = plus, .certificate = p7})), c.expected);
    }
  }
}

// An octet string counts only when it holds exactly one constructed
// element: the signed content is such a string.
TEST(SignatureClassifier, OctetStringsAreEnteredOnlyWhenTheyHoldOneElement) {
  // A SEQUENCE of 12 bytes around an identifier of 10: 2 + 2 + 10 = 14 bytes in all.
  const std::string whql_sequence("\x30\x0c\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x0a\x03\x27", 14);
  EXPECT_EQ(ClassifySignature(Build({.certificate = Pkcs7("serverAuth", whql_sequence)})),
            kSignatureWhql);
  // The added zero byte follows the complete sequence, so the string holds more than one element
  // and only the certificate's serverAuth is left to count.
  EXPECT_EQ(ClassifySignature(Build({.certificate = Pkcs7("serverAuth", whql_sequence + '\0')})),
            kSignatureUnsigned);
}

TEST(SignatureClassifier, FilesWithoutASignatureOfThatKindAreNotClassified) {
  const std::string p7 = Pkcs7(kWhql);
  const std::string whole = Build({.certificate = p7});
  EXPECT_EQ(ClassifySignature(Build({})), std::nullopt) << "no certificate table";
  EXPECT_EQ(ClassifySignature(Build({.certificate = p7, .certificate_type = 1})), std::nullopt);
  EXPECT_EQ(ClassifySignature(Build({.directories = 4, .certificate = p7})), std::nullopt);
  // The directory still gives the full size, so the table now runs past the end of the file.
  EXPECT_EQ(ClassifySignature(whole.substr(0, whole.size() - 100)), std::nullopt) << "truncated";
  EXPECT_EQ(ClassifySignature(whole.substr(0, 0x50)), std::nullopt) << "cut in the headers";
  EXPECT_EQ(ClassifySignature(std::string(512, 'x')), std::nullopt) << "no PE file";
  // The PE signature starts at 0x40, so this changes its second letter.
  std::string bad_signature = whole;
  bad_signature[0x41] = 'X';
  EXPECT_EQ(ClassifySignature(bad_signature), std::nullopt);
  std::string bad_magic = whole;
  // 0x40 + 24 is the optional header's magic; 0x107 is neither the PE32 nor the PE32+ value.
  Put16(bad_magic, 0x40 + 24, 0x107);
  EXPECT_EQ(ClassifySignature(bad_magic), std::nullopt);
  EXPECT_EQ(ClassifySignatureFile(testing::TestDir() + "/missing.sys"), std::nullopt);

  // The same file from disk.
  testing::WriteFile(testing::TestDir() + "/Vanelink.sys", whole);
  EXPECT_EQ(ClassifySignatureFile(testing::TestDir() + "/Vanelink.sys"), kSignatureWhql);
  RunResult r = RunProgram({setup_test::SetupProgram(), "--classify", testing::TestDir() + "/Vanelink.sys"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "3 WHQL certified\n");
}

// The WHQL identifier below depth SEQUENCEs.
std::string Nested(int depth) {
  // Each round wraps what is there, so the string grows from the inside out. Up to 127 bytes the
  // length fits one byte: Nested(30) is 12 + 30 * 2 = 72 bytes long.
  std::string der("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x0a\x03\x27", 12);
  for (int i = 0; i < depth; ++i) {
    std::string outer("\x30", 1);
    if (der.size() < 128) {
      outer.push_back(static_cast<char>(der.size()));
    } else {
      // 0x82 announces two length bytes, high byte first. Nested(5000) ends at 19896 bytes, well
      // within the 65535 they can express.
      outer.push_back(static_cast<char>(0x82));
      outer.push_back(static_cast<char>(der.size() >> 8));
      outer.push_back(static_cast<char>(der.size() & 0xff));
    }
    der = outer + der;
  }
  return der;
}

TEST(SignatureClassifier, DeepOrDamagedEncodingsEndTheWalk) {
  EXPECT_EQ(ClassifySignature(Build({.certificate = Nested(30)})), kSignatureWhql);
  // Far deeper than any signature: the walk stops before it.
  EXPECT_EQ(ClassifySignature(Build({.certificate = Nested(5000)})), kSignatureUnsigned);
  // A length that runs past the table, and an indefinite length.
  std::string past = Nested(3);
  // The outermost length was 16, for 18 bytes in all; 127 reaches beyond the table.
  past[1] = static_cast<char>(0x7f);
  EXPECT_EQ(ClassifySignature(Build({.certificate = past})), kSignatureUnsigned);
  std::string indefinite = Nested(3);
  indefinite[1] = static_cast<char>(0x80);
  EXPECT_EQ(ClassifySignature(Build({.certificate = indefinite})), kSignatureUnsigned);
}

TEST(SignatureDiagnosis, TheTextNamesCodeMachineAndClass) {
  EXPECT_EQ(SignatureDiagnosis(577, {10, 0, true, true}, kSignatureAttestation),
            "The kernel-mode drivers were installed, but could not be started (code 577).\n\n"
            "This particular error code indicates that the kind of signature on a driver binary "
            "does not meet the minimum requirements in effect on the target computer.\n\n"
            "Additional information:\n"
            "- This is Windows 10.0 Workstation\n"
            "- Secure Boot is on\n"
            "- The driver binaries are attestation signed");
  // Without a class the text must leave out the line on the driver binaries altogether.
  const std::string unclassified = SignatureDiagnosis(577, {6, 3, false, false}, std::nullopt);
  EXPECT_NE(unclassified.find("- This is Windows 6.3 Server\n- Secure Boot is off"),
            std::string::npos);
  EXPECT_EQ(unclassified.find("driver binaries"), std::string::npos);
}

}  // namespace
}  // namespace portvane::setup
