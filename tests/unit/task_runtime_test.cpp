#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "app/task_runtime.h"
#include "unstartable_threads.h"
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
  // At 29 of 30 s nothing may have finished. The 50 ms are real time and give a wrong early
  // wake-up a chance to show.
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

// One counting job follows a throwing one on each of the three paths, hence 3 at the end. The
// ordered lane throws an int, so catching std::exception alone would not be enough.
TEST(TaskRuntime, AThrowingJobFailsAloneAndTheThreadGoesOn) {
  korvane::app::TaskRuntime tasks(1, 1);
  std::atomic<int> done{0};
  tasks.spawn([] { throw std::runtime_error("task"); });
  tasks.spawn([&] { ++done; });
  tasks.spawn_blocking_detached([] { throw std::runtime_error("blocking"); });
  auto after = tasks.spawn_blocking([&] { ++done; });
  tasks.spawn_ordered([] { throw 7; });
  tasks.spawn_ordered([&] { ++done; });
  // An exception in a job with a future reaches the future instead.
  auto failing = tasks.spawn_blocking([]() -> int { throw std::runtime_error("for the caller"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  tasks.join();
  EXPECT_EQ(done.load(), 3);
}

// Every worker waits for work queued behind it: without a replacement for each waiter the
// awaited tasks would never run.
TEST(TaskRuntime, TasksWaitingForOtherTasksNeverStarveThePool) {
  korvane::app::TaskRuntime tasks(2, 2);
  constexpr int waiters = 6;
  std::atomic<int> finished{0};
  // Two waiters take both threads while the other four and the inner tasks queue up, so progress
  // depends on wait() letting another thread step in.
  for (int i = 0; i < waiters; ++i) {
    tasks.spawn([&] {
      std::promise<int> inner;
      auto result = inner.get_future();
      tasks.spawn([&inner] { inner.set_value(1); });
      finished += tasks.wait(std::move(result));
    });
  }
  tasks.join();
  EXPECT_EQ(finished.load(), waiters);
  // After join the replacement threads must be gone as well as the original two.
  EXPECT_EQ(tasks.worker_threads(), 0u);
}

TEST(TaskRuntime, TheOrderedLaneRunsOneJobAtATimeInOrder) {
  korvane::app::TaskRuntime tasks(4, 4);
  // A plain vector without a lock: the lane itself must keep the jobs from touching it at the same
  // time.
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 100; ++i) {
    tasks.spawn_ordered([&, i] {
      if (++running > 1) overlapped = true;
      order.push_back(i);
      --running;
    });
  }
  tasks.join();
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(TaskRuntime, TheBlockingPoolGrowsOnDemandUpToItsCap) {
  korvane::util::ManualClock clock;
  korvane::app::TaskRuntime tasks(1, 3);
  EXPECT_EQ(tasks.blocking_threads(), 0u);  // none until there is work
  std::vector<std::future<bool>> sleeps;
  for (int i = 0; i < 5; ++i) sleeps.push_back(korvane::app::blocking_sleep(tasks, clock, 1s));
  ASSERT_TRUE(clock.wait_for_sleepers(3, 5s));
  EXPECT_EQ(tasks.blocking_threads(), 3u);
  EXPECT_EQ(clock.sleepers(), 3);  // two wait for a thread
  clock.advance(1s);
  // The first three must have ended before the sleepers are counted again, so that the two counted
  // next are the ones that were queued. Their second starts only when they get a thread, hence the
  // second advance.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sleeps[i].wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(clock.wait_for_sleepers(2, 5s));
  clock.advance(1s);
  for (auto& s : sleeps) EXPECT_EQ(s.wait_for(5s), std::future_status::ready);
}

// No thread can be started when the runtime is built: it is built all the same, without its
// workers, and a task given once threads start again gets one.
TEST(TaskRuntimeDeathTest, BuiltWhenNoThreadCanStartAndRunsTasksOnceThreadsStartAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!korvane::test::make_new_threads_unstartable()) std::_Exit(100);
        korvane::app::TaskRuntime tasks(2, 4);
        if (tasks.worker_threads() != 0) std::_Exit(1);
        if (!korvane::test::make_new_threads_startable()) std::_Exit(100);
        std::promise<void> ran;
        auto done = ran.get_future();
        tasks.spawn([&] { ran.set_value(); });
        if (done.wait_for(5s) != std::future_status::ready) std::_Exit(2);
        tasks.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
