#pragma once
// The offer the client writes to start a live session, its checks, and the outcome the program
// writes back.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "live/end_reason.h"

namespace korvane::live {

inline constexpr std::string_view offer_file_name = "live-session.json";
inline constexpr std::string_view live_last_file_name = "live-last.json";
inline constexpr std::size_t offer_file_cap = 8192;

// How far `written_at` may lie from now: an offer older than this, or further ahead, is stale.
inline constexpr int64_t offer_max_age_ms = 180000;
inline constexpr int64_t offer_max_ahead_ms = 60000;

struct Offer {
  std::string hub;
  std::string session_id;
  std::string ticket;
  std::string socket;
  std::string protocol;
  std::string origin;
  int64_t written_at = 0;  // Unix ms; 0 when the client left it out
  bool operator==(const Offer&) const = default;
};

// One JSON object (nothing else but white space around it, no key twice) with every text key and
// an optional signed 64-bit integer `written_at`. Other keys are ignored. Nothing otherwise.
std::optional<Offer> parse_offer(std::string_view text);

// The start checks, in order: the fixed origin, socket and protocol ("unknown_relay"); the ticket,
// session id and hub ("bad_offer"); the age ("stale_offer"). Nothing when the offer may go on.
std::optional<EndReason> check_offer(const Offer& offer, std::string_view service_host, int64_t now_ms);

// Consumes the offer file in `data_folder`: nothing when it is absent. A file above the cap is
// deleted unread; any other is read and deleted, and its content is used only once the delete
// succeeded. Nothing when it then does not read as an offer.
std::optional<Offer> take_offer(const std::filesystem::path& data_folder);

// {"at":<at_ms>,"ended":"<word>"}, compact, in that order.
std::string live_last_text(int64_t at_ms, EndReason ended);
// Writes that to live-last.json in `data_folder`, replacing the file atomically.
std::expected<void, std::error_code> write_live_last(const std::filesystem::path& data_folder, int64_t at_ms,
                                                     EndReason ended);

}  // namespace korvane::live
