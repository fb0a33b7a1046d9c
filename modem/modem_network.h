// What every modem port of the driver shares for its calls: the transport
// loop, the DNS client, the driver-wide TLS files and key log setting, and
// the listening numbers already opened, so that ports with the same number
// form a pool on one address.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modem/call_cipher.h"
#include "net/dns_config.h"
#include "net/resolver.h"
#include "net/tcp_link.h"
#include "net/transport_loop.h"
#include "platform/timer.h"

namespace portvane::modem {

class ModemNetwork {
 public:
  // dns_config: where names are resolved from (nullptr: the registry and the
  // resolver configuration file). timers: the connect timers' service
  // (nullptr: one of the loop's own).
  explicit ModemNetwork(const net::DnsConfigSource* dns_config = nullptr,
                        TimerService* timers = nullptr);
  ~ModemNetwork();
  ModemNetwork(const ModemNetwork&) = delete;
  ModemNetwork& operator=(const ModemNetwork&) = delete;

  net::TransportLoop& loop() { return loop_; }
  net::DnsClient& dns() { return dns_; }

  // Read from the driver's Parameters key at creation (tests may set them).
  CallCipherFiles tls_files;
  // `SessionSecretLogFile`, read now (empty: no key log).
  std::string KeyLogPath() const;

  // Listening pools. Find returns a link that holds the address of the
  // number (plain or TLS), or nullptr; Add records a link that holds it;
  // Remove forgets a link (before it closes).
  net::TcpLink* FindListener(uint16_t port, bool tls);
  void AddListener(uint16_t port, bool tls, net::TcpLink* link);
  void RemoveListener(net::TcpLink* link);

 private:
  struct Listener {
    uint16_t port;
    bool tls;
    net::TcpLink* link;
  };
  std::unique_ptr<net::DnsConfigSource> own_config_;
  net::TransportLoop loop_;
  net::DnsClient dns_;
  std::mutex mu_;
  std::vector<Listener> listeners_;  // guarded by mu_
};

}  // namespace portvane::modem
