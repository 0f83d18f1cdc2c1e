#pragma once
// Ending live view from outside the live subsystem (the live-view bar's close request).
namespace korvane::app {
struct App;
}

namespace korvane::live {

class LiveControl {
 public:
  virtual ~LiveControl() = default;
  // Stops the running session and keeps live view stopped for a while. Any thread, no lock held.
  virtual void stop(app::App& app) = 0;
};

}  // namespace korvane::live
