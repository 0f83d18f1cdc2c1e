/*
 * Lets any thread act as the main thread for a while. Jobs wait in a queue under one mutex, while
 * a second one, `turn_`, admits a single dispatching thread at a time.
 */
#include "platform/fake/fake_main_thread.h"

namespace korvane::platform::fake {

FakeMainThread::FakeMainThread() : main_thread_(std::this_thread::get_id()) {}

void FakeMainThread::post(std::function<void()> job) {
  std::lock_guard held(queue_mutex_);
  posted_.push_back(std::move(job));
}

void FakeMainThread::call(const std::function<void()>& job) {
  if (on_main_thread()) {
    job();
    return;
  }
  as_main_thread([&] {
    run_queue();
    job();
  });
}

bool FakeMainThread::on_main_thread() const {
  const auto self = std::this_thread::get_id();
  return self == main_thread_ || self == dispatcher_.load();
}

size_t FakeMainThread::run_posted() {
  size_t n = 0;
  as_main_thread([&] { n = run_queue(); });
  return n;
}

void FakeMainThread::as_main_thread(const std::function<void()>& jobs) {
  // This thread already holds `turn_`, which is not recursive; locking it again from inside a job
  // would deadlock.
  if (dispatcher_.load() == std::this_thread::get_id()) {
    jobs();
    return;
  }
  std::lock_guard turn(turn_);
  dispatcher_ = std::this_thread::get_id();
  jobs();
  dispatcher_ = std::thread::id();
}

size_t FakeMainThread::run_queue() {
  for (size_t n = 0;; ++n) {
    std::function<void()> next;
    {
      std::lock_guard held(queue_mutex_);
      if (posted_.empty()) return n;
      next = std::move(posted_.front());
      posted_.pop_front();
    }
    // Runs with the queue unlocked, so a job may post; what it posts runs in this same pass and is
    // counted.
    next();
  }
}

}  // namespace korvane::platform::fake
