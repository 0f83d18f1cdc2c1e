/*
 * Reduces the shared update state to one health word and wraps it in a compact JSON report.
 * Whether the recorded state belongs to the channel now set is decided once, and both the word and
 * the check time depend on it.
 */
#include "client/update_health.h"

#include <nlohmann/json.hpp>

#include "app/shared.h"
#include "util/json.h"

namespace korvane::client {

std::string_view update_health_word(std::string_view state, bool download_started, bool auto_update,
                                    bool current_channel) {
  // Tested before the setting, so an install under way on the current channel reads "updating"
  // even with auto_update off. A "downloading" state without download_started falls through and
  // becomes "pending" at best.
  if (state == "installing" || (state == "downloading" && download_started)) {
    if (current_channel) return "updating";
    return auto_update ? "unknown" : "disabled";
  }
  if (!auto_update) return "disabled";
  if (!current_channel) return "unknown";
  if (state == "current") return "ok";
  if (state == "ready" || state == "downloading") return "pending";
  if (state == "checking") return "checking";
  if (state == "failed") return "failed";
  return "unknown";
}

std::string client_report_text(const app::SharedState& s, std::string_view version) {
  const bool current_channel = s.update_channel && *s.update_channel == s.settings.channel;
  // Stays JSON null unless a time is known for the current channel.
  nlohmann::json checked = nullptr;
  if (s.checked_ms && current_channel) checked = *s.checked_ms;
  // nlohmann keeps object members sorted by key, which is the byte order the report wants.
  const nlohmann::json report = {
      {"auto_update", s.settings.auto_update},
      {"channel", s.settings.channel},
      {"checked_ms", checked},
      {"update_health", std::string(update_health_word(s.update_record.state, s.download_started,
                                                       s.settings.auto_update, current_channel))},
      {"version", std::string(version)},
  };
  return util::dump_compact(report);
}

}  // namespace korvane::client
