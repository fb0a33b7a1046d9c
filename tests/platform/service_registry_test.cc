// Service control on the registry's service entries, end to end with the
// built-in backend and the test daemon.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "platform/internal/service_internal.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "tests/support/test_env.h"

namespace portvane::svc {
namespace {

// Tests ServiceControl with service entries kept in the registry and a real test daemon started by
// the built-in backend. The tests reach an entry from two sides, through the service calls and
// directly through registry keys, and each side must see what the other wrote. Running daemons are
// tracked through pid records, which DaemonGuard uses to clean up after a test that ends early. A
// stop is followed by WaitForState before anything relies on the daemon being gone.
const char* const kDaemon = PORTVANE_SERVICE_TEST_DAEMON;

std::unique_ptr<ServiceControl> MakeControl() {
  return std::make_unique<ServiceControl>(internal::MakeRegistryDatabase(),
                                          internal::MakeBuiltinBackend(),
                                          ServiceTimeouts{5000, 5000});
}

// The path is relative to the local machine root, as Key::LocalMachine().Open expects.
std::string KeyPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// Kills a daemon the test left running. It looks at both the pid file and the starting file,
// because a test may fail before the start is complete.
class DaemonGuard {
 public:
  explicit DaemonGuard(std::string name) : name_(std::move(name)) {}
  ~DaemonGuard() {
    for (const auto& path : {internal::PidFilePath(name_), internal::StartingFilePath(name_)}) {
      internal::PidRecord rec;
      uid_t owner;
      // The record must still describe a live process of its owner; a stale file could otherwise
      // name a number that now belongs to another process.
      if (internal::ReadPidRecord(path, &rec, &owner) && internal::RecordIsLive(rec, owner)) {
        kill(rec.pid, SIGKILL);
        waitpid(rec.pid, nullptr, 0);
      }
    }
  }

 private:
  std::string name_;
};

TEST(ServiceRegistry, CreateWritesTheServiceEntry) {
  auto sc = MakeControl();
  ServiceConfig c;
  c.type = SERVICE_KERNEL_DRIVER;
  c.start_type = SERVICE_DEMAND_START;
  // The quotes are part of the stored value and must come back unchanged.
  c.image_path = std::string("\"") + kDaemon + "\"";
  c.display_name = "Orvane Portvane";
  ASSERT_EQ(sc->Create("PvReg", c), ERROR_SUCCESS);

  reg::Key key;
  ASSERT_EQ(reg::Key::LocalMachine().Open(KeyPath("PvReg"), &key), ERROR_SUCCESS);
  uint32_t v = 0, type = 0;
  ASSERT_EQ(key.QueryDword("Type", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, SERVICE_KERNEL_DRIVER);
  ASSERT_EQ(key.QueryDword("Start", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, SERVICE_DEMAND_START);
  std::string s;
  ASSERT_EQ(key.QueryString("ImagePath", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, c.image_path);
  // Asks for the type alone, with no buffer for the data.
  ASSERT_EQ(key.QueryValue("ImagePath", &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, reg::REG_SZ);
  ASSERT_EQ(key.QueryString("DisplayName", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "Orvane Portvane");

  ServiceConfig read;
  // Service names ignore case: the lower-case name finds the entry, and the upper-case one below
  // counts as a duplicate.
  ASSERT_EQ(sc->QueryConfig("pvreg", &read), ERROR_SUCCESS);
  EXPECT_EQ(read.type, c.type);
  EXPECT_EQ(read.image_path, c.image_path);
  // Follows from the plain REG_SZ type; an entry with REG_EXPAND_SZ is used in the next test.
  EXPECT_FALSE(read.expand_image_path);
  EXPECT_EQ(sc->Create("PVREG", c), ERROR_SERVICE_EXISTS);
}

TEST(ServiceRegistry, WhatOthersWriteIntoTheEntryCounts) {
  auto sc = MakeControl();
  DaemonGuard guard("PvHand");
  // A key without a type, such as a Parameters key made ahead, is no service.
  reg::Key key, params;
  ASSERT_EQ(reg::Key::LocalMachine().Create(KeyPath("PvHand"), &key), ERROR_SUCCESS);
  ASSERT_EQ(key.Create("Parameters", &params), ERROR_SUCCESS);
  ASSERT_EQ(params.SetDword("Logging", 3), ERROR_SUCCESS);
  ServiceStatus st;
  EXPECT_EQ(sc->Query("PvHand", &st), ERROR_SERVICE_DOES_NOT_EXIST);

  // An entry written by hand, as an administrator or a script would.
  ASSERT_EQ(key.SetDword("Type", SERVICE_WIN32_OWN_PROCESS), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("Start", SERVICE_DISABLED), ERROR_SUCCESS);
  // Has to be set before the start, which can only find the daemon by expanding %PV_DAEMON% in the
  // image path.
  setenv("PV_DAEMON", kDaemon, 1);
  ASSERT_EQ(key.SetString("ImagePath", "%PV_DAEMON%", reg::REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(sc->Query("PvHand", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_STOPPED);
  EXPECT_EQ(sc->Start("PvHand", &st), ERROR_SERVICE_DISABLED);

  // The start type the configuration library writes takes effect at once.
  ASSERT_EQ(key.SetDword("Start", SERVICE_AUTO_START), ERROR_SUCCESS);
  ASSERT_EQ(sc->Start("PvHand", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_RUNNING);

  // Deleting a running service marks it; the entry goes once it stopped,
  // with everything below it.
  ASSERT_EQ(sc->Delete("PvHand"), ERROR_SUCCESS);
  uint32_t flag = 0;
  // The entry is still readable through the earlier handle because the daemon is running.
  ASSERT_EQ(key.QueryDword("DeleteFlag", &flag), ERROR_SUCCESS);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(sc->Start("PvHand", &st), ERROR_SERVICE_MARKED_FOR_DELETE);
  ASSERT_EQ(sc->Stop("PvHand", &st), ERROR_SUCCESS);
  // Stop may return before the daemon has ended. Once this wait succeeds, the marked entry must
  // already be removed, Parameters included.
  ASSERT_EQ(sc->WaitForState("PvHand", SERVICE_STOPPED, 5000, &st), ERROR_SUCCESS);
  reg::Key gone;
  EXPECT_EQ(reg::Key::LocalMachine().Open(KeyPath("PvHand"), &gone), ERROR_FILE_NOT_FOUND);
}

TEST(ServiceRegistry, FailedWriteLeavesNoService) {
  auto sc = MakeControl();
  ServiceConfig c;
  c.image_path = std::string("\"") + kDaemon + "\"";
  // The DisplayName write fails even though the configuration sets no such name, so Create has to
  // take back whatever it wrote before it.
  reg::testing::InjectFault("setvalue", "PvFault\\DisplayName", ERROR_ACCESS_DENIED);
  EXPECT_EQ(sc->Create("PvFault", c), ERROR_ACCESS_DENIED);
  // Injected faults last until cleared, and the second Create below must not meet this one.
  reg::testing::ClearFaults();
  ServiceStatus st;
  EXPECT_EQ(sc->Query("PvFault", &st), ERROR_SERVICE_DOES_NOT_EXIST);
  // Success with the same name shows that no remnant of the first attempt counts as an existing
  // service.
  EXPECT_EQ(sc->Create("PvFault", c), ERROR_SUCCESS);
}

TEST(ServiceRegistry, MachineCallsOnTheBuiltinBackend) {
  // Never the machine's systemd, even where it runs.
  setenv("PORTVANE_SERVICE_BACKEND", "builtin", 1);
  DaemonGuard guard("PvMachine");
  ServiceConfig c;
  c.image_path = std::string("\"") + kDaemon + "\"";
  // These free functions work on the shared machine-wide control instead of one made by
  // MakeControl.
  ASSERT_EQ(CreateService("PvMachine", c), ERROR_SUCCESS);
  ServiceStatus st;
  ASSERT_EQ(StartService("PvMachine", &st), ERROR_SUCCESS);
  ASSERT_EQ(QueryService("PvMachine", &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_RUNNING);
  ASSERT_EQ(StopService("PvMachine", &st), ERROR_SUCCESS);
  ASSERT_EQ(ServiceControl::Machine().WaitForState("PvMachine", SERVICE_STOPPED, 5000, &st),
            ERROR_SUCCESS);
  // The service has stopped by now, so the delete removes it at once instead of only marking it.
  ASSERT_EQ(DeleteService("PvMachine"), ERROR_SUCCESS);
  EXPECT_EQ(QueryService("PvMachine", &st), ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace
}  // namespace portvane::svc
