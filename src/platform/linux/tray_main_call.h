#pragma once
// Carries a tray operation from any thread to the main thread, the one that runs the default
// GLib main context, and waits for it. A source on that context is used rather than
// g_main_context_invoke, which runs the job on the calling thread whenever no one holds the
// context at that moment (between two loop runs, before the loop starts).
#include <functional>
#include <thread>

namespace korvane::platform::linux_layer {

class TrayMainCall {
 public:
  // Made on the main thread.
  TrayMainCall() : main_thread_(std::this_thread::get_id()) {}

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs the job on the main thread: at once there, else through the main context, waiting
  // until it has run. False when the context dropped the job without running it.
  bool run(std::function<void()> job) const;

 private:
  std::thread::id main_thread_;
};

}  // namespace korvane::platform::linux_layer
