#include "app/state_snapshot.h"

#include <system_error>

#include "app/app.h"
#include "app/data_folder.h"
#include "app/status_model.h"
#include "context/app_context.h"
#include "util/small_file.h"

namespace korvane::app {

namespace {

// The client writes package.json; anything far past a real one (under 1 KB) is not it.
constexpr std::size_t package_file_cap = 64 * 1024;

// A time that equals now counts as past, so the result is null.
nlohmann::json future_or_null(const std::optional<int64_t>& t, int64_t now_ms) {
  if (t && *t > now_ms) return *t;
  return nullptr;
}

}  // namespace

namespace {

std::string presence_name(uint32_t pid) {
  return "tray-" + std::to_string(pid) + ".json";
}

}  // namespace

std::filesystem::path presence_file(const platform::Environment& env, uint32_t pid) {
  return data_folder(env) / presence_folder_name / presence_name(pid);
}

std::optional<std::filesystem::path> presence_path(const platform::Environment& env,
                                                   const client::ClientRecord& record) {
  if (!record.process) return std::nullopt;
  const auto folder = data_folder_for_reading(env);
  if (!folder) return std::nullopt;
  return *folder / presence_folder_name / presence_name(record.process->pid());
}

std::optional<nlohmann::json> read_presence(const platform::Environment& env,
                                            const client::ClientRecord& record) {
  const auto path = presence_path(env, record);
  if (!path) return std::nullopt;
  return util::read_json_file(*path, presence_size_cap);
}

// The order decides: a held process wins over the stopped flag, and the script is looked for on
// disk only when neither is set.
std::string client_state_word(const client::ClientRecord& record) {
  if (record.process) return "running";
  if (record.stopped) return "stopped";
  std::error_code ec;
  // The error_code form does not throw on a failed lookup; it counts as false and gives "missing".
  if (std::filesystem::is_regular_file(record.entry_script, ec)) return "restarting";
  return "missing";
}

nlohmann::json update_view(const SharedState& s) {
  const auto& r = s.update_record;
  // A ready update without a channel is shown as no update at all, with its version and offer left
  // out.
  if (r.state == "ready" && !s.update_channel) {
    return {{"state", ""}, {"version", nullptr}, {"offer", nullptr}};
  }
  return {{"state", r.state},
          {"version", r.version ? nlohmann::json(*r.version) : nlohmann::json(nullptr)},
          {"offer", r.offer ? nlohmann::json(*r.offer) : nlohmann::json(nullptr)}};
}

nlohmann::json client_version(const client::ClientRecord& record) {
  auto value = util::read_json_file(record.client_folder / "package.json", package_file_cap);
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find("version");
  if (it == value->end() || !it->is_string()) return nullptr;
  return *it;
}

nlohmann::json state_snapshot(App& app) {
  auto s = app.shared.lock();
  const int64_t now_ms = app.clock.now_ms();
  auto presence = read_presence(app.platform.environment, s->client_record);
  std::string client_word = client_state_word(s->client_record);
  PresenceFacts facts = read_presence_facts(presence);
  StatusDecision decision = decide_status(client_word, facts, now_ms);

  // Without a presence file there is nothing to compare, so the request stays pending and no
  // timeout is applied. The overlay replaces only the words; the state stays as decide_status
  // chose it.
  if (presence && s->pending_tray_request) {
    OverlayResult overlay = pending_overlay(*presence, facts, *s->pending_tray_request, app.clock.now());
    if (overlay.words) decision.words = *overlay.words;
    if (overlay.drop) s->pending_tray_request.reset();
  }

  nlohmann::json view = {
      {"state", decision.state},
      {"words", decision.words},
      {"signed_in", facts.signed_in},
      {"autostart", facts.autostart},
      {"remote_commands", facts.remote_commands},
      {"stills", facts.stills},
      {"paused_until", future_or_null(facts.paused_until, now_ms)},
      {"stills_paused_until", future_or_null(facts.stills_paused_until, now_ms)},
      {"studios", facts.studios},
      {"client", client_word},
  };
  nlohmann::json countdown = nullptr;
  if (s->countdown) {
    countdown = {{"deadline_ms", s->countdown->deadline_ms}, {"delays_left", s->countdown->delays_left}};
  }
  nlohmann::json live = {
      {"active", s->live_active},
      {"words", s->live_words},
      {"stopped_until", s->stopped_until ? nlohmann::json(*s->stopped_until) : nlohmann::json(nullptr)},
  };
  return {
      {"app_version", app.context.version},
      {"client_version", client_version(s->client_record)},
      {"view", std::move(view)},
      {"settings", settings_json(s->settings)},
      {"update", update_view(*s)},
      {"client_notice", s->client_notice ? nlohmann::json(*s->client_notice) : nlohmann::json(nullptr)},
      {"countdown", std::move(countdown)},
      {"live", std::move(live)},
  };
}

}  // namespace korvane::app
