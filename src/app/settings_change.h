#pragma once
// The one way every writer changes a setting: copy, change, persist, then put in place.
#include <expected>
#include <string>

#include "app/settings.h"
#include "app/shared.h"

namespace korvane::app {

struct App;

// With the Shared lock held by the caller: changes a copy of the settings, writes the file and
// only then puts the copy in place. On a failed write nothing changes and the answer is
// "settings_unavailable".
template <class Change>
std::expected<void, std::string> change_settings(App& app, SharedState& s, Change&& change);

std::expected<void, std::string> save_settings_for(App& app, const AppSettings& settings);

template <class Change>
std::expected<void, std::string> change_settings(App& app, SharedState& s, Change&& change) {
  AppSettings copy = clone_settings(s.settings);
  change(copy);
  if (auto saved = save_settings_for(app, copy); !saved) return saved;
  s.settings = std::move(copy);
  return {};
}

std::expected<void, std::string> apply_notification_mode(App& app, NotificationMode mode);
void set_notification_mode_from_tray(App& app, NotificationMode mode);

}  // namespace korvane::app
