#pragma once
// The tray's menu as data: its 18 entries as built at start-up, the update entry's states and the
// reading of "pause:" ids.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "platform/tray.h"

namespace korvane::desktop {

namespace tray_ids {
inline constexpr char icon[] = "main";
inline constexpr char status[] = "status";
inline constexpr char settings[] = "settings";
inline constexpr char chat[] = "chat";
inline constexpr char ship[] = "ship";
inline constexpr char notifications[] = "notifications";
inline constexpr char notify_brief[] = "notify:brief";
inline constexpr char notify_windows[] = "notify:windows";
inline constexpr char notify_off[] = "notify:off";
inline constexpr char machines[] = "machines";
inline constexpr char autostart[] = "autostart";
inline constexpr char remote_commands[] = "remote_commands";
inline constexpr char stills[] = "stills";
inline constexpr char pause[] = "pause";
inline constexpr char resume[] = "resume";
inline constexpr char restart_client[] = "restart_client";
inline constexpr char update[] = "update";
inline constexpr char quit[] = "quit";
inline constexpr char install_prefix[] = "install:";
inline constexpr char pause_prefix[] = "pause:";
}  // namespace tray_ids

inline constexpr char status_prefix[] = "Korvane: ";
inline constexpr std::size_t tooltip_max_chars = 63;

// The menu as start-up builds it; the notify: check marks follow `mode`.
std::vector<platform::MenuItem> initial_tray_menu(app::NotificationMode mode);

struct UpdateEntry {
  std::string id;
  std::string label;
  bool enabled = true;
  bool operator==(const UpdateEntry&) const = default;
};
// The update entry for the snapshot's `update` member (any JSON; wrong types count as missing).
UpdateEntry update_entry_for(const nlohmann::json& update);

// The minutes of a "pause:" id's tail: an optional "+" or "-", then decimal digits only, within
// the signed 64-bit range.
std::optional<int64_t> read_pause_minutes(std::string_view text);

}  // namespace korvane::desktop
