#pragma once
// The live-view bar as the session drives it; the desktop builds the window.
#include "live/live_viewers.h"

namespace korvane::app {
struct App;
}

namespace korvane::live {

class LiveBar {
 public:
  virtual ~LiveBar() = default;
  // Builds and places the bar unless it exists; every failure leaves the session without a bar.
  virtual void open(app::App& app) = 0;
  virtual void hide(app::App& app) = 0;
  virtual void destroy(app::App& app) = 0;
  // The words for `viewers`, stored and pushed to the bar.
  virtual void publish(app::App& app, const Viewers& viewers) = 0;
};

}  // namespace korvane::live
