/*
 * Tests the DNS code from the bytes of a query to the resolver lists built from registry values.
 * Queries are built into a fixed buffer and checked byte by byte or read back with sim::QueryName.
 * Replies come either from the simulated responder, which answers a query made here, or from
 * hand-written bytes, and go through ParseDnsReply directly or through HandleDnsReply with a
 * source address and port. The last group checks how address and domain text is scanned, merged,
 * cut and stripped of duplicates. The tests share helper functions but no state.
 */
#include "net/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/dns_config.h"
#include "net/resolver.h"
#include "net/tcp_link.h"
#include "sim/dns/dns_responder.h"

namespace portvane::net {
namespace {

// Returns just the n bytes that BuildDnsQuery reports, so a test can check the query's length as
// well as its content.
std::vector<uint8_t> Query(std::string_view host, std::string_view domain = {}) {
  uint8_t buf[kDnsQuerySize];
  const size_t n = BuildDnsQuery(host, domain, buf);
  return std::vector<uint8_t>(buf, buf + n);
}

// Takes ints so that character literals and hex values can be mixed in one list; each is reduced
// to its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(DnsQueryTest, CarriesTheFixedHeaderAndOneAQuestion) {
  const auto q = Query("lanbox.example");
  // The first two bytes are the query id. The hand-written replies further down begin with the
  // same FC E2, which is what makes them count as replies to this query.
  const auto expected = Bytes({0xFC, 0xE2, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0,  //
                               6, 'l', 'a', 'n', 'b', 'o', 'x', 7, 'e', 'x', 'a', 'm', 'p',
                               'l', 'e', 0, 0, 1, 0, 1});
  EXPECT_EQ(q, expected);
}

TEST(DnsQueryTest, SearchDomainLabelsFollowUpToTheComma) {
  const auto q = Query("dev", "a.example,b.example");
  EXPECT_EQ(sim::QueryName(q.data(), q.size()), "dev.a.example");
}

TEST(DnsQueryTest, WideNamesKeepTheLow8Bits) {
  uint8_t buf[kDnsQuerySize];
  const size_t n = BuildDnsQuery(std::u16string_view(u"h\u0141st"), std::u16string_view(), buf);
  // Header 12, length byte 1, label 4, closing zero 1, type and class 4: 22 bytes. The label's
  // length byte is at offset 12 and its text starts at 13, so the second character is at 14.
  ASSERT_EQ(n, 12u + 1 + 4 + 1 + 4);
  EXPECT_EQ(buf[14], 0x41);  // U+0141 sent as its low byte
}

TEST(DnsQueryTest, LabelsThatDoNotFitAreLeftOutAndTheQueryStaysBounded) {
  const std::string a(60, 'a'), b(60, 'b'), c(60, 'c');
  // Three labels take the name to 195 bytes; "toolongxyz" would pass 200 and
  // is left out, "e" still fits; the type fits, the class no longer does.
  const auto q = Query(a + "." + b + "." + c + ".toolongxyz.e");
  // The arithmetic: 12 + 3 * 61 = 195. "toolongxyz" needs 11 more bytes (206), while "e" needs 2
  // (197). The closing zero then goes to offset 197 and the type to 198 and 199, which fills the
  // buffer.
  ASSERT_EQ(q.size(), kDnsQuerySize);
  EXPECT_EQ(sim::QueryName(q.data(), q.size()), a + "." + b + "." + c + ".e");
  EXPECT_EQ(q[197], 0);
  EXPECT_EQ(q[198], 0);
  EXPECT_EQ(q[199], 1);
  // A name where nothing fits still ends with the zero byte, type and class.
  const auto empty = Query(std::string(250, 'z'));
  EXPECT_EQ(empty.size(), 12u + 1 + 4);
}

TEST(DnsQueryTest, ALabelOf64OrMoreCharactersIsSentAsItIs) {
  const std::string label(70, 'q');
  const auto q = Query(label + ".example");
  // Offset 12 is the first length byte. DNS limits a label to 63 characters, but the builder
  // neither cuts nor rejects a longer one.
  EXPECT_EQ(q[12], 70);
}

TEST(DnsQueryTest, ACommaEndsTheHostName) {
  const auto q = Query("host,evil.example");
  EXPECT_EQ(sim::QueryName(q.data(), q.size()), "host");
}

// Replies built by the responder, then cut and altered.
std::vector<uint8_t> Answer(const sim::DnsRule& rule, std::string_view host = "h.example") {
  const auto q = Query(host);
  std::vector<uint8_t> r;
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void.
  // After a failure the caller still goes on with whatever r holds.
  EXPECT_TRUE(sim::BuildDnsAnswer(q.data(), q.size(), rule, &r));
  return r;
}

TEST(DnsReplyTest, ClassifiesReplies) {
  const uint32_t addr = Ipv4(10, 1, 2, 3);
  // rcode is compared just for kRefused and address just for kAnswered; the zeros in other rows
  // are fillers. One byte cannot hold the id, so that reply is ignored, whereas a matching id
  // followed by a cut header is garbled, even when the low four bits of the flags already carry an
  // error code (0x85 gives 5).
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    DnsReplyKind kind;
    uint8_t rcode;
    uint32_t address;
  } cases[] = {
      {"address", Answer(sim::DnsRule::Address(addr)), DnsReplyKind::kAnswered, 0, addr},
      {"cname then address", Answer(sim::DnsRule::Cname("real.example", addr)),
       DnsReplyKind::kAnswered, 0, addr},
      {"code 3", Answer(sim::DnsRule::Rcode(3)), DnsReplyKind::kRefused, 3, 0},
      {"code 9", Answer(sim::DnsRule::Rcode(9)), DnsReplyKind::kRefused, 9, 0},
      {"no address", Answer(sim::DnsRule::NoAddress()), DnsReplyKind::kNoAddress, 0, 0},
      {"garbled", Answer(sim::DnsRule::Garbled()), DnsReplyKind::kGarbled, 0, 0},
      {"other id", Answer(sim::DnsRule::OtherId(addr)), DnsReplyKind::kIgnored, 0, 0},
      {"one byte", Bytes({0xFC}), DnsReplyKind::kIgnored, 0, 0},
      {"header cut", Bytes({0xFC, 0xE2, 0x81, 0x80, 0, 1}), DnsReplyKind::kGarbled, 0, 0},
      {"error in a short header", Bytes({0xFC, 0xE2, 0x81, 0x85}), DnsReplyKind::kGarbled, 0, 0},
      {"pointer cut", Bytes({0xFC, 0xE2, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0}),
       DnsReplyKind::kGarbled, 0, 0},
      {"label past the end", Bytes({0xFC, 0xE2, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a'}),
       DnsReplyKind::kGarbled, 0, 0},
      {"question without type", Bytes({0xFC, 0xE2, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       DnsReplyKind::kGarbled, 0, 0},
      {"no records at all", Bytes({0xFC, 0xE2, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}),
       DnsReplyKind::kNoAddress, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size copy, so that AddressSanitizer sees any read past it.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.reply.size()]);
    std::copy(c.reply.begin(), c.reply.end(), copy.get());
    const DnsReply r = ParseDnsReply(copy.get(), c.reply.size());
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == DnsReplyKind::kRefused) {
      EXPECT_EQ(r.rcode, c.rcode);
    }
    if (c.kind == DnsReplyKind::kAnswered) {
      EXPECT_EQ(r.address, c.address);
    }
  }
}

TEST(DnsReplyTest, EveryCutOfAnAnswerStaysWithinTheDatagram) {
  const auto full = Answer(sim::DnsRule::Cname("canonical.example", Ipv4(1, 2, 3, 4)));
  // The full length is left out because the whole reply would rightly be answered. For n = 0 one
  // byte is allocated, but the parser is still told the length is 0.
  for (size_t n = 0; n < full.size(); ++n) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
    std::copy(full.begin(), full.begin() + n, copy.get());
    const DnsReply r = ParseDnsReply(copy.get(), n);
    EXPECT_NE(r.kind, DnsReplyKind::kAnswered) << n;
  }
}

TEST(DnsReplyTest, ARecordDataBeyondTheDatagramIsGarbled) {
  auto r = Answer(sim::DnsRule::Address(Ipv4(1, 2, 3, 4)));
  // A CNAME record claiming more data than there is.
  r[r.size() - 13] = 5;          // type CNAME (low byte of type)
  // The reply ends with the A record's type (2), class (2), time to live (4), data length (2) and
  // address (4). Its low type byte is therefore at size - 13 and its low length byte at size - 5,
  // so the length grows from 4 to 64 while four bytes remain.
  r[r.size() - 5] = 0x40;        // data length 0x4004
  EXPECT_EQ(ParseDnsReply(r.data(), r.size()).kind, DnsReplyKind::kGarbled);
}

TEST(DnsReplyTest, AnAddressRecordWhoseDataDoesNotHoldFourBytesIsGarbled) {
  // The data length of the final A record: more than the datagram holds,
  // or fewer than the four address bytes (which would take the address
  // from whatever follows).
  for (uint8_t data_len : {16, 2, 0}) {
    SCOPED_TRACE(data_len);
    auto r = Answer(sim::DnsRule::Address(Ipv4(1, 2, 3, 4)));
    // Confirms that this offset really is the low byte of the data length before it is
    // overwritten.
    ASSERT_EQ(r[r.size() - 5], 4);
    r[r.size() - 5] = data_len;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[r.size()]);
    std::copy(r.begin(), r.end(), copy.get());
    EXPECT_EQ(ParseDnsReply(copy.get(), r.size()).kind, DnsReplyKind::kGarbled);
  }
}

TEST(DnsReplyTest, OnlyTheServersAskedMayAnswer) {
  const auto reply = Answer(sim::DnsRule::Address(Ipv4(1, 2, 3, 4)));
  const uint32_t servers[] = {Ipv4(127, 0, 0, 53), Ipv4(127, 0, 0, 54)};
  struct Case {
    const char* name;
    uint32_t source;
    uint16_t port;
    bool taken;
  } cases[] = {{"second server", servers[1], 53, true},
               {"another host", Ipv4(127, 0, 0, 99), 53, false},
               {"another port", servers[0], 5353, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh resolution for each case, since an outcome left by an earlier one would keep later
    // replies out.
    DnsResolution r;
    r.servers = servers;
    r.server_count = 2;
    HandleDnsReply(r, c.source, c.port, reply.data(), reply.size());
    EXPECT_EQ(r.outcome.load() == DnsOutcome::kAnswered, c.taken);
    // Outcome and wake must change together: a reply from a wrong address or port must not wake
    // the waiting side.
    EXPECT_EQ(r.wake.IsSet(), c.taken);
  }
  // Once answered, later replies change nothing.
  DnsResolution r;
  r.servers = servers;
  r.server_count = 2;
  HandleDnsReply(r, servers[0], 53, reply.data(), reply.size());
  // This reply comes from a listed server and the right port, so the earlier outcome is the one
  // thing that keeps it out.
  const auto refused = Answer(sim::DnsRule::Rcode(5));
  HandleDnsReply(r, servers[1], 53, refused.data(), refused.size());
  EXPECT_EQ(r.outcome.load(), DnsOutcome::kAnswered);
  EXPECT_EQ(r.server.load(), servers[0]);
}

TEST(DnsListsTest, AddressShortcutAndScan) {
  // Leading spaces are skipped and a stray character after the fourth number is tolerated, but a
  // further dot and number is not. An octet over 255 wraps: 300 - 256 = 44.
  struct Case {
    std::u16string text;
    bool is_address;
    uint32_t address;
  } cases[] = {
      {u"10.1.2.3", true, Ipv4(10, 1, 2, 3)},
      {u"   10.1.2.3", true, Ipv4(10, 1, 2, 3)},
      {u"10.1.2.3x", true, Ipv4(10, 1, 2, 3)},
      {u"10.1.2", false, 0},
      {u"10.1.2.3.4", false, 0},
      {u"300.1.2.3", true, Ipv4(44, 1, 2, 3)},  // octets kept to 8 bits
      {u"lanbox.example", false, 0},
      {u"1lanbox.example", false, 0},
      {u"", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t a = 0;
    EXPECT_EQ(ParseAddressShortcut(c.text, &a), c.is_address);
    if (c.is_address) {
      EXPECT_EQ(a, c.address);
    }
  }
}

TEST(DnsListsTest, ServerListsStopAtBadItemsAndSkipZero) {
  // Commas and spaces both separate items. A zero address is skipped and scanning goes on, while a
  // malformed or empty item ends the scan and keeps what came before it. The eighth address in the
  // last row is dropped because the list holds seven.
  struct Case {
    std::string text;
    std::vector<uint32_t> servers;
  } cases[] = {
      {"10.0.0.1,10.0.0.2", {Ipv4(10, 0, 0, 1), Ipv4(10, 0, 0, 2)}},
      {"10.0.0.1 10.0.0.2", {Ipv4(10, 0, 0, 1), Ipv4(10, 0, 0, 2)}},
      {"  10.0.0.1, 10.0.0.2", {Ipv4(10, 0, 0, 1), Ipv4(10, 0, 0, 2)}},
      {"0.0.0.0,10.0.0.3", {Ipv4(10, 0, 0, 3)}},
      {"10.0.0.1,10.0.2,10.0.0.3", {Ipv4(10, 0, 0, 1)}},
      {"10.0.0.1,,10.0.0.3", {Ipv4(10, 0, 0, 1)}},
      {".10.0.0.1", {}},
      {"1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5 6.6.6.6 7.7.7.7 8.8.8.8",
       {Ipv4(1, 1, 1, 1), Ipv4(2, 2, 2, 2), Ipv4(3, 3, 3, 3), Ipv4(4, 4, 4, 4), Ipv4(5, 5, 5, 5),
        Ipv4(6, 6, 6, 6), Ipv4(7, 7, 7, 7)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DnsLists<char> lists;
    ParseAddressList<char>(c.text, &lists);
    EXPECT_EQ(std::vector<uint32_t>(lists.servers, lists.servers + lists.server_count), c.servers);
  }
}

TEST(DnsListsTest, DuplicatesAreRemovedByMovingTheLastAddressUp) {
  DnsLists<char> lists;
  ParseAddressList<char>("1.1.1.1,2.2.2.2,1.1.1.1,3.3.3.3,2.2.2.2", &lists);
  // Moving the last address into the duplicate's place turns 1,2,1,3,2 into 1,2,2,3. The moved
  // address is itself a duplicate, so the same place must be checked again; 3 then moves up,
  // giving 1,2,3.
  RemoveDuplicateServers(&lists);
  EXPECT_EQ(std::vector<uint32_t>(lists.servers, lists.servers + lists.server_count),
            (std::vector<uint32_t>{Ipv4(1, 1, 1, 1), Ipv4(2, 2, 2, 2), Ipv4(3, 3, 3, 3)}));
}

TEST(DnsListsTest, DomainsAreMergedWithoutCaseAndCutAtTheCapacity) {
  DnsLists<char> lists;
  AddDomains<char>("a.example,B.example", &lists);
  AddDomains<char>("b.EXAMPLE,,c.example", &lists);
  // The spelling seen first is kept, and the empty item between the two commas adds nothing.
  EXPECT_EQ(lists.domains, "a.example,B.example,c.example");
  AddDomains<char>(std::string(200, 'd'), &lists);
  EXPECT_EQ(lists.domains.size(), kMaxDomainChars);
}

TEST(DnsListsTest, RegistryOrderAndTheLongValueRules) {
  TcpIpValues v;
  v.interfaces.push_back({u"", u"10.0.0.9", u"corp.example"});  // empty NameServer: DHCP
  v.interfaces.push_back({u"10.0.0.1", u"10.0.0.8", std::nullopt});
  v.name_server = u"10.0.0.9,10.0.0.2";
  v.search_list = u"a.example,corp.example";
  v.domain = std::u16string(120, u'x');  // too long
  DnsLists<char16_t> lanbox;
  BuildDnsLists(v, DnsVariant::kLanbox, "/nonexistent", &lanbox);
  EXPECT_EQ(std::vector<uint32_t>(lanbox.servers, lanbox.servers + lanbox.server_count),
            (std::vector<uint32_t>{Ipv4(10, 0, 0, 9), Ipv4(10, 0, 0, 1), Ipv4(10, 0, 0, 2)}));
  EXPECT_EQ(lanbox.domains, u"corp.example,a.example");
  // The modem cuts the long value to 119 characters instead of ignoring it.
  DnsLists<char> modem;
  BuildDnsLists(v, DnsVariant::kModem, "/nonexistent", &modem);
  EXPECT_EQ(modem.domains.substr(0, 13), "corp.example,");
  // Without the long value the list would be the 22 characters seen above, so reaching the
  // capacity shows that the shortened value was added.
  EXPECT_EQ(modem.domains.size(), kMaxDomainChars);
}

}  // namespace
}  // namespace portvane::net
