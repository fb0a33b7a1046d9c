// Device search replies and the system-name read, parsed the way the
// configuration tool and the target-assignment tool parse them. Broadcasts
// run only between two network namespaces made by the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "tests/sim/sim_test_util.h"
#include "tests/support/netns_pair.h"

namespace portvane::sim {
namespace {

using namespace std::chrono_literals;
using namespace portvane::lanbox;
using testing::Connect;
using testing::RawClient;

// Checks that the device's search and system-name replies can be read by the two client tools,
// whose reading rules are rebuilt here as ParseLikeTargetTool and ConfigToolAccepts. The tests
// start a LanboxSim inside the test process, send a probe from a UDP socket and pass the reply
// through both readers; Found holds what the first one extracts. System names are read over TCP
// instead. The broadcast test puts the device and the prober into separate network namespaces and
// is skipped where these cannot be made.
struct Found {
  std::array<uint8_t, 6> mac{};
  uint32_t ipv4 = 0;  // first octet most significant
  int ports = 0;
  std::string name;
};

// Little-endian. The bytes are made unsigned first, since a char of 0x80 or more could otherwise
// be sign-extended into the high half. Callers must know that off + 1 lies inside the string.
uint16_t Word(const std::string& r, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(r[off]) | (static_cast<uint8_t>(r[off + 1]) << 8));
}

// The target-assignment tool's reading of a reply (up to 322 bytes).
bool ParseLikeTargetTool(std::string r, Found* f) {
  if (r.size() > kSearchReplyMax) r.resize(kSearchReplyMax);
  if (r.size() < 2) return false;
  size_t block;
  auto has = [&](size_t off, size_t n) { return off + n <= r.size(); };
  // The first word picks the layout, which decides where the device block starts and which bytes
  // must be set for the reply to count.
  switch (Word(r, 0)) {
    case kSearchLayout0001:
      block = kSearchBlock0001;
      if (!has(4, 2)) return false;
      if (Word(r, 4) == kSearchKind0108 && (!has(32, 1) || r[32] != 1)) return false;
      break;
    case kSearchLayout0101:
      block = kSearchBlock0101;
      // A length of zero here just asks for 8 bytes in all, enough for the words at 4 and 6.
      if (!has(8, 0)) return false;
      if (Word(r, 4) == kSearchKind0108 && (!has(48, 1) || r[48] != 1)) return false;
      if (Word(r, 4) == kSearchKind0008 && Word(r, 6) != 0) return false;
      break;
    case kSearchLayout0301:
      block = kSearchBlock0301;
      if (!has(kSearchValid0301, 1) || !(r[kSearchValid0301] & 1)) return false;
      f->name = std::string(r.c_str() + kSearchName0301);
      break;
    default:
      return false;
  }
  if (!has(block, kBlockSize)) return false;
  std::copy_n(reinterpret_cast<const uint8_t*>(r.data()) + block, 6, f->mac.begin());
  f->ipv4 = 0;
  // The address is stored with its last octet first, so the loop runs backwards: 01 00 00 7F
  // becomes 0x7F000001, that is 127.0.0.1.
  for (int i = 3; i >= 0; --i) f->ipv4 = (f->ipv4 << 8) | static_cast<uint8_t>(r[block + 6 + i]);
  f->ports = Word(r, block + kBlockPortCount);
  return f->ipv4 != 0;
}

// The configuration tool's rejection rules (on the first 88 bytes).
bool ConfigToolAccepts(std::string r) {
  if (r.size() > 88) r.resize(88);
  // Short replies are padded with zeros, which keeps the reads at 32 and 48 in range and makes a
  // missing byte fail the test for 1.
  r.resize(88, '\0');
  uint16_t w0 = Word(r, 0), w4 = Word(r, 4);
  if (w0 == 0x0101 && w4 == 0x0008 && static_cast<uint8_t>(r[6]) > 1) return false;
  if (w0 == 0x0101 && w4 == 0x0108 && r[48] != 1) return false;
  if (w0 != 0x0101 && w4 == 0x0108 && r[32] != 1) return false;
  return true;
}

int UdpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Without this option the system refuses to send to a broadcast address.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

void SendTo(int fd, const std::string& addr, uint16_t port, const std::string& bytes) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// A timeout, an error and an empty datagram all return an empty string; from is written only if
// poll reported the socket ready.
std::string RecvFrom(int fd, int timeout_ms, std::string* from = nullptr) {
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, timeout_ms) != 1) return {};
  char buf[2048];
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (from) {
    char a[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, a, sizeof a);
    *from = a;
  }
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

const std::string kProbe12 = std::string(kSearchProbe);
// The zero byte is built by count, because a plain "\0" literal would convert to an empty string.
const std::string kProbe13 = std::string(kSearchProbe) + std::string(1, '\0');

TEST(SimSearchTest, EveryLayoutPassesBothToolsForBothProbes) {
  for (uint16_t layout : {kSearchLayout0001, kSearchLayout0101, kSearchLayout0301}) {
    SCOPED_TRACE(layout);
    SimOptions o = testing::EphemeralOptions();
    o.port_count = 3;
    o.search_layout = layout;
    o.system_name = "bench-rack-2";
    LanboxSim sim(o);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    int fd = UdpSocket();
    for (const std::string& probe : {kProbe12, kProbe13}) {
      SendTo(fd, "127.0.0.1", sim.SearchPort(), probe);
      std::string r = RecvFrom(fd, 2000);
      Found f;
      ASSERT_TRUE(ParseLikeTargetTool(r, &f)) << r.size() << " bytes";
      EXPECT_TRUE(ConfigToolAccepts(r));
      EXPECT_EQ(f.ipv4, 0x7F000001u);
      EXPECT_EQ(f.ports, 3);
      EXPECT_EQ(f.mac, o.mac);
      // The parser fills in a name for this layout alone.
      if (layout == kSearchLayout0301) {
        EXPECT_EQ(f.name, "bench-rack-2");
      }
    }
    // Anything else is no probe.
    SendTo(fd, "127.0.0.1", sim.SearchPort(), "Version 1.02");
    EXPECT_EQ(RecvFrom(fd, 150), "");
    close(fd);
  }
}

TEST(SimSearchTest, SystemNameReplySizesAndPassword) {
  struct Case {
    size_t size;
    size_t offset;
  } cases[] = {{kSystemNameReplySmall, kSystemNameOffsetSmall},
               {kSystemNameReplyLarge, kSystemNameOffsetLarge}};
  for (const Case& k : cases) {
    SimOptions o = testing::EphemeralOptions();
    o.password = "pw";
    o.name_reply_size = k.size;
    // The name has 40 characters; the reply must carry exactly the first 32.
    o.system_name = "a-name-that-is-longer-than-32-characters";
    LanboxSim sim(o);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    RawClient c = Connect("127.0.0.1", sim.NamePort());
    c.Send(std::string("pw\0", 3));
    // Asking for 2100 bytes reads on until the device closes, so surplus bytes would show up in
    // the size check.
    std::string r = c.RecvN(2100, 3000);  // the device closes after its reply
    ASSERT_EQ(r.size(), k.size);
    EXPECT_EQ(r.substr(k.offset, kSystemNameLength), o.system_name.substr(0, 32));
    RawClient w = Connect("127.0.0.1", sim.NamePort());
    w.Send(std::string("\0", 1));
    EXPECT_EQ(w.RecvN(2100, 3000).substr(0, 5), "PASSW");
  }
}

using portvane::testing::NetnsPair;

TEST(SimSearchTest, BroadcastProbeInsideANamespacePair) {
  NetnsPair ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces are not available";
  SimOptions o;
  o.bind_address = "10.77.0.2";
  o.search_bind = "0.0.0.0";  // hearing broadcasts needs the wildcard
  o.port_count = 2;
  LanboxSim sim(o);
  bool started = false;
  std::string error;
  // A socket stays in the namespace it was created in, so only Start has to run inside the
  // device's side.
  ns.In(true, [&] { started = sim.Start(&error); });
  ASSERT_TRUE(started) << error;
  int fd = -1;
  ns.In(false, [&] {
    fd = UdpSocket();
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ns.dev_a().c_str(),
               static_cast<socklen_t>(ns.dev_a().size()));
  });
  ASSERT_GE(fd, 0);
  for (const char* dest : {"255.255.255.255", "10.77.0.255"}) {
    SCOPED_TRACE(dest);
    SendTo(fd, dest, kSearchPort, kProbe13);
    std::string from;
    std::string r = RecvFrom(fd, 2000, &from);
    Found f;
    ASSERT_TRUE(ParseLikeTargetTool(r, &f));
    // Although the search socket listens on the wildcard, the answer must come from the device's
    // own address.
    EXPECT_EQ(from, "10.77.0.2");
    EXPECT_EQ(f.ipv4, 0x0A4D0002u);
    EXPECT_EQ(f.ports, 2);
  }
  close(fd);
  sim.Stop();
}

}  // namespace
}  // namespace portvane::sim
