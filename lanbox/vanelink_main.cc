// vanelink: the Lanbox port driver daemon.
#include "serial/driver_daemon.h"

int main(int argc, char** argv) {
  return portvane::serial::RunDriverDaemon(portvane::serial::LanboxDriver(), "vanelink", argc, argv);
}
