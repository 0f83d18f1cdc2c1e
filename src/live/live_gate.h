#pragma once
// The live gate: whether a live session may go on, and whether remote input is allowed.
#include <chrono>
#include <cstdint>
#include <filesystem>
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

// The presence file as a session's gate read it last. The gate is asked at every turn of the
// loop, every 15 ms when nothing happens, so the file is read again only when its time or size
// changed, or when the last read is `fresh_for` old: a rewrite within the file system's time
// step that keeps the size is seen that much later.
class PresenceCache {
 public:
  static constexpr std::chrono::milliseconds fresh_for{100};

  // The file at `path` (nothing for no path), as `read_presence` would give it.
  std::optional<nlohmann::json> read(const std::optional<std::filesystem::path>& path,
                                     std::chrono::steady_clock::time_point now);

 private:
  struct Seen {
    std::filesystem::path path;
    std::filesystem::file_time_type time;
    std::uintmax_t size = 0;
    std::chrono::steady_clock::time_point read_at;
    std::optional<nlohmann::json> value;
  };
  std::optional<Seen> seen_;
};

// Takes the Shared lock, reads the presence file under it (through `cache` when given) and
// decides. Call it without the lock; it holds the lock for the length of a small file read.
LiveGate live_gate(app::App& app, uint64_t generation, PresenceCache* cache = nullptr);

}  // namespace korvane::live
