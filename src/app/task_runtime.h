#pragma once
// The task runtime: a worker pool for async tasks (the async commands, the update flow, routing
// passes) and a separate blocking pool for jobs that sit in system calls or sleep.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>

namespace korvane::util {
class Clock;
}

namespace korvane::app {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t workers = 4, std::size_t blocking_threads = 16);
  ~TaskRuntime();  // waits for queued work to finish
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking_detached(std::function<void()> job);

  template <class F>
  auto spawn_blocking(F job) -> std::future<decltype(job())> {
    using R = decltype(job());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    auto future = task->get_future();
    spawn_blocking_detached([task] { (*task)(); });
    return future;
  }

  // Stops taking work and waits for the threads. Called by the destructor.
  void join();

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

// Occupies one blocking-pool thread for `d`, then finishes: the asynchronous delay of the
// update flow.
std::future<void> blocking_sleep(TaskRuntime& tasks, util::Clock& clock,
                                 std::chrono::steady_clock::duration d);

}  // namespace korvane::app
