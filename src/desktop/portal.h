#pragma once
// Portal places in the system browser, and what portal windows do with URLs they do not load
// themselves: new-window requests and finished page loads.
#include <expected>
#include <string>
#include <string_view>

#include "desktop/navigation.h"
#include "platform/shell.h"

namespace korvane::app {
struct App;
}

namespace korvane::desktop {

class Desktop;

// "home", "machines" or "messages" (exact text) in the system browser; "unknown_place", or the
// opener's error text.
std::expected<void, std::string> open_portal(app::App& app, std::string_view place);

// A popout opens its viewer; a portal page opens in the chat window; another site opens in the
// system browser; everything else is dropped.
void handle_outside_navigation(app::App& app, Desktop& desktop, NavKind kind, const std::string& url);

// The new-window handler of the chat and viewer windows: always "deny".
platform::NewWindowAnswer on_portal_new_window(app::App& app, Desktop& desktop, const std::string& url);
// The page-load handler of the chat and viewer windows: a finished load routes the page's audio.
void on_portal_page_load(app::App& app, Desktop& desktop, const std::string& label,
                         platform::PageLoadPhase phase);

}  // namespace korvane::desktop
