/*
 * Publishes a tray icon and its menu on a private session bus connection and registers it with the
 * desktop's watcher. create() connects, exports the item and menu objects, claims a name and only
 * then starts watching for the watcher. Each time the watcher appears, an asynchronous call
 * registers the name; each time it vanishes, pending answers become stale. Hosts then read
 * properties, which are built afresh from the caller's look, and send clicks that go to the
 * handlers. The destructor cancels pending calls first, because their callbacks carry a raw
 * pointer to the item.
 */
#include "platform/linux/status_notifier_item.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/linux/tray_gobject.h"

namespace korvane::platform::linux_layer {
namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
// Also used as the interface name in the registration call.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

// GDBus checks and routes calls by this description. A property listed here needs a branch in
// property() that returns the same type, or reading it fails.
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// a(iiay): the protocol's pixels are ARGB32 in network byte order, straight alpha.
GVariant* pixmaps(const RgbaImage& image) {
  // An image that fails image_ok() gives an empty array, which is still a valid property value.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (image_ok(image)) {
    std::vector<uint8_t> argb(image.pixels.size());
    // Moves alpha to the front byte by byte, so the result does not depend on the machine's byte
    // order: RGBA 10, 20, 30, 255 becomes 255, 10, 20, 30. The i + 3 test skips an incomplete last
    // pixel.
    for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
      argb[i] = image.pixels[i + 3];
      argb[i + 1] = image.pixels[i];
      argb[i + 2] = image.pixels[i + 1];
      argb[i + 3] = image.pixels[i + 2];
    }
    // Copies the bytes, so the vector may go at the end of the block.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", image.width, image.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

// The element type is given because an empty array has no child to take it from.
GVariant* no_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// The bus name the protocol asks for: org.kde.StatusNotifierItem-PID-N. N comes from the
// connection's unique name, which the bus never hands out twice, so icons never collide.
std::string item_bus_name(GDBusConnection* connection) {
  std::string suffix;
  const char* unique = g_dbus_connection_get_unique_name(connection);
  for (const char* p = unique ? unique : ""; *p; ++p) {
    // Colons are dropped and dots replaced: process 900 with unique name ":1.42" gets
    // org.kde.StatusNotifierItem-900-1_42.
    if (g_ascii_isalnum(*p)) suffix += *p;
    if (*p == '.') suffix += '_';
  }
  return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + suffix;
}

// Owns `name` on the connection without queueing; false when another holds it.
bool own_name(GDBusConnection* connection, const std::string& name) {
  // Without the do-not-queue flag the bus would put us in line and could hand us the name later,
  // when we already use another.
  constexpr guint32 do_not_queue = 4, primary_owner = 1;
  TrayVariantPtr reply(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), do_not_queue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr));
  // A failed call counts like a taken name, and create() falls back to the unique name.
  if (!reply) return false;
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  return answer == primary_owner;
}

// What one registration call carries to its callback. The item pointer may be used only if the
// call was not cancelled; the number tells whether the answer is still current.
struct Attempt {
  StatusNotifierItem* item;
  unsigned number;
};

}  // namespace

// Keeps a reference to the look, so later changes to it show up in property() without being passed
// in.
StatusNotifierItem::StatusNotifierItem(const TrayLook& look, Handlers handlers)
    : look_(look), handlers_(std::move(handlers)), cancellable_(g_cancellable_new()) {}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(const TrayLook& look,
                                                                       const TrayMenuModel& model,
                                                                       Handlers handlers) {
  // From here an early return runs the destructor, which copes with a half-built item because ids
  // start at 0 and pointers at null.
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(look, std::move(handlers)));
  GError* raw = nullptr;
  TrayCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  TrayErrorPtr error(raw);
  if (!address) return fail("no session bus: " + tray_error_text(error.get()));
  // The message bus flag makes GDBus say hello to the bus, which assigns the unique name that
  // item_bus_name() and the fallback below need.
  item->connection_ = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  // Takes over the error, if any. Each failure returns, so raw is null again when the next call
  // gets it, as GLib requires.
  error.reset(raw);
  if (!item->connection_) return fail("session bus: " + tray_error_text(error.get()));

  TrayNodeInfoPtr info(g_dbus_node_info_new_for_xml(item_xml, &raw));
  error.reset(raw);
  if (!info) return fail("item interface: " + tray_error_text(error.get()));
  // There is no setter because each property in item_xml is read-only.
  static const GDBusInterfaceVTable vtable = {method_call_thunk, get_property_thunk, nullptr, {}};
  // The item's raw address is the user data here and below. Moving the unique_ptr out of create()
  // does not change it, and the destructor unregisters before the item is freed.
  item->registration_ = g_dbus_connection_register_object(item->connection_, item_path, info->interfaces[0],
                                                          &vtable, item.get(), nullptr, &raw);
  error.reset(raw);
  if (item->registration_ == 0) return fail("item object: " + tray_error_text(error.get()));

  auto* self = item.get();
  auto menu = DbusMenu::export_menu(item->connection_, menu_path, model,
                                    [self](int32_t handle) { self->handlers_.on_menu_click(handle); });
  if (!menu) return std::unexpected(menu.error());
  item->menu_ = std::move(*menu);

  // The objects are in place before the name is: whoever sees the name can read them.
  item->bus_name_ = item_bus_name(item->connection_);
  // If the name is refused, the connection's unique name is registered with the watcher instead;
  // it reaches the same objects.
  if (!own_name(item->connection_, item->bus_name_))
    item->bus_name_ = g_dbus_connection_get_unique_name(item->connection_);

  // GLib calls one of the two functions from the main loop even if nothing changes, so the first
  // on_registration report comes after create() has returned.
  item->watch_ = g_bus_watch_name_on_connection(
      item->connection_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<StatusNotifierItem*>(self)->watcher_appeared();
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<StatusNotifierItem*>(self)->watcher_vanished();
      },
      item.get(), nullptr);
  return item;
}

StatusNotifierItem::~StatusNotifierItem() {
  // Comes first: a registration still under way then ends with a cancelled error, and its callback
  // leaves the freed item alone.
  g_cancellable_cancel(cancellable_);
  if (watch_) g_bus_unwatch_name(watch_);
  // The menu was exported on this connection, so it goes while the connection is still open.
  menu_.reset();
  if (connection_) {
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    // Closing drops the name, which tells the watcher that the icon is gone.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_object_unref(cancellable_);
}

void StatusNotifierItem::watcher_appeared() {
  // Gives this call its own number, so that only the answer to the latest one counts.
  const unsigned attempt = ++attempt_;
  g_dbus_connection_call(
      connection_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Owns the Attempt again, so it is freed on each path, the cancelled one included.
        std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(data));
        GError* raw = nullptr;
        TrayVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
        TrayErrorPtr error(raw);
        // Cancelled means the item is gone: do not touch it.
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        attempt->item->registration_done(attempt->number, reply != nullptr);
      },
      new Attempt{this, attempt});
}

void StatusNotifierItem::watcher_vanished() {
  // Makes an answer under way stale: if call 1 is pending and the watcher goes, the counter
  // becomes 2 and a late success for 1 cannot mark the icon as registered.
  ++attempt_;
  registered_ = false;
  if (handlers_.on_registration) handlers_.on_registration(false);
}

void StatusNotifierItem::registration_done(unsigned attempt, bool ok) {
  // Answers to an earlier watcher are dropped without a report.
  if (attempt != attempt_) return;
  registered_ = ok;
  if (handlers_.on_registration) handlers_.on_registration(ok);
}

void StatusNotifierItem::emit(const char* signal, GVariant* args) {
  // A null destination sends the signal to whoever listens. The result is ignored, so a closed
  // connection only loses the signal.
  g_dbus_connection_emit_signal(connection_, nullptr, item_path, item_interface, signal, args, nullptr);
}

// The signal carries no picture; hosts read IconPixmap again. The look must therefore be updated
// before this call.
void StatusNotifierItem::icon_changed() {
  emit("NewIcon", nullptr);
}

// As with the icon, change the tooltip text in the look first.
void StatusNotifierItem::tooltip_changed() {
  emit("NewToolTip", nullptr);
}

// Returns a new value for the caller to take over, or null for an unknown name, which
// get_property_thunk() turns into a bus error.
GVariant* StatusNotifierItem::property(const std::string& name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  // D-Bus strings must be valid UTF-8, so texts from the application pass through valid_utf8()
  // here and below.
  if (name == "Id") return g_variant_new_string(valid_utf8(look_.app_id).c_str());
  if (name == "Title") return g_variant_new_string(valid_utf8(look_.title).c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return pixmaps(look_.icon);
  // The overlay and attention icons are unused; empty arrays and the empty names below say so in
  // the right types.
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  // The whole tooltip text is the heading: hosts show it alone when the body is empty, which
  // reads like the single-line tooltip of other desktops.
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), valid_utf8(look_.tooltip).c_str(), "");
  // Tells the host that the item is only a menu, so that a left click opens it instead of sending
  // Activate.
  if (name == "ItemIsMenu") return g_variant_new_boolean(look_.menu_on_left_click);
  if (name == "Menu") return g_variant_new_object_path(menu_path);
  return nullptr;
}

void StatusNotifierItem::method_call_thunk(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* method, GVariant* parameters,
                                           GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  const std::string m(method);
  MouseButton button = MouseButton::left;
  if (m == "SecondaryActivate") {
    button = MouseButton::middle;
  } else if (m == "ContextMenu") {
    // The host shows the exported menu itself; the icon only hears of the right click.
    button = MouseButton::right;
  } else if (m != "Activate") {
    // Scroll must leave here, because its arguments are a number and a string and would not fit
    // the "(ii)" read below.
    return g_dbus_method_invocation_return_value(invocation, nullptr);  // Scroll: nothing to do
  }
  int32_t x = 0, y = 0;
  g_variant_get(parameters, "(ii)", &x, &y);
  // Each invocation must be answered exactly once. Replying before the handler runs keeps the host
  // from waiting for whatever the click sets off.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (item->handlers_.on_click) item->handlers_.on_click(button, PhysicalPosition{x, y});
}

GVariant* StatusNotifierItem::get_property_thunk(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                 const gchar* name, GError** error, gpointer self) {
  GVariant* value = static_cast<StatusNotifierItem*>(self)->property(name);
  // GDBus requires an error to be set whenever the getter returns null.
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

}  // namespace korvane::platform::linux_layer
