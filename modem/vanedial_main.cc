// vanedial: the LAN modem driver daemon.
#include <memory>

#include "modem/modem_device.h"
#include "modem/modem_network.h"
#include "serial/driver_daemon.h"

int main(int argc, char** argv) {
  using portvane::serial::DriverHost;
  // The transport, DNS client and listening pools that every modem port of
  // the driver shares. Made by the first port, that is after the daemon has
  // detached (threads do not survive the fork), and kept until the host
  // has gone.
  std::unique_ptr<portvane::modem::ModemNetwork> net;
  return portvane::serial::RunDriverDaemon(
      portvane::serial::ModemDriver(), "vanedial", argc, argv,
      [&net](const DriverHost& host, DriverHost::Port& port) {
        if (!net) net = std::make_unique<portvane::modem::ModemNetwork>();
        return portvane::modem::ModemDevice::ForHost(host, port, net.get());
      });
}
