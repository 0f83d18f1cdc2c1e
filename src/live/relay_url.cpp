#include "live/relay_url.h"

#include "util/url.h"

namespace korvane::live {

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool is_token_text(std::string_view text, std::size_t limit, std::string_view extra) {
  if (text.empty() || text.size() > limit) return false;
  for (const char ch : text) {
    if (!is_ascii_alnum(static_cast<unsigned char>(ch)) && extra.find(ch) == std::string_view::npos)
      return false;
  }
  return true;
}

bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are the only code points whose UTF-8 form is 0xC2 then 0x80..0x9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

std::string relay_url(std::string_view service_host, std::string_view hub, std::string_view session_id) {
  std::string url = "wss://";
  url += service_host;
  url += relay_socket_path;
  url += "?h=";
  url += percent_encode(hub);
  url += "&s=";
  url += percent_encode(session_id);
  return url;
}

std::expected<RelayTarget, EndReason> relay_target(std::string_view url, std::string_view service_host) {
  const auto parsed = util::parse_url(url);
  if (!parsed) return std::unexpected(EndReason::bad_offer);
  const auto host = parsed->host();
  // The parser drops a port written as the default, so the text is checked for one as well.
  const std::string authority_end = std::string("wss://") + std::string(service_host) + "/";
  if (parsed->scheme() != "wss" || !host || *host != service_host || parsed->port() ||
      !url.starts_with(authority_end) || !parsed->username().empty() || !parsed->password().empty() ||
      parsed->path() != relay_socket_path)
    return std::unexpected(EndReason::bad_offer);
  RelayTarget target{std::string(*host), parsed->path()};
  if (const auto query = parsed->query()) {
    target.target += '?';
    target.target += *query;
  }
  return target;
}

std::array<std::string, 2> relay_subprotocols(std::string_view ticket) {
  return {std::string(live_protocol), std::string(ticket)};
}

}  // namespace korvane::live
