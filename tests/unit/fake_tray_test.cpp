/*
 * Checks the tray double, which keeps a menu tree and a picture per tray id, logs the calls that
 * try to change them, and passes played clicks to the handlers given to create. The fixture
 * creates the tray "main" from spec() and then empties the log, so its tests see only their own
 * calls. Changes go in by id and are read back through item, icon and top_level_ids, while clicks
 * travel the other way and end in the recorded event lists. The thread test mixes both directions
 * at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_tray.h"

namespace {

using korvane::platform::MenuItem;
using korvane::platform::MouseButton;
using korvane::platform::RgbaImage;
using korvane::platform::TrayIconEvent;
using korvane::platform::TrayIconSpec;
using korvane::platform::fake::FakeCall;
using korvane::platform::fake::FakeTray;

// Builds size * size pixels of four bytes each, so a 32 pixel square holds 4096 bytes. The red
// value tells two pictures of the same size apart, as with 1 in spec() and 9 in the set_icon test.
RgbaImage image(int32_t size, uint8_t red) {
  RgbaImage img{size, size, {}};
  for (int32_t i = 0; i < size * size; ++i) img.pixels.insert(img.pixels.end(), {red, 0, 0, 255});
  return img;
}

// Tests depend on this layout: seven top-level entries, with "update" at index 4 and separators,
// whose ids are empty, at 3 and 5. "pause" is a disabled submenu whose two children are themselves
// enabled.
TrayIconSpec spec() {
  return TrayIconSpec{
      "main",
      image(32, 1),
      "Korvane",
      {
          MenuItem::plain("status", "Korvane: Starting", false),
          MenuItem::check_item("ship", "Show the ship", true),
          MenuItem::submenu(
              "pause", "Pause",
              {MenuItem::plain("pause:30", "For 30 minutes"), MenuItem::plain("pause:60", "For 1 hour")},
              false),
          MenuItem::separator(),
          MenuItem::plain("update", "Check for updates"),
          MenuItem::separator(),
          MenuItem::plain("quit", "Quit"),
      },
      false,
  };
}

struct TrayFixture : ::testing::Test {
  FakeTray tray;
  std::vector<std::string> menu_events;
  std::vector<TrayIconEvent> icon_events;
  void SetUp() override {
    ASSERT_TRUE(tray.create(
        spec(), [this](const std::string& id) { menu_events.push_back(id); },
        [this](const TrayIconEvent& e) { icon_events.push_back(e); }));
    // Drops the create entry, so index 0 of the log is the first logged call of the test body.
    tray.clear_calls();
  }
};

TEST_F(TrayFixture, ItemChangesReachTheTreeIncludingSubmenusAndAreLogged) {
  EXPECT_TRUE(tray.set_label("status", "Korvane: Ok"));
  // The id alone finds an item at any depth here, without naming its submenu, and the sibling
  // "pause:30" must stay enabled.
  EXPECT_TRUE(tray.set_enabled("pause:60", false));
  EXPECT_TRUE(tray.set_checked("ship", false));
  EXPECT_TRUE(tray.set_tooltip("main", "Korvane: Ok"));
  EXPECT_TRUE(tray.set_icon("main", image(32, 9)));

  EXPECT_EQ(tray.item("status")->label, "Korvane: Ok");
  EXPECT_FALSE(tray.item("pause:60")->enabled);
  EXPECT_TRUE(tray.item("pause:30")->enabled);
  EXPECT_FALSE(tray.item("ship")->checked);
  auto icon = tray.icon("main");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->tooltip, "Korvane: Ok");
  EXPECT_EQ(icon->image, image(32, 9));
  // New values are logged after "=", but a picture only by its size, so the log cannot tell two
  // 32x32 pictures apart; the image comparison above does that.
  EXPECT_EQ(tray.calls(), (std::vector<FakeCall>{{"set_label", "status=Korvane: Ok"},
                                                 {"set_enabled", "pause:60=false"},
                                                 {"set_checked", "ship=false"},
                                                 {"set_tooltip", "main=Korvane: Ok"},
                                                 {"set_icon", "main 32x32"}}));
}

TEST_F(TrayFixture, CallsThatARealTrayRefusesFailAndChangeNothing) {
  const auto before = tray.icon("main");
  EXPECT_FALSE(tray.set_label("nope", "x"));
  EXPECT_FALSE(tray.set_checked("status", true));  // not a check item
  // Ten bytes cannot fill a 32x32 picture, which needs 32 * 32 * 4 = 4096.
  EXPECT_FALSE(tray.set_icon("main", RgbaImage{32, 32, std::vector<uint8_t>(10)}));
  EXPECT_FALSE(tray.set_tooltip("other", "x"));
  EXPECT_FALSE(tray.insert_item("main", 8, MenuItem::plain("late", "Late")));       // beyond the end
  EXPECT_FALSE(tray.insert_item("main", 0, MenuItem::plain("pause:30", "Again")));  // id of a submenu child
  EXPECT_FALSE(tray.remove_item("main", "pause:30"));                               // not top level
  EXPECT_FALSE(tray.create(spec(), nullptr, nullptr));                              // same tray id again
  EXPECT_EQ(tray.icon("main")->menu, before->menu);
  EXPECT_EQ(tray.icon("main")->image, before->image);
  // The eight refused calls are all logged, while the icon() reads around them add no entry.
  EXPECT_EQ(tray.calls().size(), 8u);
}

TEST(FakeTrayCreate, RejectsDuplicateIdsAndMalformedPictures) {
  FakeTray tray;
  auto dup = spec();
  // "pause:60" already exists inside the submenu, so ids must be unique over the whole tree and
  // not just per level.
  dup.menu.push_back(MenuItem::plain("pause:60", "Again"));
  EXPECT_FALSE(tray.create(dup, nullptr, nullptr));
  auto bad = spec();
  // One byte short, 4095 instead of 4096, is enough for a refusal.
  bad.icon.pixels.pop_back();
  EXPECT_FALSE(tray.create(bad, nullptr, nullptr));
  EXPECT_FALSE(tray.has_icon("main"));
}

// The update entry's replacement: read the items, insert the new one at the old one's place,
// remove the old one.
TEST_F(TrayFixture, EntryReplacementKeepsItsPlaceAndScriptedFailuresHitOnlyTheirCall) {
  auto items = tray.menu_items("main");
  ASSERT_TRUE(items);
  // The search has no bound of its own and relies on "update" being in the menu. It stops at 4;
  // inserting there pushes the old entry to 5, so the new one takes over its place.
  size_t pos = 0;
  while ((*items)[pos].id != "update") ++pos;
  ASSERT_TRUE(tray.insert_item("main", pos, MenuItem::plain("install:abc", "Install update 1.2")));

  // When the removal fails, both entries stay in the menu side by side, and repeating only the
  // removal completes the replacement.
  tray.fail_next("remove_item");
  EXPECT_FALSE(tray.remove_item("main", "update"));
  EXPECT_EQ(tray.top_level_ids("main"),
            (std::vector<std::string>{"status", "ship", "pause", "", "install:abc", "update", "", "quit"}));
  ASSERT_TRUE(tray.remove_item("main", "update"));  // the failure was for one call only
  EXPECT_EQ(tray.top_level_ids("main"),
            (std::vector<std::string>{"status", "ship", "pause", "", "install:abc", "", "quit"}));
  EXPECT_EQ(tray.count("remove_item"), 2u);
  // The insert is at index 1 because the menu_items read before it is logged as well. The target
  // reads as tray id, position and item id.
  EXPECT_EQ(tray.calls()[1], (FakeCall{"insert_item", "main@4=install:abc"}));
}

TEST_F(TrayFixture, ClicksReachTheHandlerOnlyWhereAUserCouldClick) {
  struct Case {
    const char* id;
    bool delivered;
  };
  const Case cases[] = {
      {"quit", true},      {"status", false},  // disabled item
      {"pause:30", false},                     // enabled item inside a disabled submenu
      {"pause", false},                        // a submenu is no click
      {"missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tray.click_item(c.id), c.delivered) << c.id;
  // Only the submenu changes: "pause:30" was enabled all along, but a disabled parent blocks the
  // click.
  ASSERT_TRUE(tray.set_enabled("pause", true));
  EXPECT_TRUE(tray.click_item("pause:30"));
  EXPECT_EQ(menu_events, (std::vector<std::string>{"quit", "pause:30"}));

  // A check item toggles its mark before the handler hears of it, as a native menu does.
  bool seen_checked = true;
  FakeTray other;
  // "ship" starts checked in spec(), so a toggle made before the callback shows up in the handler
  // as false. The handler reads the tray while the click is still being delivered.
  ASSERT_TRUE(other.create(
      spec(), [&](const std::string& id) { seen_checked = other.item(id)->checked; }, nullptr));
  EXPECT_TRUE(other.click_item("ship"));
  EXPECT_FALSE(seen_checked);

  // This event bypasses the menu: no item is called "pause:abc", yet the handler gets the id. Only
  // the tray id has to exist.
  EXPECT_TRUE(tray.send_menu_event("main", "pause:abc"));
  EXPECT_EQ(menu_events.back(), "pause:abc");
  EXPECT_FALSE(tray.send_menu_event("other", "quit"));
}

TEST_F(TrayFixture, LeftClickIsButtonDownThenUp) {
  ASSERT_TRUE(tray.left_click("main"));
  ASSERT_EQ(icon_events.size(), 2u);
  EXPECT_EQ(icon_events[0].kind, TrayIconEvent::Kind::click);
  EXPECT_EQ(icon_events[0].button, MouseButton::left);
  EXPECT_FALSE(icon_events[0].button_up);
  EXPECT_TRUE(icon_events[1].button_up);
  EXPECT_FALSE(tray.left_click("other"));
}

// refresh_tray runs on several threads while the main thread delivers clicks.
TEST(FakeTrayThreads, ConcurrentWritersAndClicksAreAllRecorded) {
  FakeTray tray;
  std::atomic<int> clicks{0};
  // The handler calls set_label from within click_item, which would hang if the tray held a
  // non-recursive lock while calling it.
  ASSERT_TRUE(tray.create(
      spec(),
      [&](const std::string& id) {
        // A handler may call back into the tray, as the real menu handler refreshes it.
        ASSERT_TRUE(tray.set_label("status", "clicked " + id));
        ++clicks;
      },
      nullptr));
  constexpr int rounds = 200;
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < rounds; ++i) {
      // A failed ASSERT only leaves this lambda, so the writer stops early and the totals checked
      // later fall short too.
      ASSERT_TRUE(tray.set_label("status", text));
      ASSERT_TRUE(tray.set_checked("ship", i % 2 == 0));
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  for (int i = 0; i < rounds; ++i) ASSERT_TRUE(tray.click_item("quit"));
  // Both writers must be finished before the totals and the final label are read.
  a.join();
  b.join();
  EXPECT_EQ(clicks.load(), rounds);
  // Each of the two writers sets the label 200 times and the click handler another 200, which
  // makes 600. The check mark is set by the writers alone, 400 times.
  EXPECT_EQ(tray.count("set_label"), static_cast<size_t>(3 * rounds));
  EXPECT_EQ(tray.count("set_checked"), static_cast<size_t>(2 * rounds));
  // The order of the last writes is open, so any of the three texts is right; a mixture of them
  // would show a torn write.
  const auto label = tray.item("status")->label;
  EXPECT_TRUE(label == "a" || label == "b" || label == "clicked quit") << label;
}

}  // namespace
