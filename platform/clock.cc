/*
 * Supplies the process-wide real clock, waits and sleeps on real or simulated time, and the
 * conversion of a civil date to a day number. Sleep is built on the virtual WaitUntil, so it
 * follows whichever clock it is called on. Both WaitUntil versions read Now() again after waiting,
 * because a wake-up alone does not show whether the deadline has passed.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace portvane {
namespace {

class RealClock final : public Clock {
 public:
  int64_t Now() const override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * k100nsPerSecond + ts.tv_nsec / 100;
  }

  uint32_t LocalDay() const override {
    time_t t = time(nullptr);
    tm local;
    localtime_r(&t, &local);
    return DayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  }

  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 int64_t deadline) const override {
    int64_t left = deadline - Now();
    if (left <= 0) return false;
    cv.wait_for(lk, std::chrono::nanoseconds(left * 100));
    return Now() < deadline;
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

void Clock::Sleep(int64_t interval) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  int64_t deadline = Now() + interval;
  while (WaitUntil(cv, lk, deadline)) {
  }
}

uint32_t DayNumber(int year, int month, int day) {
  // Days from the civil date to 1970-01-01 (Howard Hinnant's algorithm), then
  // shifted by the 134774 days between 1601-01-01 and 1970-01-01.
  year -= month <= 2;
  const int era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  // Years start in March here, so the leap day comes last; 1970-01-01 gives doy 306 and, in the
  // end, day 134774.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days1970 = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return static_cast<uint32_t>(days1970 + 134774);
}

bool SimulatedClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                               int64_t deadline) const {
  if (Now() >= deadline) return false;
  // Advance and Set do not notify cv, so these short real waits are what make a jump in simulated
  // time visible.
  cv.wait_for(lk, std::chrono::milliseconds(1));
  return Now() < deadline;
}

}  // namespace portvane
