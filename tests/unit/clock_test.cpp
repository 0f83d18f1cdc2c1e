/*
 * Checks the conversion of system time to Unix milliseconds and the manual clock with which tests
 * control time. A ManualClock has a monotonic time, moved by advance(), and a wall time that
 * follows it but can also be set by itself. A thread in a sleep is counted by sleepers() until the
 * clock reaches its instant. The tests wait for that count before they advance, since a sleep
 * begun afterwards would be measured from the later time.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using korvane::util::ManualClock;
using korvane::util::unix_ms;

TEST(UnixMs, ZeroBefore1970AndRoundedDown) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  struct Case {
    nanoseconds since_epoch;
    int64_t ms;
  };
  const Case cases[] = {
      {nanoseconds(-1), 0},
      {-1ms, 0},
      {-1500us, 0},
      {-std::chrono::hours(24 * 365), 0},
      {0ns, 0},
      {999'999ns, 0},
      {1ms, 1},
      {1ms + 999'900ns, 1},  // 9999 ticks of 100 ns past a whole millisecond
      {2ms - 1ns, 1},
      {nanoseconds(1'700'000'000'123'999'999), 1'700'000'000'123},
  };
  for (const auto& c : cases) {
    // The system clock's tick may be coarser than a nanosecond. With ticks of 100 ns, 999'999ns
    // becomes 999'900ns and -1ns becomes 0, which still gives the expected milliseconds.
    const system_clock::time_point t(std::chrono::duration_cast<system_clock::duration>(c.since_epoch));
    EXPECT_EQ(unix_ms(t), c.ms) << c.since_epoch.count() << " ns";
  }
}

// The value is held between two readings of the system clock, so no exact time is needed.
TEST(UnixMs, NowMatchesTheSystemClock) {
  const int64_t before = unix_ms(std::chrono::system_clock::now());
  const int64_t now = korvane::util::now_ms();
  const int64_t after = unix_ms(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(now, 1'600'000'000'000);
  korvane::util::RealClock real;
  EXPECT_GE(real.now_ms(), now);
}

TEST(ManualClock, SleeperWakesOnlyOnceAdvancedToItsInstant) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  const auto start = clock.now();
  std::thread sleeper([&] {
    clock.sleep_for(10s);
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 2s));
  clock.advance(9999ms);
  std::this_thread::sleep_for(20ms);  // room for a wrong wake-up to show
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.sleepers(), 0);
  EXPECT_EQ(clock.now() - start, 10s);
}

TEST(ManualClock, SleepersWakeInTheOrderOfTheirInstants) {
  ManualClock clock;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  // The seconds are captured by value, because the loop variable changes while the threads start.
  for (int s : {1, 2, 3}) {
    threads.emplace_back([&, s] {
      clock.sleep_for(std::chrono::seconds(s));
      ++woken;
    });
  }
  ASSERT_TRUE(clock.wait_for_sleepers(3, 2s));
  clock.advance(2s);
  // Two have passed their instants; the third still waits.
  for (int i = 0; i < 200 && woken.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(1s);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST(ManualClock, PastInstantsReturnAtOnceAndWaitingForSleepersTimesOut) {
  ManualClock clock;
  clock.sleep_until(clock.now());
  clock.sleep_until(clock.now() - 1s);
  EXPECT_EQ(clock.sleepers(), 0);
  EXPECT_FALSE(clock.wait_for_sleepers(1, 10ms));
}

TEST(ManualClock, WallTimeFollowsInWholeMillisecondsAndIsNeverNegative) {
  ManualClock clock(1'000);
  EXPECT_EQ(clock.now_ms(), 1'000);
  // The wall time is 1001.5 ms here and is shown as 1001. The half millisecond is kept, so the
  // next 1.5 ms give 1003; dropping it would give 1002.
  clock.advance(1500us);
  EXPECT_EQ(clock.now_ms(), 1'001);
  clock.advance(1500us);
  EXPECT_EQ(clock.now_ms(), 1'003);
  const auto mono = clock.now();
  clock.advance(-5s);  // a monotonic clock never goes back
  EXPECT_EQ(clock.now(), mono);
  EXPECT_EQ(clock.now_ms(), 1'003);
  clock.set_wall_ms(-5);
  EXPECT_EQ(clock.now_ms(), 0);
  clock.set_wall_ms(42);
  EXPECT_EQ(clock.now_ms(), 42);
  EXPECT_EQ(clock.now(), mono);  // setting the wall time leaves the monotonic clock alone
}
