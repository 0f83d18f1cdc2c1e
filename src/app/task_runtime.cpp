#include "app/task_runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/thread.h"

namespace korvane::app {

namespace {

// A fixed set of threads taking jobs in order. Plain mutex and condition variable, so the
// thread sanitizer sees every hand-over.
class Pool {
 public:
  Pool(std::size_t threads, const char* name) {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, name] {
        util::set_current_thread_name(name);
        work();
      });
    }
  }
  ~Pool() { join(); }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Finishes the queued jobs, then ends the threads.
  void join() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

struct TaskRuntime::Pools {
  Pools(std::size_t workers, std::size_t blocking)
      : workers(workers, "tasks"), blocking(blocking, "blocking") {}
  Pool workers;
  Pool blocking;
};

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking_threads)
    : pools_(std::make_unique<Pools>(workers, blocking_threads)) {}

TaskRuntime::~TaskRuntime() {
  join();
}

void TaskRuntime::spawn(std::function<void()> task) {
  pools_->workers.post(std::move(task));
}

void TaskRuntime::spawn_blocking_detached(std::function<void()> job) {
  pools_->blocking.post(std::move(job));
}

void TaskRuntime::join() {
  pools_->workers.join();
  pools_->blocking.join();
}

std::future<void> blocking_sleep(TaskRuntime& tasks, util::Clock& clock,
                                 std::chrono::steady_clock::duration d) {
  return tasks.spawn_blocking([&clock, d] { clock.sleep_for(d); });
}

}  // namespace korvane::app
