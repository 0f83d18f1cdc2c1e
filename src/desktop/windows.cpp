#include "desktop/windows.h"

#include "app/app.h"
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
  if (event.label == "settings") {
    // The settings window lives as long as the process: closing hides it.
    (void)app.platform.shell.hide("settings");
    return true;
  }
  return false;
}

}  // namespace korvane::desktop
