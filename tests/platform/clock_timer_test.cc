/*
 * Tests day counting, clocks, timers and events, with times given in units of 100 ns. The
 * simulated tests hand one clock to a timer service or an event and move time by calling Advance,
 * which runs the callbacks that come due, so results are exact and need no sleeping for timers.
 * The thread tests run callbacks on the service's own thread, so results pass through atomics or
 * an event. Timers are declared after their service and the variables their callbacks use, so they
 * are destroyed before them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/timer.h"

namespace portvane {
namespace {

TEST(DayNumber, KnownDates) {
  EXPECT_EQ(DayNumber(1601, 1, 1), 0u);
  EXPECT_EQ(DayNumber(1601, 1, 2), 1u);
  // 369 years of 365 days make 134685, plus 89 leap days: 92 years divisible by four, less 1700,
  // 1800 and 1900.
  EXPECT_EQ(DayNumber(1970, 1, 1), 134774u);
  EXPECT_EQ(DayNumber(2000, 3, 1) - DayNumber(2000, 2, 28), 2u);  // leap year
  EXPECT_EQ(DayNumber(1900, 3, 1) - DayNumber(1900, 2, 28), 1u);  // no leap year
}

TEST(SystemClock, MonotonicInHundredNanoseconds) {
  const Clock& c = SystemClock();
  int64_t a = c.Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int64_t b = c.Now();
  EXPECT_GE(b - a, 20 * k100nsPerMs);
  EXPECT_LT(b - a, 5000 * k100nsPerMs);
  EXPECT_EQ(c.TickCount(), c.Now() / kTickIncrement);
  EXPECT_GT(c.LocalDay(), DayNumber(2020, 1, 1));
}

TEST(SimulatedTimers, FireInDeadlineOrderAtTheirOwnTime) {
  SimulatedClock clock;
  SimulatedTimerService timers(clock);
  std::vector<std::pair<int, int64_t>> fired;
  // Recording the clock inside the callback shows whether it ran at its own deadline or only at
  // the end of the Advance.
  Timer a(timers, [&] { fired.push_back({1, clock.Now()}); });
  Timer b(timers, [&] { fired.push_back({2, clock.Now()}); });
  // A 50-second timeout on simulated time.
  EXPECT_FALSE(a.Set(50 * k100nsPerSecond));
  EXPECT_FALSE(b.Set(10 * k100nsPerSecond));
  // Passes b's deadline but not a's: b must see 10 s on the clock, not 49, and a still has 1 s to
  // go.
  timers.Advance(49 * k100nsPerSecond);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], std::make_pair(2, 10 * k100nsPerSecond));
  EXPECT_TRUE(a.Pending());
  // Reaches exactly 50 s; a deadline that is met, not passed, already counts as expired.
  timers.Advance(1 * k100nsPerSecond);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[1], std::make_pair(1, 50 * k100nsPerSecond));
  EXPECT_FALSE(a.Pending());
}

TEST(SimulatedTimers, SetAndCancelReportWhetherPending) {
  SimulatedClock clock;
  SimulatedTimerService timers(clock);
  int runs = 0;
  Timer t(timers, [&] { ++runs; });
  EXPECT_FALSE(t.Cancel());   // never armed
  EXPECT_FALSE(t.Set(100));
  EXPECT_TRUE(t.Set(200));    // re-armed while pending
  timers.Advance(150);
  EXPECT_EQ(runs, 0);         // the first arming was replaced
  EXPECT_TRUE(t.Cancel());
  timers.Advance(1000);
  EXPECT_EQ(runs, 0);
  // The clock stands at 1150 here, so this arming is due at 1160: Set counts from the current
  // time.
  t.Set(10);
  timers.Advance(10);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t.Cancel());   // already fired
}

TEST(SimulatedTimers, CallbackRearmsAndDestroysTimers) {
  SimulatedClock clock;
  SimulatedTimerService timers(clock);
  int ticks = 0;
  Timer* self = nullptr;
  Timer periodic(timers, [&] {
    // Runs at 100, 200, 300, 400 and 500, all within the one Advance below; the fifth run does not
    // re-arm, which ends the chain.
    if (++ticks < 5) self->Set(100);
  });
  self = &periodic;
  periodic.Set(100);
  timers.Advance(10000);
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(clock.Now(), 10000);

  auto* doomed = new Timer(timers, [] {});
  Timer killer(timers, [&] { delete doomed; doomed = nullptr; });
  // Due at 10050, while killer is due at 10010 and deletes this timer when still pending. The same
  // Advance goes on past 10050 and must not reach the deleted timer.
  doomed->Set(50);
  killer.Set(10);
  timers.Advance(100);
  EXPECT_EQ(doomed, nullptr);

  Timer* suicidal = nullptr;
  // The destructor runs inside the timer's own callback, so waiting there for the callback to
  // finish would never end.
  suicidal = new Timer(timers, [&] { delete suicidal; suicidal = nullptr; });
  suicidal->Set(1);
  timers.Advance(1);
  EXPECT_EQ(suicidal, nullptr);
}

TEST(ThreadTimers, FireOnTheServiceThread) {
  ThreadTimerService timers;
  Event done(Event::Kind::kManualReset);
  std::atomic<bool> other_thread{false};
  const auto me = std::this_thread::get_id();
  Timer t(timers, [&] {
    other_thread = std::this_thread::get_id() != me;
    // Set comes after the store to other_thread, so the test reads the final value once Wait
    // returns.
    done.Set();
  });
  t.Set(5 * k100nsPerMs);
  ASSERT_TRUE(done.Wait(5 * k100nsPerSecond));
  EXPECT_TRUE(other_thread);
}

// Cancel racing expiry: exactly one of "Cancel returned true" and "the
// callback ran" happens for every arming.
TEST(ThreadTimers, CancelRacingExpiryNeverBoth) {
  ThreadTimerService timers;
  std::atomic<int> runs{0};
  Timer t(timers, [&] { runs.fetch_add(1); });
  int cancelled = 0;
  const int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    // Rounds 0, 3, 6 and so on are due at once and the others 100 ns later; with the yield on odd
    // rounds this varies which side wins.
    t.Set(i % 3 == 0 ? 0 : 1);
    if (i % 2) std::this_thread::yield();
    if (t.Cancel()) ++cancelled;
    // Wait until the arming is settled: either cancelled or run.
    while (cancelled + runs.load() < i + 1) std::this_thread::yield();
  }
  // An arming that was both cancelled and run would push the sum above kRounds; one that did
  // neither would keep the loop above spinning.
  EXPECT_EQ(cancelled + runs.load(), kRounds);
}

TEST(ThreadTimers, DestructorWaitsForRunningCallback) {
  ThreadTimerService timers;
  std::atomic<bool> inside{false}, finished{false};
  {
    Timer t(timers, [&] {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      finished = true;
    });
    // The block ends only once the callback is inside its sleep, so the destructor meets a running
    // callback, not a pending one it could simply cancel. finished is then true only if the
    // destructor waited.
    t.Set(0);
    while (!inside) std::this_thread::yield();
  }
  EXPECT_TRUE(finished);
}

TEST(Event, AutoResetWakesOneAndClears) {
  Event e(Event::Kind::kAutoReset);
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  e.Set();  // setting twice before a wait is one signal
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
}

TEST(Event, ManualResetStaysSet) {
  Event e(Event::Kind::kManualReset);
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));
  e.Reset();
  EXPECT_FALSE(e.Wait(0));
}

TEST(Event, WaitTimesOutOnSimulatedClock) {
  SimulatedClock clock;
  Event e(Event::Kind::kAutoReset, clock);
  std::atomic<bool> returned{false};
  // Starts as true so that the false checked at the end must come from Wait.
  std::atomic<bool> result{true};
  std::thread waiter([&] {
    result = e.Wait(100 * k100nsPerSecond);  // 100 s of simulated time
    returned = true;
  });
  // Real time passes so the waiter can enter Wait, while simulated time stands still and its
  // timeout cannot expire.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned);
  clock.Advance(100 * k100nsPerSecond);
  waiter.join();
  EXPECT_FALSE(result);
}

TEST(Event, SetWakesWaiterFromAnotherThread) {
  Event e;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    e.Set();
  });
  EXPECT_TRUE(e.Wait(10 * k100nsPerSecond));
  setter.join();
}

}  // namespace
}  // namespace portvane
