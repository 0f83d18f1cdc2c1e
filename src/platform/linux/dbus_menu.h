#pragma once
// A tray icon's menu exported on D-Bus as com.canonical.dbusmenu, read from the icon's model.
// Property changes and structure changes are gathered and sent once the main loop is idle, as
// one ItemsPropertiesUpdated and one LayoutUpdated, so a refresh that touches twenty items costs
// the host one round of updates. Main thread only.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/error.h"
#include "platform/linux/tray_model.h"

namespace korvane::platform::linux_layer {

class DbusMenu {
 public:
  // A "clicked" event for the node with this handle; the handler looks the node up itself.
  using ClickHandler = std::function<void(int32_t handle)>;

  // Exports the menu at `path` of `connection`. The model must outlive the menu.
  static Result<std::unique_ptr<DbusMenu>> export_menu(GDBusConnection* connection, const std::string& path,
                                                       const TrayMenuModel& model, ClickHandler on_click);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  void node_changed(const MenuNode& node, NodeChange change);
  // The tree gained or lost nodes: a new revision.
  void layout_changed();

 private:
  DbusMenu(GDBusConnection* connection, std::string path, const TrayMenuModel& model, ClickHandler on_click);
  static void method_call_thunk(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                gpointer self);
  static GVariant* get_property_thunk(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* name, GError** error, gpointer self);
  void method_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void schedule_flush();
  void flush();

  GDBusConnection* connection_;  // a reference of our own
  std::string path_;
  const TrayMenuModel& model_;
  ClickHandler on_click_;
  guint registration_ = 0;
  guint flush_source_ = 0;
  uint32_t revision_ = 1;
  bool layout_pending_ = false;
  std::map<int32_t, std::set<std::string>> pending_properties_;
};

}  // namespace korvane::platform::linux_layer
