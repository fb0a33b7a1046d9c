// One scan of a machine with 4096 published ports (device map, links, nodes,
// interfaces, serial enumerator, default parameters, reservations) and 2000
// processes with eight descriptors each, one of them holding a port. Reload
// Automatically scans every 5 s: a scan under 200 ms keeps that under 4 % of
// a core.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/portlens/port_scan.h"
#include "platform/registry.h"

namespace portvane::portlens {
namespace {

// A half-built machine would still scan and give a plausible time, so a failed step ends the
// process. Registry calls return an error code that is zero on success, hence the negation at
// those call sites.
void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::abort();
  }
}

// Builds the fake machine in a fresh temporary directory that it owns and removes at the end. The
// registry keys, device links and process entries name each other by the same strings, so a
// changed name must change in each place.
struct Machine {
  explicit Machine(int port_count, int processes) {
    // In memory where the machine has it: every value write of the setup is
    // synced, and 4096 ports are some 60000 of them. The scan only reads.
    struct stat st;
    std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/portlens-bench.XXXXXX";
    // mkdtemp fills in the X characters in place, so tmpl holds the real name only after this
    // call.
    Must(mkdtemp(tmpl.data()) != nullptr, "temp dir");
    dir = tmpl;
    namespace fs = std::filesystem;
    for (const char* sub : {"root", "run/dev", "dev", "proc", "sys/class/tty"})
      fs::create_directories(dir + "/" + sub);
    setenv("PORTVANE_ROOT", (dir + "/root").c_str(), 1);
    setenv("PORTVANE_RUNDIR", (dir + "/run").c_str(), 1);
    setenv("PORTVANE_DEVDIR", (dir + "/dev").c_str(), 1);
    // This and FromEnvironment come after the setenv calls, so that paths taken from the
    // environment here lie in the temporary tree.
    reg::Store::ResetMachine();
    sources = ScanSources::FromEnvironment();
    // The three variables do not cover these paths, so they are set by hand; otherwise the scan
    // would walk the real processes of the host.
    sources.proc_dir = dir + "/proc";
    sources.sysfs_tty_dir = dir + "/sys/class/tty";
    sources.cups_printers = dir + "/printers.conf";
    reg::Key hklm = reg::Key::LocalMachine();
    reg::Key ports, map, serenum, arbiter, enum_root, classes;
    Must(!hklm.Create("Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports", &ports), "ports");
    // Volatile where the drivers make them so.
    reg::Key devicemap;
    Must(!hklm.Create("HARDWARE\\DEVICEMAP", &devicemap), "devicemap");
    Must(!devicemap.Create("SERIALCOMM", &map, reg::REG_OPTION_VOLATILE), "map");
    Must(!hklm.Create(kSerEnumKey, &serenum), "serenum");
    Must(!hklm.Create(kEnumKey, &enum_root), "enum");
    Must(!hklm.Create(kComPortInterfaceKey, &classes), "classes");
    // One bit per port, rounded up to whole bytes: 16 ports give (16 + 7) / 8 = 2 bytes, 4096 give
    // 512. Whole bytes are set, which matches the port count exactly only for multiples of 8, as
    // all the counts used here are.
    std::vector<uint8_t> bits(static_cast<size_t>(port_count + 7) / 8, 0xff);
    Must(!hklm.Create("System\\CurrentControlSet\\Control\\COM Name Arbiter", &arbiter), "arb");
    Must(!arbiter.SetBinary("ComDB", bits), "comdb");
    std::ofstream(dir + "/run/Vanelink.lock");
    for (int i = 0; i < port_count; ++i) {
      const std::string key = "Vanelink" + std::to_string(i);
      // Device indexes start at 0 and COM numbers at 1: Vanelink0 is COM1 and Vanelink4095 is
      // COM4096.
      const std::string com = "COM" + std::to_string(i + 1);
      const std::string instance = "VANELINK\\PNP0501\\" + key;
      Must(!ports.SetString(com + ":", "9600,n,8,1"), "param");
      Must(!map.SetString("\\Device\\" + key, com), "map value");
      Must(!serenum.SetString(key, instance), "serenum value");
      reg::Key inst, params, iface;
      Must(!enum_root.Create(instance, &inst, reg::REG_OPTION_VOLATILE), "instance");
      Must(!inst.SetString("ClassGUID", kPortsClassGuid), "guid");
      Must(!inst.SetString("Service", "Vanelink"), "service");
      Must(!inst.SetString("FriendlyName", "Lanbox Port (" + com + ")"), "friendly");
      Must(!inst.Create("Device Parameters", &params, reg::REG_OPTION_VOLATILE), "params");
      Must(!params.SetString("PortName", com), "portname");
      // The key name is the instance path with # for each backslash, because a backslash would
      // start a subkey: VANELINK\PNP0501\Vanelink0 becomes ##?#VANELINK#PNP0501#Vanelink0# and the
      // class GUID.
      Must(!classes.Create("##?#VANELINK#PNP0501#" + key + "#{86e0d1e0-8089-11d0-9ce4-08003e301f73}",
                           &iface, reg::REG_OPTION_VOLATILE), "iface");
      Must(!iface.SetString("DeviceInstance", instance), "devinst");
      const std::string device = dir + "/run/dev/" + key;
      // The temporary stream creates an empty regular file and closes it at once; it stands where
      // the device node would be.
      std::ofstream(device.c_str());
      Must(symlink(device.c_str(), (dir + "/dev/" + com).c_str()) == 0, "link");
    }
    for (int p = 1; p <= processes; ++p) {
      const std::string pd = dir + "/proc/" + std::to_string(100000 + p);
      fs::create_directories(pd + "/fd");
      Must(symlink("/usr/bin/sleep", (pd + "/exe").c_str()) == 0, "exe");
      for (int fd = 0; fd < 8; ++fd) {
        // Descriptor 3 of the last process is the one that holds a port. Descriptors 0 to 2 are a
        // terminal, and the others get socket numbers that do not repeat, since fd stays below 8:
        // process 1, descriptor 3 gives 1 * 8 + 3 = 11.
        const std::string target = (p == processes && fd == 3)
                                       ? dir + "/run/dev/Vanelink0"
                                       : (fd < 3 ? "/dev/pts/0" : "socket:[" + std::to_string(p * 8 + fd) + "]");
        // symlink does not look at its target, so names such as socket:[11] can dangle here as
        // they do in a real proc directory.
        Must(symlink(target.c_str(), (pd + "/fd/" + std::to_string(fd)).c_str()) == 0, "fd");
      }
    }
  }
  // remove_all deletes links without following them, so the targets outside the tree stay.
  ~Machine() { std::filesystem::remove_all(dir); }
  std::string dir;
  ScanSources sources;
};

void BM_ScanPorts(benchmark::State& state) {
  Machine m(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  size_t rows = 0;
  for (auto _ : state) {
    std::vector<PortRow> r = ScanPorts(NodeScanMode::kSetupClass, m.sources);
    rows = r.size();
    benchmark::DoNotOptimize(r);
  }
  // A scan that misses ports would look fast, so the row count of the last round must equal the
  // number of ports built.
  if (rows != static_cast<size_t>(state.range(0))) state.SkipWithError("rows missing");
  state.counters["rows"] = static_cast<double>(rows);
}
// Each pair is the number of ports, then the number of processes.
BENCHMARK(BM_ScanPorts)->Args({16, 300})->Args({256, 200})->Args({4096, 2000})->Unit(benchmark::kMillisecond);

// Uses the same machine size as the largest case of BM_ScanPorts, so the two times differ by the
// node scan mode and the row bookkeeping alone.
void BM_ScanByInterface(benchmark::State& state) {
  Machine m(4096, 2000);
  for (auto _ : state) benchmark::DoNotOptimize(ScanPorts(NodeScanMode::kInterface, m.sources));
}
BENCHMARK(BM_ScanByInterface)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace portvane::portlens

BENCHMARK_MAIN();
