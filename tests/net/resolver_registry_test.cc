// The DNS client reading the machine's configuration from the registry, and
// its events as the event log renders them.
#include <gtest/gtest.h>

#include "net/connect_retry.h"
#include "net/dns_registry.h"
#include "net/resolver.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "tests/net/dns_test_support.h"

namespace portvane::net {
namespace {

using sim::DnsResponder;
using sim::DnsRule;
using testing::EventRecorder;
using testing::StartResponder;

// The interface keys sit below this one, under Interfaces, so InterfaceKey builds on ParamsKey.
constexpr const char* kParams = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

// Create serves for opening too: a second call gives the same key, so a value set through one
// handle can be deleted through another. A failure is recorded by EXPECT_EQ and the key is still
// returned, because ASSERT macros cannot be used in a function that returns a value.
reg::Key ParamsKey() {
  reg::Key k;
  EXPECT_EQ(reg::Key::LocalMachine().Create(kParams, &k), ERROR_SUCCESS);
  return k;
}

reg::Key InterfaceKey(const char* name) {
  reg::Key k;
  EXPECT_EQ(ParamsKey().Create(std::string("Interfaces\\") + name, &k), ERROR_SUCCESS);
  return k;
}

TEST(ResolverRegistryTest, ServersAndDomainsComeFromTheTcpIpKeyAtEveryCall) {
  DnsResponder one, two;
  const uint32_t a1 = StartResponder(one, 56, 1), a2 = StartResponder(two, 56, 2);
  ASSERT_NE(a1, 0u);
  ASSERT_NE(a2, 0u);
  one.SetDefault(DnsRule::Rcode(3));
  // Only the second server knows the name, and only with the domain appended, so success needs the
  // second round as well as the second server.
  two.SetRule("box.lab.example", DnsRule::Address(Ipv4(10, 0, 0, 77)));
  // The first interface's NameServer is not a string: its DHCP value counts.
  reg::Key itf = InterfaceKey("{0001}");
  ASSERT_EQ(itf.SetMultiString("NameServer", {"127.0.0.9"}), ERROR_SUCCESS);
  ASSERT_EQ(itf.SetString("DhcpNameServer", Ipv4Text(a1)), ERROR_SUCCESS);
  ASSERT_EQ(itf.SetString("Domain", "lab.example"), ERROR_SUCCESS);
  // The global value names a1 again after the interface has already supplied it; the query lists
  // below show that it is still asked once per round.
  ASSERT_EQ(ParamsKey().SetString("NameServer", Ipv4Text(a2) + " " + Ipv4Text(a1)),
            ERROR_SUCCESS);

  TransportLoop loop;
  RegistryDnsConfig config;
  EventRecorder events;
  DnsClient client(loop, config, events.writer());
  uint32_t address = 0;
  ASSERT_EQ(client.ResolveHost(std::nullopt, u"box", &address, 20), STATUS_SUCCESS);
  EXPECT_EQ(address, Ipv4(10, 0, 0, 77));
  // Server one, from the interface, is asked before the globally named two: had two come first,
  // its address would have ended the second round before one saw box.lab.example.
  EXPECT_EQ(one.Queries(), (std::vector<std::string>{"box", "box.lab.example"}));
  EXPECT_EQ(two.Queries(), (std::vector<std::string>{"box", "box.lab.example"}));

  // A change is seen by the next call.
  ASSERT_EQ(itf.DeleteValue("DhcpNameServer"), ERROR_SUCCESS);
  // With both values gone, the interface's NameServer is all that remains, and it does not count
  // because it is not a string.
  ASSERT_EQ(ParamsKey().DeleteValue("NameServer"), ERROR_SUCCESS);
  EXPECT_EQ(client.ResolveHost("COM7", u"box", &address, 20), STATUS_NO_BROWSER_SERVERS_FOUND);
  ASSERT_EQ(events.entries.size(), 1u);
  EXPECT_EQ(eventlog::Render(eventlog::Source::kVanelink, events.entries[0].message_id,
                             eventlog::Lang::kEnglish,
                             eventlog::InsertionStrings(events.entries[0])),
            "Name resolution failed, because this computer's network configuration does not "
            "specify a DNS server.");
}

// Both failures go through one client and each adds one entry, so render(0) belongs to the reply
// with code 2 and render(1) to the silent server.
TEST(ResolverRegistryTest, EventsRenderWithTheirInsertionStrings) {
  DnsResponder one;
  const uint32_t server = StartResponder(one, 56, 3);
  ASSERT_NE(server, 0u);
  ASSERT_EQ(ParamsKey().SetString("NameServer", Ipv4Text(server)), ERROR_SUCCESS);
  TransportLoop loop;
  RegistryDnsConfig config;
  EventRecorder events;
  DnsClient client(loop, config, events.writer());
  // Uses at(), so a missing entry throws instead of reading past the end of the vector.
  auto render = [&](size_t i) {
    return eventlog::Render(eventlog::Source::kVanelink, events.entries.at(i).message_id,
                            eventlog::Lang::kEnglish,
                            eventlog::InsertionStrings(events.entries.at(i)));
  };
  uint32_t address = 0;
  one.SetDefault(DnsRule::Rcode(2));
  EXPECT_EQ(client.ResolveHost(std::nullopt, u"x.example", &address, 20),
            STATUS_GRACEFUL_DISCONNECT);
  one.SetDefault(DnsRule::Silent());
  EXPECT_EQ(client.ResolveHost(std::nullopt, u"x.example", &address, 20),
            STATUS_TRANSACTION_TIMED_OUT);
  ASSERT_EQ(events.entries.size(), 2u);
  EXPECT_EQ(render(0), "DNS query was refused by server " + Ipv4Text(server) +
                           ", error code is 2 (server failure).");
  EXPECT_EQ(render(1),
            "Name resolution failed. None of the DNS servers in the system configuration (1 "
            "altogether) gave a reply.");
}

// The range 4000 to 4001 allows one retry. The first failure leads to a rebuild and a second
// connect; the second failure exceeds the limit, which makes the 2 attempts in the text.
TEST(NetEventTextTest, ExhaustedLocalPortsNameTheAttempts) {
  EventRecorder events;
  const EventWriter write = events.writer();
  ConnectRetry rule;
  rule.min_local_port = 4000;
  rule.max_local_port = 4001;
  // The rule keeps only a pointer to the writer, so the writer has to be a named object that lives
  // as long as the rule is used.
  rule.write = &write;
  rule.port = "COM5";
  EXPECT_EQ(ConnectWithLocalPortRetry([] { return STATUS_ADDRESS_ALREADY_EXISTS; },
                                      [] { return STATUS_SUCCESS; }, rule),
            STATUS_ADDRESS_ALREADY_EXISTS);
  ASSERT_EQ(events.entries.size(), 1u);
  EXPECT_EQ(eventlog::Render(eventlog::Source::kVanelink, events.entries[0].message_id,
                             eventlog::Lang::kEnglish,
                             eventlog::InsertionStrings(events.entries[0])),
            "Connection failed. No available local TCP port could be found after 2 attempts.");
}

// The connects of one open share one count against the limit: a data link
// after a command link that used up the range gives up at its first used
// port, and the entry counts the attempts of both.
TEST(NetEventTextTest, LocalPortFailuresOfOneOpenShareTheLimit) {
  EventRecorder events;
  const EventWriter write = events.writer();
  ConnectRetry rule;
  rule.min_local_port = 4000;
  rule.max_local_port = 4003;
  rule.write = &write;
  int attempts = 0;
  uint32_t failures = 0;
  // Each call returns a connect function with its own count n, while attempts is shared by
  // reference. The lambda is mutable because ++n changes its own copy.
  auto in_use_then_free = [&](int busy) {
    return [&attempts, busy, n = 0]() mutable {
      ++attempts;
      return ++n <= busy ? STATUS_ADDRESS_ALREADY_EXISTS : STATUS_SUCCESS;
    };
  };
  // Failures 1, 2 and 3 stay within the three retries that 4000 to 4003 allows, and the fourth
  // attempt connects.
  EXPECT_EQ(ConnectWithLocalPortRetry(in_use_then_free(3), [] { return STATUS_SUCCESS; }, rule,
                                      &failures),
            STATUS_SUCCESS);
  EXPECT_EQ(failures, 3u);
  attempts = 0;
  // The count enters at 3, so the first busy port makes it 4, above the limit of 3: one attempt
  // and no retry, though the second retry would have connected.
  EXPECT_EQ(ConnectWithLocalPortRetry(in_use_then_free(2), [] { return STATUS_SUCCESS; }, rule,
                                      &failures),
            STATUS_ADDRESS_ALREADY_EXISTS);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(failures, 4u);
  // The first connect ended in success and wrote nothing, so the single entry comes from the
  // second.
  ASSERT_EQ(events.entries.size(), 1u);
  EXPECT_EQ(events.entries[0].number, 4u);
}

}  // namespace
}  // namespace portvane::net
