#pragma once
// The application handle: everything a command, handler or thread needs to reach.
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

  // --- client calls of the tray, each the routine of the same name in src/client; install_client
  // fills them in. The first three are called with Shared locked.
  // Sends the control word (when given) and "stop"; true when the client exited.
  std::function<bool(App&, SharedState&, std::optional<std::string_view> word)> stop_client;
  // Deletes the admission file and tells the client to invalidate its admission.
  std::function<void(App&, SharedState&)> invalidate_update_admission;
  std::function<std::expected<client::PendingTrayRequest, std::string>(
      App&, client::ClientRecord&, const std::optional<nlohmann::json>& presence, std::string_view field,
      const nlohmann::json& value)>
      send_tray_request;
  // Parks and restarts the client; called without the lock.
  std::function<void(App&)> restart_client_safely;

  // --- owners that come after the desktop's windows and tray
  // Saves the `ship` setting and opens or removes the ship window; "settings_unavailable".
  std::function<std::expected<void, std::string>(App&, bool on)> set_ship_enabled;
  // Opens the chat window at a portal URL (any other URL or none: the messages page) without
  // waiting; the desktop fills it in.
  std::function<void(App&, std::optional<std::string> url)> open_chat_at;
  // Starts a viewer window when the URL is a report or media popout; true when it did.
  std::function<bool(App&, const std::string& url)> open_popout;
  // The script that routes a portal page's audio, injected into every portal window.
  std::function<std::string(App&)> audio_page_script;
  // Starts one audio routing pass for the webview of the window with this label.
  std::function<void(App&, const std::string& label)> trigger_audio_route;
  // What a close request on the `agent` and `live` windows turns off.
  std::function<void(App&)> stop_agents;
  std::function<void(App&)> stop_live_view;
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
