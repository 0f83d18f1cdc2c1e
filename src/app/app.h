#pragma once
// The application handle: everything a command, handler or thread needs to reach.
#include <expected>
#include <functional>
#include <string>

#include "app/shared.h"
#include "platform/platform.h"
#include "util/clock.h"

namespace korvane::context {
struct AppContext;
}

namespace korvane::app {

class TaskRuntime;
struct App;

// Steps of start-up whose bodies belong to other subsystems. Each is filled in by the module
// that owns it; an empty one is skipped.
struct Subsystems {
  std::function<bool(App&)> start_audio_labels;        // false: could not start (ignored)
  std::function<std::expected<void, std::string>(App&)> build_tray;
  std::function<void(App&, SharedState&)> report_update_health;  // under the Shared lock
  std::function<void(App&, SharedState&)> start_client;          // under the Shared lock
  std::function<bool(App&)> watch_live_offers;         // false: the thread could not start
  std::function<bool(App&)> agent_bar_loop;
  std::function<void(App&)> open_ship_window;
  std::function<void(App&)> show_settings_window;
  std::function<bool(App&, util::MonoTime first_check_due)> supervise_client;
  std::function<void(App&)> refresh_tray;  // also sends "state" to the settings window
};

struct App {
  platform::Platform& platform;
  const context::AppContext& context;
  Shared& shared;
  util::Clock& clock;
  TaskRuntime& tasks;
  Subsystems subsystems;
};

}  // namespace korvane::app
