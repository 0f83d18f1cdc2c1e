#pragma once
// Requests to end from outside the program (SIGTERM, SIGINT, SIGHUP) as events of the GLib main
// loop, so that the program ends the normal way instead of being cut off by the signal.
//
// The signals are caught from the moment the object exists: one that comes before the loop
// runs waits and is handled once it does. Made and destroyed on the main thread; destroying it
// gives the signals their default action back.
#include <glib.h>

#include <array>
#include <functional>

namespace korvane::platform::linux_layer {

class TerminationSignals {
 public:
  // `on_signal` runs on the main thread, in the loop, once for each arrival.
  explicit TerminationSignals(std::function<void(int signal)> on_signal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  static gboolean on_signal(gpointer source);

  std::function<void(int)> on_signal_;
  std::array<guint, 3> sources_{};
  std::array<std::pair<TerminationSignals*, int>, 3> bindings_{};
};

}  // namespace korvane::platform::linux_layer
