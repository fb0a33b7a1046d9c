// TLS-PSK on the device's links, against OpenSSL's s_client and against a
// hand-made ClientHello of the shape the system's own client sends.
#include <gtest/gtest.h>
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

const char kIdentity[] = "client-7";
const char kKeyHex[] = "00112233445566778899aabbccddeeff";

// The ClientHello of a client that offers only TLS_PSK_WITH_AES_128_CCM and
// no extensions.
std::string ClientHello() {
  std::string h = std::string("\x16\x03\x03\x00\x2d\x01\x00\x00\x29\x03\x03", 11);
  for (int i = 0; i < 32; ++i) h += static_cast<char>(i * 7);
  h += std::string("\x00\x00\x02\xc0\xa4\x01\x00", 7);
  return h;
}

struct Record {
  uint8_t type = 0;
  std::string body;
};

// Reads one TLS record from a raw socket.
bool ReadRecord(RawClient& c, Record* r, int timeout_ms = 2000) {
  std::string h = c.RecvN(5, timeout_ms);
  if (h.size() != 5) return false;
  r->type = static_cast<uint8_t>(h[0]);
  size_t len = (static_cast<uint8_t>(h[3]) << 8) | static_cast<uint8_t>(h[4]);
  r->body = c.RecvN(len, timeout_ms);
  return r->body.size() == len;
}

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
  std::string Read(size_t n, int timeout_ms = 3000) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::string part = testing::ReadUntil(out_, std::string(1, '\xff') + "never", 50);
      got += part;
    }
    return got;
  }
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

TEST_F(SimTlsTest, WrongKeyFailsTheHandshake) {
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
  ASSERT_GE(r.body.size(), 4u + 38);
  EXPECT_EQ(static_cast<uint8_t>(r.body[0]), 2);  // ServerHello
  size_t sid = static_cast<uint8_t>(r.body[4 + 34]);
  EXPECT_EQ(r.body.size(), 4 + 38 + sid) << "no extensions";
  EXPECT_EQ(r.body.substr(4 + 35 + sid, 3), std::string("\xc0\xa4\x00", 3));
  ASSERT_TRUE(ReadRecord(c, &r));
  EXPECT_EQ(r.type, 22);
  EXPECT_EQ(r.body, std::string("\x0e\x00\x00\x00", 4));  // ServerHelloDone
}

TEST_F(SimTlsTest, AlertFaultAnswersTheClientHelloWithAPlaintextAlert) {
  sim_->SetTlsAlert(0, true);
  RawClient c = Connect("127.0.0.1", sim_->CommandPort(0));
  c.Send(ClientHello());
  Record r;
  ASSERT_TRUE(ReadRecord(c, &r));
  EXPECT_EQ(r.type, 21);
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
        if (max_psk < sizeof key) return 0;
        memcpy(psk, key, sizeof key);
        return sizeof key;
      });
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  std::vector<Record> seen;
  auto pump = [&] {
    char buf[4096];
    int n;
    while ((n = BIO_read(wbio, buf, sizeof buf)) > 0) c.Send(std::string(buf, static_cast<size_t>(n)));
  };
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
    EXPECT_EQ(SSL_read(ssl, buf, sizeof buf), 30);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // The server's protected records: Finished (0), then the two answers.
  std::vector<uint64_t> nonces;
  bool after_ccs = false;
  for (const Record& r : seen) {
    if (r.type == 20) after_ccs = true;
    if (!after_ccs || r.type == 20 || r.body.size() < 8) continue;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(r.body[i]);
    nonces.push_back(v);
    if (r.type == 23) {
      EXPECT_EQ(r.body.size(), 30u + 24) << "one status per record";
    }
  }
  EXPECT_EQ(nonces, (std::vector<uint64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace portvane::sim
