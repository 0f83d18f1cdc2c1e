#pragma once
// The desktop surfaces that the tray, the window rules and the portal windows call into: the
// ship window, the popout viewers, the portal pages' audio and the agent bar. Each is its own
// component; these are the calls the rest of the desktop makes on them.
#include <expected>
#include <string>

#include "app/settings.h"

namespace korvane::app {
struct App;
}

namespace korvane::desktop {

class ShipControl {
 public:
  virtual ~ShipControl() = default;
  // Saves the `ship` setting and opens or removes the ship window; "settings_unavailable" when
  // the setting could not be saved. Any thread but the main one, no lock held.
  virtual std::expected<void, std::string> set_enabled(app::App& app, bool on) = 0;
  // Tells a shown ship page the stored notification mode. Any thread, no lock held.
  virtual void show_notification_mode(app::App& app, app::NotificationMode mode) = 0;
};

class Popouts {
 public:
  virtual ~Popouts() = default;
  // Opens a viewer window (as a blocking-pool job) when the URL is a report or media popout;
  // false, doing nothing, for any other URL. Main thread.
  virtual bool open_if_popout(app::App& app, const std::string& url) = 0;
};

class PageAudio {
 public:
  virtual ~PageAudio() = default;
  // The script every portal window runs at document start to route its audio; empty for none.
  virtual std::string page_script(app::App& app) = 0;
  // Starts one routing pass for the web view of the window `label`, without waiting. Main thread.
  virtual void route(app::App& app, const std::string& label) = 0;
};

class AgentControl {
 public:
  virtual ~AgentControl() = default;
  // The agent bar's Stop: asks the agents to stop and keeps the bar away for a while. Any thread
  // but the main one, no lock held.
  virtual void stop(app::App& app) = 0;
};

}  // namespace korvane::desktop
