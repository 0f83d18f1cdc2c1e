#include "platform/linux/main_dispatcher.h"

#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>

namespace korvane::platform::linux_layer {

// Held by both the waiting caller and the queued item; done ends the wait and ran becomes the
// result of call().
struct CallState {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool ran = false;
};

namespace {

void finish_call(CallState& state, bool ran) {
  std::lock_guard lock(state.mutex);
  state.done = true;
  state.ran = ran;
  state.done_cv.notify_all();
}

}  // namespace

std::shared_ptr<MainDispatcher> MainDispatcher::create() {
  return std::shared_ptr<MainDispatcher>(new MainDispatcher());
}

// Other threads only write to an eventfd that the main context watches, so no GLib call is
// made off the main thread.
MainDispatcher::MainDispatcher() : main_thread_(std::this_thread::get_id()) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ >= 0) source_id_ = g_unix_fd_add(wake_fd_, G_IO_IN, on_wake, this);
}

MainDispatcher::~MainDispatcher() {
  if (source_id_ != 0) g_source_remove(source_id_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  for (auto& item : queue_) {
    if (item.call) finish_call(*item.call, false);
  }
  queue_.clear();
  parked_.clear();
}

void MainDispatcher::run_guarded(const std::function<void()>& job) {
  // A job must not unwind into GLib's C frames.
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane: a main-thread job failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "korvane: a main-thread job failed\n");
  }
}

void MainDispatcher::post(std::function<void()> job) {
  if (!job) return;
  enqueue(Item{std::move(job), nullptr});
}

bool MainDispatcher::call(std::function<void()> job) {
  if (!job) return true;
  // Waiting here would deadlock, as this very thread drains the queue. The job therefore overtakes
  // those already queued, and one that throws still counts as run.
  if (on_main_thread()) {
    if (closed()) return false;
    run_guarded(job);
    return true;
  }
  auto state = std::make_shared<CallState>();
  enqueue(Item{std::move(job), state});
  std::unique_lock lock(state->mutex);
  state->done_cv.wait(lock, [&] { return state->done; });
  return state->ran;
}

void MainDispatcher::enqueue(Item item) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    // Off the main thread the job may own objects that only the main thread may release: it
    // is kept until the dispatcher itself goes, on the main thread.
    if (!on_main_thread()) parked_.push_back(std::move(item.job));
    lock.unlock();
    if (item.call) finish_call(*item.call, false);
    return;
  }
  queue_.push_back(std::move(item));
  // One write covers a batch: drain() clears wake_pending_ under the mutex once the queue is
  // empty, so a later job is either seen by that drain or writes again.
  if (wake_pending_) return;
  wake_pending_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

gboolean MainDispatcher::on_wake(gint fd, GIOCondition, gpointer self) {
  uint64_t count = 0;
  // Reading resets the eventfd's counter; left unread, the watch would keep firing.
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof(count));
  static_cast<MainDispatcher*>(self)->drain();
  return G_SOURCE_CONTINUE;
}

void MainDispatcher::drain() {
  for (;;) {
    Item item;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || closed_) {
        wake_pending_ = false;
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded(item.job);
    // Destroys the job's captures on the main thread before the caller in call() resumes.
    item.job = nullptr;
    if (item.call) finish_call(*item.call, true);
  }
}

void MainDispatcher::close() {
  // Swapped out so that jobs are destroyed without the mutex held; a destructor that calls post()
  // or closed() would otherwise deadlock.
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    wake_pending_ = false;
  }
  if (source_id_ != 0) g_source_remove(source_id_);
  source_id_ = 0;
  for (auto& item : dropped) {
    item.job = nullptr;
    if (item.call) finish_call(*item.call, false);
  }
}

bool MainDispatcher::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace korvane::platform::linux_layer
