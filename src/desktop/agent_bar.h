#pragma once
// The agent bar: a thin strip at the top of the screen while a local agent uses this PC, as the
// client announces in agent-at-pc.json. A watcher thread works out the bar's words once a
// second; the main thread builds, updates, places and removes the window. Stop keeps the bar
// away for 15 minutes through agent-stop.json.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/surfaces.h"
#include "platform/geometry.h"
#include "platform/shell.h"

namespace korvane::platform {
class Environment;
}
namespace korvane::app {
class CommandBodies;
}

namespace korvane::desktop {

inline constexpr const char* agent_label = "agent";
inline constexpr std::string_view agent_at_pc_name = "agent-at-pc.json";
inline constexpr std::string_view agent_stop_name = "agent-stop.json";
inline constexpr std::size_t agent_file_cap = 8192;
inline constexpr int64_t agent_stop_ms = 900000;
inline constexpr std::size_t agent_name_max_chars = 60;

// A file of the data folder as JSON; nothing when it is missing, larger than 8192 bytes,
// unreadable or not JSON.
std::optional<nlohmann::json> read_small_json(const platform::Environment& env, std::string_view name);
// The `until` of agent-stop.json when it is a 64-bit integer, else 0.
int64_t agent_stop_until(const platform::Environment& env);
// The bar's words for the announcement (when there is one), the stop time and now; nothing when
// no bar is due.
std::optional<std::string> agent_bar_label(const std::optional<nlohmann::json>& announcement,
                                           int64_t stop_until, int64_t now_ms);
// {"words": the words read from the files now, or null}: the answer of get_agent_bar.
nlohmann::json agent_bar_view(app::App& app);

platform::WindowSpec agent_bar_spec();
// Centred in the monitor's work area at its top edge, or just below the live-view bar; a work
// area narrower than the bar puts it at the left edge.
platform::PhysicalPosition agent_bar_position(const platform::Monitor& monitor, bool below_live_bar);

// Main thread. No words: the bar goes. An existing bar gets the words and is shown where it
// stands; otherwise the bar is built, placed once and shown.
void show_agent_bar(app::App& app, const std::optional<std::string>& words);
// Destroys the window `agent` when it exists, without a close request.
void close_agent_window(app::App& app);
class AgentBar final : public AgentControl {
 public:
  // stop_agents: writes agent-stop.json (a failure is ignored) and removes the bar. Any thread
  // but the main one.
  void stop(app::App& app) override;
  // The watcher thread's body: once a second until the program quits.
  void watch(app::App& app);

 private:
  // Bumped by every Stop once the stop file is written: words the watcher worked out before are
  // dropped on the main thread, so that a round already on its way cannot bring the bar back.
  std::atomic<uint64_t> stops_{0};
};

// get_agent_bar and stop_agents.
void add_agent_bar_commands(app::CommandBodies& bodies, AgentControl& agents);

}  // namespace korvane::desktop
