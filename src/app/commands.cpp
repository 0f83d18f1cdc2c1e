#include "app/commands.h"

#include "app/app.h"
#include "app/settings.h"
#include "app/task_runtime.h"

namespace korvane::app {

namespace {

using K = ArgKind;
using G = GuardKind;
using R = Runs;

std::vector<CommandSpec> make_specs() {
  return {
      {"get_state", G::settings, {}, R::command_lane},
      {"set_privacy", G::settings, {{"field", K::text}, {"value", K::json}}, R::command_lane},
      {"set_auto_update", G::settings, {{"on", K::boolean}}, R::command_lane},
      {"set_ship", G::settings, {{"on", K::boolean}}, R::async_task},
      {"set_notification_mode", G::settings, {{"mode", K::notification_mode}}, R::command_lane},
      {"set_live_view", G::settings, {{"on", K::boolean}}, R::command_lane},
      {"set_new_project_dir", G::settings, {{"dir", K::text}}, R::command_lane},
      {"set_channel", G::settings, {{"channel", K::text}}, R::command_lane},
      {"check_update", G::settings, {{"offer", K::optional_text}}, R::async_task},
      {"delay_update", G::settings, {{"offer", K::text}}, R::command_lane},
      {"restart_client", G::settings, {}, R::command_lane},
      {"open_chat", G::settings, {}, R::async_task},
      {"open_portal", G::settings, {{"place", K::text}}, R::command_lane},
      {"get_audio_devices", G::settings, {{"resync", K::boolean}}, R::async_task},
      {"set_audio_device",
       G::settings,
       {{"direction", K::audio_direction}, {"id", K::optional_text}},
       R::async_task},
      {"get_agents", G::settings, {}, R::command_lane},
      {"agent_action", G::settings, {{"request", K::json}}, R::async_task},
      {"get_agent_bar", G::agent, {}, R::command_lane},
      {"stop_agents", G::agent, {}, R::command_lane},
      {"get_live", G::live_window, {}, R::shell_thread},
      {"stop_live_view", G::live_or_settings, {}, R::command_lane},
      {"resume_live_view", G::settings_window, {}, R::command_lane},
  };
}

std::unexpected<std::string> arg_error(const CommandSpec& spec, const ArgSpec& arg, std::string_view why) {
  return std::unexpected(platform::argument_error(spec.name, arg.name, why));
}

}  // namespace

const std::vector<CommandSpec>& command_specs() {
  static const std::vector<CommandSpec> specs = make_specs();
  return specs;
}

// The returned pointer may be kept by a queued job, because the static table is not changed once
// it is built.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_specs())
    if (spec.name == name) return &spec;
  return nullptr;
}

void CommandBodies::add(std::string_view name, CommandBody body) {
  bodies_[std::string(name)] = std::move(body);
}

// The map's transparent comparison finds a string_view without making a string. A body keeps its
// address when others are added, but adding the same name again replaces it in place.
const CommandBody* CommandBodies::find(std::string_view name) const {
  auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : &it->second;
}

// Builds a new object from the keys the spec names, so unknown keys are dropped. An args value
// that is not an object counts as having no keys, which suits a command without arguments. For
// check_update, {} becomes {"offer": null}, while delay_update with {} gives the missing-key
// error.
std::expected<nlohmann::json, std::string> read_arguments(const CommandSpec& spec,
                                                          const nlohmann::json& args) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& arg : spec.args) {
    const nlohmann::json* value = nullptr;
    if (args.is_object()) {
      if (auto it = args.find(arg.name); it != args.end()) value = &*it;
    }
    const std::string key(arg.name);
    if (!value) {
      if (arg.kind == K::optional_text) {
        out[key] = nullptr;
        continue;
      }
      return arg_error(spec, arg, "missing required key " + key);
    }
    switch (arg.kind) {
      case K::text:
        if (!value->is_string()) return arg_error(spec, arg, "expected a string");
        out[key] = *value;
        break;
      case K::boolean:
        if (!value->is_boolean()) return arg_error(spec, arg, "expected a boolean");
        out[key] = *value;
        break;
      case K::json:
        // Passed on as it came, null included: here only the presence of the key is required.
        out[key] = *value;
        break;
      case K::optional_text:
        if (!value->is_string() && !value->is_null())
          return arg_error(spec, arg, "expected a string or null");
        out[key] = *value;
        break;
      case K::notification_mode: {
        auto mode = read_notification_mode(*value);
        if (!mode) return arg_error(spec, arg, "unknown notification mode");
        // Written back as the word of a mode that parsed; set_notification_mode parses it again
        // and uses the result without a test.
        out[key] = std::string(notification_mode_word(*mode));
        break;
      }
      case K::audio_direction:
        if (!value->is_string() || (*value != "input" && *value != "output"))
          return arg_error(spec, arg, "expected \"input\" or \"output\"");
        out[key] = *value;
        break;
    }
  }
  return out;
}

std::expected<void, std::string> check_caller(GuardKind guard, const Caller& caller) {
  switch (guard) {
    case G::settings:
      return require_settings_caller(caller);
    case G::agent:
      return require_agent_caller(caller);
    case G::live_window: {
      auto allowed = require_window_caller(caller, {"live"});
      if (allowed && url_path(caller.url) != "/live.html") return std::unexpected(std::string("app_only"));
      return allowed;
    }
    case G::live_or_settings:
      return require_window_caller(caller, {"live", "settings"});
    case G::settings_window:
      return require_window_caller(caller, {"settings"});
  }
  return std::unexpected(std::string("app_only"));
}

namespace {

void run_command(App& app, const CommandSpec& spec, const CommandBody& body, const nlohmann::json& raw_args,
                 const Caller& caller, const platform::Responder& responder) {
  // Arguments are read before the caller is checked, so a page that fails both gets the argument
  // error. The body runs only when both pass.
  auto args = read_arguments(spec, raw_args);
  if (!args) {
    responder.reject(std::move(args.error()));
    return;
  }
  if (auto ok = check_caller(spec.guard, caller); !ok) {
    responder.reject(std::move(ok.error()));
    return;
  }
  auto answer = body(app, *args, caller);
  if (answer) {
    responder.resolve(std::move(*answer));
  } else {
    responder.reject(std::move(answer.error()));
  }
}

}  // namespace

bool invoke_handler(App& app, platform::InvokeCall& call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  const CommandBody* body = app.commands.find(spec->name);
  if (!body) return false;
  Caller caller{call.label, call.url};
  auto job = [&app, spec, body, args = std::move(call.args), caller = std::move(caller),
              responder = call.responder] { run_command(app, *spec, *body, args, caller, responder); };
  switch (spec->runs) {
    case Runs::async_task:
      app.tasks.spawn(std::move(job));
      break;
    // The other commands keep their order but leave the main thread: a body may wait for the
    // Shared lock while a client request holds it, and the windows must not freeze meanwhile.
    case Runs::command_lane:
      app.tasks.spawn_ordered(std::move(job));
      break;
    case Runs::shell_thread:
      job();
      break;
  }
  return true;
}

}  // namespace korvane::app
