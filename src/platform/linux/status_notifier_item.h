#pragma once
// One tray icon as an org.kde.StatusNotifierItem on the session bus, with its menu as
// com.canonical.dbusmenu beside it. Each icon has a private bus connection of its own, so its
// objects sit at the paths hosts look for (/StatusNotifierItem, /MenuBar) under a name of its
// own, and a bus that goes away cannot end the process (the shared session connection exits on
// close). The item registers with org.kde.StatusNotifierWatcher whenever one is on the bus, so
// a watcher that starts late or restarts gets the icon again. Main thread only.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/geometry.h"
#include "platform/linux/dbus_menu.h"
#include "platform/linux/tray_model.h"
#include "platform/tray.h"

namespace korvane::platform::linux_layer {

class StatusNotifierItem {
 public:
  struct Handlers {
    // Activate (left), SecondaryActivate (middle) and ContextMenu (right), at the host's point.
    std::function<void(MouseButton button, PhysicalPosition position)> on_click;
    DbusMenu::ClickHandler on_menu_click;
    // After each change of the watcher: whether a watcher now holds the icon. The first call
    // comes once the bus has said whether a watcher is there.
    std::function<void(bool registered)> on_registration;
  };

  // The look and the model must outlive the item. Fails when there is no session bus.
  static Result<std::unique_ptr<StatusNotifierItem>> create(const TrayLook& look, const TrayMenuModel& model,
                                                            Handlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  DbusMenu& menu() { return *menu_; }
  const std::string& bus_name() const { return bus_name_; }
  bool registered() const { return registered_; }

  // The look changed: tell the hosts.
  void icon_changed();
  void tooltip_changed();

 private:
  StatusNotifierItem(const TrayLook& look, Handlers handlers);
  static void method_call_thunk(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                gpointer self);
  static GVariant* get_property_thunk(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* name, GError** error, gpointer self);
  GVariant* property(const std::string& name) const;
  void emit(const char* signal, GVariant* args);
  void watcher_appeared();
  void watcher_vanished();
  void registration_done(unsigned attempt, bool ok);

  const TrayLook& look_;
  Handlers handlers_;
  GDBusConnection* connection_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  std::unique_ptr<DbusMenu> menu_;
  std::string bus_name_;
  guint registration_ = 0;
  guint watch_ = 0;
  unsigned attempt_ = 0;  // a registration answer for an older attempt is stale
  bool registered_ = false;
};

}  // namespace korvane::platform::linux_layer
