#pragma once
// Where and how a live session reaches the relay: the URL built from an offer, the request target
// it reads back as, and the subprotocols of the upgrade. Also the text tests the offer's values
// must pass before they go into the URL.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "live/end_reason.h"

namespace korvane::live {

// The relay's socket path, which the offer's `socket` must name.
inline constexpr std::string_view relay_socket_path = "/mcp-api/machines/live/pc";
// The subprotocol the relay must confirm; the offer's `protocol` must name it.
inline constexpr std::string_view live_protocol = "korvane-live";

// The UTF-8 bytes of `text`, with ASCII letters, digits and "-._~" as they are and every other
// byte as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// True when `text` is 1 to `limit` bytes, each an ASCII letter, an ASCII digit or one of `extra`.
bool is_token_text(std::string_view text, std::size_t limit, std::string_view extra);

// True when `text` holds a C0 control, DEL or a C1 control (U+0080 to U+009F).
bool has_control_char(std::string_view text);

// "wss://{host}/mcp-api/machines/live/pc?h={hub}&s={session_id}", both values percent-encoded.
std::string relay_url(std::string_view service_host, std::string_view hub, std::string_view session_id);

// What the upgrade request is made of once the URL has read back as a relay URL.
struct RelayTarget {
  std::string host;    // the service host, also the TLS server name; the port is 443
  std::string target;  // the request target: the socket path and the query
  bool operator==(const RelayTarget&) const = default;
};

// Reads `url` back with the URL parser: it must be wss, on exactly the service host, without port,
// user name or password, on the socket path. Anything else is "bad_offer".
std::expected<RelayTarget, EndReason> relay_target(std::string_view url, std::string_view service_host);

// The subprotocols offered in the upgrade, in order: the live protocol, then the ticket.
std::array<std::string, 2> relay_subprotocols(std::string_view ticket);

}  // namespace korvane::live
