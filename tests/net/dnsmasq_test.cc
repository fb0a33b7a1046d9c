// One resolution through a real DNS server: dnsmasq on port 53 of a
// loopback address of the test, with no upstream servers (so it forwards
// nothing), started and stopped by this test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/resolver.h"
#include "tests/net/dns_test_support.h"
#include "tests/net/socket_helpers.h"

namespace portvane::net {
namespace {

// A child process that is killed and reaped by pid when the guard goes.
class ChildGuard {
 public:
  explicit ChildGuard(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~ChildGuard() { Stop(); }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (Exited()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// True once the server at address answers a query.
bool Answers(uint32_t address) {
  testing::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  uint8_t q[kDnsQuerySize];
  const size_t n = BuildDnsQuery(std::string_view("probe.test"), std::string_view(), q);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = address;
  sendto(fd.get(), q, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  pollfd p{fd.get(), POLLIN, 0};
  return poll(&p, 1, 100) == 1;
}

TEST(DnsmasqTest, ResolvesThroughARealServer) {
  const char* dnsmasq = "/usr/sbin/dnsmasq";
  if (access(dnsmasq, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  std::unique_ptr<ChildGuard> server;
  uint32_t address = 0;
  for (int k = 0; k < 8 && !address; ++k) {
    const uint32_t a =
        Ipv4(127, 54, static_cast<uint8_t>((getpid() + k * 41) % 250 + 1), 1);
    server = std::make_unique<ChildGuard>(std::vector<std::string>{
        dnsmasq, "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
        "--pid-file", "--user=root", "--group=root", "--bind-interfaces",
        "--listen-address=" + Ipv4Text(a), "--port=53", "--address=/printer.test/10.9.8.7",
        "--log-facility=/dev/null"});
    for (int i = 0; i < 50; ++i) {
      if (server->Exited()) break;  // the address is taken: try another
      if (Answers(a)) {
        address = a;
        break;
      }
    }
  }
  ASSERT_NE(address, 0u) << "dnsmasq did not start";

  TransportLoop loop;
  TcpIpValues v;
  v.name_server = testing::Wide(Ipv4Text(address));
  StaticDnsConfig config(v);
  testing::EventRecorder events;
  DnsClient client(loop, config, events.writer());
  uint32_t resolved = 0;
  EXPECT_EQ(client.ResolveHost(std::nullopt, u"printer.test", &resolved, 200), STATUS_SUCCESS);
  EXPECT_EQ(resolved, Ipv4(10, 9, 8, 7));
  uint8_t cause = 0;
  resolved = 0;
  EXPECT_TRUE(client.ResolveHost(std::string_view("PRINTER.test"), &resolved, 200, &cause));
  EXPECT_EQ(resolved, Ipv4(10, 9, 8, 7));
  // Without upstream servers it refuses every other name.
  EXPECT_FALSE(client.ResolveHost(std::string_view("other.test"), &resolved, 200, &cause));
  EXPECT_EQ(cause, kCauseDnsRefusedByPolicy);
  server->Stop();
}

}  // namespace
}  // namespace portvane::net
