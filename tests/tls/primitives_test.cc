// Known answers for the primitives, and both AES variants checked against
// OpenSSL on random inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/core_names.h>

#include <random>
#include <string>
#include <vector>

#include "tests/tls/hex.h"
#include "tls/aes.h"
#include "tls/ccm.h"
#include "tls/hmac.h"
#include "tls/sha256.h"
#include "tls/util.h"

namespace {

using tessel_test::Bytes;
using tessel_test::Hex;
using tessel_test::Range;
using tessel_test::ToHex;

// One-shot digest as lowercase hex, the reference that the split test compares with.
std::string Sha(const Bytes& data) {
  TesselSha256 ctx;
  tessel_sha256_init(&ctx);
  tessel_sha256_update(&ctx, data.data(), data.size());
  uint8_t d[32];
  tessel_sha256_final(&ctx, d);
  return ToHex(d, 32);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(TesselSha256, KnownAnswers) {
  EXPECT_EQ(Sha({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha(Text("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha(Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha(Bytes(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The 200 bytes span three 64-byte blocks and 8 bytes more, so the cuts at 0, 7, 14 and so on up
// to 196 leave the context with many different fill levels, such as 63 bytes at cut 63 and 6 bytes
// in the second block at cut 70.
TEST(TesselSha256, AnySplitAndCopyMidwayGiveTheSameDigest) {
  Bytes data = Range(0, 200);
  std::string whole = Sha(data);
  for (size_t cut = 0; cut <= data.size(); cut += 7) {
    TesselSha256 ctx;
    tessel_sha256_init(&ctx);
    tessel_sha256_update(&ctx, data.data(), cut);
    // Plain assignment has to be enough to duplicate the state: a context that pointed into itself
    // or to shared storage would let the two continuations disturb each other.
    TesselSha256 fork = ctx;  // a copy taken midway continues on its own
    // The fork gets the rest byte by byte while ctx gets it in one call, so both ways of crossing
    // a block boundary must lead to the same digest.
    for (size_t i = cut; i < data.size(); ++i) tessel_sha256_update(&fork, &data[i], 1);
    tessel_sha256_update(&ctx, data.data() + cut, data.size() - cut);
    uint8_t a[32], b[32];
    tessel_sha256_final(&ctx, a);
    tessel_sha256_final(&fork, b);
    EXPECT_EQ(ToHex(a, 32), whole) << cut;
    EXPECT_EQ(ToHex(b, 32), whole) << cut;
  }
}

// The order of calls matters: key bytes go in up to tessel_hmac_key_finish, message bytes only
// after it. An n below 32 asks for a shortened MAC, as the 16-byte case in the RFC 4231 table
// does; n must not exceed 32, the size of mac.
std::string Hmac(const Bytes& key, const Bytes& data, size_t n = 32) {
  uint8_t mac[32];
  TesselHmac ctx;
  tessel_hmac_begin(&ctx, key.data(), key.size());
  tessel_hmac_key_finish(&ctx);
  tessel_hmac_update(&ctx, data.data(), data.size());
  tessel_hmac_final(&ctx, mac, n);
  return ToHex(mac, n);
}

std::string OpenSslHmac(const Bytes& key, const Bytes& data) {
  uint8_t mac[32];
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac, &n);
  return ToHex(mac, n);
}

// The keys run from 4 bytes to 131 bytes. The last two exceed the 64-byte SHA-256 block, so HMAC
// replaces them by their digest before use.
TEST(TesselHmacSha256, Rfc4231) {
  struct Case {
    Bytes key, data;
    // Number of MAC bytes to ask for; mac holds twice as many hex digits.
    size_t length;
    const char* mac;
  } cases[] = {
      {Bytes(20, 0x0b), Text("Hi There"), 32,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Text("Jefe"), Text("what do ya want for nothing?"), 32,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), 32,
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Range(1, 25), Bytes(50, 0xcd), 32,
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(20, 0x0c), Text("Test With Truncation"), 16, "a3b6167473100ee06e0c796c2955552b"},
      {Bytes(131, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"), 32,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       Text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       32, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hmac(c.key, c.data, c.length), c.mac);
}

// HMAC uses a key of up to 64 bytes as it is, padded with zeros, and hashes a longer one first.
// This test walks over that boundary, both with keys given whole and with keys added in pieces.
TEST(TesselHmacSha256, KeysAroundOneBlock) {
  Bytes data = Text("message");
  Bytes key64 = Range(0x40, 64);
  Bytes key65 = Range(0x40, 65);
  EXPECT_EQ(Hmac(key64, data), OpenSslHmac(key64, data));
  EXPECT_EQ(Hmac(key65, data), OpenSslHmac(key65, data));
  // A 65-byte key is used as its digest.
  uint8_t digest[32];
  TesselSha256 sha;
  tessel_sha256_init(&sha);
  tessel_sha256_update(&sha, key65.data(), key65.size());
  tessel_sha256_final(&sha, digest);
  EXPECT_EQ(Hmac(key65, data), Hmac(Bytes(digest, digest + 32), data));
  // Guards against a 64-byte key being cut to its first 32 bytes, which would still give a
  // plausible MAC.
  EXPECT_NE(Hmac(key64, data), Hmac(Bytes(key64.begin(), key64.begin() + 32), data));

  // 64 + 1 pieces, and pieces of every size, give the one-piece result.
  for (size_t length : {63u, 64u, 65u, 130u}) {
    // Lengths 63 and 64 stay on the unhashed path, while 65 and 130 need hashing. With 130 bytes
    // the key also fills more than two blocks.
    Bytes key = Range(7, length);
    for (size_t piece = 1; piece <= length; ++piece) {
      TesselHmac ctx;
      // Starting with a null key of length 0 is valid and means that the whole key arrives through
      // tessel_hmac_key_add.
      tessel_hmac_begin(&ctx, nullptr, 0);
      for (size_t at = 0; at < length; at += piece) {
        // The last piece is cut to what remains: length 65 with piece 64 adds 64 bytes and then 1.
        tessel_hmac_key_add(&ctx, key.data() + at, std::min(piece, length - at));
      }
      tessel_hmac_key_finish(&ctx);
      tessel_hmac_update(&ctx, data.data(), data.size());
      uint8_t mac[32];
      tessel_hmac_final(&ctx, mac, 32);
      // ASSERT stops at the first mismatch, so one defect does not print a failure for hundreds of
      // piece sizes.
      ASSERT_EQ(ToHex(mac, 32), OpenSslHmac(key, data)) << length << " in pieces of " << piece;
    }
  }
  // Here begin itself fills the block exactly, and the one byte added afterwards must turn the key
  // into a hashed one. At 64 bytes the code cannot know yet which path applies.
  TesselHmac split;
  tessel_hmac_begin(&split, key65.data(), 64);
  tessel_hmac_key_add(&split, key65.data() + 64, 1);
  tessel_hmac_key_finish(&split);
  // Once the key is finished, no raw key bytes may stay in the context. The MAC computed below
  // shows that the wiped buffer is no longer needed.
  for (uint8_t b : split.keyBlock) EXPECT_EQ(b, 0) << "key buffer wiped";
  tessel_hmac_update(&split, data.data(), data.size());
  uint8_t mac[32];
  tessel_hmac_final(&split, mac, 32);
  EXPECT_EQ(ToHex(mac, 32), Hmac(key65, data));
}

// Reference PRF from OpenSSL's TLS1-PRF with SHA-256. The KDF is given one seed, so the label is
// placed in front of it, which matches the TLS 1.2 definition that hashes label and seed joined
// together.
Bytes OpenSslPrf(const Bytes& secret, const std::string& label, const Bytes& seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  Bytes full = Text(label);
  full.insert(full.end(), seed.begin(), seed.end());
  // The parameter constructors take non-const pointers, hence the casts; the derivation only reads
  // these inputs. The array refers to secret and full without copying them, so both must live
  // until EVP_KDF_derive returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// tessel_prf takes an HMAC context that is already keyed with the secret, not the secret itself,
// so the key must be finished first. The label's length is passed explicitly and leaves out the
// terminating zero.
Bytes Prf(const Bytes& secret, const std::string& label, const Bytes& seed, size_t n) {
  TesselHmac key;
  tessel_hmac_begin(&key, secret.data(), secret.size());
  tessel_hmac_key_finish(&key);
  Bytes out(n);
  tessel_prf(&key, label.data(), label.size(), seed.data(), seed.size(), out.data(), n);
  return out;
}

TEST(TesselPrf, KnownAnswerAndLengths) {
  Bytes secret = Hex("9b63232436de25e783fae7d5b7c17e88");
  Bytes seed = Hex("a0ba9f936cda311827a6f796ffd5198c");
  // 100 bytes take three whole 32-byte HMAC outputs and 4 bytes of a fourth, so the chaining from
  // one block to the next is checked too.
  EXPECT_EQ(ToHex(Prf(secret, "test label", seed, 100)),
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a4"
            "6b4e14baf9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d1"
            "22ee42c5a72e5a5110fff70187347b66");
  // The lengths sit around multiples of the 32-byte output block: 32 ends exactly on one, 33 needs
  // a single byte of the second and 65 a single byte of the third.
  for (size_t n : {1u, 12u, 32u, 33u, 40u, 48u, 64u, 65u}) {
    EXPECT_EQ(Prf(secret, "key expansion", seed, n), OpenSslPrf(secret, "key expansion", seed, n))
        << n;
  }
  // 40 bytes: one whole block and the first 8 of the next; 48: and 16.
  Bytes longer = Prf(secret, "x", seed, 64);
  EXPECT_EQ(Prf(secret, "x", seed, 40), Bytes(longer.begin(), longer.begin() + 40));
  EXPECT_EQ(Prf(secret, "x", seed, 48), Bytes(longer.begin(), longer.begin() + 48));
}

// The portable variant is in the list on every machine. tessel_aes_ni() returns null where it
// cannot be used, and the tests that loop over this list then cover the portable code alone.
std::vector<const TesselAesVariant*> Variants() {
  std::vector<const TesselAesVariant*> v{&tessel_aes_portable()};
  if (tessel_aes_ni() != nullptr) v.push_back(tessel_aes_ni());
  return v;
}

// Expands the key anew for each call and encrypts in place in b. The block must be exactly 16
// bytes: a longer one would overrun b, and a shorter one would leave part of it uninitialized.
std::string AesEncrypt(const TesselAesVariant& aes, const Bytes& key, const Bytes& block) {
  TesselAesKey k;
  aes.expand(&k, key.data());
  uint8_t b[16];
  std::copy(block.begin(), block.end(), b);
  aes.encrypt(&k, b);
  return ToHex(b, 16);
}

TEST(TesselAes128, Fips197BothVariants) {
  // The AES-NI variant needs both CPU features. If either is absent, the portable variant must be
  // the active one.
  if (__builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1")) {
    ASSERT_NE(tessel_aes_ni(), nullptr);
    // Variants are compared by address, so each accessor has to return the same object on every
    // call.
    EXPECT_EQ(&tessel_aes_active(), tessel_aes_ni());
  } else {
    EXPECT_EQ(&tessel_aes_active(), &tessel_aes_portable());
  }
  for (const TesselAesVariant* aes : Variants()) {
    SCOPED_TRACE(aes->name);
    EXPECT_EQ(AesEncrypt(*aes, Hex("000102030405060708090a0b0c0d0e0f"),
                         Hex("00112233445566778899aabbccddeeff")),
              "69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(AesEncrypt(*aes, Hex("2b7e151628aed2a6abf7158809cf4f3c"),
                         Hex("3243f6a8885a308d313198a2e0370734")),
              "3925841d02dc09fbdc118597196a0b32");
  }
}

// A fixed generator seed gives the same 300 keys and block pairs on each run, so a failure can be
// repeated.
TEST(TesselAes128, BothVariantsMatchOpenSslOnRandomInputs) {
  std::mt19937 rng(1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (int i = 0; i < 300; ++i) {
    Bytes key(16), a(16), b(16);
    for (auto* v : {&key, &a, &b})
      for (auto& x : *v) x = static_cast<uint8_t>(rng());
    uint8_t ea[32];
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    // ECB treats each block on its own, so one 32-byte call yields the expected results for a and
    // b side by side. Without padding the output is just these two blocks, and no final call is
    // needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EVP_EncryptUpdate(ctx, ea, &n, ab.data(), 32);
    for (const TesselAesVariant* aes : Variants()) {
      ASSERT_EQ(AesEncrypt(*aes, key, a), ToHex(ea, 16)) << aes->name;
      TesselAesKey k;
      aes->expand(&k, key.data());
      uint8_t x[16], y[16];
      std::copy(a.begin(), a.end(), x);
      std::copy(b.begin(), b.end(), y);
      // Both blocks are encrypted in place. Since a and b differ, comparing them in order would
      // also reveal swapped or mixed results.
      aes->encrypt2(&k, x, y);
      ASSERT_EQ(ToHex(x, 16) + ToHex(y, 16), ToHex(ea, 32)) << aes->name;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
}

// One CCM case. The random test leaves sealed empty, because there OpenSSL provides the expected
// bytes.
struct CcmVector {
  const char* name;
  Bytes key, nonce, ad, plaintext;
  size_t tagLength;
  const char* sealed;  // ciphertext and tag
};

// Seals with a chosen AES variant instead of the active one. The output buffer is exactly
// plaintext plus tag, so this also shows that no spare room is needed, and n must report that same
// size.
Bytes Seal(const TesselAesVariant& aes, const CcmVector& v) {
  TesselCcm ccm;
  EXPECT_EQ(tessel_ccm_init_with(&ccm, aes, v.key.data(), v.key.size(), v.tagLength,
                                 v.nonce.size()),
            TESSEL_OK);
  Bytes out(v.plaintext.size() + v.tagLength);
  uint64_t n = 0;
  EXPECT_EQ(tessel_ccm_seal(&ccm, v.nonce.data(), v.ad.data(), v.ad.size(), v.plaintext.data(),
                            v.plaintext.size(), out.data(), out.size(), &n),
            TESSEL_OK);
  EXPECT_EQ(n, out.size());
  return out;
}

// Reference CCM from OpenSSL, whose calls depend on their order: choose the cipher, set the nonce
// and tag lengths, then supply key and nonce, then the total length, the additional data and the
// plaintext.
Bytes OpenSslSeal(const CcmVector& v) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(v.nonce.size()), nullptr);
  // When encrypting, a null tag pointer sets only the tag length.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(v.tagLength), nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, v.key.data(), v.nonce.data());
  int n = 0;
  // CCM puts the message length in the first block it authenticates, so OpenSSL must know it
  // before it sees additional data. Null input and output pointers mark this call as one that only
  // sets the length.
  EVP_EncryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(v.plaintext.size()));
  if (!v.ad.empty()) EVP_EncryptUpdate(c, nullptr, &n, v.ad.data(), static_cast<int>(v.ad.size()));
  Bytes out(v.plaintext.size() + v.tagLength + 16);
  uint8_t dummy = 0;
  // An empty vector may return a null data(), and a null input has a special meaning in these
  // calls. The dummy byte keeps the pointer valid while the length stays 0.
  EVP_EncryptUpdate(c, out.data(), &n, v.plaintext.empty() ? &dummy : v.plaintext.data(),
                    static_cast<int>(v.plaintext.size()));
  int m = 0;
  EVP_EncryptFinal_ex(c, out.data() + n, &m);
  // The tag is written right behind the ciphertext, the same layout that tessel_ccm_seal produces.
  // The 16 spare bytes in out are cut off below.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(v.tagLength),
                      out.data() + v.plaintext.size());
  EVP_CIPHER_CTX_free(c);
  out.resize(v.plaintext.size() + v.tagLength);
  return out;
}

Bytes RepeatingBytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// The vectors cover tags of 8 and 14 bytes and nonces of 12 and 13 bytes. The 65536 bytes of
// additional data in the last one are too many for CCM's 2-byte length prefix and need the 6-byte
// form.
TEST(TesselCcm, PublishedVectorsBothVariants) {
  const Bytes rfcKey = Hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
  const Bytes nistKey = Hex("404142434445464748494a4b4c4d4e4f");
  const CcmVector vectors[] = {
      {"RFC 3610 packet vector 1", rfcKey, Hex("00000003020100a0a1a2a3a4a5"), Range(0, 8),
       Range(8, 23), 8, "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0"},
      {"RFC 3610 packet vector 2", rfcKey, Hex("00000004030201a0a1a2a3a4a5"), Range(0, 8),
       Range(8, 24), 8, "72c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3ba091d56e10400916"},
      {"SP 800-38C example 3", nistKey, Range(0x10, 12), Range(0, 20), Range(0x20, 24), 8,
       "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5484392fbc1b09951"},
      {"SP 800-38C example 4", nistKey, Range(0x10, 13), RepeatingBytes(65536), Range(0x20, 32),
       14, "69915dad1e84c6376a68c2967e4dab615ae0fd1faec44cc484828529463ccf72b4ac6bec93e8598e7f0dadbcea5b"},
  };
  for (const TesselAesVariant* aes : Variants()) {
    for (const CcmVector& v : vectors) {
      EXPECT_EQ(ToHex(Seal(*aes, v)), v.sealed) << v.name << " " << aes->name;
    }
  }
}

TEST(TesselCcm, MatchesOpenSslAcrossTheSupportedRange) {
  std::mt19937 rng(7);
  // CCM puts a 2-byte length before the additional data, so 14 bytes fill one 16-byte block
  // exactly, 13 leave one byte of padding and 15 spill one byte into the next block. At 65280
  // (0xff00) the prefix grows from 2 to 6 bytes, so 65279 is the last length with the short form.
  const size_t adLengths[] = {0, 1, 13, 14, 15, 16, 17, 31, 65279, 65280};
  for (const TesselAesVariant* aes : Variants()) {
    for (size_t m = 4; m <= 16; m += 2) {
      for (size_t nonce = 11; nonce <= 13; ++nonce) {
        for (size_t ad : adLengths) {
          // The plaintext has 0 to 69 bytes, so the runs include odd and even numbers of blocks
          // and partial last blocks; 69 is four blocks and 5 bytes.
          CcmVector v{"random", Bytes(16), Bytes(nonce), Bytes(ad), Bytes(rng() % 70), m, ""};
          for (auto* b : {&v.key, &v.nonce, &v.ad, &v.plaintext})
            for (auto& x : *b) x = static_cast<uint8_t>(rng());
          Bytes sealed = Seal(*aes, v);
          ASSERT_EQ(ToHex(sealed), ToHex(OpenSslSeal(v)))
              << aes->name << " M=" << m << " N=" << nonce << " a=" << ad
              << " p=" << v.plaintext.size();
          TesselCcm ccm;
          // Opening uses a fresh context with the same tag and nonce lengths. Since sealing was
          // just compared with OpenSSL, this checks the other direction on known good input.
          ASSERT_EQ(tessel_ccm_init_with(&ccm, *aes, v.key.data(), 16, m, nonce), TESSEL_OK);
          Bytes opened(v.plaintext.size());
          uint64_t n = 0;
          ASSERT_EQ(tessel_ccm_open(&ccm, v.nonce.data(), v.ad.data(), ad, sealed.data(),
                                    sealed.size(), opened.data(), opened.size(), &n),
                    TESSEL_OK);
          ASSERT_EQ(opened, v.plaintext);
        }
      }
    }
  }
}

TEST(TesselCcm, ParameterChecks) {
  Bytes key(16);
  TesselCcm ccm;
  EXPECT_EQ(tessel_ccm_init(&ccm, key.data(), 15, 16, 12), TESSEL_INVALID_PARAMETER);
  // Valid tag lengths are the even numbers from 4 to 16. 2 is even but too short, and 18 is even
  // but too long.
  for (size_t m : {0u, 2u, 3u, 5u, 17u, 18u})
    EXPECT_EQ(tessel_ccm_init(&ccm, key.data(), 16, m, 12), TESSEL_INVALID_PARAMETER) << m;
  // The CCM standard allows nonces from 7 to 13 bytes, but this implementation refuses 7 and 10;
  // the range test above uses 11 to 13.
  for (size_t n : {7u, 10u, 14u})
    EXPECT_EQ(tessel_ccm_init(&ccm, key.data(), 16, 16, n), TESSEL_INVALID_PARAMETER) << n;
  ASSERT_EQ(tessel_ccm_init(&ccm, key.data(), 16, 16, 12), TESSEL_OK);
  // The nonce and the length field share 15 bytes of the first block, so a 12-byte nonce leaves 3.
  EXPECT_EQ(ccm.lengthSize, 3);
  // The tag length goes in as (16 - 2) / 2 = 7, shifted by three bits, and the length field as 3 -
  // 1 = 2, which makes 58. The bit that signals additional data is not part of this stored value.
  EXPECT_EQ(ccm.flags, 8 * 7 + 2);

  uint8_t nonce[12] = {}, ad[13] = {}, buf[64] = {};
  uint64_t n = 0;
  // 13 bytes of additional data and no plaintext: exactly the tag.
  EXPECT_EQ(tessel_ccm_seal(&ccm, nonce, ad, 13, nullptr, 0, buf, 16, &n), TESSEL_OK);
  EXPECT_EQ(n, 16u);
  // One byte of plaintext and a 16-byte tag need 17 bytes, one more than the capacity given.
  EXPECT_EQ(tessel_ccm_seal(&ccm, nonce, ad, 13, buf, 1, buf, 16, &n), TESSEL_BUFFER_TOO_SMALL);
  // The length of 2^32 must be refused before any additional data is read, because ad really holds
  // only 13 bytes.
  EXPECT_EQ(tessel_ccm_seal(&ccm, nonce, ad, uint64_t{1} << 32, buf, 0, buf, 64, &n),
            TESSEL_INVALID_PARAMETER);
  // 15 bytes cannot even hold the tag, which counts as a bad parameter. In the next call, 20 bytes
  // minus the tag leave 4 bytes of plaintext, which do not fit into 3.
  EXPECT_EQ(tessel_ccm_open(&ccm, nonce, ad, 13, buf, 15, buf, 64, &n), TESSEL_INVALID_PARAMETER);
  EXPECT_EQ(tessel_ccm_open(&ccm, nonce, ad, 13, buf, 20, buf, 3, &n), TESSEL_BUFFER_TOO_SMALL);
}

TEST(TesselCcm, FlippedBitInCiphertextOrTagFails) {
  Bytes key = Range(1, 16), nonce = Range(2, 12), ad = Range(3, 13);
  for (const TesselAesVariant* aes : Variants()) {
    TesselCcm ccm;
    ASSERT_EQ(tessel_ccm_init_with(&ccm, *aes, key.data(), 16, 16, 12), TESSEL_OK);
    Bytes pt = Range(9, 37), sealed(pt.size() + 16);
    uint64_t n = 0;
    ASSERT_EQ(tessel_ccm_seal(&ccm, nonce.data(), ad.data(), 13, pt.data(), pt.size(),
                              sealed.data(), sealed.size(), &n), TESSEL_OK);
    // The sealed message has 37 + 16 = 53 bytes. A step of 5 bits is shorter than a byte, so no
    // byte is skipped, and it has no common factor with 8, so every bit position within a byte
    // gets its turn.
    for (size_t bit = 0; bit < sealed.size() * 8; bit += 5) {
      Bytes bad = sealed;
      // Bit 13, for example, would be bit 5 of byte 1.
      bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      // The 0xEE fill makes the last check meaningful: zeros can only be there if the failed open
      // wrote them. Callers thus never see plaintext that was not authenticated.
      Bytes out(pt.size(), 0xEE);
      ASSERT_EQ(tessel_ccm_open(&ccm, nonce.data(), ad.data(), 13, bad.data(), bad.size(),
                                out.data(), out.size(), &n), TESSEL_UNSPECIFIED_ERROR) << bit;
      ASSERT_EQ(out, Bytes(pt.size(), 0)) << "plaintext area zeroed";
    }
  }
}

TEST(TesselUtil, ConstantTimeCompareSeesEveryByte) {
  Bytes a = Range(0, 32), b = a;
  EXPECT_EQ(tessel_ct_compare(a.data(), b.data(), 32), 0u);
  for (size_t i = 0; i < 32; ++i) {
    Bytes c = a;
    // Flipping only the top bit would expose a comparison that loses high bits, and moving it
    // through all 32 positions one that stops early.
    c[i] ^= 0x80;
    EXPECT_NE(tessel_ct_compare(a.data(), c.data(), 32), 0u) << i;
  }
}

// Both buffers start as zeros, so a generator that reports success without writing would leave
// them equal. Two honest 32-byte results match with a chance of 1 in 2^256.
TEST(TesselUtil, RandomFillsTheBuffer) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(tessel_random(a, sizeof a));
  ASSERT_TRUE(tessel_random(b, sizeof b));
  EXPECT_NE(ToHex(a, 32), ToHex(b, 32));
}

// Shows only the n bytes that the conversion reports, so a result cut short by the capacity
// appears as shorter hex. Both the input length and the capacity are passed explicitly; no
// terminating zero is involved.
std::string Utf8(const std::u16string& s, size_t capacity = 64) {
  Bytes out(capacity);
  size_t n = tessel_utf16_to_utf8(reinterpret_cast<const uint16_t*>(s.data()), s.size(),
                                  out.data(), capacity);
  return ToHex(out.data(), n);
}

TEST(TesselUtil, Utf16ToUtf8) {
  struct Case {
    std::u16string in;
    // Output room in bytes, not characters. With 3 bytes, "a" leaves 2, too few for the 3-byte
    // euro sign, so the output stops after 61.
    size_t capacity;
    const char* out;
  } cases[] = {
      {u"Lanbox", 64, "4c616e626f78"},
      {u"\u00e4\u20ac", 64, "c3a4e282ac"},
      {u"\U0001F600", 64, "f09f9880"},          // a pair: one 4-byte sequence
      {u"a\xD800" u"b", 64, "61eda08062"},      // unpaired high surrogate: 3 bytes
      {u"a\xDC00", 64, "61edb080"},             // unpaired low surrogate: 3 bytes
      {u"ab\xD83D", 64, "6162"},                // high surrogate as last unit ends it
      {u"a\u20ac", 3, "61"},                    // only whole characters
      {u"a\U0001F600", 4, "61"},
      {u"", 64, ""},
  };
  // For the pair D83D DE00, the code point is 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which
  // takes four UTF-8 bytes.
  for (const Case& c : cases) EXPECT_EQ(Utf8(c.in, c.capacity), c.out);
}

}  // namespace
