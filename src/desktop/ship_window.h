#pragma once
// The ship: a small floating window on the portal's ship page. The page drives it through its
// document title ("Korvane ship|<command>"); the native side sizes, places and shapes the window
// for the mode the page asks for, remembers the bottom-right corner the user left it at and the
// open panel's size, and keeps sign-in pages inside it at the sign-in size.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "desktop/ship_placement.h"
#include "desktop/surfaces.h"
#include "platform/shell.h"
#include "util/clock.h"

namespace korvane::app {
class CommandBodies;
}

namespace korvane::desktop {

class Desktop;

inline constexpr char ship_label[] = "ship";
inline constexpr char ship_title_prefix[] = "Korvane ship|";
inline constexpr char ship_toast_prefix[] = "Korvane toast|";
inline constexpr char ship_globals_script[] = "window.__KORVANE_SHIP__ = 3; window.__KORVANE_TOAST__ = true;";

// Where the ship hands the page's notification requests (titles starting "Korvane toast|").
class ShipToastRequests {
 public:
  virtual ~ShipToastRequests() = default;
  // Main thread; must not wait.
  virtual void request(app::App& app, const std::string& title) = 0;
  // A new ship window was built. Any thread.
  virtual void window_built() = 0;
};

// Sets `__KORVANE_NOTIFICATIONS__` to the mode word and tells the page, only when it changed.
std::string notification_mode_script(app::NotificationMode mode);

// What the process remembers of the ship across its windows, filled from the settings on first
// use. Lock order: before Shared.
struct ShipState {
  bool initialised = false;
  std::optional<ShipCorner> corner;
  std::optional<ShipOpenSize> open_size;
  util::MonoTime suppress_until{};  // moves and resizes before it were ours
  bool changed = false;             // corner or open size not saved since they changed
  ShipMode mode = ShipMode::closed;
};

class ShipWindow final : public ShipControl {
 public:
  ShipWindow() = default;
  ShipWindow(const ShipWindow&) = delete;
  ShipWindow& operator=(const ShipWindow&) = delete;

  // The desktop the ship's links go through, and where notification requests go (none: they
  // are dropped). Called once while wiring, before any window exists.
  void connect(Desktop& desktop, ShipToastRequests* toasts);

  // --- ShipControl
  std::expected<void, std::string> set_enabled(app::App& app, bool on) override;
  void show_notification_mode(app::App& app, app::NotificationMode mode) override;

  // Shows the ship window, building it (invisible until the page's first mode) when it does not
  // exist. A window that cannot be built is left out.
  void open(app::App& app);

  // The window's handlers, on the main thread. What takes the Shared lock or writes the settings
  // (the title commands, the mode a loaded page gets) goes on to the command lane: a client
  // request may hold Shared for seconds, and the windows must not wait for it.
  void on_title(app::App& app, const std::string& title);
  void on_window_event(app::App& app, const platform::WindowEvent& event);
  void on_page_load(app::App& app, platform::PageLoadPhase phase, const std::string& url, bool signing_in);
  // The window's own navigations (its frames' never come here): allows the ship page and sign-in
  // pages; refuses everything else, and hands it on only when the user's input started it.
  bool on_navigation(app::App& app, const platform::Navigation& navigation, std::atomic<bool>& signing_in);
  platform::NewWindowAnswer on_new_window(app::App& app, const std::string& url, bool signing_in);

  // A title command of the ship page ("Korvane ship|" and the command), on the command lane.
  void run_command(app::App& app, std::string_view command);
  // Sizes, places and shapes the window for the mode. Not on the main thread.
  void apply_mode(app::App& app, ShipMode mode);
  // Writes a changed corner and open size to the settings file; a failed write is dropped. Not
  // on the main thread.
  void save_geometry(app::App& app);

  ShipState state(app::App& app);

 private:
  std::unique_lock<std::mutex> lock_state(app::App& app);
  platform::WindowSpec window_spec(app::App& app, std::shared_ptr<std::atomic<bool>> signing_in);

  std::mutex mutex_;
  ShipState state_;
  Desktop* desktop_ = nullptr;
  ShipToastRequests* toasts_ = nullptr;
};

// set_ship: the setting saved and the window opened or removed, then the state snapshot.
void add_ship_commands(app::CommandBodies& bodies, ShipControl& ship);

}  // namespace korvane::desktop
