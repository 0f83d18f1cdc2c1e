/*
 * Turns the titles a web page sets into moves, sizes and shapes of its window. A drag starts at
 * once and a toast title goes to `toasts_`; the other commands queue in order for run_command,
 * which saves the last geometry, records the new mode and applies it. Window events flow the other
 * way: they note the user's corner and size in `state_`, under `mutex_`, and a later save writes
 * them to the settings. A flag shared by one window's handlers tracks sign-in.
 */
#include "desktop/ship_window.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/commands.h"
#include "app/settings_change.h"
#include "app/state_observer.h"
#include "app/state_snapshot.h"
#include "app/task_runtime.h"
#include "context/app_context.h"
#include "desktop/chat_window.h"
#include "desktop/desktop.h"
#include "desktop/navigation.h"
#include "desktop/portal.h"
#include "util/log.h"

namespace korvane::desktop {

namespace {

constexpr util::Logger log("ship");
// Window events can arrive after the call that caused them, so apply_mode has them ignored for
// this long.
constexpr auto suppress_span = std::chrono::milliseconds(500);

app::NotificationMode stored_mode(app::App& app) {
  return app.shared.lock()->settings.notification_mode;
}

bool shows_ship_page(app::App& app) {
  auto url = app.platform.shell.current_url(ship_label);
  return url && is_ship_page(app.context, *url);
}

// These edges all leave the bottom-right corner where it is, and that corner is what the placement
// is remembered by.
std::optional<platform::ResizeEdge> resize_edge_for(std::string_view command) {
  if (command == "resize-n") return platform::ResizeEdge::north;
  if (command == "resize-w") return platform::ResizeEdge::west;
  if (command == "resize-nw") return platform::ResizeEdge::north_west;
  return std::nullopt;
}

// Adds in 64 bits because the int32_t sum could overflow: 2,000,000,000 + 200,000,000 gives
// 2,200,000,000, which a double still holds exactly when saturate_i32 narrows it.
int32_t saturating_sum(int32_t a, int32_t b) {
  return saturate_i32(static_cast<double>(int64_t{a} + int64_t{b}));
}

}  // namespace

std::string notification_mode_script(app::NotificationMode mode) {
  // The JSON dump adds the quotes and escapes, so the word can stand in the script as a string
  // literal.
  const std::string word = nlohmann::json(std::string(app::notification_mode_word(mode))).dump();
  return "if (window.__KORVANE_NOTIFICATIONS__ !== " + word +
         ") { window.__KORVANE_NOTIFICATIONS__ = " + word +
         "; window.dispatchEvent(new Event('studio-notification-mode')); }";
}

void ShipWindow::connect(Desktop& desktop, ShipToastRequests* toasts) {
  desktop_ = &desktop;
  toasts_ = toasts;
}

// Returns with `mutex_` held, for as long as the caller keeps the result. The first call also
// takes Shared while holding it, so a caller must not hold Shared already, nor `mutex_`, which is
// not recursive.
std::unique_lock<std::mutex> ShipWindow::lock_state(app::App& app) {
  std::unique_lock held(mutex_);
  if (!state_.initialised) {
    const auto s = app.shared.lock();
    state_.corner = s->settings.ship_corner;
    state_.open_size = s->settings.ship_open_size;
    // Events from this moment on count as the user's, since on_window_event skips just the times
    // before it.
    state_.suppress_until = app.clock.now();
    state_.changed = false;
    state_.mode = ShipMode::closed;
    state_.initialised = true;
  }
  return held;
}

ShipState ShipWindow::state(app::App& app) {
  auto held = lock_state(app);
  return state_;
}

std::expected<void, std::string> ShipWindow::set_enabled(app::App& app, bool on) {
  {
    // The block ends the Shared lock before open runs: open fills the state under `mutex_` and
    // then Shared, and would wait for itself here. A failed save returns before the window is
    // touched.
    auto s = app.shared.lock();
    if (!app::change_settings(app, *s, [on](app::AppSettings& a) { a.ship = on; }))
      return std::unexpected(std::string("settings_unavailable"));
  }
  auto& shell = app.platform.shell;
  if (on) {
    open(app);
  } else if (shell.has_window(ship_label)) {
    util::trace_ignored(log, shell.destroy(ship_label), "remove the ship");
  }
  app.observer.state_changed(app);
  return {};
}

void ShipWindow::show_notification_mode(app::App& app, app::NotificationMode mode) {
  // A sign-in page in the same window is not told. When the ship page loads again, on_page_load
  // sends it the stored mode.
  if (!app.platform.shell.has_window(ship_label) || !shows_ship_page(app)) return;
  util::trace_ignored(log,
                      app.platform.shell.evaluate_script(ship_label, notification_mode_script(mode),
                                                         platform::ScriptCause::program),
                      "notification mode");
}

// The handlers keep references to this object and to `app`, so both must outlive the window.
// `signing_in` is shared among them and belongs to this one window.
platform::WindowSpec ShipWindow::window_spec(app::App& app, std::shared_ptr<std::atomic<bool>> signing_in) {
  platform::WindowSpec spec;
  spec.label = ship_label;
  spec.content = platform::RemoteUrl{portal_base(app.context) + "/ship"};
  spec.title = "Korvane ship";
  spec.inner_size = {84, 84};
  spec.visible = false;
  spec.decorations = false;
  spec.resizable = false;
  spec.always_on_top = true;
  spec.focused = false;
  spec.skip_taskbar = true;
  spec.transparent = true;
  spec.shadow = false;
  spec.init_scripts.push_back(ship_globals_script);
  if (desktop_) {
    if (std::string audio = desktop_->parts.audio.page_script(app); !audio.empty())
      spec.frame_scripts.push_back(std::move(audio));
  }
  // Reading the mode may wait for Shared. The script holds the mode as it was when the window was
  // built, which is why on_page_load sends the current one again.
  spec.init_scripts.push_back(notification_mode_script(stored_mode(app)));
  auto& h = spec.handlers;
  // This handler gets the flag itself because it changes it; the others get its value at the time
  // of the call.
  h.on_navigation = [this, &app, signing_in](const platform::Navigation& navigation) {
    return on_navigation(app, navigation, *signing_in);
  };
  h.on_new_window = [this, &app, signing_in](const std::string& url) {
    return on_new_window(app, url, signing_in->load());
  };
  h.on_page_load = [this, &app, signing_in](platform::PageLoadPhase phase, const std::string& url) {
    on_page_load(app, phase, url, signing_in->load());
  };
  h.on_title = [this, &app](const std::string& title) { on_title(app, title); };
  h.on_window_event = [this, &app](const platform::WindowEvent& event) { on_window_event(app, event); };
  return spec;
}

void ShipWindow::open(app::App& app) {
  auto& shell = app.platform.shell;
  if (shell.has_window(ship_label)) {
    util::trace_ignored(log, shell.show(ship_label), "show the ship");
    return;
  }
  // Filled now, off the window's handlers: its first use reads the settings under Shared.
  (void)lock_state(app);
  // Stays invisible until the page asks for its first mode.
  auto built = shell.create_window(window_spec(app, std::make_shared<std::atomic<bool>>(false)));
  // A new toast target is made after a successful build, so clicks on notifications from an
  // earlier window do not reach this one.
  if (built && toasts_) toasts_->window_built();
  util::trace_ignored(log, built, "build the ship");
}

// The address is checked before the title is read, so a sign-in page shown in this window cannot
// give it commands.
void ShipWindow::on_title(app::App& app, const std::string& title) {
  if (!shows_ship_page(app)) {
    if (util::Logger::debug_enabled())
      log.debug("a title on another page: " + app.platform.shell.current_url(ship_label).value_or("(none)"));
    return;
  }
  if (title.starts_with(ship_toast_prefix)) {
    if (toasts_) toasts_->request(app, title);
    return;
  }
  if (!title.starts_with(ship_title_prefix)) return;
  // A string of its own, since the queued job runs after the title is gone. "Korvane ship|hide"
  // leaves "hide".
  std::string command = title.substr(std::char_traits<char>::length(ship_title_prefix));
  if (command == "drag") {
    // At once: it starts only while the press that asked for it is held, and it reads nothing
    // that a command in the queue could be changing.
    util::trace_ignored(log, app.platform.shell.start_drag(ship_label), "drag the ship");
    return;
  }
  if (!ship_mode_for_command(command) && command != "hide" && !resize_edge_for(command)) return;
  // In the order the page gave them, so that a resize sees the mode asked for before it.
  app.tasks.spawn_ordered([this, &app, command = std::move(command)] { run_command(app, command); });
}

void ShipWindow::run_command(app::App& app, std::string_view command) {
  auto& shell = app.platform.shell;
  if (auto mode = ship_mode_for_command(command)) {
    // Stores what the user did in the old mode before the new one moves the window.
    save_geometry(app);
    {
      auto held = lock_state(app);
      // The lock ends with this block because apply_mode takes the same mutex again.
      state_.mode = *mode;
    }
    apply_mode(app, *mode);
    auto visible = shell.is_visible(ship_label);
    // This is what first reveals a newly built window, after it has its place and size. If the
    // visibility cannot be read, nothing is shown.
    if (visible && !*visible) util::trace_ignored(log, shell.show(ship_label), "show the ship");
  } else if (command == "hide") {
    save_geometry(app);
    // Runs as a job of its own, outside the ordered lane. If the setting cannot be saved, the
    // window stays.
    app.tasks.spawn([this, &app] { (void)set_enabled(app, false); });
  } else if (auto edge = resize_edge_for(command)) {
    bool open = false;
    {
      auto held = lock_state(app);
      // Tests the mode the page asked for, not the size applied, so a window at the sign-in size
      // can still count as open.
      open = state_.mode == ShipMode::open;
    }
    if (open) util::trace_ignored(log, shell.start_resize_drag(ship_label, *edge), "resize the ship");
  }
}

void ShipWindow::apply_mode(app::App& app, ShipMode mode) {
  std::optional<ShipCorner> corner;
  std::optional<ShipOpenSize> open_size;
  {
    // Copies the values and lets go. The shell calls below wait for the main thread, where
    // on_window_event takes this same mutex; holding it across them could block both.
    auto held = lock_state(app);
    corner = state_.corner;
    open_size = state_.open_size;
  }
  auto& shell = app.platform.shell;
  auto placement = place_ship(mode, corner, open_size, shell.monitors(), shell.primary_monitor());
  if (!placement) return;
  // Called before the changes, to cover events that arrive during them, and again afterwards to
  // restart the span. If the calls took 300 ms, the first alone would leave just 200 ms for late
  // events.
  auto suppress = [&] {
    auto held = lock_state(app);
    state_.suppress_until = app.clock.now() + suppress_span;
  };
  suppress();
  const bool open = mode == ShipMode::open;
  // The open panel's minimum has to go before the window shrinks, or 340 by 400 would hold a
  // smaller mode back. For the open mode it is set after the window has grown.
  if (!open) util::trace_ignored(log, shell.set_min_inner_size(ship_label, std::nullopt), "minimum size");
  util::trace_ignored(log, shell.set_resizable(ship_label, open), "resizable");
  util::trace_ignored(log, shell.set_position(ship_label, placement->position), "position");
  // The placement is in physical pixels and the inner size in logical ones: 168 pixels at scale 2
  // become 84. A scale of zero or less counts as 1 to avoid a bad division.
  const double s = placement->scale > 0 ? placement->scale : 1.0;
  util::trace_ignored(
      log, shell.set_inner_size(ship_label, {placement->size.width / s, placement->size.height / s}), "size");
  if (open)
    util::trace_ignored(log, shell.set_min_inner_size(ship_label, platform::LogicalSize{340, 400}),
                        "minimum size");
  suppress();
  util::trace_ignored(log, shell.set_shape(ship_label, ship_shape(mode, placement->size, placement->scale)),
                      "shape");
}

void ShipWindow::on_window_event(app::App& app, const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::moved && event.kind != platform::WindowEventKind::resized)
    return;
  auto& shell = app.platform.shell;
  auto position = shell.outer_position(ship_label);
  auto size = shell.outer_size(ship_label);
  auto scale = shell.scale_factor(ship_label);
  // All three values are needed, so one failed reading drops the event and keeps the last corner
  // and size.
  if (!position || !size || !scale) return;
  auto held = lock_state(app);
  if (app.clock.now() < state_.suppress_until) return;
  // A window at (1000, 700) measuring 84 by 84 gives the corner (1084, 784). Keeping this point
  // lets modes of different sizes share it.
  state_.corner =
      ShipCorner{saturating_sum(position->x, size->width), saturating_sum(position->y, size->height)};
  // The size is kept in logical units, so 680 pixels at scale 2 are stored as 340. Other modes
  // must not overwrite the panel's size with their own.
  if (state_.mode == ShipMode::open)
    state_.open_size = ShipOpenSize{std::round(size->width / *scale), std::round(size->height / *scale)};
  state_.changed = true;
}

void ShipWindow::save_geometry(app::App& app) {
  std::optional<ShipCorner> corner;
  std::optional<ShipOpenSize> open_size;
  {
    std::unique_lock held(mutex_);
    if (!state_.initialised) {
      // lock_state takes the mutex itself, so it is released first. A state just filled from the
      // settings has nothing to save.
      held.unlock();
      (void)lock_state(app);
      return;
    }
    if (!state_.changed) return;
    // Cleared before the write, so a move that comes in meanwhile sets it again and is saved next
    // time.
    state_.changed = false;
    corner = state_.corner;
    open_size = state_.open_size;
  }
  // Shared is taken after `mutex_` is released, so a long wait here does not hold up
  // on_window_event on the main thread.
  auto s = app.shared.lock();
  util::trace_ignored(log,
                      app::change_settings(app, *s,
                                           [&](app::AppSettings& a) {
                                             a.ship_corner = corner;
                                             a.ship_open_size = open_size;
                                           }),
                      "save the ship's place");
}

void ShipWindow::on_page_load(app::App& app, platform::PageLoadPhase phase, const std::string& url,
                              bool signing_in) {
  if (phase == platform::PageLoadPhase::finished) {
    if (!is_ship_page(app.context, url)) return;
    if (desktop_) desktop_->parts.audio.route(app, ship_label);
    app.tasks.spawn_ordered([&app] {
      util::trace_ignored(
          log,
          app.platform.shell.evaluate_script(ship_label, notification_mode_script(stored_mode(app)),
                                             platform::ScriptCause::program),
          "notification mode");
    });
    return;
  }
  if (!signing_in) return;
  // Sign-in is known to be under way here, hence the fixed true.
  const NavKind kind = classify_navigation(app.context, url, true);
  // The sign-in size; the page's mode stays what it asked for.
  if (kind == NavKind::login || kind == NavKind::auth_step)
    app.tasks.spawn_ordered([this, &app] { apply_mode(app, ShipMode::auth); });
}

// Keeps the sign-in flag: a login page sets it, an auth step leaves it alone, and the ship page
// clears it. The flag also feeds the classification of the next address.
bool ShipWindow::on_navigation(app::App& app, const platform::Navigation& navigation,
                               std::atomic<bool>& signing_in) {
  const std::string& url = navigation.url;
  const NavKind kind = classify_navigation(app.context, url, signing_in.load());
  switch (kind) {
    case NavKind::ship_page:
      signing_in = false;
      return true;
    case NavKind::login:
      signing_in = true;
      return true;
    case NavKind::auth_step:
      return true;
    case NavKind::portal:
    case NavKind::external:
    case NavKind::refused:
      break;
  }
  // A script that sends the page elsewhere by itself opens no window and no browser.
  if (desktop_ && navigation.user_gesture) handle_outside_navigation(app, *desktop_, kind, url);
  // False cancels the navigation in this window, whether or not the address was handed on.
  return false;
}

platform::NewWindowAnswer ShipWindow::on_new_window(app::App& app, const std::string& url, bool signing_in) {
  if (desktop_)
    handle_outside_navigation(app, *desktop_, classify_navigation(app.context, url, signing_in), url);
  return platform::NewWindowAnswer::deny;
}

// The command keeps a reference to `ship`, which must outlive `bodies`.
void add_ship_commands(app::CommandBodies& bodies, ShipControl& ship) {
  bodies.add(
      "set_ship", [&ship](app::App& a, const nlohmann::json& args, const app::Caller&) -> app::CommandAnswer {
        const auto on = args.find("on");
        // A missing or non-boolean "on" counts as false, so {} and {"on": 1} both turn the ship
        // off.
        if (auto done = ship.set_enabled(a, on != args.end() && on->is_boolean() && on->get<bool>()); !done)
          return std::unexpected(std::move(done.error()));
        return app::state_snapshot(a);
      });
}

}  // namespace korvane::desktop
