#include "platform/linux/linux_tray.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "platform/linux/main_dispatcher.h"
#include "platform/linux/status_notifier_item.h"
#include "platform/linux/tray_model.h"
#include "platform/linux/xembed_tray.h"

namespace korvane::platform::linux_layer {
namespace {

// One icon: what it shows, and the two ways it is shown. Both views read the look and the model,
// so they are declared after them and go first.
struct Icon {
  Icon(TrayLook look_in, const std::vector<MenuItem>& menu, TrayMenuHandler on_menu_in,
       TrayIconHandler on_icon_in)
      : look(std::move(look_in)),
        model(menu),
        on_menu(std::move(on_menu_in)),
        on_icon(std::move(on_icon_in)) {}

  TrayLook look;
  TrayMenuModel model;
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;
  std::unique_ptr<XembedTray> xembed;
  std::unique_ptr<StatusNotifierItem> sni;

  void changed(const MenuNode& node, NodeChange change) {
    if (sni) sni->menu().node_changed(node, change);
    if (xembed) xembed->node_changed(node, change);
  }

  // A click on a menu entry from either view. A check item toggles first, as native menus do.
  void click(int32_t handle) {
    MenuNode* node = model.find(handle);
    if (!node) return;
    if (!node->clickable()) {
      // Only a stray D-Bus event gets here; keep the fallback's mark on the model's.
      if (xembed && node->kind == MenuItem::Kind::check) xembed->node_changed(*node, NodeChange::checked);
      return;
    }
    if (node->kind == MenuItem::Kind::check) {
      node->checked = !node->checked;
      changed(*node, NodeChange::checked);
    }
    // Copies: the handler may change the menu, even remove this very entry.
    auto handler = on_menu;
    const std::string id = node->id;
    if (handler) handler(id);
  }

  void icon_event(const TrayIconEvent& event) {
    auto handler = on_icon;
    if (handler) handler(event);
  }

  // The D-Bus activations are whole clicks: the button goes down, then up.
  void host_click(MouseButton button, PhysicalPosition position) {
    icon_event({TrayIconEvent::Kind::click, button, false, position});
    icon_event({TrayIconEvent::Kind::click, button, true, position});
  }
};

}  // namespace

struct LinuxTray::State {
  explicit State(Options o) : options(std::move(o)), main(MainDispatcher::create()) {}

  Options options;
  std::shared_ptr<MainDispatcher> main;  // carries other threads' calls here
  bool closed = false;
  std::map<std::string, std::unique_ptr<Icon>> icons;

  Icon* icon(const std::string& tray_id) {
    auto it = icons.find(tray_id);
    return it == icons.end() ? nullptr : it->second.get();
  }

  // The icon holding the item, and the item.
  std::pair<Icon*, MenuNode*> item(const std::string& item_id) {
    if (!item_id.empty())
      for (auto& [id, icon] : icons)
        if (MenuNode* node = icon->model.find(item_id)) return {icon.get(), node};
    return {nullptr, nullptr};
  }

  std::set<std::string> ids_in_use() const {
    std::set<std::string> ids;
    for (const auto& [id, icon] : icons) icon->model.collect_ids(ids);
    return ids;
  }

  Result<void> create(TrayIconSpec spec, TrayMenuHandler on_menu, TrayIconHandler on_icon);
};

namespace {

// Runs `op` on the main thread with the state, failing once the tray is closed. The state is
// held by the call, so a call that comes as the tray goes finds it closed.
template <class T, class Op>
Result<T> on_main(std::shared_ptr<LinuxTray::State> state, Op op) {
  Result<T> result = fail("tray closed");
  const bool ran = state->main->call([&] {
    if (!state->closed) result = op(*state);
  });
  if (!ran) return fail("tray closed");
  return result;
}

}  // namespace

LinuxTray::LinuxTray(Options options) : state_(std::make_shared<State>(std::move(options))) {}

LinuxTray::~LinuxTray() {
  // The views are torn down on the main thread, where they live; calls still queued are let go.
  auto state = state_;
  state->main->call([state] {
    state->closed = true;
    state->icons.clear();
  });
  if (state->main->on_main_thread()) state->main->close();
}

Result<void> LinuxTray::State::create(TrayIconSpec spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) {
  if (icons.contains(spec.id)) return fail("tray icon exists: " + spec.id);
  if (!image_ok(spec.icon)) return fail("tray icon image has the wrong size");
  auto ids = ids_in_use();
  if (!collect_item_ids(spec.menu, ids)) return fail("menu item id used twice");

  TrayLook look{options.app_id + "-" + spec.id, options.title, std::move(spec.icon), std::move(spec.tooltip),
                spec.menu_on_left_click};
  auto icon = std::make_unique<Icon>(std::move(look), spec.menu, std::move(on_menu), std::move(on_icon));
  Icon* self = icon.get();
  icon->xembed = XembedTray::create(icon->look, icon->model,
                                    {[self](int32_t handle) { self->click(handle); },
                                     [self](const TrayIconEvent& event) { self->icon_event(event); }});
  auto sni = StatusNotifierItem::create(
      icon->look, icon->model,
      {[self](MouseButton button, PhysicalPosition position) { self->host_click(button, position); },
       [self](int32_t handle) { self->click(handle); },
       [self](bool registered) {
         if (self->xembed) self->xembed->set_shown(!registered);
       }});
  if (sni) {
    icon->sni = std::move(*sni);
  } else {
    // No session bus: an X system tray is the only place the icon can show.
    g_debug("tray icon %s without D-Bus: %s", spec.id.c_str(), sni.error().message.c_str());
    if (icon->xembed) icon->xembed->set_shown(true);
  }
  icons.emplace(spec.id, std::move(icon));
  return {};
}

Result<void> LinuxTray::create(TrayIconSpec spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) {
  return on_main<void>(state_, [&](State& state) {
    return state.create(std::move(spec), std::move(on_menu), std::move(on_icon));
  });
}

bool LinuxTray::has_icon(const std::string& tray_id) {
  auto found =
      on_main<bool>(state_, [&](State& state) -> Result<bool> { return state.icon(tray_id) != nullptr; });
  return found.value_or(false);
}

Result<void> LinuxTray::set_icon(const std::string& tray_id, const RgbaImage& image) {
  return on_main<void>(state_, [&](State& state) -> Result<void> {
    Icon* icon = state.icon(tray_id);
    if (!icon) return fail("no tray icon " + tray_id);
    if (!image_ok(image)) return fail("tray icon image has the wrong size");
    // The same picture again (every refresh sets it) is no news to the hosts.
    if (icon->look.icon == image) return {};
    icon->look.icon = image;
    if (icon->sni) icon->sni->icon_changed();
    if (icon->xembed) icon->xembed->icon_changed();
    return {};
  });
}

Result<void> LinuxTray::set_tooltip(const std::string& tray_id, const std::string& text) {
  return on_main<void>(state_, [&](State& state) -> Result<void> {
    Icon* icon = state.icon(tray_id);
    if (!icon) return fail("no tray icon " + tray_id);
    if (icon->look.tooltip == text) return {};
    icon->look.tooltip = text;
    if (icon->sni) icon->sni->tooltip_changed();
    if (icon->xembed) icon->xembed->tooltip_changed();
    return {};
  });
}

namespace {

// Finds the item and lets `change` set one field; the views hear of it only when it differs.
template <class Change>
Result<void> change_item(const std::shared_ptr<LinuxTray::State>& state, const std::string& item_id,
                         NodeChange what, Change change) {
  return on_main<void>(state, [&](LinuxTray::State& s) -> Result<void> {
    auto [icon, node] = s.item(item_id);
    if (!node) return fail("no menu item " + item_id);
    auto changed = change(*node);
    if (!changed) return std::unexpected(changed.error());
    if (*changed) icon->changed(*node, what);
    return {};
  });
}

}  // namespace

Result<void> LinuxTray::set_label(const std::string& item_id, const std::string& label) {
  return change_item(state_, item_id, NodeChange::label, [&](MenuNode& node) -> Result<bool> {
    if (node.label == label) return false;
    node.label = label;
    return true;
  });
}

Result<void> LinuxTray::set_enabled(const std::string& item_id, bool enabled) {
  return change_item(state_, item_id, NodeChange::enabled, [&](MenuNode& node) -> Result<bool> {
    if (node.enabled == enabled) return false;
    node.enabled = enabled;
    return true;
  });
}

Result<void> LinuxTray::set_checked(const std::string& item_id, bool checked) {
  return change_item(state_, item_id, NodeChange::checked, [&](MenuNode& node) -> Result<bool> {
    if (node.kind != MenuItem::Kind::check) return fail("not a check item: " + item_id);
    if (node.checked == checked) return false;
    node.checked = checked;
    return true;
  });
}

Result<std::vector<MenuItem>> LinuxTray::menu_items(const std::string& tray_id) {
  return on_main<std::vector<MenuItem>>(state_, [&](State& state) -> Result<std::vector<MenuItem>> {
    Icon* icon = state.icon(tray_id);
    if (!icon) return fail("no tray icon " + tray_id);
    return icon->model.items();
  });
}

Result<void> LinuxTray::insert_item(const std::string& tray_id, size_t position, MenuItem item) {
  return on_main<void>(state_, [&](State& state) -> Result<void> {
    Icon* icon = state.icon(tray_id);
    if (!icon) return fail("no tray icon " + tray_id);
    if (position > icon->model.root().children.size()) return fail("menu position out of range");
    auto ids = state.ids_in_use();
    if (!collect_item_ids({item}, ids)) return fail("menu item id used twice");
    const MenuNode& node = icon->model.insert(position, item);
    if (icon->xembed) icon->xembed->node_inserted(node);
    if (icon->sni) icon->sni->menu().layout_changed();
    return {};
  });
}

Result<void> LinuxTray::remove_item(const std::string& tray_id, const std::string& item_id) {
  return on_main<void>(state_, [&](State& state) -> Result<void> {
    Icon* icon = state.icon(tray_id);
    if (!icon) return fail("no tray icon " + tray_id);
    const auto& top = icon->model.root().children;
    auto it = std::find_if(top.begin(), top.end(),
                           [&](const auto& node) { return !node->id.empty() && node->id == item_id; });
    if (it == top.end()) return fail("no top-level menu item " + item_id);
    const MenuNode& node = **it;
    if (icon->xembed) icon->xembed->node_removing(node);
    icon->model.remove(node);
    if (icon->sni) icon->sni->menu().layout_changed();
    return {};
  });
}

}  // namespace korvane::platform::linux_layer
