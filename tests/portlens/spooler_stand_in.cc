// A print spooler for the tests: a service daemon that is ready at once,
// counts its starts in the file named by its argument, and ends on stop.
#include <cstdio>

#include "platform/service.h"

int main(int argc, char** argv) {
  portvane::svc::ServiceDaemon daemon;
  daemon.CatchStopSignals();
  if (argc > 1) {
    if (std::FILE* f = std::fopen(argv[1], "a")) {
      std::fputs("started\n", f);
      std::fclose(f);
    }
  }
  if (daemon.SignalReady() != portvane::ERROR_SUCCESS) return 1;
  daemon.WaitForExitAllowed();
  daemon.SignalStopped();
  return 0;
}
