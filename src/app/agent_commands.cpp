#include "app/agent_commands.h"

#include <array>
#include <future>
#include <string_view>

#include "app/app.h"
#include "app/task_runtime.h"
#include "client/client_control.h"
#include "client/line_protocol.h"

namespace korvane::app {

namespace {

constexpr std::array<std::string_view, 5> agent_ops = {"add", "scan", "check", "remove", "approve"};

std::unexpected<std::string> refused(const char* word) {
  return std::unexpected(std::string(word));
}

// The request belongs to the list the client reported last and names a known operation.
bool matches_view(const nlohmann::json& view, const nlohmann::json& request) {
  if (!view.is_object() || !request.is_object()) return false;
  const auto binding = view.find("binding");
  if (binding == view.end() || !binding->is_string()) return false;
  const auto asked = request.find("binding");
  if (asked == request.end() || !asked->is_string() || *asked != *binding) return false;
  const auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return false;
  const auto& word = op->get_ref<const std::string&>();
  for (auto known : agent_ops)
    if (word == known) return true;
  return false;
}

}  // namespace

std::string agent_request_text(const nlohmann::json& request) {
  // nlohmann's objects are ordered maps of std::string, whose comparison is by unsigned bytes.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandAnswer get_agents(App& app) {
  auto s = app.shared.lock();
  if (s->live_active) return refused("live_view");
  return client::client_agents(s->client_record);
}

CommandAnswer run_agent_action(App& app, const nlohmann::json& request) {
  auto s = app.shared.lock();
  if (s->live_active) return refused("live_view");
  if (!matches_view(client::client_agents(s->client_record), request)) return refused("agents_changed");
  const std::string text = agent_request_text(request);
  if (text.size() > agent_request_max_bytes) return refused("invalid_request");
  // The lock stays held while the client answers: nothing else reaches the client meanwhile.
  if (!app.client.request(app, *s, "agents " + text,
                          std::chrono::duration_cast<std::chrono::milliseconds>(agent_request_deadline)))
    return refused("agents_unavailable");
  // The client may have reported a new list before its "ok".
  return client::client_agents(s->client_record);
}

void add_agent_commands(CommandBodies& bodies) {
  bodies.add("get_agents",
             [](App& app, const nlohmann::json&, const Caller&) -> CommandAnswer { return get_agents(app); });
  bodies.add("agent_action", [](App& app, const nlohmann::json& args, const Caller&) -> CommandAnswer {
    try {
      return app.tasks.wait(app.tasks.spawn_blocking(
          [&app, request = args.at("request")] { return run_agent_action(app, request); }));
    } catch (...) {
      // The job ended abnormally; the client may still have acted on the request.
      return refused("agents_unavailable");
    }
  });
}

}  // namespace korvane::app
