#pragma once
// The application handle: everything a command, handler or thread needs to reach.
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/settings.h"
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
  std::function<bool(App&)> start_audio_labels;  // false: could not start (ignored)
  std::function<std::expected<void, std::string>(App&)> build_tray;
  std::function<void(App&, SharedState&)> report_update_health;  // under the Shared lock
  std::function<void(App&, SharedState&)> start_client;          // under the Shared lock
  std::function<bool(App&)> watch_live_offers;                   // false: the thread could not start
  std::function<bool(App&)> agent_bar_loop;
  std::function<void(App&)> open_ship_window;
  std::function<void(App&)> show_settings_window;
  std::function<bool(App&, util::MonoTime first_check_due)> supervise_client;
  std::function<void(App&)> refresh_tray;  // also sends "state" to the settings window
  // Tells a shown ship page the new notification mode; called without the Shared lock.
  std::function<void(App&, NotificationMode)> ship_notification_mode;
  // Sends one request to a running client and waits for its answer; with Shared locked.
  // True when the client answered "ok".
  std::function<bool(App&, SharedState&, const std::string& command, std::chrono::milliseconds deadline)>
      send_client_request;
  // Starts one update attempt as a task (no offer: the check decides); the update flow fills it in.
  std::function<void(App&, std::optional<std::string> offer, bool forced)> run_update;
};

// The background threads of the program, joined when the event loop has ended.
class BackgroundThreads {
 public:
  ~BackgroundThreads() { join_all(); }
  // Starts a named thread; false when it could not be started.
  bool start(std::string name, std::function<void()> body);
  void join_all();

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

struct App {
  platform::Platform& platform;
  const context::AppContext& context;
  Shared& shared;
  util::Clock& clock;
  TaskRuntime& tasks;
  Subsystems subsystems;
  CommandBodies commands;
  BackgroundThreads threads;
};

// Calls a subsystem step when it is filled in.
template <class F, class... Args>
void call_if(const F& f, Args&&... args) {
  if (f) f(std::forward<Args>(args)...);
}

}  // namespace korvane::app
