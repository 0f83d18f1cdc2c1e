#pragma once
// The navigation rules that every portal window shares: what a URL is, by the WHATWG reading of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::context {
struct AppContext;
}

namespace korvane::desktop {

enum class NavKind : uint8_t {
  ship_page = 0,
  login = 1,
  auth_step = 2,  // only while signing in
  portal = 3,
  external = 4,
  refused = 5,
};

// The host of an https URL with no user name, no password and no port (a default port counts as
// none); nothing for any other URL.
std::optional<std::string> plain_https_host(std::string_view url);

// "https://<service host>/portal"
std::string portal_base(const context::AppContext& context);
// A plain https URL on the service host whose path is "/portal" or starts with "/portal/".
bool is_portal_url(const context::AppContext& context, std::string_view url);
// A plain https URL on the service host with the path "/portal/ship" and no query at all.
bool is_ship_page(const context::AppContext& context, std::string_view url);

NavKind classify_navigation(const context::AppContext& context, std::string_view url, bool signing_in);

// True when the query holds a form-encoded pair named exactly `name` whose value is exactly "1".
bool query_flag_is_one(std::string_view url, std::string_view name);
// True when the query holds a pair named exactly `name`, whatever its value.
bool query_has_pair(std::string_view url, std::string_view name);

}  // namespace korvane::desktop
