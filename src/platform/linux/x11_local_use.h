#pragma once
// How long this PC's own keyboards and pointers have been left alone, on an X server.
//
// With XInput 2.1 or later: raw events selected on the root window, each carrying the device it
// came from. Those of the core pointer's and keyboard's XTest devices, which every client's XTest
// input goes through (ours and any other program's), are not the user's; every other device is.
// Raw events reach us also while another client grabs the devices (a screen locker).
// The events are selected only while `follow(true)` is in force, so that between live sessions the
// server queues nothing for us, and read when `idle_for` is asked, without waiting for the server.
// Each counts at its own server time, put on our clock by a time stamp asked for when following
// begins (and kept from running ahead by every event since). When following begins, the last use
// is taken from the screen saver's idle counter.
//
// Without XInput 2.1 the idle time is the screen saver's, which any injected input also resets:
// what came before our own last injection counts as ours, what came after as the user's.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/linux/x11_connection.h"

namespace korvane::platform::linux_layer {

class LocalUse final : XEventSink {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a connection that nothing else uses.
  explicit LocalUse(std::unique_ptr<X11Connection> connection);
  ~LocalUse();
  LocalUse(const LocalUse&) = delete;
  LocalUse& operator=(const LocalUse&) = delete;

  void follow(bool on);
  // Whether the devices themselves are followed (XInput 2.1), not the screen saver's idle time.
  bool follows_devices() const { return connection_->extensions().raw_input; }
  // `last_injected`: when the input facility last injected something, for the fallback.
  Result<std::chrono::milliseconds> idle_for(std::optional<Clock::time_point> last_injected);

  std::vector<FacilityNote> describe() const;

 private:
  void on_event(XCalls& calls, _XEvent& event) override;
  void select(bool on);
  void learn_devices(XCalls& calls);
  void calibrate(XCalls& calls);
  Clock::time_point local_time(unsigned long server_time);

  std::unique_ptr<X11Connection> connection_;
  bool following_ = false;
  std::optional<Clock::time_point> last_use_;
  std::set<int> injecting_devices_;  // the XTest devices of the core pointer and keyboard
  bool devices_changed_ = false;
  unsigned long stamp_window_ = 0;  // ours, for a time stamp from the server
  // A server time and the moment it was on our clock (at the latest).
  uint32_t server_base_ = 0;
  Clock::time_point local_base_{};
};

}  // namespace korvane::platform::linux_layer
