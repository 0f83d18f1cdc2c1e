#include "live/live_gate.h"

#include "app/app.h"
#include "app/state_snapshot.h"
#include "util/json.h"
#include "util/log.h"

namespace korvane::live {

namespace {

constexpr util::Logger log("live-gate");

// Live view shows the screen, so it needs the client signed in and well, stills allowed, no pause
// running and none on its way.
bool is_paused(const app::SharedState& s, const std::optional<nlohmann::json>& presence, int64_t now_ms) {
  if (!presence || !presence->is_object()) return true;
  const auto status = presence->find("status");
  if (status == presence->end() || !status->is_string() || status->get_ref<const std::string&>() != "ok")
    return true;
  const auto privacy = presence->find("privacy");
  if (privacy == presence->end() || !privacy->is_object()) return true;
  const auto stills = privacy->find("stills");
  if (stills == privacy->end() || !stills->is_boolean() || !stills->get<bool>()) return true;
  if (const auto until = privacy->find("paused_until"); until != privacy->end()) {
    const auto end = util::as_i64(*until);
    if (end && *end > now_ms) return true;
  }
  return s.pending_tray_request && is_restrictive(*s.pending_tray_request);
}

bool remote_commands_on(const std::optional<nlohmann::json>& presence) {
  if (!presence || !presence->is_object()) return false;
  const auto privacy = presence->find("privacy");
  if (privacy == presence->end() || !privacy->is_object()) return false;
  const auto remote = privacy->find("remote_commands");
  return remote != privacy->end() && remote->is_boolean() && remote->get<bool>();
}

}  // namespace

bool is_restrictive(const client::PendingTrayRequest& request) {
  if (request.field == "stills" || request.field == "remote_commands")
    return request.value.is_boolean() && !request.value.get<bool>();
  if (request.field == "paused_until") return util::as_i64(request.value).has_value();
  return false;
}

LiveGate decide_live_gate(app::SharedState& s, const std::optional<nlohmann::json>& presence,
                          bool client_running, uint64_t generation, int64_t now_ms) {
  if (s.stopped_until && now_ms >= *s.stopped_until) s.stopped_until.reset();
  const bool paused = is_paused(s, presence, now_ms);
  if (s.quitting || s.live_stop_requested || s.live_generation != generation)
    return {EndReason::stopped_at_pc, false};
  if (!s.settings.live_view) return {EndReason::off_at_pc, false};
  if (paused || s.stopped_until || !client_running) return {EndReason::paused_at_pc, false};
  return {std::nullopt, remote_commands_on(presence)};
}

const std::optional<nlohmann::json>& PresenceCache::read(const platform::Environment& env,
                                                         const client::ClientRecord& record,
                                                         const util::Clock& clock) {
  if (!record.process) {
    kept_.reset();
    return none_;
  }
  const uint32_t pid = record.process->pid();
  if (kept_ && kept_->pid == pid) {
    if (kept_->watch) {
      if (!kept_->watch->changed()) return kept_->value;
    } else if (clock.now() >= kept_->retry_at) {
      start_watch(env, clock);
    }
  } else {
    kept_.emplace().pid = pid;
    start_watch(env, clock);
  }
  // Read after the watch began, so a change that comes during the read shows at the next ask.
  kept_->value = app::read_presence(env, record);
  return kept_->value;
}

void PresenceCache::start_watch(const platform::Environment& env, const util::Clock& clock) {
  auto watch = watches_.watch(app::presence_file(env, kept_->pid));
  if (watch) {
    kept_->watch = std::move(*watch);
    return;
  }
  log.debug("the presence file is read at every check: " + watch.error().message);
  kept_->watch.reset();
  kept_->retry_at = clock.now() + watch_retry;
}

LiveGate live_gate(app::App& app, uint64_t generation, PresenceCache* cache) {
  auto s = app.shared.lock();
  const int64_t now = app.clock.now_ms();
  // The client's state word is "running" exactly when its process is there.
  const bool running = s->client_record.process != nullptr;
  if (cache)
    return decide_live_gate(*s, cache->read(app.platform.environment, s->client_record, app.clock), running,
                            generation, now);
  return decide_live_gate(*s, app::read_presence(app.platform.environment, s->client_record), running,
                          generation, now);
}

}  // namespace korvane::live
