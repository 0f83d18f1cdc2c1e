/*
 * Implements the real clock on the standard library's clocks and a manual one that moves only on
 * request. Sleepers on the manual clock wait on one condition variable for the monotonic time, and
 * advance moves that time and wakes them. The same variable announces changes in the sleeper
 * count, so a test can call wait_for_sleepers first and advance afterwards.
 */
#include "util/clock.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace korvane::util {

MonoTime RealClock::now() const {
  return std::chrono::steady_clock::now();
}

int64_t RealClock::now_ms() const {
  return util::now_ms();
}

void RealClock::sleep_until(MonoTime when) {
  std::this_thread::sleep_until(when);
}

bool RealClock::sleep_until(MonoTime when, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // Wakes only for the stop: nothing else notifies this variable.
  return !cv.wait_until(lock, stop, when, [] { return false; }) && !stop.stop_requested();
}

// A day past the clock's epoch, so that tests may subtract from it freely.
ManualClock::ManualClock(int64_t wall_ms) : mono_(std::chrono::hours(24)), wall_ms_(wall_ms) {}

MonoTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

int64_t ManualClock::now_ms() const {
  std::lock_guard lock(mutex_);
  return std::max<int64_t>(wall_ms_, 0);
}

void ManualClock::sleep_until(MonoTime when) {
  std::unique_lock lock(mutex_);
  // An instant already reached returns without being counted as a sleeper.
  if (mono_ >= when) return;
  ++sleepers_;
  cv_.notify_all();  // wait_for_sleepers
  cv_.wait(lock, [&] { return mono_ >= when; });
  --sleepers_;
  cv_.notify_all();
}

bool ManualClock::sleep_until(MonoTime when, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Tested before the stop, so a reached instant gives true even when a stop is requested as well.
  if (mono_ >= when) return true;
  if (stop.stop_requested()) return false;
  ++sleepers_;
  cv_.notify_all();
  const bool reached = cv_.wait(lock, stop, [&] { return mono_ >= when; });
  --sleepers_;
  cv_.notify_all();
  return reached;
}

void ManualClock::advance(std::chrono::steady_clock::duration d) {
  if (d <= std::chrono::steady_clock::duration::zero()) return;  // monotonic: never back
  {
    std::lock_guard lock(mutex_);
    mono_ += d;
    // The wall clock moves with it, in whole milliseconds.
    wall_rest_ += d;
    // The remainder is carried over: advancing 1.5 ms twice adds 1 ms and then 2 ms, where
    // dropping it would lose a millisecond.
    const auto whole = std::chrono::floor<std::chrono::milliseconds>(wall_rest_);
    wall_ms_ += whole.count();
    wall_rest_ -= whole;
  }
  cv_.notify_all();
}

void ManualClock::set_wall_ms(int64_t wall_ms) {
  std::lock_guard lock(mutex_);
  wall_ms_ = wall_ms;
  // Drops the carried fraction so the next advance counts from exactly this time. Sleepers depend
  // on the monotonic time alone and need no wake-up.
  wall_rest_ = {};
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool ManualClock::wait_for_sleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

int64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  // floor, not duration_cast: the latter truncates toward zero.
  return std::chrono::floor<std::chrono::milliseconds>(since).count();
}

int64_t now_ms() {
  return unix_ms(std::chrono::system_clock::now());
}

}  // namespace korvane::util
