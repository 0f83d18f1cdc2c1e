#include "live/end_reason.h"

#include <array>
#include <utility>

namespace korvane::live {

namespace {

constexpr std::array<std::pair<EndReason, std::string_view>, 12> kWords{{
    {EndReason::unknown_relay, "unknown_relay"},
    {EndReason::bad_offer, "bad_offer"},
    {EndReason::stale_offer, "stale_offer"},
    {EndReason::stopped_at_pc, "stopped_at_pc"},
    {EndReason::off_at_pc, "off_at_pc"},
    {EndReason::paused_at_pc, "paused_at_pc"},
    {EndReason::connection_failed, "connection_failed"},
    {EndReason::protocol_unverified, "protocol_unverified"},
    {EndReason::closed_by_relay, "closed_by_relay"},
    {EndReason::connection_lost, "connection_lost"},
    {EndReason::no_viewer, "no_viewer"},
    {EndReason::capture_failed, "capture_failed"},
}};

}  // namespace

std::string_view end_reason_word(EndReason reason) {
  for (const auto& [r, word] : kWords)
    if (r == reason) return word;
  return "";
}

std::optional<EndReason> end_reason_from_word(std::string_view word) {
  for (const auto& [r, w] : kWords)
    if (w == word) return r;
  return std::nullopt;
}

bool says_bye(EndReason reason) {
  switch (reason) {
    case EndReason::stopped_at_pc:
    case EndReason::off_at_pc:
    case EndReason::paused_at_pc:
    case EndReason::capture_failed:
      return true;
    default:
      return false;
  }
}

}  // namespace korvane::live
