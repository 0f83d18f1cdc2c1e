// What each tray entry and a click on the icon do: the privacy and pause requests with the
// "pause:" number rule, the update entries, the windows, and the Quit path.
#include <gtest/gtest.h>

#include <limits>

#include "app/run.h"
#include "app/state_snapshot.h"
#include "tray_test_fixture.h"

namespace korvane {
namespace {

using nlohmann::json;
using test::DesktopTray;

client::PendingTrayRequest pending(std::string field, json value) {
  return {std::move(field), "req-1", std::chrono::steady_clock::time_point{}, std::move(value)};
}

TEST_F(DesktopTray, PauseIdsReachTheRequestOnlyAsSigned64BitDecimals) {
  struct Case {
    const char* id;
    std::optional<int64_t> minutes;
  };
  const Case cases[] = {
      {"pause:45", 45},
      {"pause:+45", 45},
      {"pause:-5", -5},  // the client side refuses negative minutes
      {"pause:0030", 30},
      {"pause:9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"pause:-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"pause:", std::nullopt},
      {"pause:+", std::nullopt},
      {"pause:-", std::nullopt},
      {"pause: 5", std::nullopt},
      {"pause:5 ", std::nullopt},
      {"pause:5a", std::nullopt},
      {"pause:+-5", std::nullopt},
      {"pause:--5", std::nullopt},
      {"pause:++5", std::nullopt},
      {"pause:1e3", std::nullopt},
      {"pause:0x10", std::nullopt},
      {"pause:9223372036854775808", std::nullopt},
      {"pause:-9223372036854775809", std::nullopt},
      {"pause:\xD9\xA3", std::nullopt},  // an Arabic-Indic digit
      {"pause", std::nullopt},           // the submenu itself
      {"Pause:5", std::nullopt},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    EXPECT_TRUE(t.tray.send_menu_event("main", c.id)) << c.id;
    auto calls = client.tray_calls();
    if (c.minutes) {
      ASSERT_EQ(calls.size(), ++sent) << c.id;
      EXPECT_EQ(calls.back().field, "paused_until") << c.id;
      EXPECT_EQ(calls.back().value, json(*c.minutes)) << c.id;
      EXPECT_TRUE(calls.back().value.is_number_integer()) << c.id;
    } else {
      EXPECT_EQ(calls.size(), sent) << c.id;
    }
  }
}

TEST_F(DesktopTray, MenuPauseEntriesAreTheirMinutes) {
  t.run_client(8, R"({"status":"ok","privacy":{}})");
  t.app.subsystems.refresh_tray(t.app);
  for (const char* id : {"pause:30", "pause:60", "pause:480", "pause:1440"})
    EXPECT_TRUE(t.tray.click_item(id)) << id;
  EXPECT_FALSE(t.tray.click_item("resume"));  // disabled while not paused
  auto calls = client.tray_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].value, 30);
  EXPECT_EQ(calls[3].value, 1440);
}

TEST_F(DesktopTray, SwitchesAskForTheOppositeOfWhatTheViewShowsWithThePresence) {
  const std::string presence = R"({"status":"ok","privacy":{"autostart":true,"remote_commands":false}})";
  t.run_client(12, presence);
  for (const char* id : {"autostart", "remote_commands", "stills"}) t.tray.send_menu_event("main", id);
  t.tray.send_menu_event("main", "resume");
  auto calls = client.tray_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].field, "autostart");
  EXPECT_EQ(calls[0].value, false);
  EXPECT_EQ(calls[1].field, "remote_commands");
  EXPECT_EQ(calls[1].value, true);
  EXPECT_EQ(calls[2].field, "stills");
  EXPECT_EQ(calls[2].value, true);
  EXPECT_EQ(calls[3].field, "paused_until");
  EXPECT_EQ(calls[3].value, nullptr);
  EXPECT_EQ(calls[0].presence, json::parse(presence));
}

TEST_F(DesktopTray, AnAcceptedRequestIsStoredAndARestrictiveOneEndsLiveView) {
  client.tray_answer = pending("stills", false);
  desktop::tray_request(t.app, handles, "stills", false);
  {
    auto s = t.shared.lock();
    ASSERT_TRUE(s->pending_tray_request);
    EXPECT_EQ(s->pending_tray_request->field, "stills");
    EXPECT_EQ(s->live_generation, 1u);
  }
  EXPECT_EQ(t.state_events().size(), 1u);  // redrawn

  client.tray_answer = pending("autostart", true);
  desktop::tray_request(t.app, handles, "autostart", true);
  {
    auto s = t.shared.lock();
    EXPECT_EQ(s->pending_tray_request->field, "autostart");  // replaces the earlier one
    EXPECT_EQ(s->live_generation, 1u);
  }
}

TEST_F(DesktopTray, AFailedRequestKeepsTheEarlierPendingOneAndStillRedraws) {
  t.shared.lock()->pending_tray_request = pending("stills", true);
  client.tray_answer = std::unexpected(std::string("client_not_running"));
  t.tray.send_menu_event("main", "autostart");
  auto s = t.shared.lock();
  ASSERT_TRUE(s->pending_tray_request);
  EXPECT_EQ(s->pending_tray_request->field, "stills");
  EXPECT_EQ(s->live_generation, 0u);
  s.unlock();
  EXPECT_EQ(t.state_events().size(), 1u);
}

TEST_F(DesktopTray, UpdateEntriesStartAForcedRunAsATask) {
  for (const char* id : {"update", "install:offer-7", "install:"})
    EXPECT_TRUE(t.tray.send_menu_event("main", id));
  t.finish_jobs();
  auto calls = client.calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"run_update:no offer,forced", "run_update:offer=,forced",
                                             "run_update:offer=offer-7,forced"}));
}

TEST_F(DesktopTray, WindowEntries) {
  // settings
  ASSERT_TRUE(t.shell.hide("settings"));
  t.tray.click_item("settings");
  EXPECT_TRUE(t.shell.window("settings")->visible);
  // machines: the portal's page in the browser; a failing browser changes nothing
  t.tray.click_item("machines");
  EXPECT_EQ(t.shell.opened_urls(), std::vector<std::string>{t.portal("/machines")});
  t.shell.set_open_in_browser_error("no browser");
  t.tray.click_item("machines");
  // chat: no ship window, so the chat window at the messages page
  t.tray.click_item("chat");
  t.finish_jobs();
  ASSERT_TRUE(t.shell.has_window("chat"));
  EXPECT_EQ(t.shell.window("chat")->url, t.portal("/messages"));
}

TEST_F(DesktopTray, ShipEntryAsksForTheOppositeOfTheStoredSetting) {
  std::vector<bool> asked;
  t.app.subsystems.set_ship_enabled = [&](app::App&, bool on) -> std::expected<void, std::string> {
    asked.push_back(on);
    return std::unexpected(std::string("settings_unavailable"));
  };
  t.shared.lock()->settings.ship = false;
  t.tray.click_item("ship");
  t.shared.lock()->settings.ship = true;
  t.tray.click_item("ship");
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  EXPECT_TRUE(t.state_events().empty());  // a failure is corrected by the next refresh
}

TEST_F(DesktopTray, NotifyEntriesSaveTheModeAndRedraw) {
  t.tray.click_item("notify:off");
  EXPECT_EQ(t.shared.lock()->settings.notification_mode, app::NotificationMode::off);
  EXPECT_TRUE(item("notify:off").checked);
  EXPECT_FALSE(item("notify:brief").checked);
  EXPECT_TRUE(std::filesystem::exists(t.data() / "desktop-app.json"));
}

TEST_F(DesktopTray, RestartEntryRestartsTheClientThenRedraws) {
  t.tray.click_item("restart_client");
  EXPECT_EQ(client.calls(), std::vector<std::string>{"restart_client_safely"});
  EXPECT_EQ(t.state_events().size(), 1u);
}

TEST_F(DesktopTray, UnknownIdsDoNothing) {
  t.tray.clear_calls();
  const auto shell_calls = t.shell.calls().size();
  for (const char* id : {"", "Quit", "install", "updates", "notify:loud", "status", "notifications", "quit "})
    t.tray.send_menu_event("main", id);
  t.finish_jobs();
  EXPECT_TRUE(client.calls().empty());
  EXPECT_TRUE(client.tray_calls().empty());
  EXPECT_TRUE(t.tray.calls().empty());
  EXPECT_EQ(t.shell.calls().size(), shell_calls);
}

TEST_F(DesktopTray, OnlyALeftButtonGoingUpShowsTheSettingsWindow) {
  using Kind = platform::TrayIconEvent::Kind;
  using platform::MouseButton;
  struct Case {
    Kind kind;
    MouseButton button;
    bool up;
    bool shows;
  };
  const Case cases[] = {
      {Kind::click, MouseButton::left, true, true},         {Kind::click, MouseButton::left, false, false},
      {Kind::click, MouseButton::right, true, false},       {Kind::click, MouseButton::middle, true, false},
      {Kind::double_click, MouseButton::left, true, false}, {Kind::enter, MouseButton::left, true, false},
      {Kind::move, MouseButton::left, true, false},         {Kind::leave, MouseButton::left, true, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(t.shell.hide("settings"));
    EXPECT_TRUE(t.tray.send_icon_event("main", {c.kind, c.button, c.up, {}}));
    EXPECT_EQ(t.shell.window("settings")->visible, c.shows) << static_cast<int>(c.kind);
  }
}

// --- Quit

TEST_F(DesktopTray, QuitWithNoClientExitsWithCodeZero) {
  t.tray.click_item("quit");
  EXPECT_EQ(t.shell.exit_requests(), std::vector<std::optional<int>>{0});
  EXPECT_TRUE(t.shared.lock()->quitting);
  EXPECT_TRUE(client.calls().empty());  // nothing to park
  EXPECT_FALSE(app::on_run_event(t.app, {platform::RunEvent::Kind::exit_requested, std::nullopt}));
}

TEST_F(DesktopTray, QuitParksARunningClientFirst) {
  t.run_client(5, std::nullopt);
  t.tray.click_item("quit");
  EXPECT_EQ(client.calls(), std::vector<std::string>{"stop_client:park"});
  EXPECT_EQ(t.shell.exit_requests(), std::vector<std::optional<int>>{0});
}

TEST_F(DesktopTray, QuitRefusedWhenTheClientWillNotParkShowsTheNotice) {
  t.run_client(5, std::nullopt);
  client.parks = false;
  ASSERT_TRUE(t.shell.hide("settings"));
  t.tray.click_item("quit");

  EXPECT_TRUE(t.shell.exit_requests().empty());
  EXPECT_FALSE(t.shared.lock()->quitting);
  auto settings = t.shell.window("settings");
  EXPECT_TRUE(settings->visible);
  EXPECT_TRUE(settings->focused);
  auto events = t.state_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["client_notice"], "Close Ovek and let the client finish its work before quitting.");
  EXPECT_TRUE(app::on_run_event(t.app, {platform::RunEvent::Kind::exit_requested, std::nullopt}));

  // Quit can be tried again.
  client.parks = true;
  t.tray.click_item("quit");
  EXPECT_EQ(t.shell.exit_requests(), std::vector<std::optional<int>>{0});
}

TEST_F(DesktopTray, QuitWithAStoredOfferInvalidatesTheAdmissionAndStillQuits) {
  t.shared.lock()->stored_offer = update::StoredOffer{"release", "0.2.0", "sig"};
  t.tray.click_item("quit");
  EXPECT_EQ(client.calls(), std::vector<std::string>{"invalidate_update_admission"});
  EXPECT_TRUE(t.shared.lock()->update_cancelled);
  EXPECT_EQ(t.shell.exit_requests(), std::vector<std::optional<int>>{0});
}

TEST_F(DesktopTray, QuitDuringAnInstallAttemptIsRefusedWithoutAskingTheClient) {
  t.run_client(5, std::nullopt);
  t.shared.lock()->update_in_progress = true;
  t.tray.click_item("quit");
  EXPECT_EQ(client.calls(), std::vector<std::string>{"invalidate_update_admission"});
  auto s = t.shared.lock();
  EXPECT_TRUE(s->update_cancelled);
  EXPECT_FALSE(s->quitting);
  EXPECT_EQ(s->client_notice,
            std::optional<std::string>("Close Ovek and let the client finish its work before quitting."));
  s.unlock();
  EXPECT_TRUE(t.shell.exit_requests().empty());
}

TEST(TrayQuit, ARunningClientWithNoWayToParkItIsNotLeftBehind) {
  test::DesktopTestApp t;
  ASSERT_TRUE(t.app.subsystems.build_tray(t.app));
  t.run_client(5, std::nullopt);
  t.tray.click_item("quit");
  EXPECT_TRUE(t.shell.exit_requests().empty());
  EXPECT_FALSE(t.shared.lock()->quitting);
}

}  // namespace
}  // namespace korvane
