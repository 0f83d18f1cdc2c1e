#pragma once
// The tray icon and its menu: built once at start-up, redrawn from the state snapshot, and the
// actions of its entries.
#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.h"

#include "platform/tray.h"

namespace korvane::app {
struct App;
}

namespace korvane::desktop {

class Desktop;

// What the tray keeps from start-up on: whether the menu exists, and the current update entry,
// the one entry a refresh may replace, behind a lock of its own.
class TrayHandles {
 public:
  bool built() const { return built_.load(); }
  void mark_built() { built_.store(true); }
  std::mutex& update_entry_mutex() { return update_entry_mutex_; }
  // The current update entry's id; read and changed with update_entry_mutex() held.
  std::string& update_entry_id() { return update_entry_id_; }

  // Sends `snapshot` as the "state" event unless it equals the last one sent: the settings page
  // would draw nothing new, and an unchanged event every two seconds is most of the program's idle
  // cost. One sender at a time, so that the last one sent is the one remembered.
  template <class Send>
  void send_state_if_changed(const nlohmann::json& snapshot, Send send) {
    std::lock_guard held(state_mutex_);
    if (last_state_ && util::json_equal(*last_state_, snapshot)) return;
    if (send()) last_state_ = snapshot;
  }

 private:
  std::mutex state_mutex_;
  std::optional<nlohmann::json> last_state_;
  std::atomic<bool> built_{false};
  std::mutex update_entry_mutex_;
  std::string update_entry_id_;
};

inline constexpr std::string_view quit_refused_notice =
    "Close Ovek and let the client finish its work before quitting.";

// Creates the menu and the icon "main" with the grey picture and the tooltip "Korvane".
std::expected<void, std::string> build_tray(app::App& app, Desktop& desktop);

// Redraws the tray from a fresh snapshot and sends it as the "state" event to the settings window
// when it differs from the last one sent. Call without the Shared lock; every failure inside is
// ignored.
void refresh_tray(app::App& app, TrayHandles& handles);
// The redraw alone, from a given snapshot (labels, check marks, enabled states, the update entry,
// the picture and the tooltip).
void draw_tray(app::App& app, TrayHandles& handles, const nlohmann::json& snapshot);

// A menu click. What takes the Shared lock or waits on the client runs on the command lane, in
// order with the pages' commands, so that the main thread never waits for the client.
void on_tray_menu(app::App& app, Desktop& desktop, const std::string& item_id);
void on_tray_icon(app::App& app, const platform::TrayIconEvent& event);

// Asks the client for one privacy or pause change (`autostart`, `remote_commands`, `stills` or
// `paused_until`), then redraws. Not on the main thread.
void tray_request(app::App& app, TrayHandles& handles, std::string_view field, const nlohmann::json& value);

// The Quit entry: refuses while an update holds the client or the client will not park. Not on
// the main thread.
void quit_from_tray(app::App& app, TrayHandles& handles);

}  // namespace korvane::desktop
