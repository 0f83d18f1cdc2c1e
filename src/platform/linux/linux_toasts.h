#pragma once
// Toasts as desktop notifications on org.freedesktop.Notifications, spoken over GDBus.
//
// The first `text` element of the document is the summary, the others are the body's lines; the
// application id goes out as the "desktop-entry" hint, and a click is the "default" action.
// A thread of its own ("toasts") holds a private bus connection and makes every call there
// asynchronously, so no caller's thread waits on the bus; it hears ActionInvoked and
// NotificationClosed there too, so clicks arrive off the main thread and need no toolkit loop.
// The service's capabilities are asked once per owner of its name, again when the owner changes.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/toasts.h"

namespace korvane::platform::linux_layer {

class LinuxToasts final : public Toasts {
 public:
  struct Options {
    std::string app_name{};     // the Notify call's application name
    std::string bus_address{};  // empty: the session bus
    // How long the service may take to answer one call; a service that does not answer fails
    // the notification then instead of after D-Bus's default of 25 s.
    std::chrono::milliseconds timeout{5000};
    // Notifications whose click is still awaited; beyond this the oldest is forgotten, for
    // services that never report a notification closed.
    std::size_t max_waiting = 64;
  };

  explicit LinuxToasts(Options options);
  // Calls still out are cancelled; their `done` is not called.
  ~LinuxToasts() override;
  LinuxToasts(const LinuxToasts&) = delete;
  LinuxToasts& operator=(const LinuxToasts&) = delete;

  // Every freedesktop service shows a summary and a body, which is what the generic layout
  // describes.
  bool generic_layout() const override { return true; }
  void show(ToastSpec spec, ToastDone done) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvane::platform::linux_layer
