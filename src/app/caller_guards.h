#pragma once
// Who may call which command: by window label and by the page the window shows.
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::app {

// The custom scheme and host under which the shell serves the embedded pages.
inline constexpr std::string_view own_page_scheme = "korvane";
inline constexpr std::string_view own_page_host = "localhost";

struct Caller {
  std::string label;
  std::optional<std::string> url;  // nullopt when the shell could not tell
};

bool is_own_page_origin(const std::optional<std::string>& url);
// The path of a URL as the parser gives it; nullopt when it does not parse.
std::optional<std::string> url_path(const std::optional<std::string>& url);

std::expected<void, std::string> require_settings_caller(const Caller& caller);
std::expected<void, std::string> require_agent_caller(const Caller& caller);
std::expected<void, std::string> require_window_caller(const Caller& caller,
                                                       std::initializer_list<std::string_view> labels);

}  // namespace korvane::app
