#include "platform/linux/main_dispatcher.h"

#include <mutex>
#include <vector>

#include <cstdio>
#include <exception>

namespace korvane::platform::linux_shell {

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

MainDispatcher::MainDispatcher() : main_thread_(std::this_thread::get_id()) {}

MainDispatcher::~MainDispatcher() {
  if (source_id_ != 0) g_source_remove(source_id_);
  for (auto& item : queue_) {
    if (item.call) finish_call(*item.call, false);
  }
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

namespace {
// Jobs handed over after the dispatcher closed. Held, never destroyed: releasing their captures
// off the main thread is what must not happen.
void keep_unreleased(std::function<void()> job) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::function<void()>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(job));
}
}  // namespace

void MainDispatcher::post(std::function<void()> job) {
  if (!job) return;
  enqueue(Item{std::move(job), nullptr});
}

bool MainDispatcher::call(std::function<void()> job) {
  if (!job) return true;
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
    lock.unlock();
    if (item.call) finish_call(*item.call, false);
    // Off the main thread the job may own objects that only the main thread may release, and
    // that thread has stopped dispatching: keep it, unrun, for the rest of the process.
    if (!on_main_thread()) keep_unreleased(std::move(item.job));
    return;
  }
  queue_.push_back(std::move(item));
  if (wake_pending_) return;
  wake_pending_ = true;
  // The weak reference keeps a late wake-up harmless once the dispatcher is gone.
  auto* weak = new std::weak_ptr<MainDispatcher>(weak_from_this());
  source_id_ = g_idle_add_full(G_PRIORITY_DEFAULT, drain_thunk, weak,
                               [](gpointer p) { delete static_cast<std::weak_ptr<MainDispatcher>*>(p); });
}

gboolean MainDispatcher::drain_thunk(gpointer data) {
  if (auto self = static_cast<std::weak_ptr<MainDispatcher>*>(data)->lock()) self->drain();
  return G_SOURCE_REMOVE;
}

void MainDispatcher::drain() {
  for (;;) {
    Item item;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || closed_) {
        wake_pending_ = false;
        source_id_ = 0;
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded(item.job);
    item.job = nullptr;
    if (item.call) finish_call(*item.call, true);
  }
}

void MainDispatcher::close() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    if (source_id_ != 0) g_source_remove(source_id_);
    source_id_ = 0;
    wake_pending_ = false;
  }
  for (auto& item : dropped) {
    item.job = nullptr;
    if (item.call) finish_call(*item.call, false);
  }
}

bool MainDispatcher::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace korvane::platform::linux_shell
