/*
 * Keeps the tray icons in a map by id, each with its state and its two handlers, and answers calls
 * from that map. Calls that edit an existing icon or item go through change_icon or change_item,
 * which run a small lambda on the target with the lock already held. The click and event methods
 * copy a handler out, unlock, and only then call it. Non-empty menu item ids are kept unique
 * across all icons, which is why an item can be addressed without naming its icon.
 */
#include "platform/fake/fake_tray.h"

#include <algorithm>
#include <set>
#include <utility>

namespace korvane::platform::fake {
namespace {

// Searches depth first. An empty id never matches. `reachable` is cleared while the recursion
// unwinds, once for each disabled ancestor, and is never set to true here, so the caller must do
// that first. The found item's own flag is not counted: with an enabled "quit" inside a disabled
// "more", finding "quit" clears it, but finding "more" does not.
const MenuItem* find_in(const std::vector<MenuItem>& items, const std::string& id, bool* reachable) {
  for (const auto& item : items) {
    if (!item.id.empty() && item.id == id) return &item;
    if (const auto* found = find_in(item.children, id, reachable)) {
      if (reachable && !item.enabled) *reachable = false;
      return found;
    }
  }
  return nullptr;
}

// The same search in a tree the caller may change.
MenuItem* find_in(std::vector<MenuItem>& items, const std::string& id, bool* reachable) {
  // Casting const away is sound because `items` came in as a non-const reference.
  return const_cast<MenuItem*>(find_in(std::as_const(items), id, reachable));
}

// Adds every id of the tree to `ids`; false when one is there already.
bool collect_ids(const std::vector<MenuItem>& items, std::set<std::string>& ids) {
  for (const auto& item : items) {
    // Empty ids are skipped, so many separators can share "".
    if (!item.id.empty() && !ids.insert(item.id).second) return false;
    if (!collect_ids(item.children, ids)) return false;
  }
  return true;
}

// Pixels take four bytes each, so a 32 by 32 image needs exactly 4096. The sides are widened
// before multiplying, so the product is not formed in a narrower type.
bool image_ok(const RgbaImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
}

std::string word(bool b) {
  return b ? "true" : "false";
}

}  // namespace

MenuItem* FakeTray::find_item(const std::string& item_id, std::string* tray_id, bool* reachable) {
  for (auto& [id, icon] : icons_) {
    // Set here because find_in can only clear it. With no icons at all, the caller's value stays.
    if (reachable) *reachable = true;
    if (auto* found = find_in(icon.state.menu, item_id, reachable)) {
      if (tray_id) *tray_id = id;
      return found;
    }
  }
  return nullptr;
}

bool FakeTray::id_in_use(const std::vector<MenuItem>& items) const {
  std::set<std::string> ids;
  // The result can be ignored: the stored ids are already unique, so the walk never stops early
  // and `ids` ends up complete.
  for (const auto& [id, icon] : icons_) collect_ids(icon.state.menu, ids);
  // Catches a clash with a stored id as well as a repeat within `items`, so two new items both
  // called "open" are refused.
  return !collect_ids(items, ids);
}

Result<void> FakeTray::create(TrayIconSpec spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) {
  auto held = lock();
  // Recorded ahead of the checks, so a call refused below is still in the log.
  if (auto e = record(held, "create", spec.id)) return std::unexpected(*e);
  if (icons_.contains(spec.id)) return fail("tray icon exists: " + spec.id);
  if (!image_ok(spec.icon)) return fail("tray icon image has the wrong size");
  if (id_in_use(spec.menu)) return fail("menu item id used twice");
  // The id is copied rather than moved because it is needed again as the map key.
  Icon icon{
      {spec.id, std::move(spec.icon), std::move(spec.tooltip), std::move(spec.menu), spec.menu_on_left_click},
      std::move(on_menu),
      std::move(on_icon)};
  icons_.emplace(spec.id, std::move(icon));
  return {};
}

bool FakeTray::has_icon(const std::string& tray_id) {
  auto held = lock();
  // The result is dropped, as a bool return has no way to carry an error.
  record(held, "has_icon", tray_id);
  return icons_.contains(tray_id);
}

Result<void> FakeTray::change_icon(const char* op, const std::string& tray_id, std::string detail,
                                   const std::function<Result<void>(Icon&)>& change) {
  auto held = lock();
  if (auto e = record(held, op, std::move(detail))) return std::unexpected(*e);
  auto it = icons_.find(tray_id);
  if (it == icons_.end()) return fail("no tray icon " + tray_id);
  // Nothing is rolled back if `change` fails, so each lambda makes its checks before its first
  // edit.
  return change(it->second);
}

Result<void> FakeTray::change_item(const char* op, const std::string& item_id, const std::string& value,
                                   const std::function<Result<void>(MenuItem&)>& change) {
  auto held = lock();
  if (auto e = record(held, op, item_id + "=" + value)) return std::unexpected(*e);
  auto* item = find_item(item_id);
  if (!item) return fail("no menu item " + item_id);
  return change(*item);
}

Result<void> FakeTray::set_icon(const std::string& tray_id, const RgbaImage& image) {
  auto size = std::to_string(image.width) + "x" + std::to_string(image.height);
  return change_icon("set_icon", tray_id, tray_id + " " + size, [&](Icon& icon) -> Result<void> {
    // Checked inside the lambda, so an unknown tray id is reported ahead of a bad image.
    if (!image_ok(image)) return fail("tray icon image has the wrong size");
    icon.state.image = image;
    return {};
  });
}

Result<void> FakeTray::set_tooltip(const std::string& tray_id, const std::string& text) {
  return change_icon("set_tooltip", tray_id, tray_id + "=" + text, [&](Icon& icon) -> Result<void> {
    icon.state.tooltip = text;
    return {};
  });
}

Result<void> FakeTray::set_label(const std::string& item_id, const std::string& label) {
  return change_item("set_label", item_id, label, [&](MenuItem& item) -> Result<void> {
    item.label = label;
    return {};
  });
}

Result<void> FakeTray::set_enabled(const std::string& item_id, bool enabled) {
  return change_item("set_enabled", item_id, word(enabled), [&](MenuItem& item) -> Result<void> {
    item.enabled = enabled;
    return {};
  });
}

Result<void> FakeTray::set_checked(const std::string& item_id, bool checked) {
  return change_item("set_checked", item_id, word(checked), [&](MenuItem& item) -> Result<void> {
    if (item.kind != MenuItem::Kind::check) return fail("not a check item: " + item_id);
    item.checked = checked;
    return {};
  });
}

Result<std::vector<MenuItem>> FakeTray::menu_items(const std::string& tray_id) {
  std::vector<MenuItem> items;
  auto done = change_icon("menu_items", tray_id, tray_id, [&](Icon& icon) -> Result<void> {
    // Copied under the lock, so the caller's list does not follow later edits.
    items = icon.state.menu;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return items;
}

Result<void> FakeTray::insert_item(const std::string& tray_id, size_t position, MenuItem item) {
  auto detail = tray_id + "@" + std::to_string(position) + "=" + item.id;
  return change_icon("insert_item", tray_id, std::move(detail), [&](Icon& icon) -> Result<void> {
    auto& menu = icon.state.menu;
    // A position equal to the size is valid and appends: a menu of three items takes 0 to 3.
    if (position > menu.size()) return fail("menu position out of range");
    // Tests a copy, which leaves `item` whole for the move below. Its children's ids are checked
    // too.
    if (id_in_use({item})) return fail("menu item id used twice");
    menu.insert(menu.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
    return {};
  });
}

Result<void> FakeTray::remove_item(const std::string& tray_id, const std::string& item_id) {
  return change_icon("remove_item", tray_id, tray_id + "/" + item_id, [&](Icon& icon) -> Result<void> {
    auto& menu = icon.state.menu;
    // Looks at the top level only, so a nested item is not found. Erasing a submenu drops its
    // children as well, and their ids become free again.
    auto pos = std::find_if(menu.begin(), menu.end(),
                            [&](const MenuItem& m) { return !m.id.empty() && m.id == item_id; });
    if (pos == menu.end()) return fail("no top-level menu item " + item_id);
    menu.erase(pos);
    return {};
  });
}

std::optional<FakeTray::IconState> FakeTray::icon(const std::string& tray_id) const {
  auto held = lock();
  auto it = icons_.find(tray_id);
  if (it == icons_.end()) return std::nullopt;
  return it->second.state;
}

std::optional<MenuItem> FakeTray::item(const std::string& item_id) const {
  auto held = lock();
  for (const auto& [id, icon] : icons_)
    if (const auto* found = find_in(icon.state.menu, item_id, nullptr)) return *found;
  return std::nullopt;
}

std::vector<std::string> FakeTray::top_level_ids(const std::string& tray_id) const {
  auto held = lock();
  std::vector<std::string> ids;
  auto it = icons_.find(tray_id);
  // An unknown icon gives an empty list, just as an empty menu does.
  if (it != icons_.end())
    for (const auto& item : it->second.state.menu) ids.push_back(item.id);
  return ids;
}

bool FakeTray::click_item(const std::string& item_id) {
  auto held = lock();
  std::string tray_id;
  bool reachable = true;
  auto* item = find_item(item_id, &tray_id, &reachable);
  // `reachable` speaks only for the enclosing submenus, so the item's own flag is tested
  // separately.
  if (!item || !reachable || !item->enabled) return false;
  if (item->kind != MenuItem::Kind::item && item->kind != MenuItem::Kind::check) return false;
  // Toggled before the handler runs, so a handler that reads the item sees the new mark. The
  // toggle stays even when there is no handler and the result is false.
  if (item->kind == MenuItem::Kind::check) item->checked = !item->checked;
  auto handler = icons_.at(tray_id).on_menu;
  held.unlock();
  if (handler) handler(item_id);
  return static_cast<bool>(handler);
}

bool FakeTray::send_menu_event(const std::string& tray_id, const std::string& item_id) {
  auto held = lock();
  auto it = icons_.find(tray_id);
  if (it == icons_.end() || !it->second.on_menu) return false;
  // Unlike click_item, this neither looks the item up nor toggles a mark.
  auto handler = it->second.on_menu;
  held.unlock();
  handler(item_id);
  return true;
}

bool FakeTray::send_icon_event(const std::string& tray_id, const TrayIconEvent& event) {
  auto held = lock();
  auto it = icons_.find(tray_id);
  if (it == icons_.end() || !it->second.on_icon) return false;
  auto handler = it->second.on_icon;
  held.unlock();
  handler(event);
  return true;
}

bool FakeTray::left_click(const std::string& tray_id, PhysicalPosition at) {
  TrayIconEvent down{TrayIconEvent::Kind::click, MouseButton::left, false, at};
  TrayIconEvent up = down;
  up.button_up = true;
  // The up event is sent only if the down event reached a handler. The lock is free between the
  // two, so the first handler can already change the tray.
  return send_icon_event(tray_id, down) && send_icon_event(tray_id, up);
}

}  // namespace korvane::platform::fake
