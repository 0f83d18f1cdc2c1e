#pragma once
// The chat window on the service's portal, and the routine that shows the user's chats.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace korvane::app {
struct App;
}
namespace korvane::context {
struct AppContext;
}

namespace korvane::desktop {

class Desktop;

inline constexpr char chat_label[] = "chat";
inline constexpr char studio_chats_script[] = "window.dispatchEvent(new Event('studio-chats'))";

// Makes chat requests take effect one after another, so that there is never a second window.
struct ChatWindowLock {
  std::mutex mutex;
};

// The URL the chat opens at: a given portal URL as parsed, else the portal's messages page.
std::string chat_url_for(const context::AppContext& context, const std::optional<std::string>& url);

// Starts open_chat_window on the blocking pool and returns at once.
void open_chat_at(app::App& app, Desktop& desktop, std::optional<std::string> url);

// Under the chat-window lock: reuses the chat window (navigating only when its URL differs or the
// request carries "notice") or builds it, then shows and focuses it. Whatever keeps the window
// from showing the URL sends the URL to the system browser instead.
void open_chat_window(app::App& app, Desktop& desktop, const std::string& url);

platform::WindowSpec chat_window_spec(app::App& app, Desktop& desktop, const std::string& url);

// The ship window, when it exists, shows the chats; otherwise the chat window opens.
void show_chats(app::App& app, Desktop& desktop);

}  // namespace korvane::desktop
