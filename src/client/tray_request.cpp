#include "client/tray_request.h"

#include <iterator>

#include "app/app.h"
#include "app/atomic_file.h"
#include "app/data_folder.h"
#include "app/shared.h"
#include "app/state_snapshot.h"
#include "live/live_gate.h"
#include "util/json.h"
#include "util/small_file.h"
#include "util/uuid.h"

namespace korvane::client {

namespace {

constexpr int64_t max_pause_minutes = 10080;
constexpr int64_t ms_per_minute = 60000;
// The program writes this file itself and its patch has at most five members; anything larger
// is not one of its requests.
constexpr std::uintmax_t request_file_cap = 20480;

std::unexpected<std::string> error(const char* word) {
  return std::unexpected(std::string(word));
}

bool is_switch(std::string_view field) {
  return field == "autostart" || field == "remote_commands" || field == "stills";
}

bool is_pause(std::string_view field) {
  return field == "paused_until" || field == "stills_paused_until";
}

// The value a pause writes: null, or the end of a pause of 1 to 10080 whole minutes.
std::optional<nlohmann::json> pause_value(const nlohmann::json& value, int64_t now_ms) {
  if (value.is_null()) return nlohmann::json(nullptr);
  auto minutes = util::as_i64(value);
  if (!minutes || *minutes < 1 || *minutes > max_pause_minutes) return std::nullopt;
  return nlohmann::json(now_ms + *minutes * ms_per_minute);
}

// Both missing is equal; one missing is not; two values compare as JSON.
bool same_member(const nlohmann::json& a, const nlohmann::json& b, const char* key_a, const char* key_b) {
  auto x = a.find(key_a);
  auto y = b.find(key_b);
  if (x == a.end() || y == b.end()) return x == a.end() && y == b.end();
  return util::json_equal(*x, *y);
}

// The patch of an earlier request of the same scope that the client has not taken up yet.
nlohmann::json unanswered_patch(const std::filesystem::path& path, const nlohmann::json& presence) {
  auto earlier = util::read_json_file(path, request_file_cap);
  if (!earlier || !earlier->is_object()) return nlohmann::json::object();
  auto scope = earlier->find("scope");
  if (scope == earlier->end() || !scope->is_string() || !util::json_equal(*scope, presence.at("scope")))
    return nlohmann::json::object();
  if (same_member(*earlier, presence, "request_id", "trayRequest")) return nlohmann::json::object();
  auto patch = earlier->find("patch");
  if (patch == earlier->end() || !patch->is_object()) return nlohmann::json::object();
  return *patch;
}

}  // namespace

std::expected<PendingTrayRequest, std::string> send_tray_request(
    app::App& app, ClientRecord& record, const std::optional<nlohmann::json>& presence,
    std::string_view field, const nlohmann::json& value) {
  if (!presence || !presence->is_object()) return error("not_signed_in");
  auto scope = presence->find("scope");
  if (scope == presence->end() || !scope->is_string()) return error("not_signed_in");

  nlohmann::json written;
  if (is_switch(field)) {
    if (!value.is_boolean()) return error("bad_value");
    written = value;
  } else if (is_pause(field)) {
    auto pause = pause_value(value, app.clock.now_ms());
    if (!pause) return error("bad_value");
    written = std::move(*pause);
  } else {
    return error("unknown_field");
  }
  if (!record.process) return error("client_not_running");

  const auto path = app::presence_folder(app.platform.environment) /
                    ("tray-" + std::to_string(record.process->pid()) + ".request.json");
  nlohmann::json patch = unanswered_patch(path, *presence);
  patch[std::string(field)] = written;
  std::string request_id = util::uuid_v4();
  // Members sorted by key: "patch", "request_id", "scope".
  const nlohmann::json request = {{"patch", std::move(patch)}, {"request_id", request_id}, {"scope", *scope}};
  if (!app::write_file_atomic(path, util::dump_compact(request))) return error("could_not_save");
  return PendingTrayRequest{std::string(field), std::move(request_id), app.clock.now(), std::move(written)};
}

std::expected<void, std::string> request_privacy_change(app::App& app, app::SharedState& s,
                                                        std::string_view field, const nlohmann::json& value) {
  auto presence = app::read_presence(app.platform.environment, s.client_record);
  auto sent = send_tray_request(app, s.client_record, presence, field, value);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // A change that narrows what viewers may see ends a running live session.
  if (live::is_restrictive(*sent)) ++s.live_generation;
  s.pending_tray_request = std::move(*sent);
  return {};
}

}  // namespace korvane::client
