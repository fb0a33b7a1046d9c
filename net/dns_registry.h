// The DNS configuration of the machine: the TCP/IP parameters key of the
// registry (SYSTEM\CurrentControlSet\Services\Tcpip\Parameters and its
// Interfaces subkeys), read at every call.
#pragma once

#include "net/dns_config.h"

namespace portvane::net {

class RegistryDnsConfig final : public DnsConfigSource {
 public:
  TcpIpValues Read() const override;
};

}  // namespace portvane::net
