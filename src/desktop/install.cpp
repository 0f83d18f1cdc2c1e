/*
 * Connects the desktop to the application by filling the subsystem hooks for the tray, the
 * settings window and the chat, and by adding the open_portal and open_chat commands. The tray
 * handles are created once and shared by the build and refresh hooks, so a refresh sees what the
 * build recorded.
 */
#include "desktop/install.h"

#include <memory>

#include "app/app.h"
#include "desktop/chat_window.h"
#include "desktop/portal.h"
#include "desktop/tray.h"
#include "desktop/windows.h"

namespace korvane::desktop {

DesktopParts install_desktop(app::App& app) {
  // The tray's handles and the chat-window lock live as long as the hooks that use them.
  auto handles = std::make_shared<TrayHandles>();
  auto chat_lock = std::make_shared<ChatWindowLock>();
  auto& subs = app.subsystems;
  subs.build_tray = [handles](app::App& a) { return build_tray(a, *handles); };
  subs.refresh_tray = [handles](app::App& a) { refresh_tray(a, *handles); };
  subs.show_settings_window = show_settings_window;
  subs.open_chat_at = [chat_lock](app::App& a, std::optional<std::string> url) {
    open_chat_at(a, chat_lock, std::move(url));
  };

  app.commands.add(
      "open_portal", [](app::App& a, const nlohmann::json& args, const app::Caller&) -> app::CommandAnswer {
        // Arguments that are not an object, or that lack a string "place", end up as the empty
        // string, which open_portal answers with "unknown_place".
        const auto place = args.find("place");
        auto opened =
            open_portal(a, place != args.end() && place->is_string() ? place->get<std::string>() : "");
        if (!opened) return std::unexpected(std::move(opened.error()));
        return nullptr;
      });
  app.commands.add("open_chat",
                   [](app::App& a, const nlohmann::json&, const app::Caller&) -> app::CommandAnswer {
                     show_chats(a);
                     return nullptr;
                   });
  return {handles, chat_lock};
}

}  // namespace korvane::desktop
