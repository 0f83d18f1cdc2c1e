#include "app/settings_change.h"

#include "app/app.h"
#include "app/state_observer.h"

namespace korvane::app {

std::expected<void, std::string> save_settings_for(App& app, const AppSettings& settings) {
  return save_settings(app.platform.environment, settings);
}

std::expected<void, std::string> apply_notification_mode(App& app, NotificationMode mode) {
  {
    auto s = app.shared.lock();
    if (auto changed = change_settings(app, *s, [&](AppSettings& a) { a.notification_mode = mode; });
        !changed)
      return changed;
  }
  app.observer.notification_mode_changed(app, mode);
  app.observer.state_changed(app);
  return {};
}

void set_notification_mode_from_tray(App& app, NotificationMode mode) {
  // On a failed save the tray is redrawn so its check marks show the stored mode again.
  if (!apply_notification_mode(app, mode)) app.observer.state_changed(app);
}

}  // namespace korvane::app
