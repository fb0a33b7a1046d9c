// A scriptable DNS responder for tests and benchmarks: a UDP server on a
// given address and port that answers each name as its rule says.
//
// Rules per name (compared without regard to case; a trailing dot is
// ignored): an A record; a CNAME followed by an A record; a response code;
// a reply without any A record; a garbled reply (cut inside its answer); a
// reply with another identifier; or silence. Names without a rule get the
// default rule (response code 3 unless set). A question that cannot be read
// (a label of 64 or more bytes) gets a format error (code 1).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace portvane::sim {

struct DnsRule {
  enum class Kind { kAddress, kCnameAddress, kRcode, kNoAddress, kGarbled, kOtherId, kSilent };
  Kind kind = Kind::kRcode;
  uint32_t address = 0;  // first octet first in memory
  uint8_t rcode = 3;
  std::string cname;  // kCnameAddress: the canonical name answered first

  static DnsRule Address(uint32_t a) { return {Kind::kAddress, a, 0, {}}; }
  static DnsRule Cname(std::string target, uint32_t a) {
    return {Kind::kCnameAddress, a, 0, std::move(target)};
  }
  static DnsRule Rcode(uint8_t code) { return {Kind::kRcode, 0, code, {}}; }
  static DnsRule NoAddress() { return {Kind::kNoAddress, 0, 0, {}}; }
  static DnsRule Garbled() { return {Kind::kGarbled, 0, 0, {}}; }
  static DnsRule OtherId(uint32_t a) { return {Kind::kOtherId, a, 0, {}}; }
  static DnsRule Silent() { return {Kind::kSilent, 0, 0, {}}; }
};

// Builds the reply to query by rule; returns false when the rule is silence
// or the query is too short for a header (then nothing is sent).
bool BuildDnsAnswer(const uint8_t* query, size_t length, const DnsRule& rule,
                    std::vector<uint8_t>* reply);
// The dotted, lower-case name of a query's first question ("" if none).
std::string QueryName(const uint8_t* query, size_t length);

class DnsResponder {
 public:
  DnsResponder() = default;
  ~DnsResponder() { Stop(); }
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // Binds address:port (UDP) and starts serving on a thread of its own.
  // Returns false with errno set when the address cannot be bound.
  bool Start(uint32_t address, uint16_t port = 53);
  void Stop();
  uint16_t port() const { return port_; }

  void SetRule(const std::string& name, DnsRule rule);
  void SetDefault(DnsRule rule);
  // The names asked so far, in order of arrival.
  std::vector<std::string> Queries() const;
  size_t QueryCount() const;
  void ClearQueries();

 private:
  void Serve();
  DnsRule RuleFor(const std::string& name) const;

  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, DnsRule> rules_;  // guarded by mu_
  DnsRule default_rule_;                  // guarded by mu_
  std::vector<std::string> queries_;      // guarded by mu_
};

}  // namespace portvane::sim
