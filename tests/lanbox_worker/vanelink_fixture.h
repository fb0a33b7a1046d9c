// An embedded lanbox-sim on free loopback ports and a real vanelink daemon
// whose COM5 port targets it; both are stopped when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/registry.h"
#include "sim/lanbox/lanbox_sim.h"
#include "tests/support/child_process.h"

namespace portvane::testing {

class VanelinkFixture : public ::testing::Test {
 protected:
  // The simulator's options for a test: loopback, free ports, no search or
  // name service.
  static sim::SimOptions SimDefaults() { return sim::LocalOptions(); }

  // Starts the simulator, configures COM5 for it (with Flags when given) and
  // starts the daemon; fails the test when either does not come up.
  void StartSimAndDaemon(const sim::SimOptions& o, std::optional<uint32_t> flags) {
    sim_ = std::make_unique<sim::LanboxSim>(o);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    reg::Store::ResetMachine();
    reg::Key port;
    ASSERT_EQ(reg::Key::LocalMachine().Create(
                  "SYSTEM\\CurrentControlSet\\Services\\Vanelink\\Parameters\\Vanelink0", &port),
              ERROR_SUCCESS);
    ASSERT_EQ(port.SetString("DosDevices", "COM5"), ERROR_SUCCESS);
    ASSERT_EQ(port.SetString("TargetAddress", "127.0.0.1"), ERROR_SUCCESS);
    ASSERT_EQ(port.SetDword("DataPort", sim_->DataPort(0)), ERROR_SUCCESS);
    ASSERT_EQ(port.SetDword("ConnectTimeout", 500), ERROR_SUCCESS);
    if (flags) {
      ASSERT_EQ(port.SetDword("Flags", *flags), ERROR_SUCCESS);
    }
    daemon_ = std::make_unique<ChildProcess>(PORTVANE_VANELINK_BINARY,
                                             std::vector<std::string>{"--foreground"});
    ASSERT_TRUE(daemon_->WaitForFile(paths::RunDir() + "/vanelink.pid"));
  }

  void TearDown() override {
    daemon_.reset();
    sim_.reset();
  }

  std::unique_ptr<sim::LanboxSim> sim_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace portvane::testing
