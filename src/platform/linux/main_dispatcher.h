#pragma once
// Carries jobs from any thread to the GLib main context of the thread that made the dispatcher.
// One queue for every thread, so the jobs of one thread run in the order they were given.
#include <glib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::platform::linux_layer {

struct CallState;

class MainDispatcher {
 public:
  // Must be made on the main thread.
  static std::shared_ptr<MainDispatcher> create();
  ~MainDispatcher();
  MainDispatcher(const MainDispatcher&) = delete;
  MainDispatcher& operator=(const MainDispatcher&) = delete;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Queues the job. After close() the job is dropped unrun; one given off the main thread is
  // destroyed only with the dispatcher (it may hold objects of the main thread).
  // The dispatcher must be destroyed on the main thread.
  void post(std::function<void()> job);
  // Runs the job on the main thread and waits for it; on the main thread it runs at once.
  // Returns false when the job did not run because the dispatcher was closed.
  bool call(std::function<void()> job);

  // Ends dispatching: queued jobs are destroyed unrun and waiting callers are released.
  // Main thread only.
  void close();
  bool closed() const;

 private:
  MainDispatcher();
  struct Item {
    std::function<void()> job;
    std::shared_ptr<CallState> call;  // set for call(): the waiter to release
  };
  void enqueue(Item item);
  static gboolean on_wake(gint fd, GIOCondition condition, gpointer self);
  void drain();
  static void run_guarded(const std::function<void()>& job);

  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::deque<Item> queue_;
  std::vector<std::function<void()>> parked_;
  bool wake_pending_ = false;
  bool closed_ = false;
  int wake_fd_ = -1;
  guint source_id_ = 0;  // the main context's watch of wake_fd_
};

// Shares an object of the main thread (a toolkit or engine object) with other threads: whichever
// thread lets go of it last, `release` runs on the main thread. Engine objects may hold
// references that only the main thread may drop; released elsewhere, they corrupt the engine's
// heap. Once no dispatcher is left, the object is kept rather than released off the main thread.
template <class T, class Release>
std::shared_ptr<T> share_main_thread_object(const std::shared_ptr<MainDispatcher>& dispatcher, T* object,
                                            Release release) {
  std::weak_ptr<MainDispatcher> weak = dispatcher;
  return std::shared_ptr<T>(object, [weak, release](T* p) {
    auto main = weak.lock();
    if (!main) return;
    if (main->on_main_thread()) {
      release(p);
    } else {
      main->post([p, release] { release(p); });
    }
  });
}

}  // namespace korvane::platform::linux_layer
