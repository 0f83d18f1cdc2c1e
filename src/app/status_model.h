#pragma once
// The status model: where the PC stands, from the client's state, its presence file and a
// pending privacy request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/pending_tray_request.h"
#include "util/clock.h"

namespace korvane::app {

// The members of a presence that the status model reads. Wrong types count as missing.
struct PresenceFacts {
  bool present = false;    // a presence value could be read at all
  bool signed_in = false;  // an object with a `privacy` member, whatever its value
  bool autostart = false;
  bool remote_commands = false;
  bool stills = false;
  std::optional<int64_t> paused_until;         // an integer that fits 64 bits
  std::optional<int64_t> stills_paused_until;  // likewise
  std::string status;
  int64_t studios = 0;
};

PresenceFacts read_presence_facts(const std::optional<nlohmann::json>& presence);

struct StatusDecision {
  std::string state;
  std::string words;
};

StatusDecision decide_status(std::string_view client_state, const PresenceFacts& facts, int64_t now_ms);

// "30 min", "2 hours", "7 days" for a remaining pause of `remaining_ms`.
std::string pause_duration(int64_t remaining_ms);

// The overlay of a pending privacy request on the sentence.
struct OverlayResult {
  std::optional<std::string> words;  // replaces the sentence when set
  bool drop = false;                 // the request is settled and leaves `pending_tray_request`
};
OverlayResult pending_overlay(const nlohmann::json& presence, const PresenceFacts& facts,
                              const client::PendingTrayRequest& pending, util::MonoTime now);

inline constexpr std::string_view applying_words = "Applying on the next signed check-in";
inline constexpr std::string_view unconfirmed_words = "The change could not be confirmed";

}  // namespace korvane::app
