#pragma once
// The program's identity, fixed at build time.
#include <string_view>

namespace korvane::context {

inline constexpr std::string_view product_name = "Korvane";
// A semantic version; its pre-release tag names the default update channel.
inline constexpr std::string_view app_version = "0.1.1-alpha.106";
// Also names the single-instance guard and is the toast application id.
inline constexpr std::string_view app_id = "com.korvane.desktop";
inline constexpr std::string_view package_name = "korvane-desktop";
inline constexpr std::string_view package_description =
    "Korvane for Linux: tray, settings, chat and signed updates around the Korvane client";

}  // namespace korvane::context
