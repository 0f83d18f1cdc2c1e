#include "app/status_model.h"

#include <cmath>

#include "util/json.h"

namespace korvane::app {

namespace {

bool member_is_true(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<int64_t> member_i64(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return util::as_i64(*it);
}

}  // namespace

PresenceFacts read_presence_facts(const std::optional<nlohmann::json>& presence) {
  PresenceFacts f;
  if (!presence) return f;
  // Set before the object test, so a file of the wrong shape still counts as present and
  // decide_status does not answer "Starting" for it.
  f.present = true;
  if (!presence->is_object()) return f;
  auto privacy = presence->find("privacy");
  // The key alone counts as signed in, even if its value is not an object; the switches are read
  // only from an object.
  f.signed_in = privacy != presence->end();
  if (f.signed_in && privacy->is_object()) {
    f.autostart = member_is_true(*privacy, "autostart");
    f.remote_commands = member_is_true(*privacy, "remote_commands");
    f.stills = member_is_true(*privacy, "stills");
    f.paused_until = member_i64(*privacy, "paused_until");
    f.stills_paused_until = member_i64(*privacy, "stills_paused_until");
  }
  if (auto status = presence->find("status"); status != presence->end() && status->is_string()) {
    f.status = status->get<std::string>();
  }
  f.studios = member_i64(*presence, "studios").value_or(0);
  return f;
}

// Each unit is rounded from the rounded one before it, halves upward. 20,000 ms gives "1 min"
// through the lower limit, 89 minutes stays "89 min", 90 minutes is 1.5 hours and gives "2 hours",
// and 36 hours gives "2 days". With the limits at 90 and 36, "1 hours" and "1 days" cannot occur.
std::string pause_duration(int64_t remaining_ms) {
  double minutes = std::round(static_cast<double>(remaining_ms) / 60000.0);
  if (minutes < 1) minutes = 1;
  if (minutes < 90) return std::to_string(static_cast<int64_t>(minutes)) + " min";
  double hours = std::round(minutes / 60.0);
  if (hours < 36) return std::to_string(static_cast<int64_t>(hours)) + " hours";
  double days = std::round(hours / 24.0);
  return std::to_string(static_cast<int64_t>(days)) + " days";
}

StatusDecision decide_status(std::string_view client_state, const PresenceFacts& f, int64_t now_ms) {
  if (client_state == "missing") return {"trouble", "The client is missing. Reinstall Korvane"};
  if (client_state == "restarting") {
    return {
        "other_client",
        "Waiting for presence. The other Korvane client can update and hand off when idle. If its automatic "
        "updates are off, update it to v1.0.22 or later."};
  }
  if (!f.signed_in) {
    if (client_state == "running" && !f.present) return {"starting", "Starting"};
    return {"signed_out", "Not signed in yet"};
  }
  if (f.status == "trouble" || f.status == "error") return {"trouble", "Cannot reach Korvane just now"};
  if (f.status != "ok") return {"signed_out", "Not signed in yet"};
  if (f.paused_until && *f.paused_until > now_ms) {
    return {"paused", "Paused for " + pause_duration(*f.paused_until - now_ms) + " more"};
  }
  if (f.remote_commands && f.stills) {
    if (f.studios <= 0) return {"ok", "Checked in"};
    return {"ok", "On Machines in " + std::to_string(f.studios) + " studio" + (f.studios == 1 ? "" : "s")};
  }
  return {"limited", "Checked in, some switches off"};
}

OverlayResult pending_overlay(const nlohmann::json& presence, const PresenceFacts& facts,
                              const client::PendingTrayRequest& pending, util::MonoTime now) {
  bool acknowledged = false;
  bool failed = false;
  if (presence.is_object()) {
    auto id = presence.find("trayRequest");
    acknowledged = id != presence.end() && id->is_string() && id->get<std::string>() == pending.request_id;
    auto outcome = presence.find("trayOutcome");
    failed = outcome != presence.end() && outcome->is_string() && outcome->get<std::string>() == "failed";
  }
  if (!acknowledged) {
    // The 90 seconds matter only until the client names this request in trayRequest. Whole seconds
    // are counted, so 89.9 s reads as 89 and keeps waiting.
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - pending.sent_at);
    if (waited.count() < 90) return {std::string(applying_words), false};
    return {std::string(unconfirmed_words), true};
  }
  // Looked at only after the id has matched, since the outcome could otherwise belong to another
  // request.
  if (failed) return {std::string(unconfirmed_words), true};
  nlohmann::json current = nullptr;
  if (facts.signed_in) {
    auto privacy = presence.find("privacy");
    if (privacy != presence.end() && privacy->is_object()) {
      if (auto it = privacy->find(pending.field); it != privacy->end()) current = *it;
    }
  }
  // An absent field was left as null above, so a request for null is met when the field is gone.
  // On a match the request is dropped and the words from decide_status stand.
  if (util::json_equal(current, pending.value)) return {std::nullopt, true};
  return {std::string(unconfirmed_words), true};
}

}  // namespace korvane::app
