/*
 * Starts, collects and joins the background threads, and raises the two quit signals together: the
 * flag in the shared state and the stop request.
 */
#include "app/app.h"

#include <system_error>

#include "util/thread.h"

namespace korvane::app {

bool BackgroundThreads::start(std::string name, std::function<void()> body) {
  try {
    std::thread t([name = std::move(name), body = std::move(body)] {
      util::set_current_thread_name(name);
      body();
    });
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(t));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void BackgroundThreads::join_all() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The list is taken out under the lock and joined without it, so start does not block while
    // old threads finish.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void begin_quitting(App& app, SharedState& s) {
  s.quitting = true;
  app.quit.request_stop();
}

}  // namespace korvane::app
