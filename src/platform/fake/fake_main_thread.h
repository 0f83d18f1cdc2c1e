#pragma once
// The main thread of a double that has no event loop. The thread that makes it is the main
// thread; posted jobs wait until the test runs them (run_posted). A call() from another thread
// runs, on that thread, the jobs posted before it and then its own, with on_main_thread() true
// inside them, and waits while another thread does the same: jobs keep a real main thread's
// order and take turns. The main thread itself is not held back while another runs jobs.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korvane::platform::fake {

class FakeMainThread {
 public:
  FakeMainThread();
  void post(std::function<void()> job);
  // Runs `job` as the main thread and waits for it; at once on the main thread or inside a job.
  void call(const std::function<void()>& job);
  bool on_main_thread() const;
  // Runs the posted jobs on the calling thread, as the main thread; how many ran.
  size_t run_posted();

 private:
  // Runs `jobs` as the main thread: one thread at a time, on_main_thread() true inside.
  void as_main_thread(const std::function<void()>& jobs);
  size_t run_queue();  // the posted jobs, in order; how many ran

  const std::thread::id main_thread_;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> posted_;
  std::mutex turn_;                            // held while a thread runs jobs as the main thread
  std::atomic<std::thread::id> dispatcher_{};  // the thread holding it
};

}  // namespace korvane::platform::fake
