// What each tray entry and a click on the icon do: the privacy and pause requests with the
// "pause:" number rule, the update entries, the windows, and the Quit path.
#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "app/run.h"
#include "app/state_snapshot.h"
#include "client_fixture.h"
#include "tray_test_fixture.h"

namespace korvane {
namespace {

using nlohmann::json;
using test::DesktopTray;

// The text after "pause:" must be one optional sign and then ASCII digits up to the end, and the
// number must fit in int64_t. Leading zeros are allowed and stay decimal: "0030" is 30.
TEST_F(DesktopTray, PauseIdsReachTheRequestOnlyAsSigned64BitDecimals) {
  // No minutes means that the id must not lead to a request.
  struct Case {
    const char* id;
    std::optional<int64_t> minutes;
  };
  // The two ends of the int64_t range are accepted and the numbers one past them are dropped, so
  // an overflow is neither wrapped nor clamped to the nearest value.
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
  // The client double keeps its calls from case to case, so this is the running total expected.
  // The six valid ids bring it to 6, and the sixteen that follow must leave it there.
  size_t sent = 0;
  for (const Case& c : cases) {
    // Sending succeeds for the refused ids too, so the result says nothing about a request; the
    // number of recorded calls does.
    EXPECT_TRUE(send(c.id)) << c.id;
    auto calls = client.privacy_calls();
    if (c.minutes) {
      // An assertion that stops the test, because back() on an empty list would be undefined.
      ASSERT_EQ(calls.size(), ++sent) << c.id;
      EXPECT_EQ(calls.back().field, "paused_until") << c.id;
      EXPECT_EQ(calls.back().value, json(*c.minutes)) << c.id;
      // The JSON library treats 45 and 45.0 as equal, so the comparison above would let a
      // floating-point number through.
      EXPECT_TRUE(calls.back().value.is_number_integer()) << c.id;
    } else {
      EXPECT_EQ(calls.size(), sent) << c.id;
    }
  }
}

// The pause submenu is disabled as built. The refresh after the presence file is written enables
// it, so that its entries can be clicked.
TEST_F(DesktopTray, MenuPauseEntriesAreTheirMinutes) {
  t.run_client(8, R"({"status":"ok","privacy":{}})");
  desktop::refresh_tray(t.app, handles);
  for (const char* id : {"pause:30", "pause:60", "pause:480", "pause:1440"}) EXPECT_TRUE(click(id)) << id;
  EXPECT_FALSE(click("resume"));  // disabled while not paused
  auto calls = client.privacy_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].value, 30);
  EXPECT_EQ(calls[3].value, 1440);
}

// No refresh follows run_client, so the menu still has these entries disabled; their ids are sent
// instead of clicked. The values come from the presence: autostart true asks for false,
// remote_commands false asks for true, and stills, which the presence lacks, counts as off and
// asks for true.
TEST_F(DesktopTray, SwitchesAskForTheOppositeOfWhatTheViewShowsWithThePresence) {
  const std::string presence = R"({"status":"ok","privacy":{"autostart":true,"remote_commands":false}})";
  t.run_client(12, presence);
  for (const char* id : {"autostart", "remote_commands", "stills"}) send(id);
  send("resume");
  auto calls = client.privacy_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].field, "autostart");
  EXPECT_EQ(calls[0].value, false);
  EXPECT_EQ(calls[1].field, "remote_commands");
  EXPECT_EQ(calls[1].value, true);
  EXPECT_EQ(calls[2].field, "stills");
  EXPECT_EQ(calls[2].value, true);
  EXPECT_EQ(calls[3].field, "paused_until");
  // Resume has no field of its own: it clears the pause by sending null for paused_until.
  EXPECT_EQ(calls[3].value, nullptr);
  // The request carries the whole presence it was worked out from, not just the privacy part.
  EXPECT_EQ(calls[0].presence, json::parse(presence));
}

TEST_F(DesktopTray, ARequestGoesToTheClientAndTheTrayRedrawsWhateverItsOutcome) {
  // Taken before the requests, so that tooltips set earlier do not count towards the two expected.
  const size_t redraws = t.tray.count("set_tooltip");  // once per redraw
  client.privacy_answer = {};
  desktop::tray_request(t.app, handles, "stills", false);
  client.privacy_answer = std::unexpected(std::string("client_not_running"));
  desktop::tray_request(t.app, handles, "autostart", true);
  auto calls = client.privacy_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].field, "stills");
  EXPECT_EQ(calls[1].field, "autostart");
  EXPECT_EQ(t.tray.count("set_tooltip"), redraws + 2);  // redrawn after each, the refused one too
}

// The tray and the settings page change privacy through one client routine: a click stores the
// pending request, and one that narrows what viewers see ends a live session.
TEST(TrayPrivacy, AClickStoresTheRequestAndANarrowingOneEndsLiveView) {
  test::DesktopTestApp t(test::ClientServices::real);
  ASSERT_TRUE(desktop::build_tray(t.app, t.desktop));
  t.run_client(21, R"({"status":"ok","scope":"s1","privacy":{"stills":true}})");
  t.app.observer.state_changed(t.app);  // the switches are enabled once signed in
  ASSERT_TRUE(t.tray.click_item("stills"));
  // The click returns before the command lane has handled it. Without this wait the checks below
  // could read the state and the request file too early.
  t.settle_commands();
  {
    auto s = t.shared.lock();
    ASSERT_TRUE(s->pending_tray_request);
    EXPECT_EQ(s->pending_tray_request->field, "stills");
    EXPECT_EQ(s->pending_tray_request->value, false);
    EXPECT_EQ(s->live_generation, 1u);
  }
  // The request file lies beside the presence file and carries the same process id: tray-21.json
  // is answered by tray-21.request.json.
  auto request =
      nlohmann::json::parse(test::read_file(t.data() / "machine-privacy-tray" / "tray-21.request.json"));
  // The patch names the changed switch alone, and the scope is the one found in the presence file.
  EXPECT_EQ(request["patch"], (nlohmann::json{{"stills", false}}));
  EXPECT_EQ(request["scope"], "s1");
}

// An empty offer id is still an offer: "install:" passes an empty string on, while "update" passes
// no offer at all.
TEST_F(DesktopTray, UpdateEntriesStartAForcedRunAsATask) {
  for (const char* id : {"update", "install:offer-7", "install:"}) EXPECT_TRUE(send(id));
  t.finish_jobs();
  auto calls = t.calls.calls();
  // The runs are separate tasks and may be recorded in any order; sorting gives a fixed list to
  // compare with.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"run_update:no offer,forced", "run_update:offer=,forced",
                                             "run_update:offer=offer-7,forced"}));
}

TEST_F(DesktopTray, WindowEntries) {
  // settings
  ASSERT_TRUE(t.shell.hide("settings"));
  click("settings");
  EXPECT_TRUE(t.shell.window("settings")->visible);
  // machines: the portal's page in the browser; a failing browser opens nothing in its place
  click("machines");
  EXPECT_EQ(t.shell.opened_urls(), std::vector<std::string>{t.portal("/machines")});
  t.shell.set_open_in_browser_error("no browser");
  // The labels are kept from before the failing click, so a window opened as a fallback would show
  // up as a difference.
  const auto windows = t.shell.window_labels();
  click("machines");
  t.shell.set_open_in_browser_error(std::nullopt);
  EXPECT_EQ(t.shell.window_labels(), windows);
  // The failed attempt adds no address, so the list still holds just the one from the first click.
  EXPECT_EQ(t.shell.opened_urls(), std::vector<std::string>{t.portal("/machines")});
  click("machines");
  EXPECT_EQ(t.shell.opened_urls().size(), 2u);  // nothing stuck
  // chat: no ship window, so the chat window at the messages page
  click("chat");
  // The chat window is made by a task, so it may not exist yet when the click returns.
  t.finish_jobs();
  ASSERT_TRUE(t.shell.has_window("chat"));
  EXPECT_EQ(t.shell.window("chat")->url, t.portal("/messages"));
}

// The menu is built with the ship entry checked whatever is stored. With false stored the first
// click must still ask for true, which shows that the setting decides and not the check mark. The
// double answers with an error and stores nothing, so the test changes the setting itself between
// the clicks.
TEST_F(DesktopTray, ShipEntryAsksForTheOppositeOfTheStoredSetting) {
  t.doubles.surfaces.ship_answer = std::unexpected(std::string("settings_unavailable"));
  t.shared.lock()->settings.ship = false;
  click("ship");
  t.shared.lock()->settings.ship = true;
  click("ship");
  EXPECT_EQ(t.calls.calls(), (std::vector<std::string>{"set_ship_enabled:true", "set_ship_enabled:false"}));
  EXPECT_TRUE(t.state_events().empty());  // a failure is corrected by the next refresh
}

TEST_F(DesktopTray, NotifyEntriesSaveTheModeAndRedraw) {
  click("notify:off");
  EXPECT_EQ(t.shared.lock()->settings.notification_mode, app::NotificationMode::off);
  EXPECT_TRUE(item("notify:off").checked);
  EXPECT_FALSE(item("notify:brief").checked);
  // The mode has to reach the settings file too; the checks above would also pass if it were
  // changed in memory alone.
  EXPECT_TRUE(std::filesystem::exists(t.data() / "desktop-app.json"));
}

TEST_F(DesktopTray, ANotifyClickWhoseSaveFailsLeavesTheCheckOnTheStoredMode) {
  // The data folder is a file: no settings file can be written.
  test::write_file(t.temp.path() / "korvane", "not a folder");
  // The click itself succeeds: a failed save shows in the mode and the marks, not in this result.
  EXPECT_TRUE(click("notify:off"));
  // The mode in memory goes back to, or stays at, what is stored, so that memory, menu and file do
  // not disagree after a failed save.
  EXPECT_EQ(t.shared.lock()->settings.notification_mode, app::NotificationMode::brief);
  EXPECT_TRUE(item("notify:brief").checked);
  EXPECT_FALSE(item("notify:off").checked);  // the click's own toggle is undone by the redraw
  EXPECT_EQ(t.state_events().size(), 1u);
}

TEST_F(DesktopTray, RestartEntryRestartsTheClientThenRedraws) {
  click("restart_client");
  EXPECT_EQ(t.calls.calls(), std::vector<std::string>{"restart_client_safely"});
  EXPECT_EQ(t.state_events().size(), 1u);
}

// The menu handler runs on the main thread: a client that takes its time to park must not hold
// it, or every window freezes meanwhile.
TEST_F(DesktopTray, EntriesThatWaitOnTheClientReturnAtOnce) {
  // Holds the restart open until the test lets it go, which makes "returned while the client was
  // still busy" something the test can observe.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Written on the thread that runs the restart and read on the test's thread, hence atomic.
  std::atomic<bool> waiting{false};
  client.on_restart = [&] {
    waiting = true;
    // The wait has a limit, so a click that did run the restart on this thread would fail the test
    // after a while instead of hanging it.
    released.wait_for(std::chrono::seconds(5));
  };
  ASSERT_TRUE(t.tray.click_item("restart_client"));  // returns while the restart waits
  ASSERT_TRUE(test::eventually([&] { return waiting.load(); }));
  EXPECT_TRUE(t.state_events().empty());  // the redraw follows the restart
  release.set_value();
  // Besides the redraw, this waits for on_restart to return, which uses the local variables of
  // this test by reference.
  t.settle_commands();
  EXPECT_EQ(t.state_events().size(), 1u);
}

// Ids are matched whole and by case: "Quit", "quit " and "install" without its colon are near
// misses. "status" and "notifications" do exist in the menu but have no action of their own.
TEST_F(DesktopTray, UnknownIdsDoNothing) {
  // Building the tray has already made calls on it; they are dropped so that an empty list means
  // the ids did nothing.
  t.tray.clear_calls();
  const auto shell_calls = t.shell.calls().size();
  for (const char* id : {"", "Quit", "install", "updates", "notify:loud", "status", "notifications", "quit "})
    send(id);
  // A task started by mistake gets the time to record its call before the lists are checked.
  t.finish_jobs();
  EXPECT_TRUE(t.calls.calls().empty());
  EXPECT_TRUE(client.privacy_calls().empty());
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
  // The first row is the one that shows the window. The others each change the button, the
  // direction or the kind of event, so no single one of the three is enough.
  const Case cases[] = {
      {Kind::click, MouseButton::left, true, true},         {Kind::click, MouseButton::left, false, false},
      {Kind::click, MouseButton::right, true, false},       {Kind::click, MouseButton::middle, true, false},
      {Kind::double_click, MouseButton::left, true, false}, {Kind::enter, MouseButton::left, true, false},
      {Kind::move, MouseButton::left, true, false},         {Kind::leave, MouseButton::left, true, false},
  };
  for (const Case& c : cases) {
    // Hidden again for every case; otherwise the window shown by the first row would still be
    // visible in the second.
    ASSERT_TRUE(t.shell.hide("settings"));
    // The event is delivered in every case, also where the handler then ignores it.
    EXPECT_TRUE(t.tray.send_icon_event("main", {c.kind, c.button, c.up, {}}));
    EXPECT_EQ(t.shell.window("settings")->visible, c.shows) << static_cast<int>(c.kind);
  }
}

// --- Quit

TEST_F(DesktopTray, QuitWithNoClientExitsWithCodeZero) {
  click("quit");
  EXPECT_EQ(t.shell.exit_requests(), std::vector<std::optional<int>>{0});
  EXPECT_TRUE(t.shared.lock()->quitting);
  EXPECT_TRUE(t.calls.calls().empty());  // nothing to park
  // Once quitting is set the exit request is let through, which the false result stands for.
  // QuitRefusedWhenTheClientWillNotParkShowsTheNotice checks the other answer.
  EXPECT_FALSE(app::on_run_event(t.app, {platform::RunEvent::Kind::exit_requested, std::nullopt}));
}

// The client counts as running by its process alone: it has no presence file here.
TEST_F(DesktopTray, QuitParksARunningClientFirst) {
  t.run_client(5, std::nullopt);
  click("quit");
  EXPECT_EQ(t.calls.calls(), std::vector<std::string>{"stop_client:park"});
  EXPECT_EQ(t.shell.exit_requests(), std::vector<std::optional<int>>{0});
}

TEST_F(DesktopTray, QuitRefusedWhenTheClientWillNotParkShowsTheNotice) {
  t.run_client(5, std::nullopt);
  client.parks = false;
  ASSERT_TRUE(t.shell.hide("settings"));
  click("quit");

  EXPECT_TRUE(t.shell.exit_requests().empty());
  // The flag must not stay set after a refusal, or the next exit request would be let through with
  // the client still running.
  EXPECT_FALSE(t.shared.lock()->quitting);
  auto settings = t.shell.window("settings");
  EXPECT_TRUE(settings->visible);
  EXPECT_TRUE(settings->focused);
  auto events = t.state_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["client_notice"], "Close Ovek and let the client finish its work before quitting.");
  // True holds the program open: an exit asked for in another way is refused as well while
  // quitting is not set.
  EXPECT_TRUE(app::on_run_event(t.app, {platform::RunEvent::Kind::exit_requested, std::nullopt}));

  // Quit can be tried again.
  client.parks = true;
  click("quit");
  EXPECT_EQ(t.shell.exit_requests(), std::vector<std::optional<int>>{0});
}

TEST_F(DesktopTray, QuitWithAStoredOfferInvalidatesTheAdmissionAndStillQuits) {
  t.shared.lock()->stored_offer = update::StoredOffer{"release", "0.2.0", "sig"};
  click("quit");
  // No client runs, so there is no stop_client call; withdrawing the admission is all that happens
  // before the exit.
  EXPECT_EQ(t.calls.calls(), std::vector<std::string>{"invalidate_update_admission"});
  EXPECT_TRUE(t.shared.lock()->update_cancelled);
  EXPECT_EQ(t.shell.exit_requests(), std::vector<std::optional<int>>{0});
}

TEST_F(DesktopTray, QuitDuringAnInstallAttemptIsRefusedWithoutAskingTheClient) {
  t.run_client(5, std::nullopt);
  t.shared.lock()->update_in_progress = true;
  click("quit");
  EXPECT_EQ(t.calls.calls(), std::vector<std::string>{"invalidate_update_admission"});
  auto s = t.shared.lock();
  EXPECT_TRUE(s->update_cancelled);
  EXPECT_TRUE(s->update_stop.stop_requested()) << "the attempt's download would go on";
  EXPECT_FALSE(s->quitting);
  EXPECT_EQ(s->client_notice,
            std::optional<std::string>("Close Ovek and let the client finish its work before quitting."));
  s.unlock();
  EXPECT_TRUE(t.shell.exit_requests().empty());
}

// With the real client routines: a client that never answers "park" is not left behind.
TEST(TrayQuit, AClientThatDoesNotAnswerKeepsTheProgramRunning) {
  test::DesktopTestApp t(test::ClientServices::real);
  ASSERT_TRUE(desktop::build_tray(t.app, t.desktop));
  // The stub accepts whatever is written to it and reports no exit however long it is waited for,
  // so the real stop routine sees a client that stays alive.
  t.run_client(5, std::nullopt);
  ASSERT_TRUE(t.tray.click_item("quit"));
  // The click returns at once; the result is known when the lane has finished with its attempt to
  // stop the client.
  t.settle_commands();
  EXPECT_TRUE(t.shell.exit_requests().empty());
  EXPECT_FALSE(t.shared.lock()->quitting);
  EXPECT_EQ(t.shared.lock()->client_notice,
            std::optional<std::string>("Close Ovek and let the client finish its work before quitting."));
}

}  // namespace
}  // namespace korvane
