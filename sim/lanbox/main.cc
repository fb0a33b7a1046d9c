// lanbox-sim: runs the test device until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/version.h"
#include "sim/lanbox/lanbox_sim.h"

// Parses the arguments into SimOptions, starts a LanboxSim, prints the ports it got and then waits
// in sigwait until a signal asks it to stop. The exit status is 2 for bad arguments, 1 when Start
// fails and 0 otherwise. SIGHUP ends the run just as SIGINT and SIGTERM do.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    portvane::PrintVersion("lanbox-sim");
    return 0;
  }
  using namespace portvane::sim;
  std::vector<std::string> args(argv + 1, argv + argc);
  SimOptions options;
  bool help = false;
  std::string error;
  if (!ParseSimArguments(args, &options, &help, &error)) {
    std::fprintf(stderr, "lanbox-sim: %s\n", error.c_str());
    return 2;
  }
  if (help) {
    std::fputs(SimUsage().c_str(), stdout);
    return 0;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocked before the device thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  LanboxSim sim(options);
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "lanbox-sim: %s\n", error.c_str());
    return 1;
  }
  for (int i = 0; i < options.port_count; ++i)
    std::printf("port %c data=%u command=%u\n", 'A' + i, sim.DataPort(i), sim.CommandPort(i));
  std::printf("name=%u search=%u\nready\n", sim.NamePort(), sim.SearchPort());
  // A piped stdout is fully buffered, so without this flush a parent process waiting for "ready"
  // would not see it.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  sim.Stop();
  return 0;
}
