// TLS-PSK on the device's links, against OpenSSL's s_client and against a
// hand-made ClientHello of the shape the system's own client sends.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <thread>

#include "tests/sim/sim_test_util.h"

namespace portvane::sim {
namespace {

using namespace std::chrono_literals;
using namespace portvane::lanbox;
using testing::ChildGuard;
using testing::Connect;
using testing::RawClient;

// Runs a simulated device on loopback ports and speaks TLS 1.2 with a pre-shared key to its
// command and data links. The fixture starts a new simulator before each test, and the tests then
// reach it through an s_client child process, an OpenSSL client on memory BIOs, or messages built
// byte by byte. The first route checks application data and the simulator's event log; the other
// two check the bytes of single records. In the hand-built route ClientFlight derives the session
// keys and leaves them in a MinimalSession, which Seal and Open then use with a sequence number
// that the test itself counts.
const char kIdentity[] = "client-7";
// Hex form for the s_client command line; the same 16 bytes appear in binary wherever a test or
// the simulator needs the raw key.
const char kKeyHex[] = "00112233445566778899aabbccddeeff";

// The ClientHello of a client that offers only TLS_PSK_WITH_AES_128_CCM and
// no extensions.
std::string ClientHello() {
  // The explicit length keeps the embedded zero bytes. The record length 0x2d is 45: a 4-byte
  // handshake header plus a body of 0x29, or 41, bytes. That body is version 2, random 32, session
  // id length 1, suite list 2 + 2 and compression 1 + 1, so a change to the suites or an added
  // extension must adjust both lengths.
  std::string h = std::string("\x16\x03\x03\x00\x2d\x01\x00\x00\x29\x03\x03", 11);
  // A fixed random makes the hello the same on each call. It starts at offset 11, where
  // ClientFlight cuts it out again.
  for (int i = 0; i < 32; ++i) h += static_cast<char>(i * 7);
  h += std::string("\x00\x00\x02\xc0\xa4\x01\x00", 7);
  return h;
}

// One record without its 5-byte header. The version bytes are not kept, so code that needs the raw
// record has to put them back.
struct Record {
  uint8_t type = 0;
  std::string body;
};

// Reads one TLS record from a raw socket.
bool ReadRecord(RawClient& c, Record* r, int timeout_ms = 2000) {
  std::string h = c.RecvN(5, timeout_ms);
  if (h.size() != 5) return false;
  r->type = static_cast<uint8_t>(h[0]);
  // The length is big-endian: header bytes 0x0f 0xb8 give 15 * 256 + 184 = 4024.
  size_t len = (static_cast<uint8_t>(h[3]) << 8) | static_cast<uint8_t>(h[4]);
  r->body = c.RecvN(len, timeout_ms);
  // A body cut short by a timeout or a closed connection counts as failure, though r already holds
  // the partial data.
  return r->body.size() == len;
}

// Holds the simulator and at most one current s_client child with the pipe ends that lead to it. A
// fatal failure in SetUp keeps the test body from running, so tests can use sim_ without a check.
class SimTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimOptions o = testing::EphemeralOptions();
    o.psk_identity = kIdentity;
    o.psk_key = std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
    sim_ = std::make_unique<LanboxSim>(o);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }
  // Starts s_client against a port; its stdin and stdout are ours.
  void StartClient(uint16_t port, const std::string& key_hex) {
    // The version and the suite are pinned so that no other combination can be negotiated. With
    // -quiet s_client prints no session details, which would otherwise mix with the application
    // data on stdout, and it does not treat input lines as commands.
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(port), "-tls1_2", "-cipher",
                                     "PSK-AES128-CCM", "-psk", key_hex, "-psk_identity",
                                     kIdentity, "-quiet"};
    client_.Reset(testing::Spawn(argv, &in_, &out_));
    ASSERT_GT(client_.pid(), 0);
  }
  void TearDown() override {
    client_.Stop();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  // Gathers output in slices of 50 ms until n bytes have arrived or the deadline passes. A slice
  // is appended whole, so the result can be longer than n as well as shorter; callers compare the
  // exact size to catch both.
  std::string Read(size_t n, int timeout_ms = 3000) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::string part = testing::ReadUntil(out_, std::string(1, '\xff') + "never", 50);
      got += part;
    }
    return got;
  }
  // Waits up to 3 s for an event that matches both link and name; e, if given, is passed on to
  // receive it.
  bool Saw(const std::string& link, const std::string& what, SimEvent* e = nullptr) {
    return sim_->WaitForEvent([&](const SimEvent& ev) { return ev.link == link && ev.what == what; },
                              3s, e);
  }
  std::unique_ptr<LanboxSim> sim_;
  ChildGuard client_;
  int in_ = -1, out_ = -1;
};

TEST_F(SimTlsTest, CommandLinkUnderTlsAnswersStatusRecords) {
  StartClient(sim_->CommandPort(0), kKeyHex);
  SimEvent e;
  ASSERT_TRUE(Saw("command", "tls-ok", &e));
  EXPECT_EQ(e.detail, "PSK-AES128-CCM");
  ASSERT_EQ(write(in_, "\0", 1), 1);  // empty password packet
  // The whole answer must be taken here, or leftover bytes would be counted in the answer to the
  // poll.
  std::string r = Read(30);
  ASSERT_EQ(r.size(), 30u);
  EXPECT_TRUE(IsValidStatus(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
  ASSERT_EQ(write(in_, "\0", 1), 1);  // poll
  EXPECT_EQ(Read(30).size(), 30u);
  EXPECT_TRUE(Saw("command", "poll"));
}

TEST_F(SimTlsTest, DataLinkUnderTlsLoopsBack) {
  StartClient(sim_->DataPort(0), kKeyHex);
  ASSERT_TRUE(Saw("data", "tls-ok"));
  ASSERT_EQ(write(in_, "hello", 5), 5);
  EXPECT_EQ(Read(5), "hello");
}

TEST_F(SimTlsTest, AVanishedPeerFreesTheDataLinkForTheNext) {
  StartClient(sim_->DataPort(0), kKeyHex);
  ASSERT_TRUE(Saw("data", "tls-ok"));
  // SIGKILL gives the client no chance to send a close_notify, so the device has to notice the
  // loss from the socket itself.
  kill(client_.pid(), SIGKILL);
  // Feeds 40 * 200 = 8000 bytes over at least 200 ms, so the device keeps having data to send on
  // the link while the peer is gone.
  for (int i = 0; i < 40; ++i) {
    sim_->FeedSerialInput(0, std::string(200, 'z'));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(Saw("data", "disconnect"));
  // Taken before the second client starts. The wait below begins at this number, so the first
  // session's tls-ok cannot satisfy it.
  uint64_t from = sim_->NextEventSeq();
  StartClient(sim_->DataPort(0), kKeyHex);
  ASSERT_TRUE(
      sim_->WaitForEvent([](const SimEvent& e) { return e.what == "tls-ok"; }, 3s, nullptr, from));
  sim_->DropLink(0, SimLink::kData, false);
  // Checked without a wait, so the link must already be down when DropLink returns.
  EXPECT_FALSE(sim_->DataConnected(0));
}

TEST_F(SimTlsTest, WrongKeyFailsTheHandshake) {
  // Has the right length but other bytes. With PSK neither side sends the key, so the mismatch
  // shows only when the client's Finished fails to decrypt.
  StartClient(sim_->CommandPort(0), "ffeeddccbbaa99887766554433221100");
  SimEvent e;
  ASSERT_TRUE(Saw("command", "tls-failed", &e));
  EXPECT_FALSE(sim_->WaitForEvent([](const SimEvent& ev) { return ev.what == "tls-ok"; }, 100ms));
}

// The server's flight must suit a minimal client: ServerHello without
// extensions in a record of its own, then ServerHelloDone (no
// ServerKeyExchange, no identity hint).
TEST_F(SimTlsTest, ServerFlightHasOneMessagePerRecordAndNoExtensions) {
  RawClient c = Connect("127.0.0.1", sim_->CommandPort(0));
  c.Send(ClientHello());
  Record r;
  ASSERT_TRUE(ReadRecord(c, &r));
  ASSERT_EQ(r.type, 22);
  // A 4-byte handshake header, then version 2, random 32, session id length 1, suite 2 and
  // compression 1, which makes 38. The check also keeps the index below within the body.
  ASSERT_GE(r.body.size(), 4u + 38);
  EXPECT_EQ(static_cast<uint8_t>(r.body[0]), 2);  // ServerHello
  size_t sid = static_cast<uint8_t>(r.body[4 + 34]);
  // The body must end right after the compression byte: 42 bytes with an empty session id, 74 with
  // one of 32 bytes. Even an empty extension list would add two length bytes.
  EXPECT_EQ(r.body.size(), 4 + 38 + sid) << "no extensions";
  EXPECT_EQ(r.body.substr(4 + 35 + sid, 3), std::string("\xc0\xa4\x00", 3));
  ASSERT_TRUE(ReadRecord(c, &r));
  EXPECT_EQ(r.type, 22);
  EXPECT_EQ(r.body, std::string("\x0e\x00\x00\x00", 4));  // ServerHelloDone
}

TEST_F(SimTlsTest, AlertFaultAnswersTheClientHelloWithAPlaintextAlert) {
  // Set before the connection is made, so the fault is in place when the ClientHello arrives.
  sim_->SetTlsAlert(0, true);
  RawClient c = Connect("127.0.0.1", sim_->CommandPort(0));
  c.Send(ClientHello());
  Record r;
  ASSERT_TRUE(ReadRecord(c, &r));
  EXPECT_EQ(r.type, 21);
  // Level 2 is fatal and 0x28, or 40, is handshake_failure.
  EXPECT_EQ(r.body, std::string("\x02\x28", 2));
}

// Records sent by the device carry their sequence number as explicit nonce.
// An OpenSSL client on memory BIOs lets the test see the raw records.
TEST_F(SimTlsTest, ExplicitNonceIsTheRecordSequenceNumber) {
  RawClient c = Connect("127.0.0.1", sim_->CommandPort(0));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "PSK-AES128-CCM");
  SSL_CTX_set_psk_client_callback(
      ctx, [](SSL*, const char*, char* id, unsigned max_id, unsigned char* psk,
              unsigned max_psk) -> unsigned {
        snprintf(id, max_id, "%s", kIdentity);
        const unsigned char key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        // Returning 0 tells OpenSSL that there is no key, which ends the handshake; otherwise the
        // return value is the key length.
        if (max_psk < sizeof key) return 0;
        memcpy(psk, key, sizeof key);
        return sizeof key;
      });
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // The SSL object takes ownership of both BIOs, so SSL_free releases them and they must not be
  // freed separately.
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  std::vector<Record> seen;
  // Moves whatever OpenSSL has written to its memory BIO on to the socket. It must run before a
  // wait for an answer, since nothing else sends these bytes.
  auto pump = [&] {
    char buf[4096];
    int n;
    while ((n = BIO_read(wbio, buf, sizeof buf)) > 0) c.Send(std::string(buf, static_cast<size_t>(n)));
  };
  // Takes exactly one record from the socket, keeps a copy for the checks at the end and hands it
  // to OpenSSL. The header is rebuilt because ReadRecord drops it.
  auto feed_one = [&]() -> bool {
    Record r;
    if (!ReadRecord(c, &r)) return false;
    seen.push_back(r);
    std::string raw(1, static_cast<char>(r.type));
    raw += std::string("\x03\x03", 2);
    raw += static_cast<char>(r.body.size() >> 8);
    raw += static_cast<char>(r.body.size() & 0xFF);
    raw += r.body;
    BIO_write(rbio, raw.data(), static_cast<int>(raw.size()));
    return true;
  };
  // Until it is complete, the handshake stops for lack of input. Each round then sends what is
  // pending and feeds one more record; the limit of 20 keeps a faulty exchange from looping on.
  for (int i = 0; i < 20 && SSL_do_handshake(ssl) != 1; ++i) {
    pump();
    if (!feed_one()) break;
  }
  ASSERT_TRUE(SSL_is_init_finished(ssl));
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(SSL_write(ssl, "\0", 1), 1);  // password packet, then a poll
    pump();
    ASSERT_TRUE(feed_one());
    char buf[64];
    // Only one record was fed, so a status split over two records would not yield the full 30
    // bytes here.
    EXPECT_EQ(SSL_read(ssl, buf, sizeof buf), 30);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // The server's protected records: Finished (0), then the two answers.
  std::vector<uint64_t> nonces;
  bool after_ccs = false;
  for (const Record& r : seen) {
    if (r.type == 20) after_ccs = true;
    // Before ChangeCipherSpec the records are plaintext and their first 8 bytes are no nonce. The
    // ChangeCipherSpec record itself is skipped as well.
    if (!after_ccs || r.type == 20 || r.body.size() < 8) continue;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(r.body[i]);
    nonces.push_back(v);
    if (r.type == 23) {
      // CCM adds 24 bytes: the 8-byte explicit nonce in front and the 16-byte tag behind, so 30
      // become 54.
      EXPECT_EQ(r.body.size(), 30u + 24) << "one status per record";
    }
  }
  EXPECT_EQ(nonces, (std::vector<uint64_t>{0, 1, 2}));
}

// --- A minimal TLS-PSK client built from primitives: exactly the messages
// of a client that offers one suite and no extensions, and checks the
// server's Finished itself.

std::string Prf(const std::string& secret, const std::string& label, const std::string& seed,
                size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* k = EVP_KDF_CTX_new(kdf);
  // The TLS 1.2 PRF runs over label and seed joined together. The parameters below only point to
  // this string, so it has to live until the derivation is done.
  std::string ls = label + seed;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<char*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, ls.data(), ls.size()),
      OSSL_PARAM_construct_end()};
  std::string out(n, '\0');
  EXPECT_EQ(EVP_KDF_derive(k, reinterpret_cast<unsigned char*>(out.data()), n, params), 1);
  EVP_KDF_CTX_free(k);
  EVP_KDF_free(kdf);
  return out;
}

std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Be64(uint64_t v) {
  std::string s(8, '\0');
  // Fills from the last byte backwards, so 258 ends in 0x01 0x02.
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}

// Builds the 13 bytes that are authenticated but not sent in this form: sequence number 8, type 1,
// version 2, length 2. The length is that of the plaintext, so a 30-byte status counts as 0x001e
// although its record body has 54 bytes.
std::string Aad(uint64_t seq, uint8_t type, size_t len) {
  return Be64(seq) + static_cast<char>(type) + std::string("\x03\x03", 2) +
         static_cast<char>(len >> 8) + static_cast<char>(len & 0xFF);
}

// Seals plaintext as one record (explicit nonce = seq).
std::string Seal(const std::string& key, const std::string& iv, uint64_t seq, uint8_t type,
                 const std::string& pt) {
  // The 12-byte CCM nonce is the 4-byte salt from the key block followed by the 8-byte sequence
  // number.
  std::string nonce = iv + Be64(seq), aad = Aad(seq, type, pt.size());
  std::string ct(pt.size(), '\0');
  unsigned char tag[16];
  int l = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
  // Nonce and tag length must be set before key and nonce are loaded, because CCM works them into
  // its first block.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 12, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 16, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // CCM needs the total message length before it takes the associated data. A call with neither
  // input nor output buffer declares it.
  EVP_EncryptUpdate(c, nullptr, &l, nullptr, static_cast<int>(pt.size()));
  EVP_EncryptUpdate(c, nullptr, &l, reinterpret_cast<const unsigned char*>(aad.data()), 13);
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &l,
                    reinterpret_cast<const unsigned char*>(pt.data()), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(c, nullptr, &l);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(c);
  std::string body = Be64(seq) + ct + std::string(reinterpret_cast<char*>(tag), 16);
  return std::string(1, static_cast<char>(type)) + std::string("\x03\x03", 2) +
         static_cast<char>(body.size() >> 8) + static_cast<char>(body.size() & 0xFF) + body;
}

// Opens a record body with our own sequence number; false if the tag fails.
bool Open(const std::string& key, const std::string& iv, uint64_t seq, const Record& r,
          std::string* pt) {
  // Nonce and tag alone take 24 bytes; anything shorter would make the subtraction below wrap
  // around.
  if (r.body.size() < 24) return false;
  size_t n = r.body.size() - 24;
  // Built from the caller's seq, not from the 8 nonce bytes in the record. A device whose nonce or
  // count differs from seq therefore fails the tag check. On failure pt may already have been
  // resized, so its content counts only when the result is true.
  std::string nonce = iv + Be64(seq), aad = Aad(seq, r.type, n);
  std::string tag = r.body.substr(8 + n);
  pt->assign(n, '\0');
  int l = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 12, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 16, tag.data());
  EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(c, nullptr, &l, nullptr, static_cast<int>(n));
  EVP_DecryptUpdate(c, nullptr, &l, reinterpret_cast<const unsigned char*>(aad.data()), 13);
  // For CCM this call both decrypts and verifies the tag, so its result decides and no final call
  // follows.
  int ok = EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(pt->data()), &l,
                             reinterpret_cast<const unsigned char*>(r.body.data() + 8),
                             static_cast<int>(n));
  EVP_CIPHER_CTX_free(c);
  return ok > 0;
}

std::string HandshakeRecord(const std::string& msg) {
  return std::string("\x16\x03\x03", 3) + static_cast<char>(msg.size() >> 8) +
         static_cast<char>(msg.size() & 0xFF) + msg;
}

// The transcript holds handshake messages without record headers. When ClientFlight returns it
// includes the client's Finished, which is what the server's Finished has to cover.
struct MinimalSession {
  std::string master, transcript, ckey, skey, civ, siv;
};

// Sends ClientHello, reads the server's flight and sends ClientKeyExchange,
// ChangeCipherSpec and the protected Finished.
void ClientFlight(RawClient& c, const std::string& psk, const std::string& id,
                  MinimalSession* m) {
  std::string hello = ClientHello();
  // Skips record header 5, handshake header 4 and version 2.
  std::string client_random = hello.substr(11, 32);
  m->transcript = hello.substr(5);
  c.Send(hello);
  Record sh, shd;
  ASSERT_TRUE(ReadRecord(c, &sh));
  ASSERT_TRUE(ReadRecord(c, &shd));
  ASSERT_EQ(shd.body, std::string("\x0e\x00\x00\x00", 4));
  // Offset 6 and not 11, because ReadRecord has already removed the 5-byte record header.
  std::string server_random = sh.body.substr(6, 32);
  m->transcript += sh.body + shd.body;
  // For the 8-byte "client-7" this gives 10 00 00 0a 00 08 and the name, 14 bytes. Both lengths
  // are written with a zero high byte, so id may have at most 253 bytes.
  std::string cke = std::string("\x10\x00", 2) + static_cast<char>(0) +
                    static_cast<char>(id.size() + 2) + static_cast<char>(0) +
                    static_cast<char>(id.size()) + id;
  m->transcript += cke;
  std::string len = std::string(1, '\0') + static_cast<char>(psk.size());
  // Plain PSK puts as many zero bytes as the key is long where another key exchange would put its
  // shared secret. A 16-byte key gives 2 + 16 + 2 + 16 = 36 bytes.
  std::string premaster = len + std::string(psk.size(), '\0') + len + psk;
  m->master = Prf(premaster, "master secret", client_random + server_random, 48);
  // The randoms go in the opposite order from the line above. The 40 bytes are two 16-byte keys
  // and two 4-byte salts; CCM needs no separate MAC keys.
  std::string kb = Prf(m->master, "key expansion", server_random + client_random, 40);
  m->ckey = kb.substr(0, 16);
  m->skey = kb.substr(16, 16);
  m->civ = kb.substr(32, 4);
  m->siv = kb.substr(36, 4);
  std::string fin = std::string("\x14\x00\x00\x0c", 4) +
                    Prf(m->master, "client finished", Sha256(m->transcript), 12);
  // Added only after its own hash has been taken, since a Finished message does not cover itself.
  m->transcript += fin;
  // ChangeCipherSpec is not a handshake message and so stays out of the transcript. It also starts
  // the protected records, hence sequence number 0 for Finished.
  std::string flight = HandshakeRecord(cke) + std::string("\x14\x03\x03\x00\x01\x01", 6) +
                       Seal(m->ckey, m->civ, 0, 22, fin);
  // ClientKeyExchange takes 5 + 4 + 2 bytes plus the id, ChangeCipherSpec 6, and Finished 5 + 8 +
  // 16 + 16 = 45.
  EXPECT_EQ(flight.size(), id.size() + 11 + 6 + 45);
  c.Send(flight);
}

TEST_F(SimTlsTest, MinimalClientWithAWrongKeyGetsAPlaintextAlert) {
  RawClient c = Connect("127.0.0.1", sim_->CommandPort(0));
  MinimalSession m;
  ClientFlight(c, std::string(16, 'k'), kIdentity, &m);
  Record r;
  ASSERT_TRUE(ReadRecord(c, &r));
  EXPECT_EQ(r.type, 21) << "an alert where the ChangeCipherSpec would be";
  // A protected alert would have 2 + 24 = 26 bytes.
  EXPECT_EQ(r.body.size(), 2u) << "in the clear";
}

TEST_F(SimTlsTest, MinimalClientWithoutExtensionsCompletesTheHandshake) {
  const std::string psk(
      "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  RawClient c = Connect("127.0.0.1", sim_->CommandPort(0));
  MinimalSession m;
  ClientFlight(c, psk, kIdentity, &m);
  // A fatal assertion in ClientFlight returns only from that function, so without this check the
  // test would go on with empty keys.
  if (HasFatalFailure()) return;
  const std::string &skey = m.skey, &siv = m.siv, &ckey = m.ckey, &civ = m.civ;
  Record ccs, sfin;
  ASSERT_TRUE(ReadRecord(c, &ccs));
  EXPECT_EQ(ccs.type, 20);
  ASSERT_TRUE(ReadRecord(c, &sfin));
  ASSERT_EQ(sfin.type, 22);
  // The 16-byte Finished message plus 24 bytes of nonce and tag.
  EXPECT_EQ(sfin.body.size(), 40u);
  std::string pt;
  ASSERT_TRUE(Open(skey, siv, 0, sfin, &pt));
  EXPECT_EQ(pt, std::string("\x14\x00\x00\x0c", 4) +
                    Prf(m.master, "server finished", Sha256(m.transcript), 12));

  // Password packet and a poll, each answered by one status record.
  for (uint64_t seq = 1; seq <= 2; ++seq) {
    // Finished used number 0 in each direction, so application data starts at 1. One request and
    // one answer per round keep both counts equal.
    c.Send(Seal(ckey, civ, seq, 23, std::string(1, '\0')));
    Record st;
    ASSERT_TRUE(ReadRecord(c, &st));
    ASSERT_EQ(st.type, 23);
    ASSERT_TRUE(Open(skey, siv, seq, st, &pt)) << "explicit nonce or sequence number mismatch";
    EXPECT_TRUE(IsValidStatus(reinterpret_cast<const uint8_t*>(pt.data()), pt.size()));
  }
}

TEST_F(SimTlsTest, ReceivedBytesTravelInRecordsOfTheConfiguredSize) {
  SimOptions o = sim_->options();
  o.data_record_size = 4000;
  // The old simulator is stopped before its successor is built. The copied options keep the key
  // and identity, but the port must be asked for again after the new start.
  sim_->Stop();
  sim_ = std::make_unique<LanboxSim>(o);
  std::string error;
  ASSERT_TRUE(sim_->Start(&error)) << error;
  RawClient c = Connect("127.0.0.1", sim_->DataPort(0));
  MinimalSession m;
  ClientFlight(c, o.psk_key, kIdentity, &m);
  Record r;
  ASSERT_TRUE(ReadRecord(c, &r));  // ChangeCipherSpec
  ASSERT_TRUE(ReadRecord(c, &r));  // Finished
  // Waits until the device itself reports the session as up, so that the serial input is not fed
  // too early.
  ASSERT_TRUE(sim_->WaitForEvent([](const SimEvent& e) { return e.what == "tls-ok"; }, 2s));
  sim_->FeedSerialInput(0, std::string(4000, 'r'));
  ASSERT_TRUE(ReadRecord(c, &r));
  EXPECT_EQ(r.type, 23);
  std::string pt;
  // Only the device's Finished came before, so this is record 1. It must hold all 4000 bytes,
  // which makes a body of 4024.
  ASSERT_TRUE(Open(m.skey, m.siv, 1, r, &pt));
  EXPECT_EQ(pt, std::string(4000, 'r'));
}

}  // namespace
}  // namespace portvane::sim
