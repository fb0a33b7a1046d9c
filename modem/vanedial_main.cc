// vanedial: the LAN modem driver daemon.
#include "serial/driver_daemon.h"

int main(int argc, char** argv) {
  return portvane::serial::RunDriverDaemon(portvane::serial::ModemDriver(), "vanedial", argc, argv);
}
