// LAN modem calls as applications see them, through the ptys of a running
// vanedial daemon, next to socat relaying two ptys over TCP on loopback:
// keystroke round trip (p50/p99), throughput of 4 KiB writes through an
// established call and through a soft-link pair, the daemon's (or socat's)
// CPU time per MB, and the call set-up time from "ATD" to "CONNECT".
//
// The program starts the daemon and the two socat processes itself, in a
// temporary root, and stops them by their pids at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/frontend/percentiles.h"
#include "modem/modem_device.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "modem/modem_network.h"
#include "platform/timer.h"
#include "serial/driver_host.h"
#include "serial/port_context.h"

namespace {

using namespace portvane;
using Clock = std::chrono::steady_clock;

// Loopback TCP ports that nothing listens on, all different: the sockets
// stay bound until all are chosen.
std::vector<uint16_t> FreePorts(size_t n) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field is still zero here, so the kernel picks a free port, and getsockname reads
    // back which one it was.
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    fds.push_back(fd);
    ports.push_back(ntohs(sa.sin_port));
  }
  for (int fd : fds) close(fd);
  return ports;
}

// Returns the child's pid for StopChild, or -1 if the fork failed, which StopChild ignores. The
// first argument must be a path, as execv does not search PATH. The child inherits the
// environment, which is how the daemon gets the PORTVANE_ variables set in World. Its output goes
// to /dev/null to keep it out of the benchmark report.
pid_t Spawn(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and static destructors copied
    // from the parent, which must run only there.
    _exit(127);
  }
  return pid;
}

// Asks with SIGTERM and polls for up to 500 x 10 ms = 5 s, then kills and waits. Either way the
// child is reaped. The guard matters because kill with pid 0 or -1 would signal a whole process
// group or every process we may signal.
void StopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// CPU time (user + system) of a process in milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so fields are counted from the last closing one. Skipping two characters lands on field 3, the
  // state.
  const size_t close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream in(s.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 14 and 15 are user and system time in clock ticks, summed over the threads of the
  // process. At 100 ticks per second, 25 ticks give 250 ms, and nothing finer than 10 ms can be
  // seen.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Raw mode keeps the line discipline from echoing, buffering lines or translating CR and NL, any
// of which would change the bytes being measured. O_NOCTTY keeps the pty from becoming our
// controlling terminal. Returns -1 on failure, which Pair::ok() tests for.
int OpenRaw(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      pollfd pf{fd, POLLOUT, 0};
      poll(&pf, 1, 100);
      continue;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
}
void WriteAll(int fd, const std::string& s) { WriteAll(fd, s.data(), s.size()); }

// Reads until needle arrived (or limit_ms passed); returns what was read.
std::string ReadUntil(int fd, const std::string& needle, int limit_ms = 10000) {
  std::string got;
  const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  // The search covers all text so far, so a needle split over two reads is still found. The short
  // poll below lets the deadline be checked even when nothing arrives. After a timeout the text
  // comes back without the needle, so a caller that cares must look for it.
  while (got.find(needle) == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Discards input until the line has been silent for 50 ms.
void Drain(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) return;
    if (read(fd, buf, sizeof buf) <= 0) return;
  }
}

// The two ends of one connection; a writes first and b receives or echoes. Copies share the
// descriptors, which World alone closes.
struct Pair {
  int a = -1, b = -1;
  bool ok() const { return a >= 0 && b >= 0; }
};

// Everything the benchmarks share, set up once.
struct World {
  std::string dir;
  pid_t daemon = -1, socat_listen = -1, socat_connect = -1;
  uint16_t call_port = 0, tls_port = 0;
  Pair call, link, socat;
  bool tls = false;

  World() {
    char tmpl[] = "/tmp/modem-call-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* s : {"root", "run", "dev", "tls"}) paths::MakeDirs(dir + "/" + s);
    // These must be set before the daemon is spawned, since it sees only the environment it
    // inherits at that moment.
    setenv("PORTVANE_ROOT", (dir + "/root").c_str(), 1);
    setenv("PORTVANE_RUNDIR", (dir + "/run").c_str(), 1);
    setenv("PORTVANE_DEVDIR", (dir + "/dev").c_str(), 1);
    setenv("PORTVANE_RESOLV_CONF", "/dev/null", 1);
    reg::Store::ResetMachine();
    const std::vector<uint16_t> ports = FreePorts(5);
    call_port = ports[0];
    tls_port = ports[1];
    const uint16_t link_port = ports[2];
    link_port_ = link_port;
    socat_port_ = ports[4];
    const std::string cert = dir + "/tls/m.crt", key = dir + "/tls/m.key";
    // One self-signed certificate serves as the modems' own and as the trusted one, so the calling
    // side can verify the answering side. If openssl fails, tls stays false and only the TLS
    // variant of the call set-up is skipped.
    tls = std::system(("openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj /CN=bench "
                       "-keyout " + key + " -out " + cert + " >/dev/null 2>&1").c_str()) == 0;
    reg::Key params;
    if (reg::Key::LocalMachine().Create(serial::ParametersPath(serial::ModemDriver()), &params) ==
            ERROR_SUCCESS && tls) {
      (void)params.SetString("TlsCertificateFile", cert);
      (void)params.SetString("TlsPrivateKeyFile", key);
      (void)params.SetString("TlsTrustedCertificatesFile", cert);
    }
    // The port keys are written before the daemon starts. COM2 answers by itself after one ring
    // (S0=1), so EnsurePairs only has to dial from COM1. COM4 stores the address of COM3's
    // listening port, which joins those two as the soft link.
    Port("Vanedial0", "COM1", "E0");
    Port("Vanedial1", "COM2", "E0S0=1", call_port);
    Port("Vanedial2", "COM3", "&F2S2=128", link_port);
    Port("Vanedial3", "COM4", "&F3S2=128S8=0&Z0=127.0.0.1:" + std::to_string(link_port));
    daemon = Spawn({PORTVANE_VANEDIAL_BINARY, "--foreground"});
    // The pid file is taken as the sign that the daemon is up; the wait ends after 5 s at the
    // latest.
    for (int i = 0; i < 500 && access((dir + "/run/vanedial.pid").c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dev_ = dir + "/dev/";

  }
  ~World() {
    // Our pty ends are closed first, then the processes are stopped, and the directory goes last
    // because the daemon and the socat links live in it.
    for (Pair* p : {&call, &link, &socat}) {
      if (p->a >= 0) close(p->a);
      if (p->b >= 0) close(p->b);
    }
    StopChild(socat_connect);
    StopChild(socat_listen);
    StopChild(daemon);
    std::system(("rm -rf " + dir).c_str());
  }

  void Port(const char* key, const char* dos, const std::string& once, uint32_t listen = 0,
            uint32_t listen_tls = 0) {
    reg::Key k;
    if (reg::Key::LocalMachine().Create(modem::ModemPortKey(key), &k) != ERROR_SUCCESS) return;
    (void)k.SetString("DosDevices", dos);
    // An empty string or a zero port leaves the value out of the key altogether.
    if (!once.empty()) (void)k.SetString("ExecuteOnce", once);
    if (listen) (void)k.SetDword("ListenPort", listen);
    if (listen_tls) (void)k.SetDword("ListenPortSSL", listen_tls);
  }
  // The call, the soft link and the socat relay, set up at their first use
  // (after the call set-up has been measured on its own pair).
  void EnsurePairs() {
    if (pairs_made_) return;
    // Set before the work, so a failed set-up is not tried again; the pairs then keep their -1
    // descriptors and the benchmarks skip themselves.
    pairs_made_ = true;
    // The soft link first, up before the other ports are opened.
    link = {OpenRaw(dev_ + "COM3"), OpenRaw(dev_ + "COM4")};
    if (link.ok()) {
      // Nothing reports that the link is up, so a byte is sent until one comes through, with 100
      // ms for each try. Several may be under way by then, and draining both ends keeps late ones
      // from being counted as benchmark data.
      for (int i = 0; i < 100; ++i) {
        WriteAll(link.a, "x");
        if (ReadUntil(link.b, "x", 100).find('x') != std::string::npos) break;
      }
      Drain(link.a);
      Drain(link.b);
    }
    call = {OpenRaw(dev_ + "COM1"), OpenRaw(dev_ + "COM2")};
    if (call.ok()) {
      WriteAll(call.a, "ATD127.0.0.1:" + std::to_string(call_port) + "\r");
      // Each side is awaited separately, because what is written to a modem still in command mode
      // would be taken as a command.
      ReadUntil(call.a, "CONNECT");
      ReadUntil(call.b, "CONNECT");
    }
    // The listener needs a head start, as the connecting socat gives up if its connection is
    // refused. nodelay turns off Nagle's algorithm, which could hold back single keystrokes.
    socat_listen = Spawn({"/usr/bin/socat", "pty,rawer,link=" + dir + "/sA",
                          "tcp-listen:" + std::to_string(socat_port_) + ",bind=127.0.0.1,reuseaddr,nodelay"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    socat_connect = Spawn({"/usr/bin/socat", "pty,rawer,link=" + dir + "/sB",
                           "tcp:127.0.0.1:" + std::to_string(socat_port_) + ",nodelay"});
    // access returns 0 once a link exists, so this waits up to 3 s for both.
    for (int i = 0; i < 300 && (access((dir + "/sA").c_str(), F_OK) || access((dir + "/sB").c_str(), F_OK)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    socat = {OpenRaw(dir + "/sA"), OpenRaw(dir + "/sB")};
  }
  uint16_t link_port_ = 0, socat_port_ = 0;
  std::string dev_;
  bool pairs_made_ = false;
};

// Built at the first call and destroyed at program exit, which is when the child processes are
// stopped.
World& W() {
  static World w;
  return w;
}

// The numbers 0, 1 and 2 are the benchmark arguments and must mean the same in PairName and
// CpuOwners.
Pair PairFor(int which) {
  W().EnsurePairs();
  switch (which) {
    case 0: return W().call;
    case 1: return W().link;
    default: return W().socat;
  }
}
const char* PairName(int which) {
  return which == 0 ? "call" : which == 1 ? "soft_link" : "socat_relay";
}
std::vector<pid_t> CpuOwners(int which) {
  W().EnsurePairs();
  // The relay is two processes whose times have to be added; the daemon serves both ends of the
  // call and of the soft link.
  if (which == 2) return {W().socat_listen, W().socat_connect};
  return {W().daemon};
}

// "ATD" to "CONNECT" on the calling side, between two modem ports of this
// process on loopback (the same worker and transport as the daemon's, without
// the ptys); the answering application answers with ATA at the RING
// (S29=0), and the call is ended by ATH on both sides.
class InProcessModem {
 public:
  InProcessModem(modem::ModemNetwork& net, ThreadTimerService& timers, const char* key,
                 uint32_t listen, uint32_t listen_tls)
      : port_(timers) {
    modem::ModemDevice::Config c;
    c.key_name = key;
    c.dos_name = key;
    c.net = &net;
    c.listen_port = listen;
    c.listen_port_ssl = listen_tls;
    dev_ = std::make_unique<modem::ModemDevice>(port_, std::move(c));
    port_.SetDevice(dev_.get());
    port_.Dispatch(serial::Request::Make(serial::IRP_MJ_CREATE));
  }
  ~InProcessModem() {
    // The device is stopped while the port still refers to it, and detached afterwards. The
    // members then go in reverse order, dev_ before the port_ it was built on.
    dev_->Stop();
    port_.SetDevice(nullptr);
  }
  void Type(const std::string& s) {
    auto r = serial::Request::Make(serial::IRP_MJ_WRITE);
    r->input.assign(s.begin(), s.end());
    port_.Dispatch(r);
  }
  // Waits (polling the read ring) until needle has been received.
  bool Await(const std::string& needle, int limit_ms = 10000) {
    const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (got_.find(needle) == std::string::npos) {
      const size_t n = port_.ReadRingCount();
      if (n > 0) {
        auto r = serial::Request::Make(serial::IRP_MJ_READ);
        // Asking for exactly what the ring holds lets the read finish within Dispatch; the result
        // is used on the next line.
        r->output_length = static_cast<uint32_t>(n);
        port_.Dispatch(r);
        got_.append(r->output.begin(), r->output.begin() + static_cast<long>(r->information));
      } else if (Clock::now() >= end) {
        return false;
      } else {
        std::this_thread::yield();
      }
    }
    // Text after the needle is dropped too, so the next call sees only what is read later. After a
    // timeout the text is kept.
    got_.clear();
    return true;
  }

 private:
  serial::PortContext port_;
  std::unique_ptr<modem::ModemDevice> dev_;
  std::string got_;
};

void BM_CallSetup(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  if (tls && !W().tls) {
    state.SkipWithError("TLS not available");
    return;
  }
  state.SetLabel(tls ? "tls" : "plain");
  // Declared before the modems so that they outlive them.
  modem::ModemNetwork net;
  ThreadTimerService timers;
  const std::vector<uint16_t> ports = FreePorts(2);
  InProcessModem a(net, timers, "Vanedial6", 0, 0);
  InProcessModem b(net, timers, "Vanedial7", ports[0], ports[1]);
  a.Type(tls ? "ATE0S13=1\r" : "ATE0S13=0\r");
  b.Type("ATE0S29=0\r");
  if (!a.Await("OK") || !b.Await("OK")) {
    state.SkipWithError("modems do not answer");
    return;
  }
  // The variant is chosen by S13 together with the port dialled: b listens on ports[0] for plain
  // calls and on ports[1] for TLS.
  const std::string dial = "ATD127.0.0.1:" + std::to_string(tls ? ports[1] : ports[0]) + "\r";
  std::vector<double> ms, ring_ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    a.Type(dial);
    const bool rang = b.Await("RING");
    const auto tr = Clock::now();
    b.Type("ATA\r");
    const bool connected = a.Await("CONNECT");
    const auto t1 = Clock::now();
    if (!rang || !connected) {
      state.SkipWithError("no CONNECT");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    ring_ms.push_back(std::chrono::duration<double, std::milli>(tr - t0).count());
    state.PauseTiming();
    // Hanging up is not timed. b's CONNECT is consumed first, then a returns to command mode with
    // the escape and hangs up; b learns of it through its own NO CARRIER. Both should be idle
    // before the next dial.
    b.Await("CONNECT");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the escape's guard time
    a.Type("+++");
    a.Await("OK", 3000);
    a.Type("ATH\r");
    a.Await("NO CARRIER", 3000);
    b.Await("NO CARRIER", 3000);
    state.ResumeTiming();
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    // With 10 samples this is index 5, the upper of the two middle values.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
    std::sort(ring_ms.begin(), ring_ms.end());
    state.counters["ring_p50_ms"] = ring_ms[ring_ms.size() / 2];
  }
}
BENCHMARK(BM_CallSetup)->Arg(0)->Arg(1)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_KeystrokeRoundTrip(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Pair p = PairFor(which);
  if (!p.ok()) {
    state.SkipWithError("ports not available");
    return;
  }
  state.SetLabel(PairName(which));
  std::atomic<bool> stop{false};
  // B's application echoes every byte back.
  std::thread echo([&] {
    char c;
    while (!stop.load()) {
      pollfd pf{p.b, POLLIN, 0};
      // The timeout lets the thread notice stop when no key arrives.
      if (poll(&pf, 1, 20) != 1) continue;
      if (read(p.b, &c, 1) == 1) WriteAll(p.b, &c, 1);
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    WriteAll(p.a, "k", 1);
    char c = 0;
    // The next key is sent only after this echo, so one byte is under way at a time and each
    // sample is a full round trip.
    pollfd pf{p.a, POLLIN, 0};
    if (poll(&pf, 1, 5000) != 1 || read(p.a, &c, 1) != 1) {
      state.SkipWithError("no echo");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Also reached after a failed echo; the thread uses p and stop by reference and must end before
  // they do.
  stop = true;
  echo.join();
  portvane::bench::ReportPercentiles(state, us);
}
BENCHMARK(BM_KeystrokeRoundTrip)->Arg(0)->Arg(1)->Arg(2)->Iterations(2000)->UseRealTime();

void BM_Throughput4KiB(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Pair p = PairFor(which);
  if (!p.ok()) {
    state.SkipWithError("ports not available");
    return;
  }
  state.SetLabel(PairName(which));
  constexpr size_t kChunk = 4096;
  constexpr size_t kPerIteration = 1 << 20;
  std::string chunk(kChunk, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values (index 37 gives 259, stored as 3),
  // control characters included. Only the number of bytes is checked, not their content.
  for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>(i * 7);
  double cpu_ms = 0;
  size_t total = 0;
  for (auto _ : state) {
    std::atomic<size_t> got{0};
    // Reading must go on while the main thread writes, or the 1 MiB would fill the buffers on the
    // way and block the writer. Five seconds of silence end the reader, and the shortfall is
    // reported below.
    std::thread reader([&] {
      char buf[65536];
      while (got.load() < kPerIteration) {
        pollfd pf{p.b, POLLIN, 0};
        if (poll(&pf, 1, 5000) != 1) break;
        const ssize_t n = read(p.b, buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    double before = 0;
    for (pid_t pid : CpuOwners(which)) before += CpuMs(pid);
    for (size_t sent = 0; sent < kPerIteration; sent += kChunk) WriteAll(p.a, chunk);
    reader.join();
    // Sampled after the reader is done, so the cost of delivering the last bytes is included.
    double after = 0;
    for (pid_t pid : CpuOwners(which)) after += CpuMs(pid);
    cpu_ms += after - before;
    total += got.load();
    if (got.load() < kPerIteration) {
      state.SkipWithError("bytes lost or stalled");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  // A MB here is 1e6 bytes: 8 iterations of 1 MiB are about 8.39 MB, so 84 ms of CPU time would
  // show as about 10.
  if (total > 0) state.counters["cpu_ms_per_MB"] = cpu_ms / (static_cast<double>(total) / 1e6);
}
BENCHMARK(BM_Throughput4KiB)->Arg(0)->Arg(1)->Arg(2)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);


}  // namespace

BENCHMARK_MAIN();
