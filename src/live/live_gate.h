#pragma once
// The live gate: whether a live session may go on, and whether remote input is allowed.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "client/pending_tray_request.h"
#include "live/end_reason.h"

namespace korvane::app {
struct App;
struct SharedState;
}  // namespace korvane::app

namespace korvane::live {

struct LiveGate {
  // "stopped_at_pc", "off_at_pc" or "paused_at_pc"; nothing while the session may go on.
  std::optional<EndReason> reason;
  bool remote_allowed = false;  // never with a reason
  bool operator==(const LiveGate&) const = default;
};

// True when the pending privacy request narrows what a live session may do: it turns `stills` or
// `remote_commands` off, or sets a pause end (any integer).
bool is_restrictive(const client::PendingTrayRequest& request);

// The gate's decision over what it reads, with the Shared lock held: `presence` is the running
// client's presence file (nothing without one), `client_running` whether a client process runs,
// `generation` the value the session took at its start. Clears a `stopped_until` that has passed.
LiveGate decide_live_gate(app::SharedState& s, const std::optional<nlohmann::json>& presence,
                          bool client_running, uint64_t generation, int64_t now_ms);

// Takes the Shared lock, reads the presence file under it and decides. Call it without the lock;
// it holds the lock for the length of a small file read.
LiveGate live_gate(app::App& app, uint64_t generation);

}  // namespace korvane::live
