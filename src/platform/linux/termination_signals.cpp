#include "platform/linux/termination_signals.h"

#include <glib-unix.h>
#include <signal.h>

namespace korvane::platform::linux_layer {

namespace {
constexpr std::array<int, 3> caught = {SIGTERM, SIGINT, SIGHUP};
}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  for (size_t i = 0; i < caught.size(); ++i) {
    // GLib keeps the address of each binding, so the object must stay where it is.
    bindings_[i] = {this, caught[i]};
    sources_[i] = g_unix_signal_add(caught[i], &TerminationSignals::on_signal, &bindings_[i]);
  }
}

// GLib restores the default action when the last source of a signal goes.
TerminationSignals::~TerminationSignals() {
  for (guint source : sources_)
    if (source != 0) g_source_remove(source);
}

gboolean TerminationSignals::on_signal(gpointer data) {
  auto* binding = static_cast<std::pair<TerminationSignals*, int>*>(data);
  // Runs from the main loop, not inside a signal handler, so ordinary code is allowed.
  if (binding->first->on_signal_) binding->first->on_signal_(binding->second);
  return G_SOURCE_CONTINUE;
}

}  // namespace korvane::platform::linux_layer
