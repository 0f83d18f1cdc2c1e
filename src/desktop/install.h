#pragma once
#include <memory>

namespace korvane::app {
struct App;
}

namespace korvane::desktop {

class TrayHandles;
struct ChatWindowLock;

// What the desktop keeps for the life of the application; the hooks hold it too.
struct DesktopParts {
  std::shared_ptr<TrayHandles> tray;
  std::shared_ptr<ChatWindowLock> chat_lock;
};

// Fills in the desktop's start-up steps and hooks (build_tray, refresh_tray,
// show_settings_window, open_chat_at) and its command bodies (open_portal, open_chat).
DesktopParts install_desktop(app::App& app);

}  // namespace korvane::desktop
