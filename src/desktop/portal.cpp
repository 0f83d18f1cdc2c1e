/*
 * Opens named portal places in the system browser and sends URLs that a portal window asks to open
 * elsewhere to the right surface. A new-window request is classified, offered to the popouts and
 * then routed by its kind, and the web view itself is always told to deny it.
 */
#include "desktop/portal.h"

#include "app/app.h"
#include "context/app_context.h"
#include "desktop/chat_window.h"
#include "desktop/desktop.h"
#include "util/log.h"

namespace korvane::desktop {

namespace {
constexpr util::Logger log("portal");
}  // namespace

std::expected<void, std::string> open_portal(app::App& app, std::string_view place) {
  struct Place {
    std::string_view name;
    std::string_view suffix;
  };
  static constexpr Place places[] = {{"home", ""}, {"machines", "/machines"}, {"messages", "/messages"}};
  for (const Place& p : places) {
    if (p.name != place) continue;
    auto opened = app.platform.shell.open_in_browser(portal_base(app.context) + std::string(p.suffix));
    if (!opened) return std::unexpected(std::move(opened.error()));
    return {};
  }
  return std::unexpected(std::string("unknown_place"));
}

void handle_outside_navigation(app::App& app, Desktop& desktop, NavKind kind, const std::string& url) {
  // Popouts get the first look, whatever the kind, so a popout address that also counts as a
  // portal page opens its viewer and not the chat window.
  if (desktop.parts.popouts.open_if_popout(app, url)) return;
  switch (kind) {
    case NavKind::portal:
      open_chat_at(app, desktop, url);
      break;
    case NavKind::external:
      util::trace_ignored(log, app.platform.shell.open_in_browser(url), "the system browser");
      break;
    case NavKind::ship_page:
    case NavKind::login:
    case NavKind::auth_step:
    case NavKind::refused:
      break;
  }
}

platform::NewWindowAnswer on_portal_new_window(app::App& app, Desktop& desktop, const std::string& url) {
  // Classified as not signing in, so a sign-in host comes out as external and goes to the system
  // browser.
  handle_outside_navigation(app, desktop, classify_navigation(app.context, url, false), url);
  return platform::NewWindowAnswer::deny;
}

void on_portal_page_load(app::App& app, Desktop& desktop, const std::string& label,
                         platform::PageLoadPhase phase) {
  if (phase == platform::PageLoadPhase::finished) desktop.parts.audio.route(app, label);
}

}  // namespace korvane::desktop
