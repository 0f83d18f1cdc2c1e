#pragma once
// The agents panel's two commands: the list the client reported last, and one change request
// relayed to the client with the list after it. The client owns the list and every decision;
// this side only checks that a request belongs to the list on screen before it goes out.
#include <chrono>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands.h"

namespace korvane::app {

struct App;

inline constexpr std::size_t agent_request_max_bytes = 16384;
inline constexpr auto agent_request_deadline = std::chrono::seconds(8);

// The request as the client gets it: compact JSON, every object's members in byte order.
std::string agent_request_text(const nlohmann::json& request);

// The latest agents view of the running client, or null; "live_view" while a live session runs.
CommandAnswer get_agents(App& app);
// The blocking job behind agent_action. Holds the Shared lock for the whole request, up to 8 s.
CommandAnswer run_agent_action(App& app, const nlohmann::json& request);

// get_agents and agent_action.
void add_agent_commands(CommandBodies& bodies);

}  // namespace korvane::app
