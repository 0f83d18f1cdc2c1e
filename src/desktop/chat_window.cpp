/*
 * Keeps one chat window on the portal and falls back to the system browser when that window can't
 * show a URL. A request first has its URL settled by chat_url_for, then goes to a blocking job,
 * where open_chat_window reuses or builds the window under the desktop's chat lock. The window
 * handlers and the job hold references to the App and the Desktop, so both must outlive them.
 */
#include "desktop/chat_window.h"

#include "app/app.h"
#include "app/task_runtime.h"
#include "context/app_context.h"
#include "desktop/desktop.h"
#include "desktop/navigation.h"
#include "desktop/portal.h"
#include "desktop/ship_window.h"
#include "util/log.h"
#include "util/url.h"

namespace korvane::desktop {

namespace {

constexpr util::Logger log("chat_window");

// Last resort of open_chat_window: a failure here is only logged.
void open_in_browser_instead(app::App& app, const std::string& url) {
  util::trace_ignored(log, app.platform.shell.open_in_browser(url), "the system browser");
}

}  // namespace

// A URL that is absent or outside the portal is replaced by the messages page, not reported.
// Returning the parsed href gives one spelling per address, which the plain string comparison in
// open_chat_window relies on.
std::string chat_url_for(const context::AppContext& context, const std::optional<std::string>& url) {
  if (url && is_portal_url(context, *url)) {
    if (auto parsed = util::parse_url(*url)) return parsed->href();
  }
  // A fixed address of our own: it always parses.
  auto messages = util::parse_url(portal_base(context) + "/messages");
  return messages ? messages->href() : portal_base(context) + "/messages";
}

void open_chat_at(app::App& app, Desktop& desktop, std::optional<std::string> url) {
  std::string target = chat_url_for(app.context, url);
  // The target is moved into the job because the caller's string may be gone by the time it runs.
  app.tasks.spawn_blocking_detached(
      [&app, &desktop, target = std::move(target)] { open_chat_window(app, desktop, target); });
}

platform::WindowSpec chat_window_spec(app::App& app, Desktop& desktop, const std::string& url) {
  platform::WindowSpec spec;
  spec.label = chat_label;
  spec.content = platform::RemoteUrl{url};
  spec.title = "Korvane chat";
  spec.inner_size = {460, 720};
  spec.min_inner_size = platform::LogicalSize{360, 480};
  // Built hidden; open_chat_window shows it as a separate step, so a failed show can still be
  // answered with the browser.
  spec.visible = false;
  if (std::string audio = desktop.parts.audio.page_script(app); !audio.empty())
    spec.frame_scripts.push_back(std::move(audio));
  spec.handlers.on_new_window = [&app, &desktop](const std::string& link) {
    return on_portal_new_window(app, desktop, link);
  };
  spec.handlers.on_page_load = [&app, &desktop](platform::PageLoadPhase phase, const std::string&) {
    on_portal_page_load(app, desktop, chat_label, phase);
  };
  return spec;
}

void open_chat_window(app::App& app, Desktop& desktop, const std::string& url) {
  // Held from the has_window test to the end, so a second request finds the window the first one
  // built. The mutex is not recursive: nothing called below may re-enter this function on the same
  // thread.
  std::lock_guard held(desktop.chat_lock->mutex);
  auto& shell = app.platform.shell;
  if (shell.has_window(chat_label)) {
    auto current = shell.current_url(chat_label);
    // The same page keeps its state, unless the request brings a notice to show.
    bool navigate = !current || *current != url || query_has_pair(url, "notice");
    // An unreadable current URL counts as different and causes a navigation. When navigating
    // fails, the window is neither shown nor focused.
    if (navigate && !shell.navigate(chat_label, url)) return open_in_browser_instead(app, url);
  } else if (!shell.create_window(chat_window_spec(app, desktop, url))) {
    return open_in_browser_instead(app, url);
  }
  if (!shell.show(chat_label)) return open_in_browser_instead(app, url);
  (void)shell.unminimize(chat_label);
  (void)shell.set_focus(chat_label);
}

void show_chats(app::App& app, Desktop& desktop) {
  auto& shell = app.platform.shell;
  // Results are dropped here: once the ship window exists, the chat window is not opened, even if
  // a call on the ship fails.
  if (shell.has_window(ship_label)) {
    (void)shell.show(ship_label);
    (void)shell.evaluate_script(ship_label, studio_chats_script, platform::ScriptCause::user_input);
    (void)shell.set_focus(ship_label);
    return;
  }
  open_chat_at(app, desktop, std::nullopt);
}

}  // namespace korvane::desktop
