#pragma once
// The task runtime: a worker pool for async tasks (the async commands, the update flow, routing
// passes), a blocking pool for jobs that sit in system calls or sleep, and one ordered lane for
// the work that must keep its order but may wait (command bodies, tray actions).
//
// A job that throws fails alone: the exception is dropped (a future made by spawn_blocking
// carries it), the thread goes on. A task that waits for other work does it through `wait`, so
// that the worker it holds is replaced meanwhile and the awaited work always finds a thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>

namespace korvane::util {
class Clock;
}

namespace korvane::app {

class TaskRuntime {
 public:
  // `workers` run tasks (more join while tasks wait); the blocking pool grows on demand up to
  // `blocking_threads`, and threads it no longer needs leave after a while.
  explicit TaskRuntime(std::size_t workers = 4, std::size_t blocking_threads = 64);
  ~TaskRuntime();  // waits for queued work to finish
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking_detached(std::function<void()> job);
  // Jobs run one at a time, in the order they were given, on a thread of their own.
  void spawn_ordered(std::function<void()> job);

  template <class F>
  auto spawn_blocking(F job) -> std::future<decltype(job())> {
    using R = decltype(job());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    auto future = task->get_future();
    spawn_blocking_detached([task] { (*task)(); });
    return future;
  }

  // Waits for `future`. On a worker thread another worker takes its place for the wait.
  template <class T>
  T wait(std::future<T> future) {
    WaitScope scope(*this);
    return future.get();
  }

  template <class T>
  T wait(std::shared_future<T> future) {
    WaitScope scope(*this);
    return future.get();
  }

  // Stops taking work and waits for the threads. Called by the destructor.
  void join();

  // Threads of each kind alive now (for tests).
  std::size_t worker_threads() const;
  std::size_t blocking_threads() const;

 private:
  class WaitScope {
   public:
    explicit WaitScope(TaskRuntime& tasks);
    ~WaitScope();
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

   private:
    TaskRuntime& tasks_;
    bool on_worker_;
  };

  struct Pools;
  std::unique_ptr<Pools> pools_;
};

// Occupies one blocking-pool thread for `d`, then finishes: the asynchronous delay of the
// update flow. A requested `stop` ends it early; the future then holds false.
std::future<bool> blocking_sleep(TaskRuntime& tasks, util::Clock& clock, std::chrono::steady_clock::duration d,
                                 std::stop_token stop = {});

}  // namespace korvane::app
