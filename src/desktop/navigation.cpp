/*
 * Decides what a URL means to the portal windows, working on the parsed URL and not on its text.
 * The tests for a portal page, a ship page and a navigation kind first require plain https and
 * then compare the host and path exactly. Nothing is stored between calls: the answer depends on
 * the URL, the hosts in the context and, for classify_navigation, on whether a sign-in is under
 * way.
 */
#include "desktop/navigation.h"

#include <algorithm>

#include "context/app_context.h"
#include "util/url.h"

namespace korvane::desktop {

namespace {

constexpr std::string_view portal_path = "/portal";
constexpr std::string_view ship_path = "/portal/ship";
constexpr std::string_view login_path = "/auth/login";
constexpr std::string_view callback_path = "/auth/openauth/callback";

// The result is a view, so it must not be used after `url` is gone; the public overload returns a
// copied string because its parsed URL is a local.
std::optional<std::string_view> plain_https_host(const util::Url& url) {
  if (url.scheme() != "https" || !url.username().empty() || !url.password().empty() || url.port())
    return std::nullopt;
  return url.host();
}

// The parsed URL when it is plain https on the service host.
std::optional<util::Url> on_service_host(const context::AppContext& context, std::string_view text) {
  auto url = util::parse_url(text);
  if (!url) return std::nullopt;
  auto host = plain_https_host(*url);
  if (!host || *host != context.service_host) return std::nullopt;
  return std::move(*url);
}

// The slash in the prefix matters: "/portal/x" matches, while "/portalx" does not.
bool is_portal_path(std::string_view path) {
  return path == portal_path || path.starts_with("/portal/");
}

bool is_ship_path(const util::Url& url) {
  return url.path() == ship_path && !url.query();
}

template <class Match>
bool any_query_pair(std::string_view text, Match match) {
  auto url = util::parse_url(text);
  if (!url) return false;
  auto pairs = url->query_pairs();
  return std::any_of(pairs.begin(), pairs.end(), match);
}

}  // namespace

std::optional<std::string> plain_https_host(std::string_view text) {
  auto url = util::parse_url(text);
  if (!url) return std::nullopt;
  auto host = plain_https_host(*url);
  if (!host) return std::nullopt;
  return std::string(*host);
}

std::string portal_base(const context::AppContext& context) {
  return "https://" + context.service_host + std::string(portal_path);
}

bool is_portal_url(const context::AppContext& context, std::string_view text) {
  auto url = on_service_host(context, text);
  return url && is_portal_path(url->path());
}

bool is_ship_page(const context::AppContext& context, std::string_view text) {
  auto url = on_service_host(context, text);
  return url && is_ship_path(*url);
}

// The order of the path tests matters: "/portal/ship" also counts as a portal path, so the ship
// page is tested first, and "/portal/ship?x=1" falls through to portal. A service path outside
// these rules, such as "/about", is external in normal browsing but refused while signing in. The
// callback path is an auth step only while signing in and otherwise external.
NavKind classify_navigation(const context::AppContext& context, std::string_view text, bool signing_in) {
  auto url = util::parse_url(text);
  if (!url) return NavKind::refused;
  auto host = plain_https_host(*url);
  if (!host) return NavKind::refused;
  const NavKind elsewhere = signing_in ? NavKind::refused : NavKind::external;
  if (*host == context.service_host) {
    const std::string path = url->path();
    if (is_ship_path(*url)) return NavKind::ship_page;
    if (path == login_path) return NavKind::login;
    if (signing_in && path == callback_path) return NavKind::auth_step;
    if (is_portal_path(path)) return NavKind::portal;
    return elsewhere;
  }
  const auto& signin = context.signin_hosts;
  if (std::find(signin.begin(), signin.end(), *host) != signin.end())
    return signing_in ? NavKind::auth_step : NavKind::external;
  return elsewhere;
}

bool query_flag_is_one(std::string_view url, std::string_view name) {
  return any_query_pair(url, [&](const util::QueryPair& p) { return p.first == name && p.second == "1"; });
}

bool query_has_pair(std::string_view url, std::string_view name) {
  return any_query_pair(url, [&](const util::QueryPair& p) { return p.first == name; });
}

}  // namespace korvane::desktop
