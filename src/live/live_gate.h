#pragma once
// The live gate: whether a live session may go on, and whether remote input is allowed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "client/client_record.h"
#include "client/pending_tray_request.h"
#include "live/end_reason.h"
#include "platform/file_watch.h"
#include "util/clock.h"

namespace korvane::app {
struct App;
struct SharedState;
}  // namespace korvane::app
namespace korvane::platform {
class Environment;
}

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

// The running client's presence file as a session's gate reads it. The gate is asked at every
// turn of the loop, every 15 ms when nothing happens, so the file is read again only when a watch
// of it says that it may have changed, when another client process runs, and at every ask while
// no watch could be set up (which is tried again a second later): so every answer is the file as
// it is on disk, and an ask that finds nothing changed costs one look at the watch. The data
// folder comes from the environment, which does not change while the program runs.
class PresenceCache {
 public:
  static constexpr std::chrono::seconds watch_retry{1};

  explicit PresenceCache(platform::FileWatches& watches) : watches_(watches) {}

  // The presence as `read_presence` gives it, valid until the next call. Called with Shared
  // locked; `clock` is asked only while there is no watch.
  const std::optional<nlohmann::json>& read(const platform::Environment& env,
                                            const client::ClientRecord& record, const util::Clock& clock);

 private:
  struct Kept {
    uint32_t pid = 0;
    std::unique_ptr<platform::FileWatch> watch;
    util::MonoTime retry_at{};
    std::optional<nlohmann::json> value;
  };
  void start_watch(const platform::Environment& env, const util::Clock& clock);

  platform::FileWatches& watches_;
  std::optional<Kept> kept_;
  std::optional<nlohmann::json> none_;
};

// Takes the Shared lock, reads the presence file under it (through `cache` when given) and
// decides. Call it without the lock; it holds the lock for the length of a small file read.
LiveGate live_gate(app::App& app, uint64_t generation, PresenceCache* cache = nullptr);

}  // namespace korvane::live
