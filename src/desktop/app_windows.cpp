#include "desktop/app_windows.h"

#include "app/app.h"
#include "app/task_runtime.h"
#include "desktop/desktop.h"
#include "live/live_control.h"
#include "platform/shell.h"
#include "util/log.h"

namespace korvane::desktop {

namespace {
constexpr util::Logger log("windows");
}  // namespace

void show_settings_window(app::App& app) {
  auto& shell = app.platform.shell;
  util::trace_ignored(log, shell.show("settings"), "show settings");
  util::trace_ignored(log, shell.unminimize("settings"), "unminimize settings");
  util::trace_ignored(log, shell.set_focus("settings"), "focus settings");
}

void on_second_instance(app::App& app) {
  show_settings_window(app);
}

bool on_window_event(app::App& app, Desktop& desktop, const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::close_requested) return false;
  auto& parts = desktop.parts;
  const std::string& label = event.label;
  if (label == "settings") {
    // The settings window lives as long as the process: closing hides it.
    util::trace_ignored(log, app.platform.shell.hide("settings"), "hide settings");
    return true;
  }
  if (label == "ship") {
    // Closing the ship turns the setting off; the owner removes the window.
    app.tasks.spawn([&app, &ship = parts.ship] { (void)ship.set_enabled(app, false); });
    return true;
  }
  // Their owners take the Shared lock: off the main thread, in order with the commands.
  if (label == "agent") {
    app.tasks.spawn_ordered([&app, &agents = parts.agents] { agents.stop(app); });
    return true;
  }
  if (label == "live") {
    app.tasks.spawn_ordered([&app, &live = parts.live] { live.stop(app); });
    return true;
  }
  // `chat`, the viewers and anything else close normally.
  return false;
}

}  // namespace korvane::desktop
