#pragma once
// The start-up steps that other subsystems own, and the shell handlers they answer, so that
// start-up runs them in order without knowing the subsystems.
//
// Every method is called on the main thread.
#include <expected>
#include <string>

#include "platform/shell.h"
#include "util/clock.h"

namespace korvane::app {

struct App;
struct SharedState;
class CommandBodies;

class StartupSteps {
 public:
  virtual ~StartupSteps() = default;

  // Before the shell is built: each subsystem adds the bodies of the commands it owns.
  virtual void add_commands(CommandBodies& bodies) = 0;

  // --- the setup hook, in this order
  // The "audio-labels" thread; false when it could not start (start-up goes on).
  virtual bool start_audio_labels(App& app) = 0;
  // The tray menu and icon; an error ends start-up.
  virtual std::expected<void, std::string> build_tray(App& app) = 0;
  // With Shared locked: the update-health report is stored first, so that the client started
  // next gets it in its environment.
  virtual void report_update_health(App& app, SharedState& s) = 0;
  virtual void start_client(App& app, SharedState& s) = 0;
  // The watcher threads; false when a thread could not start (start-up fails).
  virtual bool watch_live_offers(App& app) = 0;
  virtual bool agent_bar_loop(App& app) = 0;
  virtual void open_ship_window(App& app) = 0;
  virtual void show_settings_window(App& app) = 0;
  virtual bool supervise_client(App& app, util::MonoTime first_check_due) = 0;

  // --- handlers the shell calls from then on
  virtual void on_second_instance(App& app) = 0;
  // For a close request, true keeps the window.
  virtual bool on_window_event(App& app, const platform::WindowEvent& event) = 0;
};

}  // namespace korvane::app
