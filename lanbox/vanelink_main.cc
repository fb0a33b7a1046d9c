// vanelink: the Lanbox port driver daemon.
#include <memory>

#include "lanbox/session_worker.h"
#include "net/dns_registry.h"
#include "net/resolver.h"
#include "net/transport_loop.h"
#include "serial/driver_daemon.h"

namespace {

// The transport and DNS client that every Lanbox port of the driver shares.
// Made by the first port, that is after the daemon has detached (threads do
// not survive the fork), and kept until the host has gone.
struct LanboxNet {
  portvane::net::TransportLoop loop;
  portvane::net::RegistryDnsConfig dns_config;
  portvane::net::DnsClient dns{loop, dns_config};
};

}  // namespace

int main(int argc, char** argv) {
  using portvane::serial::DriverHost;
  std::unique_ptr<LanboxNet> net;
  return portvane::serial::RunDriverDaemon(
      portvane::serial::LanboxDriver(), "vanelink", argc, argv,
      [&net](const DriverHost& host, DriverHost::Port& port)
          -> std::unique_ptr<portvane::serial::PortDevice> {
        if (!net) {
          net = std::make_unique<LanboxNet>();
          net->loop.SetLocalPortRange(host.parameters().min_local_port,
                                      host.parameters().max_local_port);
        }
        portvane::lanbox::LanboxEnv env;
        env.loop = &net->loop;
        env.log = &host.log();
        env.dns = &net->dns;
        env.port_key = port.entry.key_name;
        env.dos_name = port.entry.dos_name;
        const DriverHost* h = &host;
        DriverHost::Port* p = &port;
        env.write_opened_by = [h, p](uint32_t pid) { h->WriteOpenedBy(*p, pid); };
        env.delete_opened_by = [h, p] { h->DeleteOpenedBy(*p); };
        return std::make_unique<portvane::lanbox::Session>(std::move(env));
      });
}
