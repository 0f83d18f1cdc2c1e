#include "platform/linux/tray_model.h"

#include <algorithm>
#include <limits>

namespace korvane::platform::linux_layer {

bool MenuNode::clickable() const {
  if (kind != MenuItem::Kind::item && kind != MenuItem::Kind::check) return false;
  for (const MenuNode* n = this; n && n->parent; n = n->parent)
    if (!n->enabled) return false;
  return true;
}

size_t MenuNode::position() const {
  if (!parent) return 0;
  const auto& siblings = parent->children;
  auto it = std::find_if(siblings.begin(), siblings.end(), [&](const auto& c) { return c.get() == this; });
  return static_cast<size_t>(it - siblings.begin());
}

TrayMenuModel::TrayMenuModel(const std::vector<MenuItem>& items) {
  root_.kind = MenuItem::Kind::submenu;
  by_handle_[0] = &root_;
  for (const auto& item : items) root_.children.push_back(build(item, &root_));
}

std::unique_ptr<MenuNode> TrayMenuModel::build(const MenuItem& item, MenuNode* parent) {
  auto node = std::make_unique<MenuNode>();
  // Handles are int32 on the wire; only after two billion insertions do they wrap, and then
  // around the ones still in use.
  do {
    if (next_handle_ == std::numeric_limits<int32_t>::max()) next_handle_ = 1;
    node->handle = next_handle_++;
  } while (by_handle_.contains(node->handle));
  node->kind = item.kind;
  node->id = item.kind == MenuItem::Kind::separator ? std::string() : item.id;
  node->label = item.label;
  node->enabled = item.enabled;
  node->checked = item.kind == MenuItem::Kind::check && item.checked;
  node->parent = parent;
  by_handle_[node->handle] = node.get();
  if (!node->id.empty()) by_id_[node->id] = node.get();
  if (item.kind == MenuItem::Kind::submenu)
    for (const auto& child : item.children) node->children.push_back(build(child, node.get()));
  return node;
}

MenuNode* TrayMenuModel::find(const std::string& id) {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

MenuNode* TrayMenuModel::find(int32_t handle) {
  auto it = by_handle_.find(handle);
  return it == by_handle_.end() ? nullptr : it->second;
}

const MenuNode* TrayMenuModel::find(int32_t handle) const {
  auto it = by_handle_.find(handle);
  return it == by_handle_.end() ? nullptr : it->second;
}

namespace {

MenuItem to_item(const MenuNode& node) {
  MenuItem item{node.kind, node.id, node.label, node.enabled, node.checked, {}};
  for (const auto& child : node.children) item.children.push_back(to_item(*child));
  return item;
}

bool collect(const MenuNode& node, std::set<std::string>& ids) {
  if (!node.id.empty() && !ids.insert(node.id).second) return false;
  for (const auto& child : node.children)
    if (!collect(*child, ids)) return false;
  return true;
}

}  // namespace

std::vector<MenuItem> TrayMenuModel::items() const {
  std::vector<MenuItem> items;
  for (const auto& child : root_.children) items.push_back(to_item(*child));
  return items;
}

bool TrayMenuModel::collect_ids(std::set<std::string>& ids) const {
  for (const auto& child : root_.children)
    if (!collect(*child, ids)) return false;
  return true;
}

MenuNode& TrayMenuModel::insert(size_t position, const MenuItem& item) {
  auto node = build(item, &root_);
  auto& placed = *node;
  position = std::min(position, root_.children.size());
  root_.children.insert(root_.children.begin() + static_cast<std::ptrdiff_t>(position), std::move(node));
  return placed;
}

void TrayMenuModel::forget(const MenuNode& node) {
  for (const auto& child : node.children) forget(*child);
  by_handle_.erase(node.handle);
  if (!node.id.empty()) by_id_.erase(node.id);
}

void TrayMenuModel::remove(const MenuNode& node) {
  auto& top = root_.children;
  auto it = std::find_if(top.begin(), top.end(), [&](const auto& c) { return c.get() == &node; });
  if (it == top.end()) return;
  forget(node);
  top.erase(it);
}

bool collect_item_ids(const std::vector<MenuItem>& items, std::set<std::string>& ids) {
  for (const auto& item : items) {
    if (item.kind != MenuItem::Kind::separator && !item.id.empty() && !ids.insert(item.id).second)
      return false;
    if (!collect_item_ids(item.children, ids)) return false;
  }
  return true;
}

bool image_ok(const RgbaImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
}

}  // namespace korvane::platform::linux_layer
