#pragma once
// Time, injected: everything that waits reads a Clock and sleeps through it, so tests can drive
// minutes of behaviour with a manual clock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace korvane::util {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;    // monotonic
  virtual int64_t now_ms() const = 0;  // wall clock, Unix milliseconds, never negative
  virtual void sleep_until(MonoTime when) = 0;
  // Sleeps until `when` or until a stop is requested, whichever comes first; false when it was
  // the stop.
  virtual bool sleep_until(MonoTime when, std::stop_token stop) = 0;
  void sleep_for(std::chrono::steady_clock::duration d) { sleep_until(now() + d); }
  bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) {
    return sleep_until(now() + d, std::move(stop));
  }
};

class RealClock final : public Clock {
 public:
  MonoTime now() const override;
  int64_t now_ms() const override;
  void sleep_until(MonoTime when) override;
  bool sleep_until(MonoTime when, std::stop_token stop) override;
};

// Starts at an arbitrary monotonic instant and a given wall time; moves only when advanced.
// Sleepers wake when the clock has been advanced past their instant.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wall_ms = 1'700'000'000'000);
  MonoTime now() const override;
  int64_t now_ms() const override;
  void sleep_until(MonoTime when) override;
  bool sleep_until(MonoTime when, std::stop_token stop) override;
  void advance(std::chrono::steady_clock::duration d);
  void set_wall_ms(int64_t wall_ms);
  // Number of threads blocked in sleep_until right now.
  int sleepers() const;
  // Waits (for real, up to `timeout`) until at least `n` threads sleep on this clock.
  bool wait_for_sleepers(int n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;
  MonoTime mono_;
  int64_t wall_ms_;
  std::chrono::steady_clock::duration wall_rest_{};  // advanced time not yet a whole millisecond
  int sleepers_ = 0;
};

// Unix milliseconds from a system-clock reading: 0 before 1970, rounded down.
int64_t unix_ms(std::chrono::system_clock::time_point t);
int64_t now_ms();

}  // namespace korvane::util
