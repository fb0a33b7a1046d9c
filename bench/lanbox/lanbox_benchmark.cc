// A Lanbox port end to end against two references, all in one run:
// - Vanelink/Channel and Vanelink/Pty: an application round-tripping bytes
//   through COM5 of a vanelink daemon (completing writes as fast as
//   possible) to an embedded lanbox-sim whose loopback plug sends them back,
//   once through libportvane and once through the COM link (the pty);
// - Vanelink/ChannelTls: the same through libportvane on COM6, whose links
//   to a second lanbox-sim both run TLS-PSK;
// - Socat: socat relaying a pty to a TCP echo server on loopback;
// - Tcp: a plain TCP echo on loopback, the floor.
//
// Size 1: p50_us and p99_us counters of single round trips. Size 4096:
// bytes_per_second of 4 KiB round trips (payload bytes sent; each comes
// back as well) and, for the daemon and socat, cpu_ms_per_MB: their user
// plus system time per megabyte of payload, from /proc/<pid>/stat.
//
// The device's line runs at a custom rate far above any real one, so that
// the figures are the software's and not a UART's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/frontend/percentiles.h"
#include "lanbox/port_config.h"
#include "platform/ntstatus.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/win32_error.h"
#include "serial/client/port_client.h"
#include "serial/serial_defs.h"
#include "sim/lanbox/lanbox_sim.h"

namespace {

using namespace portvane;
using Clock = std::chrono::steady_clock;

constexpr const char* kParams = "SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters";
// The pre-shared key of the benchmark's encrypted port (test material only).
constexpr uint8_t kPsk[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// ------------------------------------------------------------ processes

// A program the benchmark starts; stopped and reaped by its pid.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

bool WaitForPath(const std::string& path, Child& child, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return true;
    if (!child.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ------------------------------------------------------------ TCP echo

// Echoes every byte of the one connection it accepts, on its own thread.
class EchoServer {
 public:
  EchoServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    int conn = -1;
    while (!stop_ && conn < 0) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) conn = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (conn < 0) return;
    int one = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[65536];
    while (!stop_) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(conn, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) break;
        off += w;
      }
    }
    close(conn);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// ------------------------------------------------------------ the setup

struct World {
  std::string dir;
  std::unique_ptr<sim::LanboxSim> sim;
  std::unique_ptr<sim::LanboxSim> tls_sim;  // COM6: TLS-PSK on both links
  std::unique_ptr<Child> daemon;
  std::unique_ptr<EchoServer> socat_echo;
  std::unique_ptr<Child> socat;
  std::string socat_link;
  std::unique_ptr<EchoServer> tcp_echo;
  std::string error;
};

World* g_world = nullptr;

bool SetUpWorld(World& w) {
  char tmpl[] = "/tmp/portvane-lanbench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  w.dir = tmpl;
  for (const char* sub : {"/root", "/run", "/dev"}) mkdir((w.dir + sub).c_str(), 0700);
  setenv("PORTVANE_ROOT", (w.dir + "/root").c_str(), 1);
  setenv("PORTVANE_RUNDIR", (w.dir + "/run").c_str(), 1);
  setenv("PORTVANE_DEVDIR", (w.dir + "/dev").c_str(), 1);
  std::ofstream(w.dir + "/resolv.conf").flush();
  setenv("PORTVANE_RESOLV_CONF", (w.dir + "/resolv.conf").c_str(), 1);

  sim::SimOptions o = sim::LocalOptions();
  o.ports[0].mode = sim::SerialMode::kLoopback;
  o.ports[0].baud_code = lanbox::kBaudCodeCustom;
  o.ports[0].custom_baud = 4'000'000'000;
  o.tx_buffer_size = 65536;
  o.rx_buffer_size = 65536;
  w.sim = std::make_unique<sim::LanboxSim>(o);
  if (!w.sim->Start(&w.error)) return false;
  o.psk_identity = "bench";
  o.psk_key = std::string(reinterpret_cast<const char*>(kPsk), sizeof kPsk);
  w.tls_sim = std::make_unique<sim::LanboxSim>(o);
  if (!w.tls_sim->Start(&w.error)) return false;

  reg::Store::ResetMachine();
  auto make_port = [&](const char* key, const char* name, const sim::LanboxSim& device,
                       bool tls) {
    reg::Key port;
    bool ok =
        reg::Key::LocalMachine().Create(std::string(kParams) + "\\" + key, &port) ==
            ERROR_SUCCESS &&
        port.SetString("DosDevices", name) == ERROR_SUCCESS &&
        port.SetString("TargetAddress", "127.0.0.1") == ERROR_SUCCESS &&
        port.SetDword("DataPort", device.DataPort(0)) == ERROR_SUCCESS &&
        port.SetDword("Flags", lanbox::kFlagFollowOutput | lanbox::kFlagWriteDelay |
                                   lanbox::kFlagWriteDelay2) == ERROR_SUCCESS &&
        port.SetDword("BaudTable", lanbox::kBaudSet300To57600 | lanbox::kBaudSet50To230400 |
                                       lanbox::kBaudCustomDivisor) == ERROR_SUCCESS;
    if (ok && tls)
      ok = port.SetDword("Encryption", 1) == ERROR_SUCCESS &&
           port.SetString("PskIdentity", "bench") == ERROR_SUCCESS &&
           port.SetBinary("PresharedKey", std::vector<uint8_t>(kPsk, kPsk + sizeof kPsk)) ==
               ERROR_SUCCESS;
    return ok;
  };
  if (!make_port("Vanelink0", "COM5", *w.sim, false) ||
      !make_port("Vanelink1", "COM6", *w.tls_sim, true)) {
    w.error = "registry";
    return false;
  }
  w.daemon = std::make_unique<Child>(
      std::vector<std::string>{PORTVANE_VANELINK_BINARY, "--foreground"});
  if (!WaitForPath(w.dir + "/run/vanelink.pid", *w.daemon) ||
      !WaitForPath(w.dir + "/dev/COM5", *w.daemon) ||
      !WaitForPath(w.dir + "/dev/COM6", *w.daemon)) {
    w.error = "vanelink did not start";
    return false;
  }

  w.socat_echo = std::make_unique<EchoServer>();
  w.socat_link = w.dir + "/socat-pty";
  w.socat = std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/socat", "PTY,link=" + w.socat_link + ",raw,echo=0",
      "TCP:127.0.0.1:" + std::to_string(w.socat_echo->port())});
  if (!WaitForPath(w.socat_link, *w.socat)) {
    w.error = "socat did not start";
    return false;
  }
  w.tcp_echo = std::make_unique<EchoServer>();
  return w.tcp_echo->port() != 0 && w.socat_echo->port() != 0;
}

void TearDownWorld(World& w) {
  w.tcp_echo.reset();
  w.socat.reset();
  w.socat_echo.reset();
  w.daemon.reset();
  for (auto* device : {&w.sim, &w.tls_sim}) {
    if (*device) (*device)->Stop();
    device->reset();
  }
  if (!w.dir.empty()) std::system(("rm -rf '" + w.dir + "'").c_str());
}

// ------------------------------------------------------------ measuring

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  return out;
}

// Writes out and reads as many bytes back on a non-blocking descriptor.
bool FdRoundTrip(int fd, const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
  size_t sent = 0, got = 0;
  while (got < out.size()) {
    if (sent < out.size()) {
      ssize_t n = write(fd, out.data() + sent, out.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 10000) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    if (p.revents & POLLIN) {
      ssize_t n = read(fd, in.data() + got, in.size() - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
  }
  return true;
}

template <typename RoundTrip>
void Measure(benchmark::State& state, RoundTrip round_trip, pid_t cpu_of) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> out = Pattern(size);
  std::vector<uint8_t> in(size);
  std::vector<double> us;
  us.reserve(16384);
  // One untimed round trip first: the port may still be connecting to the
  // device after the open.
  if (!round_trip(out, in) || in != out) {
    state.SkipWithError("the first round trip failed");
    return;
  }
  const double cpu0 = cpu_of > 0 ? CpuSeconds(cpu_of) : 0;
  for (auto _ : state) {
    std::fill(in.begin(), in.end(), 0);
    const auto t0 = Clock::now();
    if (!round_trip(out, in)) {
      state.SkipWithError("round trip failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (in != out) {
      state.SkipWithError("bytes changed on the way");
      return;
    }
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (size == 1) bench::ReportPercentiles(state, us);
  if (cpu_of > 0 && size > 1)
    state.counters["cpu_ms_per_MB"] = (CpuSeconds(cpu_of) - cpu0) * 1000.0 / (bytes / 1e6);
}

// A raw, non-blocking descriptor on a pty path; -1 when it cannot be opened.
int OpenRawPty(const std::string& path) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      termios t{};
      if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        t.c_cflag |= CLOCAL | CREAD;
        if (tcsetattr(fd, TCSANOW, &t) == 0) {
          // A port still held by the channel hangs the pty up.
          pollfd p{fd, POLLOUT, 0};
          if (poll(&p, 1, 100) == 1 && !(p.revents & (POLLHUP | POLLERR))) return fd;
        }
      }
      close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ChannelRoundTrips(benchmark::State& state, const char* port) {
  std::unique_ptr<client::PortHandle> h;
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  for (int i = 0; i < 200 && st != STATUS_SUCCESS; ++i) {
    st = client::PortHandle::Open(port, &h);
    if (st != STATUS_SUCCESS) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (st != STATUS_SUCCESS) {
    state.SkipWithError("the port did not open through libportvane");
    return;
  }
  serial::SERIAL_TIMEOUTS t{};
  t.ReadTotalTimeoutConstant = 5000;
  // Eight data bits, as the pty front end sets them for a raw program, and a
  // receive buffer that holds a whole write's echo while the write runs.
  const serial::SERIAL_LINE_CONTROL lc{serial::STOP_BIT_1, serial::NO_PARITY, 8};
  const serial::SERIAL_QUEUE_SIZE q{65536, 4096};
  if (h->Ioctl(serial::IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0) != STATUS_SUCCESS ||
      h->Ioctl(serial::IOCTL_SERIAL_SET_LINE_CONTROL, &lc, sizeof lc, nullptr, 0) != STATUS_SUCCESS ||
      h->Ioctl(serial::IOCTL_SERIAL_SET_QUEUE_SIZE, &q, sizeof q, nullptr, 0) != STATUS_SUCCESS) {
    state.SkipWithError("the port refused its settings");
    return;
  }
  Measure(
      state,
      [&](const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
        uint32_t done = 0, got = 0;
        if (h->Write(out.data(), static_cast<uint32_t>(out.size()), &done) != STATUS_SUCCESS ||
            done != out.size())
          return false;
        size_t total = 0;
        while (total < in.size()) {
          if (h->Read(in.data() + total, static_cast<uint32_t>(in.size() - total), &got) !=
                  STATUS_SUCCESS ||
              got == 0)
            return false;
          total += got;
        }
        return true;
      },
      g_world->daemon->pid());
  h->Close();
}

void BM_Vanelink_Channel(benchmark::State& state) { ChannelRoundTrips(state, "COM5"); }
void BM_Vanelink_ChannelTls(benchmark::State& state) { ChannelRoundTrips(state, "COM6"); }

void BM_Vanelink_Pty(benchmark::State& state) {
  const int fd = OpenRawPty(g_world->dir + "/dev/COM5");
  if (fd < 0) {
    state.SkipWithError("COM5 did not open as a pty");
    return;
  }
  Measure(
      state,
      [&](const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
        return FdRoundTrip(fd, out, in);
      },
      g_world->daemon->pid());
  close(fd);
}

void BM_Socat(benchmark::State& state) {
  static int fd = -1;  // socat serves one session: the pty stays open across runs
  if (fd < 0) fd = OpenRawPty(g_world->socat_link);
  if (fd < 0) {
    state.SkipWithError("the socat pty did not open");
    return;
  }
  Measure(
      state,
      [&](const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
        return FdRoundTrip(fd, out, in);
      },
      g_world->socat->pid());
}

void BM_Tcp(benchmark::State& state) {
  static int fd = -1;  // the echo server takes one connection
  if (fd < 0) fd = ConnectLoopback(g_world->tcp_echo->port());
  if (fd < 0) {
    state.SkipWithError("no connection to the echo server");
    return;
  }
  Measure(
      state,
      [&](const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
        return FdRoundTrip(fd, out, in);
      },
      0);
}

BENCHMARK(BM_Vanelink_Channel)->Arg(1)->Arg(4096)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Vanelink_ChannelTls)->Arg(1)->Arg(4096)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Vanelink_Pty)->Arg(1)->Arg(4096)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Socat)->Arg(1)->Arg(4096)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Tcp)->Arg(1)->Arg(4096)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  World world;
  g_world = &world;
  int rc = 0;
  if (SetUpWorld(world)) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    std::fprintf(stderr, "lanbox_benchmark: setup failed: %s\n", world.error.c_str());
    rc = 1;
  }
  TearDownWorld(world);
  benchmark::Shutdown();
  return rc;
}
