/*
 * Answers DNS queries over UDP from a table of rules by name, which can ask for an address, an
 * alias, an error code, a wrong id, a cut record or silence. Start binds the socket and launches
 * Serve, which reads a query, logs its name, looks up the rule and sends what BuildDnsAnswer made
 * of it. The mutex guards the rules and the log between Serve and callers. Stop wakes Serve
 * through a pipe and joins it.
 */
#include "sim/dns/dns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace portvane::sim {

namespace {

std::string Normal(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// The end offset of the first question (name, type, class), or 0.
size_t QuestionEnd(const uint8_t* q, size_t n) {
  // The question starts after the 12-byte header. For the name a.b the labels take 12 to 15, the
  // closing zero 16 and type and class 17 to 20, so the end is 21. Lengths of 64 and up,
  // compression pointers among them, are refused; a name that runs off the end fails the last
  // check.
  if (n < 12) return 0;
  size_t off = 12;
  while (off < n && q[off] != 0) {
    if (q[off] >= 64) return 0;
    off += 1 + q[off];
  }
  off += 1 + 4;
  return off <= n ? off : 0;
}

void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void PutName(std::vector<uint8_t>* out, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t len = std::min<size_t>(dot - start, 63);
    out->push_back(static_cast<uint8_t>(len));
    out->insert(out->end(), name.begin() + start, name.begin() + start + len);
    start = dot + 1;
  }
  out->push_back(0);
}

void PutA(std::vector<uint8_t>* out, uint32_t address) {
  Put16(out, 1);  // A
  Put16(out, 1);  // IN
  Put16(out, 0);
  Put16(out, 60);  // TTL
  Put16(out, 4);
  // The address is copied as it lies in memory, so it must already be in network byte order.
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  out->insert(out->end(), b, b + 4);
}

}  // namespace

std::string QueryName(const uint8_t* q, size_t n) {
  if (n < 12) return {};
  std::string name;
  size_t off = 12;
  while (off < n && q[off] != 0) {
    const size_t len = q[off];
    if (len >= 64 || off + 1 + len > n) return {};
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(q + off + 1), len);
    off += 1 + len;
  }
  return Normal(name);
}

bool BuildDnsAnswer(const uint8_t* q, size_t n, const DnsRule& rule,
                    std::vector<uint8_t>* reply) {
  if (rule.kind == DnsRule::Kind::kSilent) return false;
  const size_t qend = QuestionEnd(q, n);
  if (qend == 0) {
    // A question this server cannot read: a format error, as servers answer.
    if (n < 12) return false;
    reply->assign(q, q + 12);
    (*reply)[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x01));
    (*reply)[3] = 0x81;
    std::memset(reply->data() + 4, 0, 8);
    return true;
  }
  reply->assign(q, q + qend);
  (*reply)[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x01));  // response, RD echoed
  (*reply)[3] = 0x80;                                        // recursion available
  (*reply)[4] = 0;
  (*reply)[5] = 1;
  // Clears the answer, authority and additional counts: reply was cut at qend, so extra records of
  // the query, such as an EDNS option, are not in it.
  std::memset(reply->data() + 6, 0, 6);
  switch (rule.kind) {
    case DnsRule::Kind::kRcode:
      (*reply)[3] = static_cast<uint8_t>(0x80 | (rule.rcode & 0x0F));
      break;
    case DnsRule::Kind::kNoAddress:
      break;
    case DnsRule::Kind::kAddress:
    case DnsRule::Kind::kOtherId:
      (*reply)[7] = 1;
      Put16(reply, 0xC00C);
      PutA(reply, rule.address);
      // The XOR changes the low id byte whatever it was: 0x1234 becomes 0x126E.
      if (rule.kind == DnsRule::Kind::kOtherId) (*reply)[1] ^= 0x5A;
      break;
    case DnsRule::Kind::kCnameAddress: {
      (*reply)[7] = 2;
      Put16(reply, 0xC00C);
      Put16(reply, 5);  // CNAME
      Put16(reply, 1);
      Put16(reply, 0);
      Put16(reply, 60);
      std::vector<uint8_t> target;
      PutName(&target, rule.cname);
      Put16(reply, static_cast<uint16_t>(target.size()));
      const size_t target_at = reply->size();
      reply->insert(reply->end(), target.begin(), target.end());
      // Points at the alias just written. For the question a.b, ending at 21, the record's 12
      // fixed bytes put it at 33, giving 0xC021.
      Put16(reply, static_cast<uint16_t>(0xC000 | target_at));
      PutA(reply, rule.address);
      break;
    }
    case DnsRule::Kind::kGarbled:
      // One answer announced, its record cut after type and class.
      (*reply)[7] = 1;
      Put16(reply, 0xC00C);
      Put16(reply, 1);
      Put16(reply, 1);
      break;
    case DnsRule::Kind::kSilent:
      return false;
  }
  return true;
}

bool DnsResponder::Start(uint32_t address, uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    // close may change errno, and the caller should see why the bind or pipe failed.
    const int err = errno;
    close(fd_);
    fd_ = -1;
    errno = err;
    return false;
  }
  socklen_t len = sizeof sa;
  // With port 0 the kernel picks one; this reads back which.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void DnsResponder::Stop() {
  if (thread_.joinable()) {
    [[maybe_unused]] ssize_t n = write(stop_pipe_[1], "x", 1);
    // Joined before the close below, so that Serve does not poll a closed or reused descriptor.
    thread_.join();
  }
  for (int* fd : {&fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void DnsResponder::SetRule(const std::string& name, DnsRule rule) {
  std::lock_guard<std::mutex> lk(mu_);
  rules_[Normal(name)] = std::move(rule);
}

void DnsResponder::SetDefault(DnsRule rule) {
  std::lock_guard<std::mutex> lk(mu_);
  default_rule_ = std::move(rule);
}

std::vector<std::string> DnsResponder::Queries() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queries_;
}

size_t DnsResponder::QueryCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queries_.size();
}

void DnsResponder::ClearQueries() {
  std::lock_guard<std::mutex> lk(mu_);
  queries_.clear();
}

DnsRule DnsResponder::RuleFor(const std::string& name) const {
  // Expects mu_ held and a name already through Normal, as QueryName returns it.
  auto it = rules_.find(name);
  return it != rules_.end() ? it->second : default_rule_;
}

void DnsResponder::Serve() {
  uint8_t buf[1500];
  std::vector<uint8_t> reply;
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    const std::string name = QueryName(buf, static_cast<size_t>(n));
    DnsRule rule;
    {
      // The query is logged before the reply goes out, so a client with its answer already finds
      // it in Queries(). The rule is copied, so sending needs no lock.
      std::lock_guard<std::mutex> lk(mu_);
      queries_.push_back(name);
      rule = RuleFor(name);
    }
    if (BuildDnsAnswer(buf, static_cast<size_t>(n), rule, &reply))
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace portvane::sim
