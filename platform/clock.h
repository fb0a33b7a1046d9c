// Time as the drivers see it: a monotonic clock in 100-ns units, the system
// tick (1 ms), the local date as a day number, and waits measured on that
// clock. A SimulatedClock replaces the real one in tests, so that a
// 50-second timeout is tested in microseconds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace portvane {

// 100-ns units per system tick: the tick length is 1 ms.
inline constexpr int64_t kTickIncrement = 10000;
inline constexpr int64_t k100nsPerMs = 10000;
inline constexpr int64_t k100nsPerSecond = 10000000;

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time in 100-ns units. Never goes backwards.
  virtual int64_t Now() const = 0;

  // The system tick count: whole ticks of kTickIncrement.
  int64_t TickCount() const { return Now() / kTickIncrement; }

  // Whole days since 1 January 1601 in local time (day 0 is that date).
  virtual uint32_t LocalDay() const = 0;

  // Waits on cv (lk held by the caller) until notified or until Now()
  // reaches deadline. Returns false when the deadline has passed. May return
  // early without either, so callers re-check their condition in a loop.
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                         int64_t deadline) const = 0;

  // Sleeps for interval (100-ns units) of this clock's time.
  void Sleep(int64_t interval) const;
};

// The real clock: CLOCK_MONOTONIC and the local time zone.
const Clock& SystemClock();

// The day number of a civil date (proleptic Gregorian), days since 1601-01-01.
uint32_t DayNumber(int year, int month, int day);

// A clock that moves only when told to. Thread-safe; waits on it return once
// simulated time passes their deadline (checked at least every millisecond
// of real time).
class SimulatedClock final : public Clock {
 public:
  explicit SimulatedClock(int64_t start = 0, uint32_t local_day = DayNumber(2026, 1, 1))
      : now_(start), day_(local_day) {}

  int64_t Now() const override { return now_.load(std::memory_order_acquire); }
  uint32_t LocalDay() const override { return day_.load(std::memory_order_acquire); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 int64_t deadline) const override;

  void Advance(int64_t interval) { now_.fetch_add(interval, std::memory_order_acq_rel); }
  void Set(int64_t now) { now_.store(now, std::memory_order_release); }
  void SetLocalDay(uint32_t day) { day_.store(day, std::memory_order_release); }

 private:
  std::atomic<int64_t> now_;
  std::atomic<uint32_t> day_;
};

}  // namespace portvane
