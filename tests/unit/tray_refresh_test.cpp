// The tray as built and as each refresh redraws it from the state snapshot.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "app/state_snapshot.h"
#include "desktop/tray_pictures.h"
#include "tray_test_fixture.h"
#include "util/utf.h"

namespace korvane {
namespace {

using nlohmann::json;
using platform::MenuItem;
using test::DesktopTray;
using test::snapshot_with;

std::vector<MenuItem> menu_as_built(bool brief, bool windows, bool off) {
  return {
      MenuItem::plain("status", "Korvane: Starting", false),
      MenuItem::plain("settings", "Open Korvane"),
      MenuItem::plain("chat", "Open chat"),
      MenuItem::check_item("ship", "Show the ship on the desktop", true),
      MenuItem::submenu("notifications", "Desktop notifications",
                        {MenuItem::check_item("notify:brief", "Brief (silent, hide automatically)", brief),
                         MenuItem::check_item("notify:windows", "System default", windows),
                         MenuItem::check_item("notify:off", "Off (keep unread badge)", off)}),
      MenuItem::plain("machines", "Open Machines"),
      MenuItem::separator(),
      MenuItem::check_item("autostart", "Start at sign-in", false, false),
      MenuItem::check_item("remote_commands", "Allow remote open, close and sync", false, false),
      MenuItem::check_item("stills", "Take timed pictures", false, false),
      MenuItem::separator(),
      MenuItem::submenu(
          "pause", "Pause commands and timed pictures",
          {MenuItem::plain("pause:30", "For 30 minutes"), MenuItem::plain("pause:60", "For 1 hour"),
           MenuItem::plain("pause:480", "For 8 hours"), MenuItem::plain("pause:1440", "For 1 day")},
          false),
      MenuItem::plain("resume", "Resume now", false),
      MenuItem::separator(),
      MenuItem::plain("restart_client", "Restart the Korvane client"),
      MenuItem::plain("update", "Check for updates"),
      MenuItem::separator(),
      MenuItem::plain("quit", "Quit"),
  };
}

// Takes the value without a check, so the compiled-in picture must decode; the tests of the
// pictures cover that.
platform::RgbaImage picture(desktop::TrayDot dot) {
  return *desktop::decode_png_rgba(desktop::tray_picture_png(dot));
}

TEST_F(DesktopTray, BuiltWithEighteenEntriesTheGreyPictureAndTheTooltipKorvane) {
  auto icon = t.tray.icon("main");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->menu, menu_as_built(true, false, false));
  EXPECT_EQ(icon->image, picture(desktop::TrayDot::grey));
  EXPECT_EQ(icon->tooltip, "Korvane");
  // A left click is kept for showing the settings window, so it must not open the menu as well.
  EXPECT_FALSE(icon->menu_on_left_click);
}

TEST(TrayBuild, NotifyMarksFollowTheStoredModeAndTheShipIsOnWhateverTheSetting) {
  for (auto mode :
       {app::NotificationMode::brief, app::NotificationMode::windows, app::NotificationMode::off}) {
    // A new application for each mode, because the marks under test are those set while the tray
    // is built.
    test::DesktopTestApp t;
    {
      // The lock is held for this block alone, so it is free again when build_tray needs the
      // settings.
      auto s = t.shared.lock();
      s->settings.notification_mode = mode;
      s->settings.ship = false;
    }
    ASSERT_TRUE(desktop::build_tray(t.app, t.desktop));
    EXPECT_EQ(t.tray.icon("main")->menu,
              menu_as_built(mode == app::NotificationMode::brief, mode == app::NotificationMode::windows,
                            mode == app::NotificationMode::off));
  }
}

TEST(TrayBuild, FailsWhenTheIconCannotBeCreated) {
  test::DesktopTestApp t;
  // Makes the creation of the icon fail, which build_tray has to pass on as an error that names
  // the tray icon.
  t.tray.fail_next("create");
  auto built = desktop::build_tray(t.app, t.desktop);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().find("tray icon"), std::string::npos);
  // Without handles a refresh only sends the event.
  t.tray.clear_calls();
  t.app.observer.state_changed(t.app);
  EXPECT_TRUE(t.tray.calls().empty());
  EXPECT_EQ(t.state_events().size(), 1u);
}

TEST_F(DesktopTray, SwitchesPauseAndResumeFollowSignInAndPause) {
  // Which switches are checked. An empty Marks means that none is.
  struct Marks {
    bool autostart, remote_commands, stills;
  };
  // The three privacy switches are enabled or disabled together, so one flag stands for them all;
  // pause and resume have their own.
  struct Enabled {
    bool switches, pause, resume;
  };
  struct Case {
    const char* name;
    json view;
    Marks marks;
    Enabled enabled;
  };
  // Signed out, but with every switch on: the marks still show the values, and only the enabling
  // depends on the sign-in.
  const json all_on = {
      {"signed_in", false}, {"autostart", true}, {"remote_commands", true}, {"stills", true}};
  const int64_t until = 1900000000000;
  // Signed in, exactly one of pause and resume is enabled, depending on whether paused_until is an
  // integer; 1.5 and null count as no pause. Signed out, both are disabled even with a pause. A
  // value of the wrong type counts as false: "yes" is not signed in and autostart 1 is not
  // checked.
  const Case cases[] = {
      {"signed out", all_on, {true, true, true}, {false, false, false}},
      {"signed out while paused", {{"signed_in", false}, {"paused_until", until}}, {}, {false, false, false}},
      {"signed in",
       {{"signed_in", true}, {"remote_commands", true}},
       {false, true, false},
       {true, true, false}},
      {"signed in and paused",
       {{"signed_in", true}, {"stills", true}, {"paused_until", until}},
       {false, false, true},
       {true, false, true}},
      {"a pause that is no integer", {{"signed_in", true}, {"paused_until", 1.5}}, {}, {true, true, false}},
      {"a null pause", {{"signed_in", true}, {"paused_until", nullptr}}, {}, {true, true, false}},
      {"signed_in not a boolean", {{"signed_in", "yes"}, {"autostart", 1}}, {}, {false, false, false}},
      {"no view at all", nullptr, {}, {false, false, false}},
  };
  for (const Case& c : cases) {
    // All cases are drawn on the same tray, so each must also clear what the one before it left:
    // the second row has to remove the three marks of the first.
    draw(snapshot_with(c.view));
    EXPECT_EQ(item("autostart").checked, c.marks.autostart) << c.name;
    EXPECT_EQ(item("remote_commands").checked, c.marks.remote_commands) << c.name;
    EXPECT_EQ(item("stills").checked, c.marks.stills) << c.name;
    for (const char* id : {"autostart", "remote_commands", "stills"})
      EXPECT_EQ(item(id).enabled, c.enabled.switches) << c.name << ": " << id;
    EXPECT_EQ(item("pause").enabled, c.enabled.pause) << c.name;
    EXPECT_EQ(item("resume").enabled, c.enabled.resume) << c.name;
  }
}

TEST_F(DesktopTray, ShipAndNotificationMarksFollowTheSettings) {
  struct Case {
    json settings;
    bool ship;
    bool brief, windows, off;
  };
  // A ship setting that is missing or no boolean counts as on. A mode that is missing or no string
  // counts as brief, but an unknown word such as "loud" leaves all three marks off.
  const Case cases[] = {
      {{{"ship", false}, {"notification_mode", "windows"}}, false, false, true, false},
      {{{"ship", true}, {"notification_mode", "off"}}, true, false, false, true},
      {{{"notification_mode", "brief"}}, true, true, false, false},
      {{{"ship", "no"}, {"notification_mode", 2}}, true, true, false, false},
      {{{"ship", nullptr}, {"notification_mode", "loud"}}, true, false, false, false},
      {json::object(), true, true, false, false},
  };
  for (const Case& c : cases) {
    draw(snapshot_with(json::object(), c.settings));
    EXPECT_EQ(item("ship").checked, c.ship) << c.settings.dump();
    EXPECT_EQ(item("notify:brief").checked, c.brief) << c.settings.dump();
    EXPECT_EQ(item("notify:windows").checked, c.windows) << c.settings.dump();
    EXPECT_EQ(item("notify:off").checked, c.off) << c.settings.dump();
  }
}

TEST_F(DesktopTray, UpdateEntryLabelAndEnabledByStateWord) {
  struct Case {
    json update;
    const char* label;
    bool enabled;
  };
  // None of these has an offer, so the id stays "update" throughout. The entry is disabled while
  // work is under way and when updates are off. An unknown word, a wrong type or no state at all
  // gives the enabled "Check for updates". A null version leaves the label ending in a space.
  const Case cases[] = {
      {{{"state", "checking"}}, "Checking for updates", false},
      {{{"state", "downloading"}, {"version", "0.2.0"}}, "Downloading the update", false},
      {{{"state", "ready"}, {"version", "0.2.0"}}, "Install update 0.2.0", true},
      {{{"state", "ready"}, {"version", nullptr}}, "Install update ", true},
      {{{"state", "closing"}}, "Install now", true},
      {{{"state", "saving"}}, "Saving and closing Ovek", false},
      {{{"state", "installing"}}, "Installing the update", false},
      {{{"state", "current"}}, "Up to date. Check again", true},
      {{{"state", "failed"}}, "Update check failed. Try again", true},
      {{{"state", "off"}}, "Check for updates", false},
      {{{"state", ""}}, "Check for updates", true},
      {{{"state", "rebooting"}}, "Check for updates", true},
      {{{"state", 3}}, "Check for updates", true},
      {json::object(), "Check for updates", true},
      {nullptr, "Check for updates", true},
  };
  for (const Case& c : cases) {
    draw(snapshot_with(json::object(), json::object(), c.update));
    const MenuItem entry = update_entry();
    EXPECT_EQ(entry.id, "update") << c.update.dump();
    EXPECT_EQ(entry.label, c.label) << c.update.dump();
    EXPECT_EQ(entry.enabled, c.enabled) << c.update.dump();
  }
}

TEST_F(DesktopTray, AnOfferReplacesTheEntryInPlaceOnceAndLaterRefreshesOnlyRelabelIt) {
  ASSERT_EQ(update_entry().id, "update");
  // Checked before the first replacement too, so that the same check afterwards means the entry
  // kept its position.
  ASSERT_TRUE(update_entry_in_place());

  // The offer is part of the id, "install:" and then "o-1", so a new offer needs a new item: one
  // insertion and one removal.
  draw(snapshot_with(json::object(), json::object(),
                     {{"state", "ready"}, {"version", "0.2.0"}, {"offer", "o-1"}}));
  EXPECT_EQ(update_entry(), MenuItem::plain("install:o-1", "Install update 0.2.0", true));
  EXPECT_TRUE(update_entry_in_place());
  EXPECT_EQ(t.tray.count("insert_item"), 1u);
  EXPECT_EQ(t.tray.count("remove_item"), 1u);

  draw(snapshot_with(json::object(), json::object(),
                     {{"state", "closing"}, {"version", "0.2.0"}, {"offer", "o-1"}}));
  EXPECT_EQ(update_entry(), MenuItem::plain("install:o-1", "Install now", true));
  EXPECT_EQ(t.tray.count("insert_item"), 1u);  // same id: changed in place
  EXPECT_EQ(t.tray.count("remove_item"), 1u);

  // An empty offer is not the same as none: the id becomes "install:" with nothing after it, and
  // the item is replaced again.
  draw(snapshot_with(json::object(), json::object(),
                     {{"state", "ready"}, {"version", "0.3.0"}, {"offer", ""}}));
  EXPECT_EQ(update_entry(), MenuItem::plain("install:", "Install update 0.3.0", true));

  // With a null offer the id goes back to "update", while the label still follows the state and
  // the version.
  draw(snapshot_with(json::object(), json::object(),
                     {{"state", "ready"}, {"version", "0.3.0"}, {"offer", nullptr}}));
  EXPECT_EQ(update_entry(), MenuItem::plain("update", "Install update 0.3.0", true));
  EXPECT_TRUE(update_entry_in_place());
  // Three replacements have been made by now, and the menu has neither gained nor lost an entry.
  EXPECT_EQ(t.tray.icon("main")->menu.size(), 18u);
}

TEST_F(DesktopTray, AFailedReplacementChangesNothingAndIsTriedAgain) {
  const json offer = {{"state", "ready"}, {"version", "0.2.0"}, {"offer", "o-1"}};
  const MenuItem original = update_entry();
  // These are the steps of a replacement, each made to fail once. A failing remove_item is the
  // hard case: a new entry already inserted must not stay in the menu next to the old one.
  for (const char* failing : {"menu_items", "insert_item", "remove_item"}) {
    t.tray.fail_next(failing);
    draw(snapshot_with(json::object(), json::object(), offer));
    // Compares the whole item, so the old entry must not take over the label of the offer it could
    // not be replaced for.
    EXPECT_EQ(update_entry(), original) << failing;
    EXPECT_EQ(t.tray.icon("main")->menu.size(), 18u) << failing;
    EXPECT_FALSE(t.tray.item("install:o-1")) << failing;
  }
  // Nothing fails this time, and the same snapshot now brings the new entry in: the earlier
  // failures did not mark the offer as done.
  draw(snapshot_with(json::object(), json::object(), offer));
  EXPECT_EQ(update_entry().id, "install:o-1");
  EXPECT_FALSE(t.tray.item("update"));
}

TEST_F(DesktopTray, PictureFollowsTheViewState) {
  struct Case {
    json state;
    desktop::TrayDot dot;
  };
  // The last row is a number in place of a word. It has to give grey like any unknown state,
  // without an exception from reading it as a string.
  const Case cases[] = {{"ok", desktop::TrayDot::green},         {"limited", desktop::TrayDot::blue},
                        {"paused", desktop::TrayDot::blue},      {"trouble", desktop::TrayDot::red},
                        {"other_client", desktop::TrayDot::red}, {"starting", desktop::TrayDot::grey},
                        {"signed_out", desktop::TrayDot::grey},  {"", desktop::TrayDot::grey},
                        {"elsewhere", desktop::TrayDot::grey},   {7, desktop::TrayDot::grey}};
  for (const Case& c : cases) {
    draw(snapshot_with({{"state", c.state}}));
    EXPECT_EQ(t.tray.icon("main")->image, picture(c.dot)) << c.state.dump();
  }
}

TEST_F(DesktopTray, StatusLineWholeInTheMenuAndItsFirst63CharactersInTheTooltip) {
  // 71 characters of words after the 9 of "Korvane: ", half of them two bytes long and the last four.
  std::string words;
  // Even positions give a one-byte "a" and odd ones a two-byte letter, so a cut that counted bytes
  // would land elsewhere than one that counts characters.
  for (int i = 0; i < 70; ++i) words += i % 2 ? "\xC3\xB6" : "a";
  words += "\xF0\x9F\x9A\xA2";  // a ship, beyond the 63rd character
  const std::string status = "Korvane: " + words;
  // This line and the next fix the length at exactly 80 characters, 9 + 71. In bytes it is 9 + 35
  // + 70 + 4 = 118.
  ASSERT_EQ(util::truncate_code_points(status, 80), status);
  ASSERT_NE(util::truncate_code_points(status, 79), status);

  draw(snapshot_with({{"words", words}}));
  EXPECT_EQ(item("status").label, status);
  const std::string tooltip = t.tray.icon("main")->tooltip;
  // 63 characters less the 9 of the prefix leave 54 of the words: 27 of one byte and 27 of two, 81
  // bytes in all. The cut therefore falls between two characters, not inside one.
  EXPECT_EQ(tooltip, "Korvane: " + words.substr(0, 27 * 1 + 27 * 2));

  draw(snapshot_with({{"words", "Checked in"}}));
  EXPECT_EQ(item("status").label, "Korvane: Checked in");
  EXPECT_EQ(t.tray.icon("main")->tooltip, "Korvane: Checked in");

  // Words that are no string count as empty, and the prefix stays.
  draw(snapshot_with({{"words", 42}}));
  EXPECT_EQ(item("status").label, "Korvane: ");
}

// A refresh does not stop at the first operation that fails: the tooltip is still set and the
// event still sent.
TEST_F(DesktopTray, FailedOperationsAreSkippedAndTheRestStillRuns) {
  t.tray.fail_next("set_label", 20);
  t.tray.fail_next("set_icon");
  t.tray.fail_next("set_checked", 20);
  t.tray.fail_next("set_enabled", 20);
  t.app.observer.state_changed(t.app);
  auto icon = t.tray.icon("main");
  EXPECT_EQ(icon->image, picture(desktop::TrayDot::grey));
  // Set after the failed picture.
  EXPECT_EQ(icon->tooltip, "Korvane: " + app::state_snapshot(t.app)["view"]["words"].get<std::string>());
  EXPECT_EQ(t.state_events().size(), 1u);
}

// Through the real snapshot: a running client's presence file.
TEST_F(DesktopTray, RefreshDrawsTheClientsPresenceAndSendsTheSnapshotToTheSettingsPage) {
  // This presence has a status but no privacy values, and the result is a client that is running
  // but not signed in.
  t.run_client(31, R"({"status":"ok"})");
  t.app.observer.state_changed(t.app);
  EXPECT_EQ(item("status").label, "Korvane: Not signed in yet");
  EXPECT_FALSE(item("autostart").enabled);
  EXPECT_FALSE(item("pause").enabled);
  EXPECT_FALSE(item("resume").enabled);

  // Ten minutes in milliseconds from the application's own clock. That clock is set by hand and
  // does not run on, so the status line can be expected to say exactly 10 minutes.
  const int64_t until = t.clock.now_ms() + 10 * 60000;
  // The same process id again, so the presence file is overwritten and the next refresh reads the
  // new content.
  t.run_client(31, R"({"status":"ok","studios":2,"privacy":{"autostart":true,"remote_commands":true,)"
                   R"("stills":true,"paused_until":)" +
                       std::to_string(until) + "}}");
  t.app.observer.state_changed(t.app);
  EXPECT_EQ(item("status").label, "Korvane: Paused for 10 min more");
  EXPECT_TRUE(item("autostart").enabled);
  EXPECT_TRUE(item("autostart").checked);
  // While paused, resume takes the place of pause, although the client is signed in.
  EXPECT_FALSE(item("pause").enabled);
  EXPECT_TRUE(item("resume").enabled);
  EXPECT_EQ(t.tray.icon("main")->image, picture(desktop::TrayDot::blue));

  auto events = t.state_events();
  // One event for each refresh, because the two presence files give different snapshots.
  ASSERT_EQ(events.size(), 2u);
  // A snapshot taken now equals the one sent, since neither the state nor the clock has changed in
  // between.
  EXPECT_EQ(events[1], app::state_snapshot(t.app));
  EXPECT_EQ(events[1]["view"]["paused_until"], until);
}

// The settings commands whose changes the tray and the page's other copies must show at once:
// each redraws the tray and sends the page the snapshot it answers, not at the next pass.
TEST_F(DesktopTray, SettingsCommandsThatChangeTheViewRedrawAtOnce) {
  struct Case {
    const char* command;
    json args;
    std::function<void()> before;
    std::function<void(const json& event)> shows;
  };
  const Case cases[] = {
      {"set_live_view",
       {{"on", false}},
       [] {},
       [](const json& e) { EXPECT_EQ(e["settings"]["live_view"], false); }},
      {"resume_live_view", json::object(),
       [&] {
         // Stopped at the PC, and the page was shown so.
         t.shared.lock()->stopped_until = t.clock.now_ms() + 15 * 60000;
         t.app.observer.state_changed(t.app);
       },
       [](const json& e) { EXPECT_TRUE(e["live"]["stopped_until"].is_null()); }},
      {"set_notification_mode",
       {{"mode", "off"}},
       [] {},
       [&](const json& e) {
         EXPECT_EQ(e["settings"]["notification_mode"], "off");
         EXPECT_TRUE(item("notify:off").checked);
         EXPECT_FALSE(item("notify:brief").checked);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    c.before();
    const size_t redraws = t.tray.count("set_tooltip");
    const size_t events = t.state_events().size();
    auto answer = t.call(c.command, c.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(t.tray.count("set_tooltip"), redraws + 1);
    auto sent = t.state_events();
    ASSERT_EQ(sent.size(), events + 1) << "the settings page was not sent the change";
    EXPECT_EQ(sent.back(), *answer);
    c.shows(sent.back());
  }
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The settings page draws every snapshot whole: one equal to the last it got would change nothing,
// so it is not sent again, while the tray is still redrawn each time.
TEST(TrayRefresh, TheStateEventGoesOnlyWhenTheSnapshotChanged) {
  test::DesktopTestApp t;
  ASSERT_TRUE(desktop::build_tray(t.app, t.desktop));
  t.app.observer.state_changed(t.app);
  t.app.observer.state_changed(t.app);
  // Two refreshes but one event: the second snapshot equals the first.
  EXPECT_EQ(t.state_events().size(), 1u);
  // Both refreshes set the tooltip, so skipping the event does not skip the redraw.
  EXPECT_EQ(t.tray.count("set_tooltip"), 2u);
  // The lock lasts for this one statement and is free again when the refresh below reads the
  // state.
  t.shared.lock()->client_notice = "The client could not restart safely.";
  t.app.observer.state_changed(t.app);
  auto events = t.state_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["client_notice"], "The client could not restart safely.");
  // A send that failed is not remembered: the next refresh tries again.
  t.shell.fail_next("emit");
  // Taking the notice away makes the snapshot differ from the last one sent, so there is something
  // to send. It equals the very first one again, but the comparison is with the latest.
  t.shared.lock()->client_notice.reset();
  // This refresh meets the failing send, and the one after it, with an unchanged state, has to
  // send the snapshot.
  t.app.observer.state_changed(t.app);
  t.app.observer.state_changed(t.app);
  // Two from before and the one that got through; the failed send is not among them.
  EXPECT_EQ(t.state_events().size(), 3u);
}

}  // namespace
}  // namespace korvane
