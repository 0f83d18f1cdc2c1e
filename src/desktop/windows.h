#pragma once
// The program's windows as a set: bringing the settings window forward and what a close request
// does to each label.
#include "platform/shell.h"

namespace korvane::app {
struct App;
}

namespace korvane::desktop {

void show_settings_window(app::App& app);
void on_second_instance(app::App& app);
// The app-wide window-event handler; true keeps a window whose close was requested.
bool on_window_event(app::App& app, const platform::WindowEvent& event);

}  // namespace korvane::desktop
