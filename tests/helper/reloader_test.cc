// The hand-over between the request thread and the reload thread: a reload
// is taken exactly when none runs, and a client that has read the final
// state of a reload finds the next request taken.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "helper/aux_state.h"
#include "helper/reloader.h"
#include "platform/registry.h"
#include "platform/service.h"

namespace portvane::helper {
namespace {

TEST(ReloaderTest, FinalStateAndFreeFlagComeTogether) {
  setenv("PORTVANE_SERVICE_BACKEND", "builtin", 1);
  reg::Store::ResetMachine();
  Reloader reloader(svc::ServiceControl::Machine());
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(reloader.Accept());
    ASSERT_FALSE(reloader.Accept());
    std::thread reload([&] { reloader.Reload(); });
    // The request side: refused while the reload runs; taken as soon as
    // the idle state can be read.
    bool taken = false;
    while (!taken) {
      AuxStatus s;
      ASSERT_EQ(ReadAuxStatus(&s), ERROR_SUCCESS);
      const bool idle = s.busy == kAuxIdle;
      taken = reloader.Accept();
      if (idle) {
        ASSERT_TRUE(taken) << "round " << round;
      }
    }
    reload.join();
    // What the taken request showed is state 1 until its own reload.
    AuxStatus s;
    ASSERT_EQ(ReadAuxStatus(&s), ERROR_SUCCESS);
    EXPECT_EQ(s.busy, kAuxProcessing);
    reloader.Reload();
    ASSERT_EQ(ReadAuxStatus(&s), ERROR_SUCCESS);
    EXPECT_EQ(s.busy, kAuxIdle);
  }
}

}  // namespace
}  // namespace portvane::helper
