// The system's own TLS-PSK client against the device, the way the
// credential tests run it: right credentials, wrong key, a device without
// TLS, and a device that answers with a plaintext alert.
#include <gtest/gtest.h>

#include "tests/sim/sim_test_util.h"
#include "tls/tls_handshake.h"

namespace portvane::sim {
namespace {

using namespace portvane::lanbox;
using testing::RawClient;

const std::string kKey("\x10\x32\x54\x76\x98\xba\xdc\xfe\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
const std::string kIdentity = "bench";

int32_t Handshake(RawClient& c, TlsSession* s, const std::string& key) {
  return TlsHandshake(c.fd(), s, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                      reinterpret_cast<const uint8_t*>(kIdentity.data()), kIdentity.size(), 2);
}

TEST(SimTesselTest, CredentialCheckOutcomes) {
  struct Case {
    const char* name;
    bool device_tls;
    bool alert_fault;
    std::string key;
    int32_t want;
  } cases[] = {
      {"right credentials", true, false, kKey, TESSEL_OK},
      {"wrong key", true, false, std::string(16, 'x'), TESSEL_UNEXPECTED_MESSAGE},
      {"device without TLS", false, false, kKey, TESSEL_INVALID_MESSAGE},
      {"plaintext alert", true, true, kKey, TESSEL_UNEXPECTED_MESSAGE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SimOptions o = testing::EphemeralOptions();
    if (k.device_tls) {
      o.psk_identity = kIdentity;
      o.psk_key = kKey;
    }
    LanboxSim sim(o);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    sim.SetTlsAlert(0, k.alert_fault);
    RawClient c = testing::Connect("127.0.0.1", sim.CommandPort(0));
    fcntl(c.fd(), F_SETFL, O_NONBLOCK);
    TlsSession session;
    ASSERT_EQ(Handshake(c, &session, k.key), k.want);
    if (k.want != TESSEL_OK) continue;
    // The password packet as one record; the status image comes back as one.
    uint8_t rec[64];
    uint64_t len = 0, used = 0;
    const uint8_t zero = 0;
    ASSERT_EQ(tessel_encrypt(&session, rec, sizeof rec, &len, &zero, 1, &used), TESSEL_OK);
    c.Send(std::string(reinterpret_cast<char*>(rec), len));
    std::string r = c.RecvN(30 + 29);
    ASSERT_EQ(r.size(), 59u);
    uint8_t plain[80];
    uint64_t plain_len = 0;
    ASSERT_EQ(tessel_decrypt(&session, plain, sizeof plain, &plain_len,
                             reinterpret_cast<uint8_t*>(r.data()), r.size(), &used),
              TESSEL_OK);
    EXPECT_TRUE(IsValidStatus(plain, plain_len));
  }
}

}  // namespace
}  // namespace portvane::sim
