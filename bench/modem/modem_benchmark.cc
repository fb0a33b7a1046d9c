// Command-mode cost of a modem port: one "AT" line written, consumed by a
// worker pass and its answer read back, all through the port's dispatcher
// on simulated time (no thread switches, no registry writes per line).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "modem/modem_device.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/timer.h"
#include "serial/port_context.h"

namespace {

using namespace portvane;

class Port {
 public:
  Port() : timers_(clock_), port_(timers_) {
    modem::ModemDevice::Config c;
    c.key_name = "Vanedial0";
    c.threaded = false;
    dev_ = std::make_unique<modem::ModemDevice>(port_, std::move(c));
    port_.SetDevice(dev_.get());
    Dispatch(serial::Request::Make(serial::IRP_MJ_CREATE));
  }
  ~Port() {
    dev_->Stop();
    port_.SetDevice(nullptr);
  }
  void Dispatch(const serial::RequestPtr& r) { port_.Dispatch(r); }
  // Writes line, runs a pass, reads the answer; returns the bytes read.
  size_t RoundTrip(const std::string& line) {
    auto w = serial::Request::Make(serial::IRP_MJ_WRITE);
    w->input.assign(line.begin(), line.end());
    Dispatch(w);
    dev_->RunPass();
    auto r = serial::Request::Make(serial::IRP_MJ_READ);
    r->output_length = static_cast<uint32_t>(port_.ReadRingCount());
    if (r->output_length) Dispatch(r);
    return r->information;
  }

 private:
  SimulatedClock clock_;
  SimulatedTimerService timers_;
  serial::PortContext port_;
  std::unique_ptr<modem::ModemDevice> dev_;
};

void SetUpRoot() {
  static bool done = false;
  if (done) return;
  done = true;
  char tmpl[] = "/tmp/modem_bench.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) std::abort();
  static std::string root = dir;
  std::atexit([] { std::filesystem::remove_all(root); });
  setenv("PORTVANE_ROOT", dir, 1);
  setenv("PORTVANE_RUNDIR", (std::string(dir) + "/run").c_str(), 1);
  reg::Store::ResetMachine();
  reg::Key k;
  (void)reg::Key::LocalMachine().Create(modem::ModemPortKey("Vanedial0"), &k);
}

void BM_CommandLine(benchmark::State& state, const char* line) {
  SetUpRoot();
  Port port;
  const std::string text = line;
  size_t bytes = 0;
  for (auto _ : state) bytes += port.RoundTrip(text);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_CommandLine, at, "AT\r");
BENCHMARK_CAPTURE(BM_CommandLine, register_read, "ATS7?S12?\r");
BENCHMARK_CAPTURE(BM_CommandLine, help_page, "AT&H0\r");

}  // namespace

BENCHMARK_MAIN();
