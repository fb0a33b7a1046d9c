// vanedial: the LAN modem driver daemon.
#include "modem/modem_device.h"
#include "serial/driver_daemon.h"

int main(int argc, char** argv) {
  return portvane::serial::RunDriverDaemon(
      portvane::serial::ModemDriver(), "vanedial", argc, argv,
      [](const portvane::serial::DriverHost& host, portvane::serial::DriverHost::Port& port) {
        return portvane::modem::ModemDevice::ForHost(host, port);
      });
}
