#pragma once
// What one tray icon shows: its looks and its menu as a tree of nodes. Each node carries a
// numeric handle, the id the exported menu and the fallback menu know it by; handles are never
// reused within one menu, so a host holding a stale handle cannot reach a newer item.
// Main thread only, like everything of the tray.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/tray.h"

namespace korvane::platform::linux_layer {

struct TrayLook {
  std::string app_id;  // stable name hosts remember the icon by
  std::string title;   // the program's name
  RgbaImage icon;
  std::string tooltip;
  bool menu_on_left_click = false;
};

struct MenuNode {
  int32_t handle = 0;
  MenuItem::Kind kind = MenuItem::Kind::item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  MenuNode* parent = nullptr;  // the root for top-level items; null for the root itself
  std::vector<std::unique_ptr<MenuNode>> children;

  // Whether a user can click it: an enabled item or check item in enabled submenus.
  bool clickable() const;
  size_t position() const;  // among its parent's children
};

class TrayMenuModel {
 public:
  explicit TrayMenuModel(const std::vector<MenuItem>& items);
  TrayMenuModel(const TrayMenuModel&) = delete;
  TrayMenuModel& operator=(const TrayMenuModel&) = delete;

  // The invisible root (handle 0): its children are the top level.
  const MenuNode& root() const { return root_; }
  MenuNode* find(const std::string& id);
  MenuNode* find(int32_t handle);
  const MenuNode* find(int32_t handle) const;

  std::vector<MenuItem> items() const;
  // Adds every non-empty id of the tree to `ids`; false when one was there already.
  bool collect_ids(std::set<std::string>& ids) const;

  // Inserts at `position` (at most the top-level count) of the top level.
  MenuNode& insert(size_t position, const MenuItem& item);
  // Removes a top-level node and its subtree.
  void remove(const MenuNode& node);

 private:
  std::unique_ptr<MenuNode> build(const MenuItem& item, MenuNode* parent);
  void forget(const MenuNode& node);

  MenuNode root_;
  int32_t next_handle_ = 1;
  std::unordered_map<int32_t, MenuNode*> by_handle_;
  std::map<std::string, MenuNode*> by_id_;
};

// Adds every non-empty id of the items' trees to `ids`; false when one was there already.
bool collect_item_ids(const std::vector<MenuItem>& items, std::set<std::string>& ids);

// Whether the picture is usable: positive size and exactly width * height * 4 bytes.
bool image_ok(const RgbaImage& image);

// Which of an item's shown properties changed.
enum class NodeChange { label, enabled, checked };

}  // namespace korvane::platform::linux_layer
