// What the helper service's reload costs without a driver restart: load the
// registry, import Weaveport.ini, save the registry, export the file; for
// a configuration of N ports (half Lanbox, half LAN modem) of which one
// changed, and what the first save of N new ports costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config/config_data.h"
#include "platform/registry.h"

namespace portvane::config {
namespace {

struct TempRoot {
  TempRoot() {
    char tmpl[] = "/tmp/portvane-savebench.XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* s : {"root", "run", "dev"}) std::filesystem::create_directories(dir + "/" + s);
    setenv("PORTVANE_ROOT", (dir + "/root").c_str(), 1);
    setenv("PORTVANE_RUNDIR", (dir + "/run").c_str(), 1);
    setenv("PORTVANE_DEVDIR", (dir + "/dev").c_str(), 1);
    reg::Store::ResetMachine();
  }
  ~TempRoot() { std::filesystem::remove_all(dir); }
  std::string dir;
};

// Writes n new ports into Weaveport.ini and saves them once.
void MakeConfiguration(int n) {
  CConfigData cfg;
  cfg.LoadFromRegistry();
  for (int i = 0; i < n; ++i) {
    PortEntry* e = cfg.CreatePortEntry(i % 2 ? LanModem : LanboxPort);
    if (!e) std::abort();
    e->com = 10 + i;
    e->target_address = "10.0.0." + std::to_string(i % 250 + 1);
    e->password = "secret";
  }
  cfg.AnalyseComNumbers();
  if (!cfg.SaveToRegistry() || !cfg.ExportToFile()) std::abort();
}

void Reload(int round) {
  CConfigData cfg;
  cfg.LoadFromRegistry();
  if (!cfg.ImportFromFile()) std::abort();
  // One description changes per round, as an edit in the configuration tool.
  cfg.ports().front().description = "round " + std::to_string(round);
  if (!cfg.SaveToRegistry() || !cfg.ExportToFile()) std::abort();
}

void BM_ReloadWithOneChange(benchmark::State& state) {
  TempRoot root;
  MakeConfiguration(static_cast<int>(state.range(0)));
  int round = 0;
  for (auto _ : state) Reload(++round);
  state.counters["ports"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ReloadWithOneChange)->Arg(2)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_FirstSaveOfNewPorts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      TempRoot root;
      state.ResumeTiming();
      MakeConfiguration(static_cast<int>(state.range(0)));
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["ports"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FirstSaveOfNewPorts)->Arg(2)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace portvane::config

BENCHMARK_MAIN();
