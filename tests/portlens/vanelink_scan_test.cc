// The scan of a running vanelink: what the driver publishes shows in every
// column, the program that holds the port open in "Opened by", and what a
// killed driver leaves behind as an unplugged node.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "apps/portlens/port_scan.h"
#include "tests/lanbox_worker/vanelink_fixture.h"
#include "tests/portlens/portlens_fixture.h"

namespace portvane::portlens {
namespace {

using namespace std::chrono_literals;

// The scan's row of COM5 once pred holds for it (generous: a busy machine
// runs this).
std::optional<PortRow> Com5When(const ScanSources& src, const std::function<bool(const PortRow&)>& pred) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  do {
    for (const PortRow& r : ScanPorts(NodeScanMode::kSetupClass, src))
      if (r.number == 5 && pred(r)) return r;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

class VanelinkScanTest : public testing::VanelinkFixture {};

TEST_F(VanelinkScanTest, APublishedPortItsHolderAndAKilledDriver) {
  StartSimAndDaemon(SimDefaults(), std::nullopt);
  if (HasFatalFailure()) return;
  const ScanSources src = ScanSources::FromEnvironment();
  auto row = Com5When(src, [](const PortRow& r) { return r.present == 1; });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->device_map_name, "\\Device\\Vanelink0");
  EXPECT_EQ(row->symbolic_link, paths::RunDir() + "/dev/Vanelink0");
  EXPECT_EQ(NodeSummary(*row), "present");
  EXPECT_EQ(row->service, "Vanelink");
  EXPECT_EQ(row->serial_enumerator, "Vanelink0");
  EXPECT_EQ(row->friendly_name, "Lanbox Port (COM5)");
  EXPECT_EQ(row->opened_by, "");
  EXPECT_FALSE(IsDeletable(*row));

  {
    // An ordinary program holds the port: the driver's marker and the
    // program's descriptor name the same process once.
    testing::ChildProcess holder(
        "/bin/sh", {"-c", "exec 3<>\"$0\"; exec sleep 60", paths::DevDir() + "/COM5"});
    const std::string want = "sleep (PID #" + std::to_string(holder.pid()) + ")";
    row = Com5When(src, [&](const PortRow& r) { return r.opened_by == want; });
    ASSERT_TRUE(row) << want;
  }
  row = Com5When(src, [](const PortRow& r) { return r.opened_by.empty(); });
  ASSERT_TRUE(row);

  // Killed: nothing is withdrawn, and the node is unplugged.
  const pid_t pid = daemon_->pid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  daemon_->Wait(10000);
  row = Com5When(src, [](const PortRow& r) { return r.unplugged == 1; });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->device_map_name, "\\Device\\Vanelink0");
  EXPECT_EQ(row->symbolic_link, paths::RunDir() + "/dev/Vanelink0");
  EXPECT_EQ(NodeSummary(*row), "unplugged");
  EXPECT_TRUE(HasWrongReservation(*row));
}

}  // namespace
}  // namespace portvane::portlens
