#include "desktop/tray_menu.h"

#include <algorithm>
#include <charconv>

namespace korvane::desktop {

namespace {

using platform::MenuItem;

std::string text(std::string_view s) {
  return std::string(s);
}
// A non-object, a missing key and a value of another type all give "", so callers cannot tell
// these cases apart.
std::string string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<MenuItem> initial_tray_menu(app::NotificationMode mode) {
  using app::NotificationMode;
  namespace id = tray_ids;
  return {
      MenuItem::plain(text(id::status), "Korvane: Starting", false),
      MenuItem::plain(text(id::settings), "Open Korvane"),
      MenuItem::plain(text(id::chat), "Open chat"),
      MenuItem::check_item(text(id::ship), "Show the ship on the desktop", true),
      MenuItem::submenu(text(id::notifications), "Desktop notifications",
                        {MenuItem::check_item(text(id::notify_brief), "Brief (silent, hide automatically)",
                                              mode == NotificationMode::brief),
                         MenuItem::check_item(text(id::notify_windows), "System default",
                                              mode == NotificationMode::windows),
                         MenuItem::check_item(text(id::notify_off), "Off (keep unread badge)",
                                              mode == NotificationMode::off)}),
      MenuItem::plain(text(id::machines), "Open Machines"),
      MenuItem::separator(),
      MenuItem::check_item(text(id::autostart), "Start at sign-in", false, false),
      MenuItem::check_item(text(id::remote_commands), "Allow remote open, close and sync", false, false),
      MenuItem::check_item(text(id::stills), "Take timed pictures", false, false),
      MenuItem::separator(),
      MenuItem::submenu(
          text(id::pause), "Pause commands and timed pictures",
          {MenuItem::plain("pause:30", "For 30 minutes"), MenuItem::plain("pause:60", "For 1 hour"),
           MenuItem::plain("pause:480", "For 8 hours"), MenuItem::plain("pause:1440", "For 1 day")},
          false),
      MenuItem::plain(text(id::resume), "Resume now", false),
      MenuItem::separator(),
      MenuItem::plain(text(id::restart_client), "Restart the Korvane client"),
      MenuItem::plain(text(id::update), "Check for updates"),
      MenuItem::separator(),
      MenuItem::plain(text(id::quit), "Quit"),
  };
}

UpdateEntry update_entry_for(const nlohmann::json& update) {
  struct Row {
    std::string_view state;
    std::string_view label;
    bool enabled;
  };
  // The "ready" label ends in a space because the version is appended to it below.
  static constexpr Row rows[] = {
      {"checking", "Checking for updates", false},  {"downloading", "Downloading the update", false},
      {"ready", "Install update ", true},           {"closing", "Install now", true},
      {"saving", "Saving and closing Ovek", false}, {"installing", "Installing the update", false},
      {"current", "Up to date. Check again", true}, {"failed", "Update check failed. Try again", true},
      {"off", "Check for updates", false},
  };
  const std::string state = string_member(update, "state");
  // This default stands when the state is missing or not in the table. It stays enabled, unlike
  // the "off" row, which has the same label but is disabled.
  UpdateEntry entry{text(tray_ids::update), "Check for updates", true};
  auto row = std::find_if(std::begin(rows), std::end(rows), [&](const Row& r) { return r.state == state; });
  if (row != std::end(rows)) {
    entry.label = text(row->label);
    entry.enabled = row->enabled;
    // State "ready" with version "2.1" gives the label "Install update 2.1".
    if (state == "ready") entry.label += string_member(update, "version");
  }
  // The offer is read independently of the state, so a string offer changes the id whatever row
  // matched: "abc" gives "install:abc". Without one the id stays `update`.
  if (update.is_object()) {
    if (auto offer = update.find("offer"); offer != update.end() && offer->is_string())
      entry.id = text(tray_ids::install_prefix) + offer->get<std::string>();
  }
  return entry;
}

std::optional<int64_t> read_pause_minutes(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // The sign is already cut off, so an empty text, a lone sign and a second sign all end here.
  // Without this check "+-5" would reach from_chars as "-5" and be accepted.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes a leading "-" but no "+".
  std::string_view number = s.front() == '-' ? s : digits;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Only digits are left by now, so what fails here is a number out of range, such as
  // 9223372036854775808, one above the largest int64_t. Zero and negative values pass, so "-5"
  // gives -5 and the caller has to deal with it.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace korvane::desktop
