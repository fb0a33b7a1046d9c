// What a driver pays at start and at each open: a key path opened and a few
// dozen values read; and what one value write costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/registry.h"

namespace portvane::reg {
namespace {

// A store of its own in a temporary directory, with one key of 40 values: strings at even indexes
// and DWORDs at odd ones. Any setup error aborts, since the loops below count on all 40.
struct TempStore {
  TempStore() {
    char tmpl[] = "/tmp/portvane-regbench.XXXXXX";
    dir = mkdtemp(tmpl);
    root = Store::OpenRoot(dir + "/p", dir + "/v");
    Key k;
    if (root.Create("SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters\\Port0", &k))
      std::abort();
    for (int i = 0; i < 40; ++i) {
      if (i % 2 ? k.SetDword("Value" + std::to_string(i), static_cast<uint32_t>(i))
                : k.SetString("Value" + std::to_string(i), "text of value " + std::to_string(i)))
        std::abort();
    }
  }
  ~TempStore() { std::filesystem::remove_all(dir); }
  std::string dir;
  Key root;
};

void BM_OpenAndReadFortyValues(benchmark::State& state) {
  TempStore store;
  for (auto _ : state) {
    Key k;
    // The path here and the value names below differ in case from those written by TempStore, so
    // the lookups depend on matching without regard to case.
    if (store.root.Open("System\\CurrentControlSet\\Services\\Vanelink\\Parameters\\Port0", &k))
      std::abort();
    for (int i = 0; i < 40; ++i) {
      uint32_t type = 0, size = 0;
      uint8_t buf[128];
      // The size goes in as the buffer's capacity and comes back as the value's length, so it is
      // set again before each query.
      size = sizeof buf;
      benchmark::DoNotOptimize(k.QueryValue("value" + std::to_string(i), &type, buf, &size));
    }
  }
}
BENCHMARK(BM_OpenAndReadFortyValues);

void BM_EnumerateFortyValues(benchmark::State& state) {
  TempStore store;
  Key k;
  if (store.root.Open("System\\CurrentControlSet\\Services\\Vanelink\\Parameters\\Port0", &k))
    std::abort();
  for (auto _ : state) {
    std::string name;
    // The loop ends at the first code other than ERROR_SUCCESS, so one round is 40 values and one
    // closing call. The key is opened outside the timed loop, unlike in the benchmark above.
    for (uint32_t i = 0; k.EnumValue(i, &name) == ERROR_SUCCESS; ++i) benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_EnumerateFortyValues);

void BM_SetDword(benchmark::State& state) {
  TempStore store;
  Key k;
  if (store.root.Open("System\\CurrentControlSet\\Services\\Vanelink\\Parameters\\Port0", &k,
                      KEY_ALL_ACCESS))
    std::abort();
  uint32_t n = 0;
  // The counter makes each write differ from the one before, so no round rewrites an unchanged
  // value. Value1 has an odd index and is a DWORD already.
  for (auto _ : state) benchmark::DoNotOptimize(k.SetDword("Value1", ++n));
}
BENCHMARK(BM_SetDword);

}  // namespace
}  // namespace portvane::reg

BENCHMARK_MAIN();
