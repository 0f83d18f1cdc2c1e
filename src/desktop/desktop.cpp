/*
 * Passes changes in the core on to the desktop: a new state redraws the tray, and a new
 * notification mode goes to the ship surface. It also registers the command bodies that open the
 * portal and the chats.
 */
#include "desktop/desktop.h"

#include "app/app.h"
#include "app/commands.h"
#include "desktop/portal.h"

namespace korvane::desktop {

void Desktop::state_changed(app::App& app) {
  refresh_tray(app, tray);
}

void Desktop::notification_mode_changed(app::App& app, app::NotificationMode mode) {
  parts.ship.show_notification_mode(app, mode);
}

void add_desktop_commands(app::CommandBodies& bodies, Desktop& desktop) {
  bodies.add("open_portal",
             [](app::App& a, const nlohmann::json& args, const app::Caller&) -> app::CommandAnswer {
               const auto place = args.find("place");
               auto opened =
                   open_portal(a, place != args.end() && place->is_string() ? place->get<std::string>() : "");
               if (!opened) return std::unexpected(std::move(opened.error()));
               return nullptr;
             });
  bodies.add("open_chat",
             [&desktop](app::App& a, const nlohmann::json&, const app::Caller&) -> app::CommandAnswer {
               // The answer reports only that the request was made: when no ship window exists,
               // the chat window is still being opened on the blocking pool.
               show_chats(a, desktop);
               return nullptr;
             });
}

}  // namespace korvane::desktop
