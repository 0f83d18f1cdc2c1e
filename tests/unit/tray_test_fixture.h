#pragma once
// A built tray on the test application, and snapshots made by hand for drawing it.
#include <gtest/gtest.h>

#include <string>

#include "desktop/tray.h"
#include "desktop_test_app.h"

namespace korvane::test {

struct DesktopTray : ::testing::Test {
  DesktopTestApp t;
  desktop::TrayHandles& handles = *t.desktop.tray;
  ClientDouble client;

  void SetUp() override {
    client.install(t.app);
    auto built = t.app.subsystems.build_tray(t.app);
    ASSERT_TRUE(built) << built.error();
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
