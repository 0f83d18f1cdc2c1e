#pragma once
// Whether input reaches the user of an X display, kept current by events: the screen saver
// extension's notify events on a connection of the watch's own, and the session's locker
// (org.freedesktop.ScreenSaver on the session bus) by its ActiveChanged signal and its name's owner
// changes, asked GetActive without waiting when the watch starts and when the owner changes.
//
// Reading the state is a load of one value: no round trip to the X server or the bus. Until the
// locker has answered, after it answered with an error, and on a display that is not this
// machine's own, the state is `unknown`; no locker on the bus is no lock.
//
// A thread of its own ("input-state") runs a private GLib main context for both sources. It
// sleeps in poll() until the X server or the bus sends something: no timer, no wake-up while
// nothing changes.
#include <atomic>
#include <memory>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/screen.h"

namespace korvane::platform::linux_layer {

class InputStateWatch {
 public:
  // Takes a connection that nothing else uses.
  static std::shared_ptr<InputStateWatch> start(std::unique_ptr<X11Connection> connection);
  ~InputStateWatch();
  InputStateWatch(const InputStateWatch&) = delete;
  InputStateWatch& operator=(const InputStateWatch&) = delete;

  InputState state() const { return state_.load(std::memory_order_acquire); }

  // What the watch follows and what it cannot, for the start-up log.
  std::vector<FacilityNote> describe() const;

  struct Loop;

 private:
  InputStateWatch() = default;
  std::atomic<InputState> state_{InputState::unknown};
  std::unique_ptr<Loop> loop_;
};

}  // namespace korvane::platform::linux_layer
