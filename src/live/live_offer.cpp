#include "live/live_offer.h"

#include <algorithm>
#include <array>
#include <limits>

#include "app/atomic_file.h"
#include "live/relay_url.h"
#include "util/json.h"
#include "util/small_file.h"

namespace korvane::live {

namespace {

constexpr std::size_t ticket_max_bytes = 256;
constexpr std::size_t session_id_max_bytes = 128;
constexpr std::size_t hub_max_bytes = 512;

// a - b, held at the ends of the signed 64-bit range instead of overflowing.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

std::optional<Offer> parse_offer(std::string_view text) {
  const auto parsed = util::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Offer offer;
  const std::array<std::pair<const char*, std::string*>, 6> texts{{
      {"hub", &offer.hub},
      {"session_id", &offer.session_id},
      {"ticket", &offer.ticket},
      {"socket", &offer.socket},
      {"protocol", &offer.protocol},
      {"origin", &offer.origin},
  }};
  for (const auto& [key, slot] : texts) {
    const auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  if (const auto it = parsed->find("written_at"); it != parsed->end()) {
    const auto written_at = util::as_i64(*it);
    if (!written_at) return std::nullopt;
    offer.written_at = *written_at;
  }
  return offer;
}

std::optional<EndReason> check_offer(const Offer& offer, std::string_view service_host, int64_t now_ms) {
  if (offer.origin != std::string("https://") + std::string(service_host) ||
      offer.socket != relay_socket_path || offer.protocol != live_protocol)
    return EndReason::unknown_relay;
  if (!is_token_text(offer.ticket, ticket_max_bytes, "-_.~") ||
      !is_token_text(offer.session_id, session_id_max_bytes, "-_") || offer.hub.empty() ||
      offer.hub.size() > hub_max_bytes || has_control_char(offer.hub))
    return EndReason::bad_offer;
  if (saturating_sub(now_ms, offer.written_at) > offer_max_age_ms ||
      saturating_sub(offer.written_at, now_ms) > offer_max_ahead_ms)
    return EndReason::stale_offer;
  return std::nullopt;
}

std::optional<Offer> take_offer(const std::filesystem::path& data_folder) {
  const auto path = data_folder / offer_file_name;
  const auto content = util::read_file_capped(path, offer_file_cap);
  if (!content && content.error() == util::SmallFileError::missing) return std::nullopt;
  // Whatever was found is removed, read or not, so that an offer is used at most once.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec || !content) return std::nullopt;
  return parse_offer(*content);
}

std::string live_last_text(int64_t at_ms, EndReason ended) {
  return "{\"at\":" + std::to_string(std::max<int64_t>(at_ms, 0)) + ",\"ended\":\"" +
         std::string(end_reason_word(ended)) + "\"}";
}

std::expected<void, std::error_code> write_live_last(const std::filesystem::path& data_folder, int64_t at_ms,
                                                     EndReason ended) {
  return app::write_file_atomic(data_folder / live_last_file_name, live_last_text(at_ms, ended));
}

}  // namespace korvane::live
