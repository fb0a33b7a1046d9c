/*
 * Checks how DnsClient turns a host name into an IPv4 address, or into the status, cause code and
 * event entry that belong to a failure. A test starts DnsResponder objects, puts their addresses
 * into the shared StaticDnsConfig and resolves through the fixture's client, whose events collect
 * in the recorder. The client exists before any server is configured, so the tests depend on it
 * reading the configuration at the time of a call. The overload for UTF-16 names returns an
 * NTSTATUS; the one for narrow names returns a bool and sets a cause code.
 */
#include "net/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/net/dns_test_support.h"
#include "tests/support/test_env.h"

namespace portvane::net {
namespace {

using sim::DnsResponder;
using sim::DnsRule;
using testing::EventRecorder;
using testing::StartResponder;
using testing::Wide;

// Goes to StartResponder together with a number from 1 to 16 that each responder here has to
// itself, so no two of them ask for the same pair.
constexpr uint8_t kNet = 53;
const uint32_t kTarget = Ipv4(10, 20, 30, 40);

class ResolverTest : public ::testing::Test {
 protected:
  // Names the servers as the global NameServer value.
  void UseServers(std::initializer_list<uint32_t> servers, std::u16string search = u"") {
    TcpIpValues v;
    std::string list;
    // Puts a comma before each address but the first. Other tests separate the same value with a
    // blank, so both forms of the list are covered.
    for (uint32_t s : servers) list += (list.empty() ? "" : ",") + Ipv4Text(s);
    v.name_server = Wide(list);
    // An empty argument leaves the search list unset, which is not the same as setting it to an
    // empty string.
    if (!search.empty()) v.search_list = search;
    config.Set(v);
  }
  // On failure the expectation is recorded and 0 returned; the calling test carries on with that
  // address.
  uint32_t Start(DnsResponder& r, uint8_t z) {
    const uint32_t a = StartResponder(r, kNet, z);
    EXPECT_NE(a, 0u) << "cannot bind a responder on port 53";
    return a;
  }

  // The client is built from the other three members, so it comes last: constructed after them and
  // destroyed before them.
  TransportLoop loop;
  StaticDnsConfig config;
  EventRecorder events;
  DnsClient client{loop, config, events.writer()};
};

TEST_F(ResolverTest, SearchDomainRoundsAskEveryServerInTurn) {
  DnsResponder one, two;
  const uint32_t a1 = Start(one, 1), a2 = Start(two, 2);
  UseServers({a1, a2}, u"a.example,b.example");
  uint32_t address = 0;
  EXPECT_EQ(client.ResolveHost(std::nullopt, u"name", &address, 50), STATUS_NO_MATCH);
  const std::vector<std::string> rounds = {"name", "name.a.example", "name.b.example"};
  // Three rounds over two servers make six queries. Equal lists show that a server without the
  // name does not end a round early for the next one.
  EXPECT_EQ(one.Queries(), rounds);
  EXPECT_EQ(two.Queries(), rounds);
  // A name that does not exist is an ordinary answer, so it writes no event.
  EXPECT_TRUE(events.entries.empty());
  // The modem reports the same as "no such host name".
  uint8_t cause = 0;
  EXPECT_FALSE(client.ResolveHost(std::string_view("name"), &address, 50, &cause));
  EXPECT_EQ(cause, kCauseDnsNoSuchHost);
}

TEST_F(ResolverTest, ASearchDomainRoundFindsTheAddress) {
  DnsResponder one;
  UseServers({Start(one, 3)}, u"a.example,b.example");
  one.SetRule("dev.b.example", DnsRule::Address(kTarget));
  uint32_t address = 0;
  ASSERT_EQ(client.ResolveHost(std::nullopt, u"dev", &address, 50), STATUS_SUCCESS);
  EXPECT_EQ(address, kTarget);
  // The bare name, a.example and b.example cost one query each; the match in the last round ends
  // the search.
  EXPECT_EQ(one.QueryCount(), 3u);
}

TEST_F(ResolverTest, CnameThenAddressGivesTheAddress) {
  DnsResponder one;
  const uint32_t server = Start(one, 4);
  UseServers({server});
  one.SetRule("alias.example", DnsRule::Cname("box.example", kTarget));
  uint32_t address = 0;
  ASSERT_EQ(client.ResolveHost(std::nullopt, u"alias.example", &address, 50), STATUS_SUCCESS);
  EXPECT_EQ(address, kTarget);
  EXPECT_EQ(client.last_server(), server);
  uint8_t cause = 0;
  // Cleared so that the address left by the first lookup cannot satisfy the check after the
  // second, which also shows that case does not matter.
  address = 0;
  ASSERT_TRUE(client.ResolveHost(std::string_view("ALIAS.example"), &address, 50, &cause));
  EXPECT_EQ(address, kTarget);
}

// On a clock that never moves, only replies end the waits: the resolution
// finishing at all shows that each reply woke its waiter.
TEST_F(ResolverTest, RepliesWithoutAnAddressOrWithAnErrorMoveOnAtOnce) {
  SimulatedClock frozen;
  // A second client beside the fixture's, on the same loop and configuration but waiting on the
  // clock that stands still.
  DnsClient on_frozen(loop, config, events.writer(), frozen);
  DnsResponder one, two, three;
  UseServers({Start(one, 5), Start(two, 6), Start(three, 7)});
  // The first two servers reply without giving an address, each in its own way, so the client has
  // to move on twice before the third gives kTarget.
  one.SetDefault(DnsRule::NoAddress());
  two.SetDefault(DnsRule::Rcode(2));
  three.SetRule("host.example", DnsRule::Address(kTarget));
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    // Should a wait not be woken, time moves on after a while so that the
    // test fails instead of hanging.
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reached after 300 pauses of 10 ms, about 3 s of real time.
    if (!done) frozen.Advance(100 * k100nsPerSecond);
  });
  uint32_t address = 0;
  const NTSTATUS st = on_frozen.ResolveHost(std::nullopt, u"host.example", &address, 50);
  // Set before the join: otherwise the watchdog would run to its limit and move the clock, and the
  // check that Now() is still 0 would fail.
  done = true;
  watchdog.join();
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(address, kTarget);
  EXPECT_EQ(frozen.Now(), 0) << "a wait ran out instead of being woken";
}

TEST_F(ResolverTest, AnotherIdentifierChangesNothing) {
  DnsResponder one, two;
  const uint32_t a2 = Start(two, 9);
  UseServers({Start(one, 8), a2});
  one.SetDefault(DnsRule::OtherId(Ipv4(6, 6, 6, 6)));
  two.SetDefault(DnsRule::Address(kTarget));
  uint32_t address = 0;
  ASSERT_EQ(client.ResolveHost(std::nullopt, u"x.example", &address, 50), STATUS_SUCCESS);
  EXPECT_EQ(address, kTarget);
  EXPECT_EQ(client.last_server(), a2);
}

TEST_F(ResolverTest, TheSameServerListedThreeTimesIsAskedOncePerRound) {
  DnsResponder one;
  const uint32_t server = Start(one, 10);
  const std::u16string text = Wide(Ipv4Text(server));
  TcpIpValues v;
  // The address appears in the first field of one interface, in the second field of another and
  // twice in the global value, so duplicates must be dropped both across the sources and within
  // one string.
  v.interfaces.push_back({text, std::nullopt, std::nullopt});
  v.interfaces.push_back({std::nullopt, text, std::nullopt});
  v.name_server = text + u" " + text;
  v.search_list = u"a.example";
  config.Set(v);
  uint32_t address = 0;
  EXPECT_EQ(client.ResolveHost(std::nullopt, u"nohost", &address, 50), STATUS_NO_MATCH);
  EXPECT_EQ(one.Queries(), (std::vector<std::string>{"nohost", "nohost.a.example"}));
}

// Each row gives one kind of reply and what both overloads make of it. Codes 1, 2, 4, 5 and 9 and
// a garbled reply share one status and are told apart by the event text, while the narrow overload
// has a cause for each. Code 9 has no name, so its text is the bare number.
TEST_F(ResolverTest, FailuresAreReportedPerDriver) {
  struct Case {
    const char* name;
    DnsRule rule;
    NTSTATUS lanbox_status;
    uint32_t event_id;  // 0: none
    const char* event_text;
    uint8_t modem_cause;
  } cases[] = {
      {"format error", DnsRule::Rcode(1), STATUS_GRACEFUL_DISCONNECT, 0xE004014A,
       "1 (format error)", kCauseDnsBadQuery},
      {"server failure", DnsRule::Rcode(2), STATUS_GRACEFUL_DISCONNECT, 0xE004014A,
       "2 (server failure)", kCauseDnsServerFailure},
      {"no such name", DnsRule::Rcode(3), STATUS_NO_MATCH, 0, nullptr, kCauseDnsNoSuchHost},
      {"not implemented", DnsRule::Rcode(4), STATUS_GRACEFUL_DISCONNECT, 0xE004014A,
       "4 (not implemented)", kCauseDnsBadQueryType},
      {"refused", DnsRule::Rcode(5), STATUS_GRACEFUL_DISCONNECT, 0xE004014A, "5 (refused)",
       kCauseDnsRefusedByPolicy},
      {"code 9", DnsRule::Rcode(9), STATUS_GRACEFUL_DISCONNECT, 0xE004014A, "9",
       kCauseDnsUnexpectedCode},
      {"garbled", DnsRule::Garbled(), STATUS_GRACEFUL_DISCONNECT, 0xE004014A, "7",
       kCauseDnsGarbled},
      {"silence", DnsRule::Silent(), STATUS_TRANSACTION_TIMED_OUT, 0xE0040149, nullptr,
       kCauseDnsNoReply},
  };
  DnsResponder one;
  const uint32_t server = Start(one, 11);
  UseServers({server});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries pile up in the recorder, and the checks below look at entry 0 of exactly one.
    events.entries.clear();
    one.SetDefault(c.rule);
    uint32_t address = 0;
    EXPECT_EQ(client.ResolveHost(std::nullopt, u"h.example", &address, 20), c.lanbox_status);
    if (c.event_id == 0) {
      EXPECT_TRUE(events.entries.empty());
    } else {
      ASSERT_EQ(events.entries.size(), 1u);
      const eventlog::EntrySpec& e = events.entries[0];
      EXPECT_EQ(e.message_id, c.event_id);
      EXPECT_FALSE(e.port.has_value());
      EXPECT_EQ(e.final_status, c.lanbox_status);
      // The meaning of number depends on the message: here it is the address of the server that
      // replied, for the silent case it is how many servers were asked.
      if (c.event_id == 0xE004014A) {
        EXPECT_EQ(e.unique_value, 704u);
        EXPECT_EQ(e.number, server);
        EXPECT_EQ(e.number_format, eventlog::NumberFormat::kIpv4);
        EXPECT_EQ(e.text, c.event_text);
      } else {
        EXPECT_EQ(e.unique_value, 703u);
        EXPECT_EQ(e.number, 1u);
        EXPECT_EQ(e.number_format, eventlog::NumberFormat::kDecimal);
      }
    }
    uint8_t cause = 0;
    EXPECT_FALSE(client.ResolveHost(std::string_view("h.example"), &address, 20, &cause));
    EXPECT_EQ(cause, c.modem_cause);
  }
}

TEST_F(ResolverTest, TheEventNamesTheServerWhoseReplySetTheOutcome) {
  // The first server fails; the second answers without an address, which
  // leaves the outcome (and so the server to blame) as it was.
  DnsResponder one, two;
  const uint32_t failing = Start(one, 15);
  UseServers({failing, Start(two, 16)});
  one.SetDefault(DnsRule::Rcode(2));
  two.SetDefault(DnsRule::NoAddress());
  uint32_t address = 0;
  EXPECT_EQ(client.ResolveHost(std::nullopt, u"h.example", &address, 20),
            STATUS_GRACEFUL_DISCONNECT);
  ASSERT_EQ(events.entries.size(), 1u);
  EXPECT_EQ(events.entries[0].message_id, 0xE004014Au);
  EXPECT_EQ(events.entries[0].number, failing);
  EXPECT_EQ(events.entries[0].text, "2 (server failure)");
  // So last_server() is the server that decided the outcome, not the one asked last.
  EXPECT_EQ(client.last_server(), failing);
}

TEST_F(ResolverTest, ALongLabelIsSentAsItIsAndTheServersErrorReported) {
  DnsResponder one;
  UseServers({Start(one, 12)});
  // DNS limits a label to 63 bytes. The client does not check the 70 here, and the cause is the
  // one that reply code 1 gives.
  const std::string name = std::string(70, 'q') + ".example";
  uint32_t address = 0;
  uint8_t cause = 0;
  EXPECT_FALSE(client.ResolveHost(std::string_view(name), &address, 20, &cause));
  EXPECT_EQ(cause, kCauseDnsBadQuery);
}

TEST_F(ResolverTest, AddressesAndLocalhostNeedNoTraffic) {
  DnsResponder one;
  UseServers({Start(one, 13)});
  one.SetRule("localhost", DnsRule::Address(Ipv4(10, 9, 9, 9)));
  uint32_t address = 0;
  // The leading blanks are skipped before the text is read as an address.
  EXPECT_EQ(client.ResolveHost(std::nullopt, u"  192.168.7.9", &address, 20), STATUS_SUCCESS);
  EXPECT_EQ(address, Ipv4(192, 168, 7, 9));
  uint8_t cause = 0;
  ASSERT_TRUE(client.ResolveHost(std::string_view("LocalHost"), &address, 20, &cause));
  EXPECT_EQ(address, Ipv4(127, 0, 0, 1));
  EXPECT_EQ(one.QueryCount(), 0u);
  // To the Lanbox driver, localhost is an ordinary name.
  ASSERT_EQ(client.ResolveHost(std::nullopt, u"localhost", &address, 20), STATUS_SUCCESS);
  EXPECT_EQ(address, Ipv4(10, 9, 9, 9));
  EXPECT_EQ(one.QueryCount(), 1u);
}

TEST_F(ResolverTest, NoServerIsReportedOncePerRun) {
  uint32_t address = 0;
  // No server is configured in this test. Both calls return the status, but only the first writes
  // an entry.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(client.ResolveHost("COM4", u"box.example", &address, 20),
              STATUS_NO_BROWSER_SERVERS_FOUND);
  ASSERT_EQ(events.entries.size(), 1u);
  EXPECT_EQ(events.entries[0].message_id, 0xE0040147u);
  EXPECT_EQ(events.entries[0].unique_value, 700u);
  EXPECT_EQ(events.entries[0].port, "COM4");
  uint8_t cause = 0;
  EXPECT_FALSE(client.ResolveHost(std::string_view("box.example"), &address, 20, &cause));
  EXPECT_EQ(cause, kCauseNoDnsServer);
}

TEST_F(ResolverTest, SendsThatAreNeverAcceptedAreATransportError) {
  // A broadcast address is refused by the socket layer itself (no broadcast
  // permission), so nothing leaves the machine.
  UseServers({Ipv4(255, 255, 255, 255)});
  uint32_t address = 0;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(client.ResolveHost(std::nullopt, u"box.example", &address, 20),
              STATUS_ACCESS_DENIED);
  ASSERT_EQ(events.entries.size(), 1u);
  EXPECT_EQ(events.entries[0].message_id, 0xE0040148u);
  EXPECT_EQ(events.entries[0].unique_value, 705u);
  // Here number carries the status itself, shown in hexadecimal. As with a missing server, the
  // second failure adds no entry.
  EXPECT_EQ(events.entries[0].number, STATUS_ACCESS_DENIED);
  EXPECT_EQ(events.entries[0].number_format, eventlog::NumberFormat::kHex);
}

TEST_F(ResolverTest, TheResolverFileServesWhenTheRegistryNamesNoServer) {
  DnsResponder one;
  const uint32_t server = Start(one, 14);
  one.SetRule("printer.office.example", DnsRule::Address(kTarget));
  const char* path = std::getenv("PORTVANE_RESOLV_CONF");
  ASSERT_NE(path, nullptr);
  // The comment line and the IPv6 server are there to show that neither keeps the IPv4 server from
  // being used.
  portvane::testing::WriteFile(path, "# test\nnameserver " + Ipv4Text(server) +
                                         "\nnameserver ::1\nsearch office.example\n");
  TcpIpValues v;
  v.domain = u"corp.example";
  config.Set(v);
  uint32_t address = 0;
  ASSERT_EQ(client.ResolveHost(std::nullopt, u"printer", &address, 20), STATUS_SUCCESS);
  EXPECT_EQ(address, kTarget);
  // The domain from the registry still counts although the server comes from the file, and it is
  // tried before the file's search domain.
  EXPECT_EQ(one.Queries(), (std::vector<std::string>{"printer", "printer.corp.example",
                                                     "printer.office.example"}));
}

}  // namespace
}  // namespace portvane::net
