#pragma once
// The desktop surfaces as one listener of the core: the tray and its handles, the chat window's
// lock, and the surfaces built beside them (ship, popouts, portal audio, agent bar) with the
// live view it can stop.
#include <memory>

#include "app/state_observer.h"
#include "desktop/chat_window.h"
#include "desktop/surfaces.h"
#include "desktop/tray.h"

namespace korvane::app {
class CommandBodies;
}
namespace korvane::live {
class LiveControl;
}

namespace korvane::desktop {

struct DesktopParts {
  ShipControl& ship;
  Popouts& popouts;
  PageAudio& audio;
  AgentControl& agents;
  live::LiveControl& live;
};

class Desktop final : public app::StateObserver {
 public:
  explicit Desktop(DesktopParts parts) : parts(parts) {}
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The tray is redrawn and the settings window gets the "state" event.
  void state_changed(app::App& app) override;
  void notification_mode_changed(app::App& app, app::NotificationMode mode) override;

  DesktopParts parts;
  TrayHandles tray;
  // Shared with the chat jobs on the blocking pool, which may outlive a caller's frame.
  std::shared_ptr<ChatWindowLock> chat_lock = std::make_shared<ChatWindowLock>();
};

// open_portal and open_chat.
void add_desktop_commands(app::CommandBodies& bodies, Desktop& desktop);

}  // namespace korvane::desktop
