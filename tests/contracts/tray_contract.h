#pragma once
// What every Tray (platform/tray.h) must do, as one typed suite: the unit tests run it on the
// double, the integration tests on the Linux tray over a private session bus, so that the double
// cannot drift from the real thing.
//
// An implementation type gives, besides a default constructor that makes the facility:
//   platform::Tray& tray();
//   void click(const std::string& item_id);       // a user clicks the menu entry, as the desktop
//                                                 // delivers it (only what a user could reach)
//   void activate(const std::string& tray_id, platform::PhysicalPosition at);  // a left click
//   bool settle(const std::function<bool()>& done);  // lets the desktop act until `done` holds
//   void idle();                                  // lets the desktop act a while, for what must
//                                                 // not happen
//   std::string shown_tooltip(const std::string& tray_id);          // as the desktop shows them
//   platform::PhysicalSize shown_icon_size(const std::string& tray_id);
// Everything runs on the test's thread, which is the tray's main thread.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace korvane::contract {

using platform::MenuItem;

// A picture of one colour, `size` pixels square.
inline platform::RgbaImage tray_picture(int32_t size, uint8_t red = 200) {
  platform::RgbaImage image{size, size, {}};
  for (int32_t i = 0; i < size * size; ++i) image.pixels.insert(image.pixels.end(), {red, 40, 90, 255});
  return image;
}

// A menu shaped like the program's, every label distinct.
inline std::vector<MenuItem> contract_menu() {
  return {
      MenuItem::plain("status", "Korvane: Starting", false),
      MenuItem::plain("settings", "Open Korvane"),
      MenuItem::check_item("ship", "Show the ship", true),
      MenuItem::submenu("notifications", "Notifications",
                        {MenuItem::check_item("notify:brief", "Brief", true),
                         MenuItem::check_item("notify:off", "Off", false)}),
      MenuItem::separator(),
      MenuItem::submenu("pause", "Pause", {MenuItem::plain("pause:30", "For 30 minutes")}, false),
      MenuItem::separator(),
      MenuItem::plain("quit", "Quit"),
  };
}

// An item anywhere in a menu tree, by id.
inline std::optional<MenuItem> find_item(const std::vector<MenuItem>& items, const std::string& id) {
  for (const auto& item : items) {
    if (!item.id.empty() && item.id == id) return item;
    if (auto found = find_item(item.children, id)) return found;
  }
  return std::nullopt;
}

inline std::vector<std::string> top_level_ids(const std::vector<MenuItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

template <class Impl>
class TrayContract : public ::testing::Test {
 protected:
  void create() {
    auto made = tray.create(
        {"main", tray_picture(32), "Korvane", contract_menu(), false},
        [this](const std::string& id) {
          clicks.push_back(id);
          // What the menu showed when the handler ran.
          auto items = tray.menu_items("main");
          if (items) menu_at_click.push_back(*items);
        },
        [this](const platform::TrayIconEvent& event) { icon_events.push_back(event); });
    ASSERT_TRUE(made) << made.error().message;
  }
  std::vector<MenuItem> menu() {
    auto items = tray.menu_items("main");
    EXPECT_TRUE(items) << items.error().message;
    return items.value_or(std::vector<MenuItem>{});
  }
  MenuItem item(const std::string& id) {
    auto found = find_item(menu(), id);
    EXPECT_TRUE(found) << "no menu item " << id;
    return found.value_or(MenuItem{});
  }

  Impl impl;
  platform::Tray& tray = impl.tray();
  std::vector<std::string> clicks;
  std::vector<std::vector<MenuItem>> menu_at_click;
  std::vector<platform::TrayIconEvent> icon_events;
};

TYPED_TEST_SUITE_P(TrayContract);

TYPED_TEST_P(TrayContract, MakesOneIconPerIdAndRefusesWhatItCannotShow) {
  auto& tray = this->tray;
  EXPECT_FALSE(tray.has_icon("main"));
  ASSERT_NO_FATAL_FAILURE(this->create());
  EXPECT_TRUE(tray.has_icon("main"));
  EXPECT_FALSE(tray.has_icon("other"));
  EXPECT_FALSE(tray.create({"main", tray_picture(32), "Again", {}, false}, nullptr, nullptr));

  platform::RgbaImage short_of_pixels = tray_picture(16);
  short_of_pixels.pixels.pop_back();
  EXPECT_FALSE(tray.create({"bad", short_of_pixels, "", {}, false}, nullptr, nullptr));
  // Ids are unique across every icon's menu, submenus included.
  EXPECT_FALSE(tray.create({"second", tray_picture(16), "", {MenuItem::plain("pause:30", "Again")}, false},
                           nullptr, nullptr));
  EXPECT_FALSE(
      tray.create({"twice",
                   tray_picture(16),
                   "",
                   {MenuItem::plain("a", "A"), MenuItem::submenu("s", "S", {MenuItem::plain("a", "B")})},
                   false},
                  nullptr, nullptr));
  EXPECT_FALSE(tray.has_icon("bad"));
  EXPECT_FALSE(tray.has_icon("second"));
  EXPECT_FALSE(tray.has_icon("twice"));
  EXPECT_TRUE(tray.create({"second", tray_picture(16), "", {MenuItem::plain("own", "Own")}, false}, nullptr,
                          nullptr));
  EXPECT_TRUE(tray.has_icon("second"));
  EXPECT_EQ(this->menu(), contract_menu());
}

TYPED_TEST_P(TrayContract, FindsItemsByIdAnywhereInTheMenu) {
  auto& tray = this->tray;
  ASSERT_NO_FATAL_FAILURE(this->create());
  EXPECT_TRUE(tray.set_label("status", "Korvane: Signed in"));
  EXPECT_TRUE(tray.set_label("notify:off", "Silent"));
  EXPECT_TRUE(tray.set_enabled("settings", false));
  EXPECT_TRUE(tray.set_enabled("pause", true));
  EXPECT_TRUE(tray.set_enabled("pause:30", false));
  EXPECT_TRUE(tray.set_checked("ship", false));
  EXPECT_TRUE(tray.set_checked("notify:off", true));
  // The same value again is no change and no error.
  EXPECT_TRUE(tray.set_checked("notify:off", true));

  EXPECT_EQ(this->item("status").label, "Korvane: Signed in");
  EXPECT_EQ(this->item("notify:off").label, "Silent");
  EXPECT_FALSE(this->item("settings").enabled);
  EXPECT_TRUE(this->item("pause").enabled);
  EXPECT_FALSE(this->item("pause:30").enabled);
  EXPECT_FALSE(this->item("ship").checked);
  EXPECT_TRUE(this->item("notify:off").checked);
  EXPECT_TRUE(this->item("notify:brief").checked);  // its neighbour keeps its mark

  const auto before = this->menu();
  EXPECT_FALSE(tray.set_label("missing", "x"));
  EXPECT_FALSE(tray.set_enabled("missing", true));
  EXPECT_FALSE(tray.set_checked("missing", true));
  EXPECT_FALSE(tray.set_label("", "x"));          // separators have no id
  EXPECT_FALSE(tray.set_checked("quit", true));   // not a check item
  EXPECT_FALSE(tray.set_checked("pause", true));  // a submenu
  EXPECT_EQ(this->menu(), before);
}

TYPED_TEST_P(TrayContract, InsertsAtAPositionOfTheTopLevelWithinItsBounds) {
  auto& tray = this->tray;
  ASSERT_NO_FATAL_FAILURE(this->create());
  const size_t count = contract_menu().size();
  EXPECT_TRUE(tray.insert_item("main", 0, MenuItem::plain("first", "First")));
  EXPECT_TRUE(tray.insert_item("main", 3, MenuItem::check_item("middle", "Middle", true)));
  EXPECT_TRUE(tray.insert_item("main", count + 2, MenuItem::plain("last", "Last")));  // appends
  EXPECT_TRUE(tray.insert_item(
      "main", 1,
      MenuItem::submenu("more", "More", {MenuItem::plain("more:1", "One"), MenuItem::separator()})));
  EXPECT_EQ(top_level_ids(this->menu()),
            (std::vector<std::string>{"first", "more", "status", "settings", "middle", "ship",
                                      "notifications", "", "pause", "", "quit", "last"}));
  EXPECT_EQ(this->item("more").children,
            (std::vector<MenuItem>{MenuItem::plain("more:1", "One"), MenuItem::separator()}));
  EXPECT_TRUE(this->item("middle").checked);

  const auto before = this->menu();
  EXPECT_FALSE(tray.insert_item("main", before.size() + 1, MenuItem::plain("beyond", "Beyond")));
  EXPECT_FALSE(tray.insert_item("main", 0, MenuItem::plain("quit", "Quit again")));
  EXPECT_FALSE(tray.insert_item("main", 0, MenuItem::plain("notify:off", "A submenu child's id")));
  EXPECT_FALSE(
      tray.insert_item("main", 0, MenuItem::submenu("new", "New", {MenuItem::plain("more:1", "x")})));
  EXPECT_FALSE(tray.insert_item("other", 0, MenuItem::plain("elsewhere", "Elsewhere")));
  EXPECT_EQ(this->menu(), before);
  // The items it took are found by id like the others.
  EXPECT_TRUE(tray.set_label("more:1", "Uno"));
  EXPECT_EQ(this->item("more:1").label, "Uno");
}

TYPED_TEST_P(TrayContract, RemovesATopLevelItemById) {
  auto& tray = this->tray;
  ASSERT_NO_FATAL_FAILURE(this->create());
  EXPECT_TRUE(tray.remove_item("main", "settings"));
  EXPECT_TRUE(tray.remove_item("main", "notifications"));  // a submenu goes with its children
  EXPECT_EQ(top_level_ids(this->menu()),
            (std::vector<std::string>{"status", "ship", "", "pause", "", "quit"}));
  EXPECT_FALSE(find_item(this->menu(), "notify:off"));
  EXPECT_FALSE(tray.set_label("notify:off", "gone"));

  const auto before = this->menu();
  EXPECT_FALSE(tray.remove_item("main", "pause:30"));  // not on the top level
  EXPECT_FALSE(tray.remove_item("main", "settings"));  // gone already
  EXPECT_FALSE(tray.remove_item("main", ""));          // a separator has no id
  EXPECT_FALSE(tray.remove_item("other", "quit"));
  EXPECT_EQ(this->menu(), before);
  // An id that left the menu may come back.
  EXPECT_TRUE(tray.insert_item("main", 1, MenuItem::plain("settings", "Open Korvane")));
  EXPECT_EQ(this->item("settings").label, "Open Korvane");
}

TYPED_TEST_P(TrayContract, ShowsTheIconAndTooltipItIsGiven) {
  auto& tray = this->tray;
  ASSERT_NO_FATAL_FAILURE(this->create());
  EXPECT_EQ(this->impl.shown_tooltip("main"), "Korvane");
  EXPECT_EQ(this->impl.shown_icon_size("main"), (platform::PhysicalSize{32, 32}));
  EXPECT_TRUE(tray.set_tooltip("main", "Korvane: Signed in"));
  EXPECT_TRUE(tray.set_icon("main", tray_picture(16, 10)));
  EXPECT_TRUE(this->impl.settle([&] { return this->impl.shown_tooltip("main") == "Korvane: Signed in"; }));
  EXPECT_TRUE(this->impl.settle([&] {
    return this->impl.shown_icon_size("main") == platform::PhysicalSize{16, 16};
  }));

  platform::RgbaImage short_of_pixels = tray_picture(16);
  short_of_pixels.pixels.pop_back();
  EXPECT_FALSE(tray.set_icon("main", short_of_pixels));
  EXPECT_FALSE(tray.set_icon("main", platform::RgbaImage{0, 0, {}}));
  EXPECT_FALSE(tray.set_icon("other", tray_picture(16)));
  EXPECT_FALSE(tray.set_tooltip("other", "x"));
  EXPECT_EQ(this->impl.shown_icon_size("main"), (platform::PhysicalSize{16, 16}));
}

TYPED_TEST_P(TrayContract, ClicksReachTheMenuHandlerOnlyWhereAUserCouldClick) {
  ASSERT_NO_FATAL_FAILURE(this->create());
  struct Case {
    const char* id;
    bool delivered;
  };
  const Case cases[] = {
      {"settings", true},       {"notify:off", true},  // in an enabled submenu
      {"status", false},                               // disabled
      {"pause:30", false},                             // enabled, inside a disabled submenu
      {"notifications", false},                        // a submenu is no click
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    this->clicks.clear();
    this->impl.click(c.id);
    if (c.delivered) {
      EXPECT_TRUE(this->impl.settle([&] { return !this->clicks.empty(); }));
      EXPECT_EQ(this->clicks, std::vector<std::string>{c.id});
    } else {
      this->impl.idle();
      EXPECT_TRUE(this->clicks.empty());
    }
  }
  // Once its submenu is enabled, the entry can be clicked.
  ASSERT_TRUE(this->tray.set_enabled("pause", true));
  this->clicks.clear();
  this->impl.click("pause:30");
  EXPECT_TRUE(this->impl.settle([&] { return !this->clicks.empty(); }));
  EXPECT_EQ(this->clicks, std::vector<std::string>{"pause:30"});
}

TYPED_TEST_P(TrayContract, ACheckItemHasToggledWhenTheHandlerRuns) {
  ASSERT_NO_FATAL_FAILURE(this->create());
  this->impl.click("ship");
  ASSERT_TRUE(this->impl.settle([&] { return this->clicks.size() == 1; }));
  ASSERT_EQ(this->menu_at_click.size(), 1u);
  EXPECT_FALSE(find_item(this->menu_at_click[0], "ship")->checked);
  EXPECT_FALSE(this->item("ship").checked);
  // A check item in a submenu too; the next redraw may set it back.
  this->impl.click("notify:off");
  ASSERT_TRUE(this->impl.settle([&] { return this->clicks.size() == 2; }));
  EXPECT_TRUE(find_item(this->menu_at_click[1], "notify:off")->checked);
  ASSERT_TRUE(this->tray.set_checked("notify:off", false));
  EXPECT_FALSE(this->item("notify:off").checked);
  EXPECT_EQ(this->clicks, (std::vector<std::string>{"ship", "notify:off"}));
}

TYPED_TEST_P(TrayContract, AnIconClickReachesTheIconHandlerAsButtonDownThenUp) {
  ASSERT_NO_FATAL_FAILURE(this->create());
  this->impl.activate("main", {40, 7});
  ASSERT_TRUE(this->impl.settle([&] { return this->icon_events.size() >= 2; }));
  ASSERT_EQ(this->icon_events.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& e = this->icon_events[i];
    EXPECT_EQ(e.kind, platform::TrayIconEvent::Kind::click);
    EXPECT_EQ(e.button, platform::MouseButton::left);
    EXPECT_EQ(e.button_up, i == 1);
    EXPECT_EQ(e.position, (platform::PhysicalPosition{40, 7}));
  }
  EXPECT_TRUE(this->clicks.empty());
}

REGISTER_TYPED_TEST_SUITE_P(TrayContract, MakesOneIconPerIdAndRefusesWhatItCannotShow,
                            FindsItemsByIdAnywhereInTheMenu, InsertsAtAPositionOfTheTopLevelWithinItsBounds,
                            RemovesATopLevelItemById, ShowsTheIconAndTooltipItIsGiven,
                            ClicksReachTheMenuHandlerOnlyWhereAUserCouldClick,
                            ACheckItemHasToggledWhenTheHandlerRuns,
                            AnIconClickReachesTheIconHandlerAsButtonDownThenUp);

}  // namespace korvane::contract
