// The ship window: where it stands in each mode, its shapes, the page's title commands, what it
// remembers of the user's moves and when it writes them down, sign-in, on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "app/data_folder.h"
#include "app/settings_change.h"
#include "desktop/desktop.h"
#include "desktop/popouts.h"
#include "desktop/ship_window.h"
#include "desktop/toasts.h"
#include "test_app.h"

namespace korvane {
namespace {

using desktop::ShipMode;
using platform::LogicalSize;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::Rect;
using platform::ShapePart;
using platform::WindowEvent;
using platform::WindowEventKind;

Monitor monitor(std::string name, Rect work, double scale = 1.0, bool primary = false) {
  return Monitor{std::move(name), work, work, scale, primary};
}

const Monitor main_screen = monitor("main", {0, 0, 1920, 1040}, 1.0, true);
const Monitor right_screen = monitor("right", {1920, 0, 1280, 1024});

TEST(ShipPlacement, TheTable) {
  using Corner = std::optional<desktop::ShipCorner>;
  using Size = std::optional<desktop::ShipOpenSize>;
  struct Case {
    const char* what;
    ShipMode mode;
    Corner corner;
    Size open_size;
    std::vector<Monitor> monitors;
    std::optional<desktop::ShipPlacement> want;
  } cases[] = {
      {"no remembered corner: 12 px in from the primary's bottom-right",
       ShipMode::closed,
       {},
       {},
       {right_screen, main_screen},
       desktop::ShipPlacement{{1824, 944}, {84, 84}, 1.0}},
      {"pop", ShipMode::pop, {}, {}, {main_screen}, desktop::ShipPlacement{{1488, 608}, {420, 420}, 1.0}},
      {"open without a remembered size",
       ShipMode::open,
       {},
       {},
       {main_screen},
       desktop::ShipPlacement{{1448, 268}, {460, 760}, 1.0}},
      {"open with a remembered size",
       ShipMode::open,
       {},
       desktop::ShipOpenSize{500.4, 600.5},
       {main_screen},
       desktop::ShipPlacement{{1408, 427}, {500, 601}, 1.0}},
      {"auth ignores the remembered size",
       ShipMode::auth,
       {},
       desktop::ShipOpenSize{500, 600},
       {main_screen},
       desktop::ShipPlacement{{1448, 268}, {460, 760}, 1.0}},
      {"a corner on the other monitor",
       ShipMode::closed,
       desktop::ShipCorner{3000, 900},
       {},
       {main_screen, right_screen},
       desktop::ShipPlacement{{2916, 816}, {84, 84}, 1.0}},
      {"a corner on no monitor: the primary's default",
       ShipMode::closed,
       desktop::ShipCorner{5000, 5000},
       {},
       {main_screen, right_screen},
       desktop::ShipPlacement{{1824, 944}, {84, 84}, 1.0}},
      {"on the right monitor's left edge: the main one's right edge",
       ShipMode::closed,
       desktop::ShipCorner{1920, 500},
       {},
       {right_screen, main_screen},
       desktop::ShipPlacement{{1824, 416}, {84, 84}, 1.0}},
      {"on the right monitor's top edge: no monitor",
       ShipMode::closed,
       desktop::ShipCorner{2500, 0},
       {},
       {right_screen, main_screen},
       desktop::ShipPlacement{{1824, 944}, {84, 84}, 1.0}},
      {"on the right monitor's bottom-right: clamped inside its margins",
       ShipMode::closed,
       desktop::ShipCorner{3200, 1024},
       {},
       {main_screen, right_screen},
       desktop::ShipPlacement{{3104, 928}, {84, 84}, 1.0}},
      {"a corner near the top-left is held at the margins",
       ShipMode::pop,
       desktop::ShipCorner{50, 60},
       {},
       {main_screen},
       desktop::ShipPlacement{{12, 12}, {420, 420}, 1.0}},
      {"an open size larger than the work area",
       ShipMode::open,
       {},
       desktop::ShipOpenSize{5000, 5000},
       {main_screen},
       desktop::ShipPlacement{{12, 12}, {1896, 1016}, 1.0}},
      {"a work area of width 0",
       ShipMode::closed,
       {},
       {},
       {monitor("thin", {100, 0, 0, 1040}, 1.0, true)},
       desktop::ShipPlacement{{99, 944}, {1, 84}, 1.0}},
      {"a work area one pixel high",
       ShipMode::pop,
       {},
       {},
       {monitor("low", {0, 0, 1920, 1}, 1.0, true)},
       desktop::ShipPlacement{{1488, 0}, {420, 1}, 1.0}},
      {"scale 1.5",
       ShipMode::closed,
       {},
       {},
       {monitor("hi", {0, 0, 2880, 1560}, 1.5, true)},
       desktop::ShipPlacement{{2736, 1416}, {126, 126}, 1.5}},
      {"scale 1.5, open",
       ShipMode::open,
       {},
       {},
       {monitor("hi", {0, 0, 2880, 1560}, 1.5, true)},
       desktop::ShipPlacement{{2172, 402}, {690, 1140}, 1.5}},
      {"halves round away from zero",
       ShipMode::closed,
       {},
       {},
       {monitor("odd", {0, 0, 1920, 1040}, 1.125, true)},
       desktop::ShipPlacement{{1811, 931}, {95, 95}, 1.125}},
      {"no primary and no matching corner: nothing",
       ShipMode::closed,
       desktop::ShipCorner{9000, 9000},
       {},
       {},
       std::nullopt},
      {"a corner at the far end of the coordinates",
       ShipMode::closed,
       desktop::ShipCorner{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
       {},
       {main_screen},
       desktop::ShipPlacement{{1824, 944}, {84, 84}, 1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Monitor> primary;
    for (const auto& m : c.monitors)
      if (m.primary) primary = m;
    EXPECT_EQ(desktop::place_ship(c.mode, c.corner, c.open_size, c.monitors, primary), c.want);
  }
}

TEST(ShipPlacement, ShapesPerMode) {
  using K = ShapePart::Kind;
  EXPECT_EQ(desktop::ship_shape(ShipMode::closed, {84, 84}, 1.0),
            (platform::WindowShape{{K::ellipse, {11, 11, 70, 70}, 0}}));
  EXPECT_EQ(
      desktop::ship_shape(ShipMode::badge, {84, 84}, 1.0),
      (platform::WindowShape{{K::ellipse, {11, 11, 70, 70}, 0}, {K::rounded_rect, {35, 9, 48, 31}, 11}}));
  EXPECT_EQ(desktop::ship_shape(ShipMode::closed, {126, 126}, 1.5),
            (platform::WindowShape{{K::ellipse, {16, 16, 105, 105}, 0}}));
  for (ShipMode m : {ShipMode::pop, ShipMode::open, ShipMode::auth})
    EXPECT_TRUE(desktop::ship_shape(m, {420, 420}, 1.0).empty());
}

TEST(ShipScripts, NotificationModeScriptIsExact) {
  EXPECT_EQ(desktop::notification_mode_script(app::NotificationMode::windows),
            "if (window.__KORVANE_NOTIFICATIONS__ !== \"windows\") { window.__KORVANE_NOTIFICATIONS__ = "
            "\"windows\"; window.dispatchEvent(new Event('studio-notification-mode')); }");
}

struct ToastsDouble final : desktop::ShipToastRequests {
  std::vector<std::string> titles;
  int built = 0;
  void request(app::App&, const std::string& title) override { titles.push_back(title); }
  void window_built() override { ++built; }
};

// The ship on the fake shell, wired to a desktop whose other surfaces are doubles.
struct ShipRig {
  test::TestApp t{test::ClientServices::doubled};
  desktop::ShipWindow ship;
  desktop::PopoutViewers popouts;
  desktop::Desktop desktop{
      desktop::DesktopParts{ship, popouts, t.doubles.surfaces, t.doubles.agents, t.doubles.live}};
  ToastsDouble toasts;

  ShipRig() {
    ship.connect(desktop, &toasts);
    popouts.connect(desktop);
    t.shell.set_monitors({main_screen, right_screen});
    desktop::add_ship_commands(t.app.commands, ship);
  }
  ~ShipRig() { t.tasks.join(); }

  std::string portal(const std::string& rest) const {
    return "https://" + t.context.service_host + "/portal" + rest;
  }
  std::string ship_url() const { return portal("/ship"); }
  std::optional<platform::fake::FakeShell::Window> window() { return t.shell.window("ship"); }
  // The page sets its title; what the title asks for is done on the command lane.
  void title(const std::string& text) {
    t.shell.deliver_title("ship", text);
    t.settle_commands();
  }
  void page_load(platform::PageLoadPhase phase, const std::string& url) {
    t.shell.deliver_page_load("ship", phase, url);
    t.settle_commands();
  }
  // The user (not the program) moves and sizes the window, after the quiet time of a mode.
  void user_moves(PhysicalPosition at, std::optional<LogicalSize> size = std::nullopt) {
    t.clock.advance(std::chrono::milliseconds(501));
    (void)t.shell.set_position("ship", at);
    if (size) (void)t.shell.set_inner_size("ship", *size);
  }
  app::AppSettings saved() { return app::load_settings(t.environment); }
};

struct ShipTest : ::testing::Test, ShipRig {};

TEST_F(ShipTest, BuildsTheWindowAsTheTableSays) {
  t.doubles.surfaces.audio_script = "/* audio */";
  t.shared.lock()->settings.notification_mode = app::NotificationMode::off;
  ship.open(t.app);
  auto w = window();
  ASSERT_TRUE(w);
  EXPECT_EQ(std::get<platform::RemoteUrl>(w->spec.content).url, ship_url());
  EXPECT_EQ(w->spec.title, "Korvane ship");
  EXPECT_EQ(w->spec.inner_size, (LogicalSize{84, 84}));
  EXPECT_FALSE(w->spec.visible);
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->spec.decorations);
  EXPECT_FALSE(w->spec.resizable);
  EXPECT_TRUE(w->spec.always_on_top);
  EXPECT_FALSE(w->spec.focused);       // when it shows,
  EXPECT_TRUE(w->spec.accepts_focus);  // but it takes it for a click or a notification's
  EXPECT_TRUE(w->spec.skip_taskbar);
  EXPECT_TRUE(w->spec.transparent);
  EXPECT_FALSE(w->spec.shadow);
  EXPECT_FALSE(w->spec.maximized);
  EXPECT_EQ(w->spec.init_scripts,
            (std::vector<std::string>{"window.__KORVANE_SHIP__ = 3; window.__KORVANE_TOAST__ = true;",
                                      desktop::notification_mode_script(app::NotificationMode::off)}));
  EXPECT_EQ(w->spec.frame_scripts, std::vector<std::string>{"/* audio */"});
  // A second open only shows the window it has.
  ship.open(t.app);
  EXPECT_EQ(t.shell.count("create_window", "ship"), 1u);
  EXPECT_TRUE(window()->visible);
}

TEST_F(ShipTest, ModeCommandsSizePlaceShapeAndShow) {
  ship.open(t.app);
  title("Korvane ship|closed");
  auto w = window();
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->position, (PhysicalPosition{1824, 944}));
  EXPECT_EQ(w->inner, (PhysicalSize{84, 84}));
  EXPECT_EQ(w->shape.size(), 1u);
  EXPECT_FALSE(w->spec.resizable);

  title("Korvane ship|closed-badge");
  EXPECT_EQ(window()->shape.size(), 2u);

  title("Korvane ship|open");
  w = window();
  EXPECT_EQ(w->inner, (PhysicalSize{460, 760}));
  EXPECT_EQ(w->position, (PhysicalPosition{1448, 268}));
  EXPECT_TRUE(w->spec.resizable);
  EXPECT_EQ(w->spec.min_inner_size, (LogicalSize{340, 400}));
  EXPECT_TRUE(w->shape.empty());
  EXPECT_EQ(ship.state(t.app).mode, ShipMode::open);

  title("Korvane ship|pop");
  w = window();
  EXPECT_EQ(w->inner, (PhysicalSize{420, 420}));
  EXPECT_FALSE(w->spec.resizable);
  EXPECT_FALSE(w->spec.min_inner_size);
}

TEST_F(ShipTest, TitlesThatAreNotCommands) {
  struct Case {
    const char* what;
    std::string url;
    std::string title;
  } cases[] = {
      {"capital O", ship_url(), "Korvane ship|Open"},
      {"a blank after the command", ship_url(), "Korvane ship|open "},
      {"no command", ship_url(), "Korvane ship|"},
      {"another prefix", ship_url(), "Korvane ships|open"},
      {"a query on the ship address", ship_url() + "?x=1", "Korvane ship|open"},
      {"a bare query mark", ship_url() + "?", "Korvane ship|open"},
      {"another portal page", portal("/messages"), "Korvane ship|open"},
      {"a toast request on another page", portal("/messages"), "Korvane toast|{\"id\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShipRig fresh;
    fresh.ship.open(fresh.t.app);
    fresh.t.shell.set_url("ship", c.url);
    fresh.title(c.title);
    EXPECT_FALSE(fresh.window()->visible);
    EXPECT_EQ(fresh.t.shell.count("set_position"), 0u);
    EXPECT_TRUE(fresh.toasts.titles.empty());
  }
  // The address that cannot be read ignores the title too; a fragment still counts as the page.
  ShipRig unread;
  unread.ship.open(unread.t.app);
  unread.t.shell.set_url_unavailable("ship", true);
  unread.title("Korvane ship|open");
  EXPECT_FALSE(unread.window()->visible);
  unread.t.shell.set_url_unavailable("ship", false);
  unread.t.shell.set_url("ship", unread.ship_url() + "#top");
  unread.title("Korvane ship|open");
  EXPECT_TRUE(unread.window()->visible);
}

TEST_F(ShipTest, ToastRequestsGoToTheNotifications) {
  ship.open(t.app);
  title("Korvane toast|{\"id\":\"x\"}");
  EXPECT_EQ(toasts.titles, (std::vector<std::string>{"Korvane toast|{\"id\":\"x\"}"}));
  EXPECT_FALSE(window()->visible);
}

TEST_F(ShipTest, DragAndResizeOnlyInOpenMode) {
  ship.open(t.app);
  // The page asks from its handler of a press; the shell starts each only while that press holds.
  auto pressed = [&](const std::string& text) {
    t.shell.press_button("ship");
    title(text);
  };
  pressed("Korvane ship|drag");
  EXPECT_EQ(window()->move_drags, 1);
  for (const char* mode : {"closed", "closed-badge", "pop"}) {
    title(std::string("Korvane ship|") + mode);
    pressed("Korvane ship|resize-n");
    pressed("Korvane ship|resize-nw");
  }
  EXPECT_TRUE(window()->resize_drags.empty());
  title("Korvane ship|open");
  pressed("Korvane ship|resize-n");
  pressed("Korvane ship|resize-w");
  pressed("Korvane ship|resize-nw");
  pressed("Korvane ship|resize-ne");
  using E = platform::ResizeEdge;
  EXPECT_EQ(window()->resize_drags, (std::vector<E>{E::north, E::west, E::north_west}));
  // A sign-in page gives the window the Auth size; the page's mode stays Open.
  t.shell.deliver_navigation("ship", "https://" + t.context.service_host + "/auth/login", false);
  page_load(platform::PageLoadPhase::started, "https://" + t.context.service_host + "/auth/login");
  EXPECT_EQ(window()->inner, (PhysicalSize{460, 760}));
  EXPECT_FALSE(window()->spec.resizable);
  t.shell.set_url("ship", ship_url());
  pressed("Korvane ship|resize-w");
  EXPECT_EQ(window()->resize_drags.size(), 4u);
}

TEST_F(ShipTest, RecordsTheUsersMovesButNotItsOwn) {
  ship.open(t.app);
  title("Korvane ship|pop");
  // The moves and resizes of the mode command itself, and any within 500 ms, are not the user's.
  t.clock.advance(std::chrono::milliseconds(499));
  (void)t.shell.set_position("ship", {100, 100});
  EXPECT_FALSE(ship.state(t.app).changed);
  EXPECT_FALSE(ship.state(t.app).corner);

  // A resize in Pop records only the corner.
  user_moves({200, 300}, LogicalSize{430, 440});
  auto s = ship.state(t.app);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.corner, (desktop::ShipCorner{630, 740}));
  EXPECT_FALSE(s.open_size);

  // In Open the size is kept in logical pixels, rounded.
  title("Korvane ship|open");
  t.shell.set_monitors({monitor("hi", {0, 0, 2880, 1560}, 1.5, true)});
  user_moves({10, 20}, LogicalSize{500.6, 601});
  s = ship.state(t.app);
  EXPECT_EQ(s.corner, (desktop::ShipCorner{10 + 751, 20 + 902}));
  EXPECT_EQ(s.open_size, (desktop::ShipOpenSize{501, 601}));

  // Other events change nothing.
  WindowEvent focus;
  focus.label = "ship";
  focus.kind = WindowEventKind::focused;
  ship.on_window_event(t.app, focus);
  EXPECT_EQ(ship.state(t.app).corner, s.corner);
}

TEST_F(ShipTest, SavesTheGeometryOnlyBeforeModeCommandsAndHide) {
  ship.open(t.app);
  title("Korvane ship|open");
  user_moves({1000, 100}, LogicalSize{400, 500});
  // Moves alone are not written down.
  EXPECT_FALSE(saved().ship_corner);

  title("Korvane ship|open");
  auto settings = saved();
  EXPECT_EQ(settings.ship_corner, (std::array<int32_t, 2>{1400, 600}));
  EXPECT_EQ(settings.ship_open_size, (std::array<double, 2>{400, 500}));
  EXPECT_EQ(t.shared.lock()->settings.ship_corner, settings.ship_corner);
  EXPECT_FALSE(ship.state(t.app).changed);
  // The corner is kept: the window's bottom-right stays where the user left it.
  auto w = window();
  EXPECT_EQ(w->position.x + w->inner.width, 1400);
  EXPECT_EQ(w->position.y + w->inner.height, 600);

  // A failed write is dropped and not tried again until the window moves.
  user_moves({900, 100});
  std::filesystem::remove(app::settings_path(t.environment));
  std::filesystem::create_directory(app::settings_path(t.environment));
  title("Korvane ship|pop");
  EXPECT_FALSE(ship.state(t.app).changed);
  EXPECT_EQ(t.shared.lock()->settings.ship_corner, (std::array<int32_t, 2>{1400, 600}));
  std::filesystem::remove(app::settings_path(t.environment));
  title("Korvane ship|pop");
  EXPECT_FALSE(std::filesystem::exists(app::settings_path(t.environment)));

  // "hide" saves, then turns the ship off.
  user_moves({700, 100});
  title("Korvane ship|hide");
  t.tasks.join();
  settings = saved();
  EXPECT_EQ(settings.ship_corner, (std::array<int32_t, 2>{1120, 520}));
  EXPECT_FALSE(settings.ship);
  EXPECT_FALSE(t.shell.has_window("ship"));
}

TEST_F(ShipTest, FirstUseReadsTheSettingsAndAReopenedShipKeepsTheState) {
  t.shared.lock()->settings.ship_corner = std::array<int32_t, 2>{3000, 900};
  t.shared.lock()->settings.ship_open_size = std::array<double, 2>{500, 600};
  ship.open(t.app);
  title("Korvane ship|open");
  EXPECT_EQ(window()->position, (PhysicalPosition{2500, 300}));
  ASSERT_TRUE(ship.set_enabled(t.app, false));
  EXPECT_FALSE(t.shell.has_window("ship"));
  ASSERT_TRUE(ship.set_enabled(t.app, true));
  EXPECT_EQ(ship.state(t.app).mode, ShipMode::open);
  EXPECT_FALSE(window()->visible);  // until the page's next mode command
  EXPECT_TRUE(saved().ship);
}

TEST_F(ShipTest, SetShipFailsWithoutChangingAnything) {
  ship.open(t.app);
  test::write_file(t.data(), "not a folder");
  auto r = t.call("set_ship", {{"on", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "settings_unavailable");
  EXPECT_TRUE(t.shell.has_window("ship"));
  EXPECT_TRUE(t.shared.lock()->settings.ship);
  EXPECT_EQ(t.doubles.observer.changes.load(), 0);
}

TEST_F(ShipTest, SetShipAnswersTheSnapshotAndRefreshes) {
  auto r = t.call("set_ship", {{"on", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["settings"]["ship"], true);
  EXPECT_TRUE(t.shell.has_window("ship"));
  EXPECT_EQ(t.doubles.observer.changes.load(), 1);
  r = t.call("set_ship", {{"on", false}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["settings"]["ship"], false);
  EXPECT_FALSE(t.shell.has_window("ship"));
}

TEST_F(ShipTest, SignInStaysInTheWindow) {
  ship.open(t.app);
  const std::string login = "https://" + t.context.service_host + "/auth/login?next=/portal";
  const std::string callback = "https://" + t.context.service_host + "/auth/openauth/callback";
  // Before signing in, the callback is an outside page: refused here, opened in the browser.
  EXPECT_FALSE(t.shell.deliver_navigation("ship", callback, true));
  EXPECT_EQ(t.shell.opened_urls(), (std::vector<std::string>{callback}));
  // A page load before the login counts for nothing.
  page_load(platform::PageLoadPhase::started, login);
  EXPECT_EQ(t.shell.count("set_position"), 0u);

  EXPECT_TRUE(t.shell.deliver_navigation("ship", login, true));
  page_load(platform::PageLoadPhase::started, login);
  EXPECT_EQ(window()->inner, (PhysicalSize{460, 760}));
  EXPECT_FALSE(window()->visible);  // the page has not asked for a mode yet
  EXPECT_EQ(ship.state(t.app).mode, ShipMode::closed);
  EXPECT_TRUE(t.shell.deliver_navigation("ship", callback, true));
  EXPECT_FALSE(t.shell.deliver_navigation("ship", "https://unrelated.example/", true));
  EXPECT_EQ(t.shell.opened_urls().size(), 1u);  // refused while signing in, and opened nowhere
  EXPECT_TRUE(t.shell.deliver_navigation("ship", ship_url(), true));
  // The flag is gone: the callback is an outside page again.
  EXPECT_FALSE(t.shell.deliver_navigation("ship", callback, true));
}

TEST_F(ShipTest, LinksLeaveTheShipPage) {
  ship.open(t.app);
  EXPECT_FALSE(t.shell.deliver_navigation("ship", portal("/machines"), true));
  EXPECT_EQ(t.shell.deliver_new_window("ship", "https://elsewhere.example/a"),
            platform::NewWindowAnswer::deny);
  t.tasks.join();
  EXPECT_TRUE(t.shell.has_window("chat"));
  EXPECT_EQ(t.shell.window("chat")->url, portal("/machines"));
  EXPECT_EQ(t.shell.opened_urls(), (std::vector<std::string>{"https://elsewhere.example/a"}));
  EXPECT_EQ(t.shell.window("ship")->url, ship_url());
}

// What a navigation of the ship page made open elsewhere, once the jobs it started have run.
std::string opened_elsewhere(ShipRig& rig) {
  rig.t.tasks.join();
  std::string out;
  if (rig.t.shell.has_window("chat")) out += "chat ";
  for (const auto& label : rig.t.shell.window_labels())
    if (label.starts_with(desktop::viewer_label_prefix)) out += "viewer ";
  for (const auto& url : rig.t.shell.opened_urls()) out += "browser:" + url + " ";
  return out;
}

// Only the user's click or key sends a page elsewhere: a script's navigation of its own is
// refused and opens no viewer, chat window or browser. Sign-in pages and the ship page load
// either way.
TEST_F(ShipTest, NavigationsTheUserDidNotStartOpenNothing) {
  const std::string host = "https://" + t.context.service_host;
  struct Case {
    const char* what;
    std::string url;
    bool allowed;
    std::string opened_by_a_click;
  } cases[] = {
      {"a portal page", portal("/machines"), false, "chat "},
      {"a media popout", portal("/media/view#m1"), false, "viewer "},
      {"a report popout", portal("/reports/studio?reader=1&popout=1&report=r1"), false, "viewer "},
      {"another site", "https://elsewhere.example/a", false, "browser:https://elsewhere.example/a "},
      {"the login page", host + "/auth/login", true, ""},
      {"the ship page", ship_url() + "#top", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool gesture : {false, true}) {
      ShipRig fresh;
      fresh.ship.open(fresh.t.app);
      EXPECT_EQ(fresh.t.shell.deliver_navigation("ship", c.url, gesture), c.allowed);
      EXPECT_EQ(opened_elsewhere(fresh), gesture ? c.opened_by_a_click : "")
          << (gesture ? "clicked" : "script");
    }
  }
}

// A client request may hold Shared for seconds (27 s while the client restarts): the ship's
// handlers on the main thread hand what needs it to the command lane and return at once.
TEST_F(ShipTest, TitlesAndLoadsDoNotWaitForTheSharedLock) {
  t.shared.lock()->settings.notification_mode = app::NotificationMode::off;
  ship.open(t.app);
  title("Korvane ship|open");
  user_moves({1000, 100}, LogicalSize{400, 500});  // the next mode command writes it down

  std::promise<void> holding, release;
  std::thread client_request([&] {
    auto held = t.shared.lock();
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  auto handlers = std::async(std::launch::async, [&] {
    t.shell.deliver_title("ship", "Korvane ship|pop");
    t.shell.deliver_page_load("ship", platform::PageLoadPhase::finished, ship_url());
  });
  const bool returned = handlers.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a ship handler waited for the Shared lock";
  // A drag starts while its press is held, not once the commands queued before it have run.
  t.shell.press_button("ship");
  t.shell.deliver_title("ship", "Korvane ship|drag");
  EXPECT_EQ(window()->move_drags, 1);
  // Nothing of it is done while the lock is held.
  EXPECT_FALSE(saved().ship_corner);
  EXPECT_EQ(window()->inner, (PhysicalSize{400, 500}));
  release.set_value();
  client_request.join();
  handlers.wait();

  t.settle_commands();
  EXPECT_EQ(saved().ship_corner, (std::array<int32_t, 2>{1400, 600}));
  EXPECT_EQ(window()->inner, (PhysicalSize{420, 420}));
  EXPECT_EQ(window()->evaluated,
            (std::vector<std::string>{desktop::notification_mode_script(app::NotificationMode::off)}));
}

TEST_F(ShipTest, FinishedLoadsRouteAudioAndGiveTheCurrentMode) {
  ship.open(t.app);
  t.shared.lock()->settings.notification_mode = app::NotificationMode::windows;
  page_load(platform::PageLoadPhase::finished, portal("/messages"));
  EXPECT_TRUE(window()->evaluated.empty());
  page_load(platform::PageLoadPhase::finished, ship_url());
  EXPECT_EQ(window()->evaluated,
            (std::vector<std::string>{desktop::notification_mode_script(app::NotificationMode::windows)}));
  EXPECT_EQ(t.doubles.log.calls("audio_route:"), (std::vector<std::string>{"audio_route:ship"}));
  // A changed mode reaches the ship page, and only the ship page.
  ship.show_notification_mode(t.app, app::NotificationMode::off);
  t.shell.set_url("ship", portal("/messages"));
  ship.show_notification_mode(t.app, app::NotificationMode::brief);
  EXPECT_EQ(window()->evaluated.back(), desktop::notification_mode_script(app::NotificationMode::off));
}

// The mode chosen in the settings page or the tray reaches a ship page already open; a mode that
// could not be saved does not.
TEST_F(ShipTest, AChangedNotificationModeReachesTheOpenShipPage) {
  t.doubles.observer.forward = &desktop;
  ship.open(t.app);
  t.shell.set_url("ship", ship_url());
  const std::vector<std::string> scripts = {desktop::notification_mode_script(app::NotificationMode::windows),
                                            desktop::notification_mode_script(app::NotificationMode::off)};
  ASSERT_TRUE(t.call("set_notification_mode", {{"mode", "windows"}}));
  EXPECT_EQ(window()->evaluated, std::vector<std::string>(scripts.begin(), scripts.begin() + 1));
  app::set_notification_mode_from_tray(t.app, app::NotificationMode::off);
  EXPECT_EQ(window()->evaluated, scripts);

  // The data folder is a file: nothing can be saved.
  std::filesystem::remove_all(t.data());
  test::write_file(t.data(), "not a folder");
  EXPECT_FALSE(t.call("set_notification_mode", {{"mode", "brief"}}));
  app::set_notification_mode_from_tray(t.app, app::NotificationMode::brief);
  EXPECT_EQ(window()->evaluated, scripts);
  EXPECT_EQ(t.shared.lock()->settings.notification_mode, app::NotificationMode::off);
}

// The ship page's notification in the "windows" mode, clicked: the ship comes forward and the
// page hears which one. A notification of a ship window since removed reaches the new one never.
TEST_F(ShipTest, ANotificationClickBringsTheShipForwardButNotAShipBuiltSince) {
  desktop::ShipToastRelay relay;
  ship.connect(desktop, &relay);
  t.shared.lock()->settings.notification_mode = app::NotificationMode::windows;
  ship.open(t.app);
  t.shell.set_url("ship", ship_url());
  ship.on_title(t.app, "Korvane toast|{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}|Ana wrote");
  ASSERT_TRUE(ship.set_enabled(t.app, false));
  ASSERT_TRUE(ship.set_enabled(t.app, true));
  t.shell.set_url("ship", ship_url());
  ship.on_title(t.app, "Korvane toast|0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4e|Bo wrote");
  for (int i = 0; i < 1000 && t.toasts.shown().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto shown = t.toasts.shown();
  ASSERT_EQ(shown.size(), 2u);
  const auto says = [](const platform::ToastElement& e, const std::string& text) {
    const auto search = [&text](const auto& self, const platform::ToastElement& x) -> bool {
      if (x.text == text) return true;
      for (const auto& c : x.children)
        if (self(self, c)) return true;
      return false;
    };
    return search(search, e);
  };
  const size_t first = says(shown[0].document, "Ana wrote") ? 0 : 1;
  ASSERT_TRUE(says(shown[first].document, "Ana wrote"));

  // Clicks run on the blocking pool, which the join lets finish.
  EXPECT_TRUE(t.toasts.activate(first));
  EXPECT_TRUE(t.toasts.activate(1 - first));
  t.tasks.join();
  auto w = window();
  EXPECT_EQ(
      std::count_if(w->evaluated.begin(), w->evaluated.end(),
                    [](const std::string& e) { return e.find("studio-activate") != std::string::npos; }),
      1)
      << "the first ship's notification reached the new ship";
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_EQ(w->evaluated.back(),
            "window.dispatchEvent(new CustomEvent('studio-activate',"
            "{detail:'0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e'}))");
}

TEST_F(ShipTest, EachBuiltShipIsAnnouncedToTheToasts) {
  ship.open(t.app);
  ship.open(t.app);  // shows the one it has
  EXPECT_EQ(toasts.built, 1);
  ASSERT_TRUE(ship.set_enabled(t.app, false));
  ASSERT_TRUE(ship.set_enabled(t.app, true));
  EXPECT_EQ(toasts.built, 2);
}

TEST_F(ShipTest, ShowChatsInTheShip) {
  ship.open(t.app);
  desktop::show_chats(t.app, desktop);
  auto w = window();
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_EQ(w->evaluated, (std::vector<std::string>{"window.dispatchEvent(new Event('studio-chats'))"}));
  EXPECT_FALSE(t.shell.has_window("chat"));
}

}  // namespace
}  // namespace korvane
