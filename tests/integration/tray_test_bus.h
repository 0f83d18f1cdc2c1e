#pragma once
// D-Bus peers for the tray tests: a client connection standing in for a panel's host, a small
// org.kde.StatusNotifierWatcher, a signal log and a parsed dbusmenu layout. Everything runs on
// the test's main thread; a call waits by turning the default main context, which is also where
// the tray answers, so the tray and its peers take turns as they would in a real session.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/tray_gobject.h"
#include "platform/tray.h"

namespace korvane::tray_test {

using platform::linux_layer::GErrorPtr;
using platform::linux_layer::hold_variant;
using platform::linux_layer::TrayVariantPtr;

// Turns the main context until `done` holds or the time is up; returns `done()`.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Turns the main context for a while, for checks that something does not happen.
inline void spin_for(std::chrono::milliseconds time) {
  spin_until([] { return false; }, time);
}

// A private connection to the session bus.
class BusPeer {
 public:
  BusPeer() {
    GError* raw = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (address)
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &raw);
    g_free(address);
    GErrorPtr error(raw);
    if (error) ADD_FAILURE() << "session bus: " << error->message;
  }
  ~BusPeer() { close(); }
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  GDBusConnection* connection() const { return connection_; }
  void close() {
    if (!connection_) return;
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
    subscriptions_.clear();
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }

  struct Reply {
    TrayVariantPtr value;  // null on error
    std::string error;
  };

  // A method call, answered while the main context turns. `reply_type` checks the answer's type.
  Reply call(const std::string& dest, const std::string& path, const std::string& iface,
             const std::string& method, GVariant* args, const char* reply_type) {
    struct Pending {
      bool done = false;
      Reply reply;
    } pending;
    g_dbus_connection_call(
        connection_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), args,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* raw = nullptr;
          p->reply.value.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
          GErrorPtr error(raw);
          if (error) p->reply.error = error->message;
          p->done = true;
        },
        &pending);
    if (!spin_until([&] { return pending.done; })) ADD_FAILURE() << method << " got no answer";
    return std::move(pending.reply);
  }

  // A property of an object, unwrapped from its variant.
  TrayVariantPtr property(const std::string& dest, const std::string& path, const std::string& iface,
                          const std::string& name) {
    auto reply = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", iface.c_str(), name.c_str()), "(v)");
    if (!reply.value) {
      ADD_FAILURE() << "property " << name << ": " << reply.error;
      return nullptr;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply.value.get(), "(v)", &inner);
    return TrayVariantPtr(inner);
  }

  // The bus has handled everything this connection sent so far (match rules included).
  void sync() {
    call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr, "(s)");
  }

  std::string name_owner(const std::string& name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                      g_variant_new("(s)", name.c_str()), "(s)");
    if (!reply.value) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply.value.get(), "(&s)", &owner);
    return owner;
  }

  struct Signal {
    std::string member;
    TrayVariantPtr args;
  };

  // Records every signal of `iface` that `sender` emits at `path`, in order.
  std::vector<Signal>& watch_signals(const std::string& sender, const std::string& path,
                                     const std::string& iface) {
    auto& log = logs_.emplace_back(std::make_unique<std::vector<Signal>>());
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, sender.c_str(), iface.c_str(), nullptr, path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* args,
           gpointer data) {
          static_cast<std::vector<Signal>*>(data)->push_back({member, hold_variant(g_variant_ref(args))});
        },
        log.get(), nullptr));
    sync();
    return *log;
  }

 private:
  GDBusConnection* connection_ = nullptr;
  std::vector<guint> subscriptions_;
  std::vector<std::unique_ptr<std::vector<Signal>>> logs_;
};

inline size_t count_of(const std::vector<BusPeer::Signal>& log, const std::string& member) {
  size_t n = 0;
  for (const auto& s : log) n += s.member == member;
  return n;
}

// A stand-in for a panel's org.kde.StatusNotifierWatcher: it takes the name and records each
// registration with the name of the peer that made it.
class TestWatcher {
 public:
  struct Registration {
    std::string sender;
    std::string service;
  };

  ~TestWatcher() { stop(); }

  // Takes the watcher's name; false (with the reason reported) when that fails.
  [[nodiscard]] bool start() {
    peer_ = std::make_unique<BusPeer>();
    GError* raw = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &raw);
    GErrorPtr error(raw);
    if (!info) {
      ADD_FAILURE() << error->message;
      return false;
    }
    static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(peer_->connection(), "/StatusNotifierWatcher",
                                                info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    auto reply =
        peer_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), "(u)");
    guint32 answer = 0;
    if (reply.value) g_variant_get(reply.value.get(), "(u)", &answer);
    if (answer != 1) ADD_FAILURE() << "the watcher name is not ours: " << reply.error;
    return answer == 1;
  }

  // Leaves the bus, as a panel that quits or crashes does.
  void stop() {
    if (!peer_) return;
    g_dbus_connection_unregister_object(peer_->connection(), object_);
    peer_.reset();
  }

  std::vector<Registration> registrations;

 private:
  static constexpr const char* xml = R"xml(<node>
    <interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    </interface>
  </node>)xml";

  static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                          gpointer self) {
    auto* watcher = static_cast<TestWatcher*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(args, "(&s)", &service);
      watcher->registrations.push_back({sender, service});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError**, gpointer self) {
    auto* watcher = static_cast<TestWatcher*>(self);
    std::string n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& r : watcher->registrations) g_variant_builder_add(&items, "s", r.service.c_str());
    return g_variant_builder_end(&items);
  }

  std::unique_ptr<BusPeer> peer_;
  guint object_ = 0;
};

inline constexpr const char* menu_iface = "com.canonical.dbusmenu";

// One node of a GetLayout answer.
struct LayoutNode {
  int32_t id = 0;
  std::map<std::string, TrayVariantPtr> properties;
  std::vector<LayoutNode> children;

  bool has(const std::string& name) const { return properties.contains(name); }
  std::string text(const std::string& name) const {
    auto it = properties.find(name);
    return it == properties.end() ? "<none>" : g_variant_get_string(it->second.get(), nullptr);
  }
  std::optional<bool> flag(const std::string& name) const {
    auto it = properties.find(name);
    if (it == properties.end()) return std::nullopt;
    return g_variant_get_boolean(it->second.get());
  }
  std::optional<int32_t> number(const std::string& name) const {
    auto it = properties.find(name);
    if (it == properties.end()) return std::nullopt;
    return g_variant_get_int32(it->second.get());
  }
  // The node whose label is `label`, searched depth first.
  const LayoutNode* find(const std::string& label) const {
    if (has("label") && text("label") == label) return this;
    for (const auto& child : children)
      if (const auto* found = child.find(label)) return found;
    return nullptr;
  }

  static std::map<std::string, TrayVariantPtr> read_properties(GVariant* dict) {
    std::map<std::string, TrayVariantPtr> properties;
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) properties[key] = TrayVariantPtr(value);
    return properties;
  }

  // From a (ia{sv}av) value.
  static LayoutNode parse(GVariant* node) {
    LayoutNode out;
    GVariant* props = nullptr;
    GVariantIter* children = nullptr;
    g_variant_get(node, "(i@a{sv}av)", &out.id, &props, &children);
    auto held = hold_variant(props);
    out.properties = read_properties(props);
    GVariant* child = nullptr;
    while (g_variant_iter_next(children, "v", &child)) {
      out.children.push_back(parse(child));
      g_variant_unref(child);
    }
    g_variant_iter_free(children);
    return out;
  }
};

// What a panel does with the menu of the item registered under `service`: reads all of it
// (empty when the call fails), and clicks one entry.
inline LayoutNode menu_layout(BusPeer& host, const std::string& service) {
  auto reply = host.call(service, "/MenuBar", menu_iface, "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply.value) return {};
  uint32_t revision = 0;
  GVariant* node = nullptr;
  g_variant_get(reply.value.get(), "(u@(ia{sv}av))", &revision, &node);
  auto held = hold_variant(node);
  return LayoutNode::parse(node);
}

inline BusPeer::Reply click_menu_entry(BusPeer& host, const std::string& service, int32_t id) {
  return host.call(service, "/MenuBar", menu_iface, "Event",
                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
}

}  // namespace korvane::tray_test
