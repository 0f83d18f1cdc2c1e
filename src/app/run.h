#pragma once
// The program's spine: start-up, the setup hook, the run-event rule and the reopen request.
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/shell.h"

namespace korvane::util {
class Clock;
}

namespace korvane::app {

struct App;

struct RunOptions {
  // Adjusts the assembled application before the shell is built (tests replace subsystems).
  std::function<void(App&)> customize;
};

// Assembles and runs the application; returns the exit code when the event loop ends.
int run(platform::Platform& platform, const std::vector<std::string>& args, util::Clock& clock,
        const RunOptions& options = {});

bool has_hidden_flag(const std::vector<std::string>& args);

// The setup hook: the tray, the client, the watchers, the ship and settings windows, the supervisor.
platform::Result<void> setup(App& app, bool hidden);

// Refuses an exit request without a code while `quitting` is clear.
bool on_run_event(App& app, const platform::RunEvent& event);

// The reopen thread's body: after 10 s asks a running client, once, to reopen the editor.
void reopen_after_update(App& app, const std::string& request);
std::string reopen_request_text(std::string_view version);

// Wires every subsystem's steps and command bodies into the application.
void install_subsystems(App& app);

}  // namespace korvane::app
