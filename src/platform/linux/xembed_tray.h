#pragma once
// The fallback for sessions with an XEmbed system tray but no StatusNotifier watcher: a
// GtkStatusIcon with the tooltip and a GtkMenu mirroring the icon's model. The status icon
// follows the tray manager by itself (it docks whenever a _NET_SYSTEM_TRAY_S<screen> owner
// appears), so once shown it shows up in a tray that starts later too. Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <unordered_map>

#include "platform/linux/tray_model.h"
#include "platform/tray.h"

namespace korvane::platform::linux_layer {

class XembedTray {
 public:
  struct Handlers {
    std::function<void(int32_t handle)> on_menu_click;
    std::function<void(const TrayIconEvent& event)> on_icon;
  };

  // Null when GTK has no X11 display to dock on. The look and the model must outlive it.
  static std::unique_ptr<XembedTray> create(const TrayLook& look, const TrayMenuModel& model,
                                            Handlers handlers);
  ~XembedTray();
  XembedTray(const XembedTray&) = delete;
  XembedTray& operator=(const XembedTray&) = delete;

  // Docks the icon (when a tray is there or comes) or takes it away.
  void set_shown(bool shown);

  void icon_changed();
  void tooltip_changed();
  void node_changed(const MenuNode& node, NodeChange change);
  void node_inserted(const MenuNode& node);  // a top-level node, at its position
  void node_removing(const MenuNode& node);

 private:
  XembedTray(const TrayLook& look, Handlers handlers);
  GtkWidget* build(const MenuNode& node);
  void forget(const MenuNode& node);
  void popup_menu();
  static gboolean button_thunk(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static void popup_thunk(GtkStatusIcon*, guint, guint, gpointer self);
  static void activate_thunk(GtkMenuItem* item, gpointer self);

  const TrayLook& look_;
  Handlers handlers_;
  GtkStatusIcon* icon_ = nullptr;  // made when first shown
  GtkWidget* menu_ = nullptr;      // a reference of our own
  std::unordered_map<int32_t, GtkWidget*> widgets_;
  bool syncing_ = false;  // a check mark set from the model, not by the user
};

}  // namespace korvane::platform::linux_layer
