#pragma once
// The notification-area icon and its context menu.
//
// Threads: the tray belongs to the main thread. Every operation may be called from any thread;
// off the main thread it is carried to the main thread and the caller waits for the result, so
// the operations of one thread are applied in the order it issued them. Never call one while
// holding a lock that a main-thread handler may want. Both handlers run on the main thread.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/geometry.h"

namespace korvane::platform {

// Straight (not premultiplied) RGBA, 4 bytes a pixel, rows top to bottom, no padding.
struct RgbaImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes
  bool operator==(const RgbaImage&) const = default;
};

struct MenuItem {
  enum class Kind { item, check, submenu, separator };
  Kind kind = Kind::item;
  std::string id;  // unique among all items of the menu; empty for separators
  std::string label;
  bool enabled = true;
  bool checked = false;            // check items only
  std::vector<MenuItem> children;  // submenus only
  bool operator==(const MenuItem&) const = default;

  static MenuItem plain(std::string id, std::string label, bool enabled = true) {
    return {Kind::item, std::move(id), std::move(label), enabled, false, {}};
  }
  static MenuItem check_item(std::string id, std::string label, bool checked, bool enabled = true) {
    return {Kind::check, std::move(id), std::move(label), enabled, checked, {}};
  }
  static MenuItem submenu(std::string id, std::string label, std::vector<MenuItem> children,
                          bool enabled = true) {
    return {Kind::submenu, std::move(id), std::move(label), enabled, false, std::move(children)};
  }
  static MenuItem separator() { return {Kind::separator, {}, {}, true, false, {}}; }
};

struct TrayIconSpec {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
  // When false the menu opens on the right button only and a left click is an icon event.
  bool menu_on_left_click = false;
};

enum class MouseButton { left, right, middle };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;  // click and double_click
  bool button_up = true;                   // click: the button went up (false: it went down)
  PhysicalPosition position;               // the pointer, physical pixels of the virtual screen
};

// A click on a menu item, by the item's id. A check item has already toggled its own check mark
// when this arrives, as native menus do; the next redraw sets it again from the state.
using TrayMenuHandler = std::function<void(const std::string& item_id)>;
using TrayIconHandler = std::function<void(const TrayIconEvent& event)>;

class Tray {
 public:
  virtual ~Tray() = default;

  // Shows the icon with its menu. One icon per id; a second create with the same id fails.
  virtual Result<void> create(TrayIconSpec spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) = 0;
  virtual bool has_icon(const std::string& tray_id) = 0;
  virtual Result<void> set_icon(const std::string& tray_id, const RgbaImage& image) = 0;
  virtual Result<void> set_tooltip(const std::string& tray_id, const std::string& text) = 0;

  // Items anywhere in the icon's menu (submenus included), by id.
  virtual Result<void> set_label(const std::string& item_id, const std::string& label) = 0;
  virtual Result<void> set_enabled(const std::string& item_id, bool enabled) = 0;
  virtual Result<void> set_checked(const std::string& item_id, bool checked) = 0;

  // The top level of an icon's menu, in order, as it stands now.
  virtual Result<std::vector<MenuItem>> menu_items(const std::string& tray_id) = 0;
  // Inserts at `position` of the top level (0 is first, the item count appends). Fails for a
  // position beyond the end or an id already in the menu.
  virtual Result<void> insert_item(const std::string& tray_id, size_t position, MenuItem item) = 0;
  // Removes a top-level item, by id.
  virtual Result<void> remove_item(const std::string& tray_id, const std::string& item_id) = 0;
};

}  // namespace korvane::platform
