#include "desktop/windows.h"

#include "app/app.h"
#include "app/task_runtime.h"
#include "platform/shell.h"

namespace korvane::desktop {

void show_settings_window(app::App& app) {
  auto& shell = app.platform.shell;
  (void)shell.show("settings");
  (void)shell.unminimize("settings");
  (void)shell.set_focus("settings");
}

void on_second_instance(app::App& app) {
  show_settings_window(app);
}

bool on_window_event(app::App& app, const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::close_requested) return false;
  auto& subs = app.subsystems;
  const std::string& label = event.label;
  if (label == "settings") {
    // The settings window lives as long as the process: closing hides it.
    (void)app.platform.shell.hide("settings");
    return true;
  }
  if (label == "ship") {
    // Closing the ship turns the setting off; the owner removes the window.
    if (subs.set_ship_enabled) app.tasks.spawn([&app] { (void)app.subsystems.set_ship_enabled(app, false); });
    return true;
  }
  if (label == "agent") {
    app::call_if(subs.stop_agents, app);
    return true;
  }
  if (label == "live") {
    app::call_if(subs.stop_live_view, app);
    return true;
  }
  // `chat`, the viewers and anything else close normally.
  return false;
}

}  // namespace korvane::desktop
