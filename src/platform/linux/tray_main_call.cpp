#include "platform/linux/tray_main_call.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace korvane::platform::linux_layer {
namespace {

struct Call {
  std::function<void()> job;
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  bool ran = false;
};

}  // namespace

bool TrayMainCall::run(std::function<void()> job) const {
  if (on_main_thread()) {
    job();
    return true;
  }
  auto call = std::make_shared<Call>();
  {
    // Published under the call's lock and taken under it on the main thread: the hand-over
    // does not rest on the main context's own locking alone.
    std::lock_guard lock(call->mutex);
    call->job = std::move(job);
  }
  GSource* source = g_idle_source_new();
  // Above the idle work of the tray (gathered menu signals), like any other event.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto& c = **static_cast<std::shared_ptr<Call>*>(data);
        std::function<void()> job;
        {
          std::lock_guard lock(c.mutex);
          job = std::move(c.job);
        }
        job();
        job = nullptr;  // what it holds belongs to the main thread: let go of it here
        std::lock_guard lock(c.mutex);
        c.ran = true;
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call),
      [](gpointer data) {
        std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(data));
        auto& c = **held;
        {
          std::lock_guard lock(c.mutex);
          c.done = true;
        }
        c.done_signal.notify_all();
      });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  std::unique_lock lock(call->mutex);
  call->done_signal.wait(lock, [&] { return call->done; });
  return call->ran;
}

}  // namespace korvane::platform::linux_layer
