#pragma once
// The command layer: the 22 commands that the program's own pages invoke, their arguments,
// caller guards and error words.
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/caller_guards.h"
#include "platform/shell.h"

namespace korvane::app {

struct App;

enum class GuardKind {
  settings,          // require_settings_caller
  agent,             // require_agent_caller
  live_window,       // require_window_caller [live]
  live_or_settings,  // require_window_caller [live, settings]
  settings_window,   // require_window_caller [settings]
};

enum class ArgKind { text, boolean, json, optional_text, notification_mode, audio_direction };

struct ArgSpec {
  std::string_view name;
  ArgKind kind;
};

// Where a call runs once the shell has handed it over.
enum class Runs {
  command_lane,  // in order with the other commands, off the shell's thread: a body may wait
  async_task,    // as a task on the async runtime, answering when it ends
  shell_thread,  // at once, on the thread that delivered it: a body that takes no lock and never waits
};

struct CommandSpec {
  std::string_view name;
  GuardKind guard;
  std::vector<ArgSpec> args;
  Runs runs;
};

// All 22 commands, in a fixed table.
const std::vector<CommandSpec>& command_specs();
const CommandSpec* find_command(std::string_view name);

using CommandAnswer = std::expected<nlohmann::json, std::string>;
// A body gets the arguments as read (normalised: a notification mode as its word, an optional
// text as a string or null) and the accepted caller.
using CommandBody = std::function<CommandAnswer(App&, const nlohmann::json& args, const Caller& caller)>;

// Bodies by command name; each subsystem adds the bodies it owns. A command without a body is
// not handled.
class CommandBodies {
 public:
  void add(std::string_view name, CommandBody body);
  const CommandBody* find(std::string_view name) const;

 private:
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

// Reads the arguments of `spec` from `args`; the shell's argument error text on the first bad one.
std::expected<nlohmann::json, std::string> read_arguments(const CommandSpec& spec,
                                                          const nlohmann::json& args);
std::expected<void, std::string> check_caller(GuardKind guard, const Caller& caller);

// The shell's invoke handler. False when the name is not one of the commands or has no body.
bool invoke_handler(App& app, platform::InvokeCall& call);

// The bodies of the core: get_state, set_notification_mode, set_live_view, set_new_project_dir,
// resume_live_view.
void register_core_commands(CommandBodies& bodies);

inline constexpr std::size_t max_project_dir_bytes = 240;

}  // namespace korvane::app
