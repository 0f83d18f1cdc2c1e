#include "desktop/tray.h"

#include <algorithm>
#include <optional>

#include "app/app.h"
#include "app/settings_change.h"
#include "app/state_snapshot.h"
#include "app/task_runtime.h"
#include "client/client_control.h"
#include "desktop/app_windows.h"
#include "desktop/chat_window.h"
#include "desktop/desktop.h"
#include "desktop/portal.h"
#include "desktop/tray_menu.h"
#include "desktop/tray_pictures.h"
#include "update/update_state.h"
#include "update/updater.h"
#include "util/log.h"
#include "util/utf.h"

namespace korvane::desktop {

namespace {

constexpr util::Logger log("tray");

namespace ids = tray_ids;
using nlohmann::json;

// Returns a shared null for a missing key or a non-object, so lookups can be nested without
// checks: with no "settings", asking it for "ship" still gives null. Otherwise the reference
// points into `object`, which must outlive it.
const json& member(const json& object, const char* key) {
  static const json missing;
  if (!object.is_object()) return missing;
  auto it = object.find(key);
  return it == object.end() ? missing : *it;
}

bool is_true(const json& object, const char* key) {
  const json& value = member(object, key);
  return value.is_boolean() && value.get<bool>();
}

std::string text_member(const json& object, const char* key, std::string fallback = {}) {
  const json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : fallback;
}

// Steps the update entry to `entry`: in place when the id is the same, otherwise by putting a new
// entry where the old one stands. Runs with the entry's lock held.
void draw_update_entry(platform::Tray& tray, TrayHandles& handles, const UpdateEntry& entry) {
  std::lock_guard held(handles.update_entry_mutex());
  std::string& current = handles.update_entry_id();
  if (current == entry.id) {
    util::trace_ignored(log, tray.set_label(entry.id, entry.label), "set_label");
    util::trace_ignored(log, tray.set_enabled(entry.id, entry.enabled), "set_enabled");
    return;
  }
  // When the menu cannot be read or the old entry is not in it, the remembered id stays as it is
  // and a later redraw tries again.
  auto items = tray.menu_items(ids::icon);
  if (!items) return;
  auto old = std::find_if(items->begin(), items->end(), [&](const platform::MenuItem& item) {
    return !item.id.empty() && item.id == current;
  });
  if (old == items->end()) return;
  // The new entry goes in at the old one's index, which pushes the old one down by one: with the
  // old entry at 3, the new one takes 3, the old one moves to 4, and removing it by id leaves the
  // new one at 3.
  const auto position = static_cast<size_t>(old - items->begin());
  if (!tray.insert_item(ids::icon, position, platform::MenuItem::plain(entry.id, entry.label, entry.enabled)))
    return;
  if (!tray.remove_item(ids::icon, current)) {
    // Never two update entries: the old one stays current.
    util::trace_ignored(log, tray.remove_item(ids::icon, entry.id), "remove_item");
    return;
  }
  // Recorded only after both the insertion and the removal succeeded, so the id names the entry
  // that later redraws must find.
  current = entry.id;
}

std::optional<app::NotificationMode> notify_mode_of(const std::string& id) {
  if (id == ids::notify_brief) return app::NotificationMode::brief;
  if (id == ids::notify_windows) return app::NotificationMode::windows;
  if (id == ids::notify_off) return app::NotificationMode::off;
  return std::nullopt;
}

// Runs `action` on the command lane.
template <class F>
void off_main(app::App& app, F action) {
  app.tasks.spawn_ordered(std::move(action));
}

}  // namespace

std::expected<void, std::string> build_tray(app::App& app, Desktop& desktop) {
  TrayHandles& handles = desktop.tray;
  // The temporary lock is released at the end of this statement; only the copied mode is used
  // while the tray is being created.
  const app::NotificationMode mode = app.shared.lock()->settings.notification_mode;
  auto picture = decode_png_rgba(tray_picture_png(TrayDot::grey));
  if (!picture) return std::unexpected("the tray picture could not be decoded: " + picture.error());
  {
    std::lock_guard held(handles.update_entry_mutex());
    // Later redraws search the menu for this id, so it is set before the icon exists and any
    // redraw can run.
    handles.update_entry_id() = ids::update;
  }
  platform::TrayIconSpec spec{ids::icon, std::move(*picture), "Korvane", initial_tray_menu(mode), false};
  auto created = app.platform.tray.create(
      std::move(spec), [&app, &desktop](const std::string& id) { on_tray_menu(app, desktop, id); },
      [&app](const platform::TrayIconEvent& event) { on_tray_icon(app, event); });
  if (!created) return std::unexpected("the tray icon could not be created: " + created.error().message);
  // Set only after the icon was created. Until then draw_tray returns at once, though refresh_tray
  // still sends the state event.
  handles.mark_built();
  return {};
}

void draw_tray(app::App& app, TrayHandles& handles, const json& snapshot) {
  if (!handles.built()) return;
  auto& tray = app.platform.tray;
  const json& view = member(snapshot, "view");
  const json& settings = member(snapshot, "settings");

  const std::string status = status_prefix + text_member(view, "words");
  util::trace_ignored(log, tray.set_label(ids::status, status), "set_label");

  const bool signed_in = is_true(view, "signed_in");
  // Each id is both the menu entry's id and the key of its value in the snapshot's "view", so the
  // two names must stay equal.
  for (const char* id : {ids::autostart, ids::remote_commands, ids::stills}) {
    util::trace_ignored(log, tray.set_checked(id, is_true(view, id)), "set_checked");
    util::trace_ignored(log, tray.set_enabled(id, signed_in), "set_enabled");
  }

  const json& ship = member(settings, "ship");
  // Checked unless the setting is exactly false, so a missing value shows as on. The ship click
  // below reads a missing value the same way and turns it off.
  util::trace_ignored(log, tray.set_checked(ids::ship, !(ship.is_boolean() && !ship.get<bool>())),
                      "set_checked");

  // A missing mode counts as "brief"; any other unknown text leaves all three entries unchecked.
  const std::string mode = text_member(settings, "notification_mode", "brief");
  util::trace_ignored(log, tray.set_checked(ids::notify_brief, mode == "brief"), "set_checked");
  util::trace_ignored(log, tray.set_checked(ids::notify_windows, mode == "windows"), "set_checked");
  util::trace_ignored(log, tray.set_checked(ids::notify_off, mode == "off"), "set_checked");

  // An integer in "paused_until" means paused. At most one of the two entries is enabled, and
  // neither is while signed out.
  const bool paused = member(view, "paused_until").is_number_integer();
  util::trace_ignored(log, tray.set_enabled(ids::pause, signed_in && !paused), "set_enabled");
  util::trace_ignored(log, tray.set_enabled(ids::resume, signed_in && paused), "set_enabled");

  draw_update_entry(tray, handles, update_entry_for(member(snapshot, "update")));

  if (tray.has_icon(ids::icon)) {
    // Decoded anew each time: the pictures stay compressed in the program.
    if (auto picture = decode_png_rgba(tray_picture_png(dot_for_state(text_member(view, "state")))))
      util::trace_ignored(log, tray.set_icon(ids::icon, *picture), "set_icon");
    // The limit counts code points, so the cut does not split a multi-byte character.
    util::trace_ignored(
        log, tray.set_tooltip(ids::icon, std::string(util::truncate_code_points(status, tooltip_max_chars))),
        "set_tooltip");
  }
}

void refresh_tray(app::App& app, TrayHandles& handles) {
  const json snapshot = app::state_snapshot(app);
  // One trip to the main thread for the whole redraw: concurrent refreshes never interleave, and
  // the update entry's lock is only ever taken on the thread that owns the tray.
  app.platform.shell.call([&] { draw_tray(app, handles, snapshot); });
  handles.send_state_if_changed(snapshot, [&] {
    // A failed send returns false, so the snapshot is not remembered and the next refresh sends it
    // again even if nothing has changed.
    auto sent = app.platform.shell.emit("settings", "state", snapshot);
    util::trace_ignored(log, sent, "the state event");
    return sent.has_value();
  });
}

void on_tray_icon(app::App& app, const platform::TrayIconEvent& event) {
  // Only the release of the left button counts, so the press and release of one click do not open
  // the window twice.
  if (event.kind == platform::TrayIconEvent::Kind::click && event.button == platform::MouseButton::left &&
      event.button_up)
    show_settings_window(app);
}

void tray_request(app::App& app, TrayHandles& handles, std::string_view field, const json& value) {
  {
    auto s = app.shared.lock();
    // A refused change is silent: the redraw shows the old state again.
    (void)app.client.request_privacy_change(app, *s, field, value);
  }
  // Runs after the block above has released the Shared lock, as refresh_tray requires.
  refresh_tray(app, handles);
}

void quit_from_tray(app::App& app, TrayHandles& handles) {
  auto s = app.shared.lock();
  if (s->update_in_progress || s->stored_offer) {
    update::cancel_update(*s);
    app.client.invalidate_update_admission(app, *s);
  }
  bool refused = s->update_in_progress;
  if (!refused && s->client_record.process) refused = !app.client.stop(app, *s, "park");
  if (refused) {
    s->client_notice = std::string(quit_refused_notice);
    s.unlock();
    show_settings_window(app);
    refresh_tray(app, handles);
    return;
  }
  app::begin_quitting(app, *s);
  s.unlock();
  app.platform.shell.request_exit(0);
}

void on_tray_menu(app::App& app, Desktop& desktop, const std::string& id) {
  TrayHandles& handles = desktop.tray;
  if (id == ids::chat) {
    show_chats(app, desktop);
  } else if (id == ids::settings) {
    show_settings_window(app);
  } else if (id == ids::machines) {
    (void)open_portal(app, "machines");
  } else if (id == ids::ship) {
    off_main(app, [&app, &ship = desktop.parts.ship] {
      // The state is read when the job runs, not at the click, so two quick clicks toggle in turn:
      // from on, the first saves off and the second then reads off and asks for on.
      const json snapshot = app::state_snapshot(app);
      const json& on = member(member(snapshot, "settings"), "ship");
      (void)ship.set_enabled(app, on.is_boolean() ? !on.get<bool>() : false);
    });
  } else if (auto mode = notify_mode_of(id)) {
    off_main(app, [&app, mode = *mode] { app::set_notification_mode_from_tray(app, mode); });
  } else if (id == ids::autostart || id == ids::remote_commands || id == ids::stills) {
    // The id is copied into the job because the click's string may be gone by the time it runs. A
    // value that is missing or not a boolean counts as off, so the click asks for true.
    off_main(app, [&app, &handles, id] {
      const json snapshot = app::state_snapshot(app);
      const json& current = member(member(snapshot, "view"), id.c_str());
      tray_request(app, handles, id, current.is_boolean() ? !current.get<bool>() : true);
    });
  } else if (id == ids::resume) {
    // Pause and resume use the same field: null asks for the pause to end, while the pause entries
    // below send a number of minutes.
    off_main(app, [&app, &handles] { tray_request(app, handles, "paused_until", nullptr); });
  } else if (id.starts_with(ids::pause_prefix)) {
    // The rest of the id after the prefix holds the minutes; when it cannot be read as such, the
    // click does nothing.
    if (auto minutes =
            read_pause_minutes(std::string_view(id).substr(std::string_view(ids::pause_prefix).size())))
      off_main(app,
               [&app, &handles, minutes = *minutes] { tray_request(app, handles, "paused_until", minutes); });
  } else if (id == ids::update) {
    app.updater.run(app, std::nullopt, true);
  } else if (id.starts_with(ids::install_prefix)) {
    // The text after the prefix is passed to the updater, where the plain update entry passes no
    // value.
    app.updater.run(app, id.substr(std::string_view(ids::install_prefix).size()), true);
  } else if (id == ids::restart_client) {
    off_main(app, [&app, &handles] {
      app.client.restart_safely(app);
      refresh_tray(app, handles);
    });
  } else if (id == ids::quit) {
    off_main(app, [&app, &handles] { quit_from_tray(app, handles); });
  }
}

}  // namespace korvane::desktop
