#pragma once
// An in-memory tray: keeps each icon's picture, tooltip and menu tree as the calls left them, logs
// every call, and lets a test click menu items and the icon.
//
// Call log details: create "main"; has_icon "main"; set_icon "main 32x32"; set_tooltip
// "main=text"; set_label "item=text"; set_enabled / set_checked "item=true|false"; menu_items
// "main"; insert_item "main@position=item"; remove_item "main/item".
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_facility.h"
#include "platform/tray.h"

namespace korvane::platform::fake {

class FakeTray final : public Tray, public FakeFacility {
 public:
  struct IconState {
    std::string id;
    RgbaImage image;
    std::string tooltip;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = false;
  };

  Result<void> create(TrayIconSpec spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) override;
  bool has_icon(const std::string& tray_id) override;
  Result<void> set_icon(const std::string& tray_id, const RgbaImage& image) override;
  Result<void> set_tooltip(const std::string& tray_id, const std::string& text) override;
  Result<void> set_label(const std::string& item_id, const std::string& label) override;
  Result<void> set_enabled(const std::string& item_id, bool enabled) override;
  Result<void> set_checked(const std::string& item_id, bool checked) override;
  Result<std::vector<MenuItem>> menu_items(const std::string& tray_id) override;
  Result<void> insert_item(const std::string& tray_id, size_t position, MenuItem item) override;
  Result<void> remove_item(const std::string& tray_id, const std::string& item_id) override;

  // --- for tests (not logged)
  std::optional<IconState> icon(const std::string& tray_id) const;
  std::optional<MenuItem> item(const std::string& item_id) const;
  // The ids of an icon's top-level menu, separators as "".
  std::vector<std::string> top_level_ids(const std::string& tray_id) const;

  // Clicks an item as a user can: only an enabled item or check item whose submenus are enabled
  // too. A check item toggles its mark first. Returns whether the menu handler was called.
  bool click_item(const std::string& item_id);
  // Delivers a menu event for any id, as it is, to the icon's handler.
  bool send_menu_event(const std::string& tray_id, const std::string& item_id);
  bool send_icon_event(const std::string& tray_id, const TrayIconEvent& event);
  // A left click at `at`: the button goes down, then up.
  bool left_click(const std::string& tray_id, PhysicalPosition at = {});

 private:
  struct Icon {
    IconState state;
    TrayMenuHandler on_menu;
    TrayIconHandler on_icon;
  };
  // Record the call, find what it targets, then apply `change` to it, all under the lock.
  Result<void> change_icon(const char* op, const std::string& tray_id, std::string detail,
                           const std::function<Result<void>(Icon&)>& change);
  Result<void> change_item(const char* op, const std::string& item_id, const std::string& value,
                           const std::function<Result<void>(MenuItem&)>& change);
  MenuItem* find_item(const std::string& item_id, std::string* tray_id = nullptr, bool* reachable = nullptr);
  bool id_in_use(const std::vector<MenuItem>& items) const;

  std::map<std::string, Icon> icons_;
};

}  // namespace korvane::platform::fake
