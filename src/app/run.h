#pragma once
// The program's spine: start-up, the setup hook, the run-event rule, the end requested from
// outside, and the reopen request.
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/shell.h"

namespace korvane::util {
class Clock;
}
namespace korvane::context {
struct ContextValues;
}

namespace korvane::app {

struct App;
struct Services;

// Assembles and runs the application, its context built from `values` (the program passes this
// build's deployment values); returns the exit code when the event loop ends, 101 when the
// context or the shell cannot be built.
int run(platform::Platform& platform, const std::vector<std::string>& args, util::Clock& clock,
        const Services& services, const context::ContextValues& values);

bool has_hidden_flag(const std::vector<std::string>& args);

// The setup hook: the tray, the client, the watchers, the ship and settings windows, the supervisor.
platform::Result<void> setup(App& app, bool hidden);

// Refuses an exit request without a code while `quitting` is clear.
bool on_run_event(App& app, const platform::RunEvent& event);

// The process is asked to end from outside (a signal, the session ending): ends as Quit does
// where it can, without the choice to refuse. The client is told to stop, and ended when it does
// not exit; then the program exits with 0. The waits run on a thread of their own; a second
// request while one is under way does nothing.
void on_termination(App& app);

// The reopen thread's body: after 10 s asks a running client, once, to reopen the editor.
void reopen_after_update(App& app, const std::string& request);
std::string reopen_request_text(std::string_view version);

}  // namespace korvane::app
