#pragma once
// The words a live session ends with, as the client reads them from live-last.json and the
// viewers from the bye message.
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::live {

enum class EndReason : uint8_t {
  unknown_relay,
  bad_offer,
  stale_offer,
  stopped_at_pc,
  off_at_pc,
  paused_at_pc,
  connection_failed,
  protocol_unverified,
  closed_by_relay,
  connection_lost,
  no_viewer,
  capture_failed,
};

std::string_view end_reason_word(EndReason reason);
// The reason a word names; nothing for any other text.
std::optional<EndReason> end_reason_from_word(std::string_view word);

// Whether the viewers are told the reason in a bye message at the end: only for an end decided
// at this PC (the gate's words and a capture that failed), never for one the relay or the
// network caused.
bool says_bye(EndReason reason);

}  // namespace korvane::live
