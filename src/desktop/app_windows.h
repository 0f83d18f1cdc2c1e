#pragma once
// The program's windows as a set: bringing the settings window forward and what a close request
// does to each label.
#include "platform/shell.h"

namespace korvane::app {
struct App;
}

namespace korvane::desktop {

class Desktop;

// Shows, restores and focuses the settings window when it exists; never creates it.
void show_settings_window(app::App& app);
// A second start of the program: its arguments and folder are not read.
void on_second_instance(app::App& app);
// The app-wide window-event handler. Only close requests act: `settings`, `ship`, `agent` and
// `live` keep their window (true) and hand the close to their owner; every other window closes.
bool on_window_event(app::App& app, Desktop& desktop, const platform::WindowEvent& event);

}  // namespace korvane::desktop
