#pragma once
// A built tray on the test application, and snapshots made by hand for drawing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/tray.h"
#include "desktop_test_app.h"

namespace korvane::test {

struct DesktopTray : ::testing::Test {
  DesktopTestApp t;
  desktop::TrayHandles& handles = t.desktop.tray;
  ClientDouble& client = t.client;

  void SetUp() override {
    auto built = desktop::build_tray(t.app, t.desktop);
    ASSERT_TRUE(built) << built.error();
  }

  // A click on a menu item, and what it set off on the command lane; false when the item could
  // not be clicked (missing or disabled).
  bool click(const std::string& id) {
    const bool clicked = t.tray.click_item(id);
    t.settle_commands();
    return clicked;
  }
  // A menu event with any id, as a host could send it.
  bool send(const std::string& id) {
    const bool sent = t.tray.send_menu_event("main", id);
    t.settle_commands();
    return sent;
  }

  platform::MenuItem item(const std::string& id) const {
    auto found = t.tray.item(id);
    EXPECT_TRUE(found) << "no menu item " << id;
    return found.value_or(platform::MenuItem{});
  }
  // The top-level entry for updates: "update", or "install:<offer>" while an update is offered.
  // There is exactly one.
  platform::MenuItem update_entry() const {
    std::vector<platform::MenuItem> found;
    const auto menu = t.tray.icon("main")->menu;
    for (const auto& entry : menu)
      if (is_update_entry(entry)) found.push_back(entry);
    EXPECT_EQ(found.size(), 1u) << "update entries";
    return found.size() == 1 ? found[0] : platform::MenuItem{};
  }
  // The update entry's place: right after `restart_client`, right before the last separator.
  ::testing::AssertionResult update_entry_in_place() const {
    const auto menu = t.tray.icon("main")->menu;
    auto entry = std::find_if(menu.begin(), menu.end(), is_update_entry);
    if (entry == menu.end()) return ::testing::AssertionFailure() << "no update entry";
    if (entry == menu.begin() || std::prev(entry)->id != "restart_client")
      return ::testing::AssertionFailure() << entry->id << " does not follow restart_client";
    auto last_separator = std::find_if(menu.rbegin(), menu.rend(), [](const platform::MenuItem& m) {
                            return m.kind == platform::MenuItem::Kind::separator;
                          }).base();
    if (std::next(entry) != std::prev(last_separator))
      return ::testing::AssertionFailure() << entry->id << " is not right before the last separator";
    return ::testing::AssertionSuccess();
  }
  static bool is_update_entry(const platform::MenuItem& entry) {
    return entry.id == "update" || entry.id.starts_with("install:");
  }
  void draw(const nlohmann::json& snapshot) { desktop::draw_tray(t.app, handles, snapshot); }
};

// A snapshot with the given members; the others are left out.
inline nlohmann::json snapshot_with(nlohmann::json view, nlohmann::json settings = nlohmann::json::object(),
                                    nlohmann::json update = nlohmann::json::object()) {
  return {{"view", std::move(view)}, {"settings", std::move(settings)}, {"update", std::move(update)}};
}

}  // namespace korvane::test
