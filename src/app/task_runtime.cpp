#include "app/task_runtime.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/log.h"
#include "util/thread.h"

namespace korvane::app {

namespace {

constexpr util::Logger log("task_runtime");
constexpr auto idle_exit_after = std::chrono::seconds(30);

class Pool;
thread_local Pool* current_pool = nullptr;

// Threads taking jobs in order. It keeps at least `min_threads` alive, starts more on demand up
// to `max_threads` plus one for each of its threads that is waiting for other work, and lets
// threads above the minimum go after a while without work. Plain mutex and condition variable,
// so the thread sanitizer sees every hand-over.
class Pool {
 public:
  struct Options {
    const char* name;
    std::size_t min_threads;
    std::size_t max_threads;
  };

  explicit Pool(Options options) : options_(options) {
    std::lock_guard lock(mutex_);
    // One try each: a thread that cannot be started now is started with a later job.
    for (std::size_t i = 0; i < options_.min_threads; ++i) start_thread();
  }
  ~Pool() { join(); }

  void post(std::function<void()> job) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      // While the pool ends, its running jobs may still hand it work; once every thread has
      // gone nothing would run it.
      if (stopping_ && live_ == 0) return;
      jobs_.push_back(std::move(job));
      if (idle_ < jobs_.size() && live_ < limit()) {
        finished.swap(finished_);
        start_thread();
      }
    }
    cv_.notify_one();
    for (auto& t : finished) t.join();
  }

  bool owns_current_thread() const { return current_pool == this; }

  // The calling thread of this pool waits for other work: the pool may start one more.
  void begin_wait() {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      ++waiting_;
      if (idle_ < jobs_.size() + 1 && live_ < limit()) {
        finished.swap(finished_);
        start_thread();
      }
    }
    for (auto& t : finished) t.join();
  }

  void end_wait() {
    {
      std::lock_guard lock(mutex_);
      --waiting_;
    }
    // An idle thread beyond the limit may leave now.
    cv_.notify_all();
  }

  // Finishes the queued jobs, then ends the threads.
  void join() {
    std::list<std::thread> threads;
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      cv_.notify_all();
      done_cv_.wait(lock, [&] { return live_ == 0 || (live_ == 1 && owns_current_thread()); });
      threads.swap(threads_);
      for (auto& t : finished_) threads.push_back(std::move(t));
      finished_.clear();
    }
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // a job of this pool destroys it: its thread cannot join itself
      } else if (t.joinable()) {
        t.join();
      }
    }
  }

  std::size_t live() const {
    std::lock_guard lock(mutex_);
    return live_;
  }

 private:
  std::size_t limit() const { return options_.max_threads + waiting_; }

  // With the lock held.
  void start_thread() {
    try {
      threads_.emplace_back([this] { work(); });
      ++live_;
    } catch (const std::system_error& e) {
      // The jobs wait for a thread that is already there, or for the next start.
      log.warning(std::string("a thread could not be started: ") + e.what());
    }
  }

  // With the lock held: the calling thread ends; its std::thread is joined later.
  void retire() {
    --live_;
    const auto id = std::this_thread::get_id();
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        finished_.push_back(std::move(*it));
        threads_.erase(it);
        break;
      }
    }
    done_cv_.notify_all();
  }

  void work() {
    util::set_current_thread_name(options_.name);
    current_pool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        if (stopping_ || live_ > limit()) return retire();
        ++idle_;
        bool timed_out = false;
        if (live_ > options_.min_threads) {
          timed_out = !cv_.wait_for(lock, idle_exit_after, [&] { return stopping_ || !jobs_.empty(); });
        } else {
          cv_.wait(lock, [&] { return stopping_ || !jobs_.empty() || live_ > limit(); });
        }
        --idle_;
        if (timed_out && live_ > options_.min_threads) return retire();
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run(job);
      job = nullptr;  // whatever the job holds goes before the lock is taken again
      lock.lock();
    }
  }

  void run(const std::function<void()>& job) {
    try {
      job();
    } catch (const std::exception& e) {
      log.warning(std::string("a job of the ") + options_.name + " pool failed: " + e.what());
    } catch (...) {
      log.warning(std::string("a job of the ") + options_.name + " pool failed");
    }
  }

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct TaskRuntime::Pools {
  Pools(std::size_t workers, std::size_t blocking)
      : workers({"tasks", workers, workers}),
        blocking({"blocking", 0, blocking}),
        ordered({"commands", 0, 1}) {}
  Pool workers;
  Pool blocking;
  Pool ordered;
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

void TaskRuntime::spawn_ordered(std::function<void()> job) {
  pools_->ordered.post(std::move(job));
}

void TaskRuntime::join() {
  // The ordered lane and the workers may still hand jobs to the blocking pool.
  pools_->ordered.join();
  pools_->workers.join();
  pools_->blocking.join();
}

std::size_t TaskRuntime::worker_threads() const {
  return pools_->workers.live();
}

std::size_t TaskRuntime::blocking_threads() const {
  return pools_->blocking.live();
}

TaskRuntime::WaitScope::WaitScope(TaskRuntime& tasks)
    : tasks_(tasks), on_worker_(tasks.pools_->workers.owns_current_thread()) {
  if (on_worker_) tasks_.pools_->workers.begin_wait();
}

TaskRuntime::WaitScope::~WaitScope() {
  if (on_worker_) tasks_.pools_->workers.end_wait();
}

std::future<bool> blocking_sleep(TaskRuntime& tasks, util::Clock& clock, std::chrono::steady_clock::duration d,
                                 std::stop_token stop) {
  return tasks.spawn_blocking([&clock, d, stop = std::move(stop)] { return clock.sleep_for(d, stop); });
}

}  // namespace korvane::app
