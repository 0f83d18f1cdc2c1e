#pragma once
// A built tray on the test application, and snapshots made by hand for drawing it.
#include <gtest/gtest.h>

#include <string>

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
  // The top-level entry at the update entry's place (after `restart_client`).
  platform::MenuItem update_entry() const {
    auto menu = t.tray.icon("main")->menu;
    EXPECT_EQ(menu.size(), 18u);
    return menu.size() == 18 ? menu[15] : platform::MenuItem{};
  }
  void draw(const nlohmann::json& snapshot) { desktop::draw_tray(t.app, handles, snapshot); }
};

// A snapshot with the given members; the others are left out.
inline nlohmann::json snapshot_with(nlohmann::json view, nlohmann::json settings = nlohmann::json::object(),
                                    nlohmann::json update = nlohmann::json::object()) {
  return {{"view", std::move(view)}, {"settings", std::move(settings)}, {"update", std::move(update)}};
}

}  // namespace korvane::test
