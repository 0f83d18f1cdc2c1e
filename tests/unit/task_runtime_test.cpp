#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "app/task_runtime.h"
#include "util/clock.h"

using namespace std::chrono_literals;

TEST(TaskRuntime, BlockingSleepHoldsAPoolThreadUntilTheClockPasses) {
  korvane::util::ManualClock clock;
  korvane::app::TaskRuntime tasks(1, 1);
  auto slept = korvane::app::blocking_sleep(tasks, clock, 30s);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  // The only blocking thread is taken: a second job waits behind the sleep.
  std::atomic<bool> second_ran{false};
  auto second = tasks.spawn_blocking([&] { second_ran = true; });
  clock.advance(29s);
  EXPECT_EQ(slept.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(second_ran.load());
  clock.advance(1s);
  EXPECT_EQ(slept.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second_ran.load());
}

TEST(TaskRuntime, QueuedTasksFinishBeforeJoinReturns) {
  std::atomic<int> done{0};
  {
    korvane::app::TaskRuntime tasks(2, 2);
    for (int i = 0; i < 50; ++i) tasks.spawn([&] { ++done; });
    tasks.join();
    EXPECT_EQ(done.load(), 50);
  }
}
