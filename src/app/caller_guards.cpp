#include "app/caller_guards.h"

#include "util/url.h"

namespace korvane::app {

// Only the shell's custom scheme counts. The shell here serves embedded pages on nothing else,
// so an http(s) form of the own origin would only let some local web server pass.
bool is_own_page_origin(const std::optional<std::string>& url) {
  if (!url) return false;
  auto parsed = util::parse_url(*url);
  if (!parsed) return false;
  return parsed->scheme() == own_page_scheme && parsed->host() == own_page_host;
}

std::optional<std::string> url_path(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  auto parsed = util::parse_url(*url);
  if (!parsed) return std::nullopt;
  return std::string(parsed->path());
}

std::expected<void, std::string> require_settings_caller(const Caller& caller) {
  if (is_own_page_origin(caller.url) && caller.label == "settings") return {};
  return std::unexpected(std::string("settings_only"));
}

std::expected<void, std::string> require_agent_caller(const Caller& caller) {
  if (is_own_page_origin(caller.url) && caller.label == "agent" && url_path(caller.url) == "/agent.html")
    return {};
  return std::unexpected(std::string("app_only"));
}

std::expected<void, std::string> require_window_caller(const Caller& caller,
                                                       std::initializer_list<std::string_view> labels) {
  if (is_own_page_origin(caller.url)) {
    for (auto label : labels)
      if (caller.label == label) return {};
  }
  return std::unexpected(std::string("app_only"));
}

}  // namespace korvane::app
