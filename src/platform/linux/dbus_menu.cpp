/*
 * Serves a tray menu over D-Bus. The host's method calls arrive through a static thunk and are
 * answered straight from the model; clicks go on to the handler given at export. The free
 * functions turn nodes into variants and share one set of property rules. In the other direction,
 * node_changed and layout_changed record what is stale, and one idle callback turns that record
 * into signals. Values are read from the model at the moment a reply or signal is built, so no
 * second copy of the menu can fall out of step.
 */
#include "platform/linux/dbus_menu.h"

#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/tray_gobject.h"

namespace korvane::platform::linux_layer {
namespace {

// Signals go out under this name, so it has to stay equal to the interface name in the XML below.
constexpr const char* menu_interface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against this description before they reach method_call, which is why
// the g_variant_get formats there can be fixed strings. A changed argument type here needs the
// same change in the matching format.
constexpr const char* menu_xml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

using Names = std::vector<std::string>;

// The format "&s" lends a pointer into the array; emplace_back makes the copy, so the names may
// outlive the variant.
Names read_names(GVariant* array) {
  Names names;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* name = nullptr;
  while (g_variant_iter_next(&iter, "&s", &name)) names.emplace_back(name);
  return names;
}

// Order and duplicates are kept: an id listed twice in GetGroupProperties is answered twice.
std::vector<int32_t> read_ids(GVariant* array) {
  std::vector<int32_t> ids;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  int32_t id = 0;
  while (g_variant_iter_next(&iter, "i", &id)) ids.push_back(id);
  return ids;
}

// Hosts read an underscore as the mark of a mnemonic; a literal one is doubled.
std::string escape_label(const std::string& label) {
  std::string out;
  // The result goes into a GVariant string, which must be valid UTF-8. Working byte by byte is
  // enough, because '_' is ASCII and cannot occur inside a multi-byte character. "Save_as" becomes
  // "Save__as".
  for (char c : valid_utf8(label)) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// One property of a node, or null when the node has no such property.
GVariant* node_property(const MenuNode& node, std::string_view name) {
  using Kind = MenuItem::Kind;
  // The order of the tests carries the rules: the root can answer children-display and nothing
  // else, then separators drop out after type and visible, and past the last kind test just check
  // items remain. The value is a floating reference, which the builder or g_variant_new of the
  // caller takes over.
  const bool root = node.parent == nullptr;
  if (name == "children-display")
    return node.kind == Kind::submenu ? g_variant_new_string("submenu") : nullptr;
  if (root) return nullptr;
  // An ordinary item sends no type, which leaves the protocol's default of "standard" in force.
  if (name == "type") return node.kind == Kind::separator ? g_variant_new_string("separator") : nullptr;
  if (name == "visible") return g_variant_new_boolean(true);
  if (node.kind == Kind::separator) return nullptr;
  if (name == "label") return g_variant_new_string(escape_label(node.label).c_str());
  if (name == "enabled") return g_variant_new_boolean(node.enabled);
  if (node.kind != Kind::check) return nullptr;
  if (name == "toggle-type") return g_variant_new_string("checkmark");
  if (name == "toggle-state") return g_variant_new_int32(node.checked ? 1 : 0);
  return nullptr;
}

// A property that node_property can answer but that is absent here would be missing from replies
// to hosts that ask for all of them.
constexpr const char* all_properties[] = {"type",        "label",        "enabled",         "visible",
                                          "toggle-type", "toggle-state", "children-display"};

// The node's properties as a{sv}: those named, or all when no name is given.
GVariant* node_properties(const MenuNode& node, const Names& names) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name) {
    // A property the node lacks is skipped, not sent empty: asking a separator for "label" gives a
    // dictionary without that key.
    if (GVariant* value = node_property(node, name)) g_variant_builder_add(&builder, "{sv}", name, value);
  };
  if (names.empty()) {
    for (const char* name : all_properties) add(name);
  } else {
    for (const auto& name : names) add(name.c_str());
  }
  return g_variant_builder_end(&builder);
}

// A layout node (ia{sv}av); `depth` levels of children below it (-1: all).
GVariant* layout_node(const MenuNode& node, int32_t depth, const Names& names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Depth 1 gives the children with empty child lists, since they are built with depth 0. A
  // negative depth is passed on as -1, so it does not count down to 0 and the whole subtree is
  // walked.
  if (depth != 0)
    for (const auto& child : node.children)
      g_variant_builder_add(&children, "v", layout_node(*child, depth < 0 ? -1 : depth - 1, names));
  // g_variant_new consumes both the builder and the floating dictionary, so neither is released
  // here.
  return g_variant_new("(i@a{sv}av)", node.handle, node_properties(node, names), &children);
}

// The names must be ones that node_property knows, because flush looks the values up by them; an
// unknown name would send an entry with no value in it.
const char* change_property(NodeChange change) {
  switch (change) {
    case NodeChange::label:
      return "label";
    case NodeChange::enabled:
      return "enabled";
    case NodeChange::checked:
      return "toggle-state";
  }
  return "label";
}

// Replying uses up the invocation, so callers return straight after this.
void return_unknown(GDBusMethodInvocation* invocation, int32_t id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item %d", static_cast<int>(id));
}

}  // namespace

DbusMenu::DbusMenu(GDBusConnection* connection, std::string path, const TrayMenuModel& model,
                   ClickHandler on_click)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      path_(std::move(path)),
      model_(model),
      on_click_(std::move(on_click)) {}

Result<std::unique_ptr<DbusMenu>> DbusMenu::export_menu(GDBusConnection* connection, const std::string& path,
                                                        const TrayMenuModel& model, ClickHandler on_click) {
  GError* raw = nullptr;
  TrayNodeInfoPtr info(g_dbus_node_info_new_for_xml(menu_xml, &raw));
  // On success raw is still null here, and it serves again for the registration below.
  TrayErrorPtr error(raw);
  if (!info) return fail("menu interface: " + tray_error_text(error.get()));
  // The object must exist before the registration, because its address becomes the user data of
  // the thunks. The constructor is private, which rules out std::make_unique.
  std::unique_ptr<DbusMenu> menu(new DbusMenu(connection, path, model, std::move(on_click)));
  // GDBus may use the table as long as the object is registered, hence static. The null entry is
  // the property setter: the interface declares readable properties only.
  static const GDBusInterfaceVTable vtable = {method_call_thunk, get_property_thunk, nullptr, {}};
  menu->registration_ = g_dbus_connection_register_object(connection, path.c_str(), info->interfaces[0],
                                                          &vtable, menu.get(), nullptr, &raw);
  error.reset(raw);
  // Id 0 means failure. The menu is destroyed on return, and its destructor skips the
  // unregistration because of the same 0.
  if (menu->registration_ == 0) return fail("menu object: " + tray_error_text(error.get()));
  return menu;
}

DbusMenu::~DbusMenu() {
  // The idle callback and the registration both carry a raw this, so they are withdrawn before the
  // members go. The connection is released last because unregistering still needs it.
  if (flush_source_) g_source_remove(flush_source_);
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  g_object_unref(connection_);
}

void DbusMenu::node_changed(const MenuNode& node, NodeChange change) {
  // The set folds repeats: three label changes before the next idle moment leave one "label"
  // entry. The new value is not stored, as flush reads it from the model.
  pending_properties_[node.handle].insert(change_property(change));
  schedule_flush();
}

void DbusMenu::layout_changed() {
  // The revision rises at once, not at the flush, so a GetLayout answered in between already
  // carries the new number. It starts at 1, so two changes before the first flush give a single
  // signal with revision 3.
  ++revision_;
  layout_pending_ = true;
  schedule_flush();
}

void DbusMenu::schedule_flush() {
  // A non-zero id means that a flush is queued already, and it will pick up this change too.
  if (flush_source_) return;
  flush_source_ = g_idle_add(
      [](gpointer self) -> gboolean {
        auto* menu = static_cast<DbusMenu*>(self);
        // Cleared before the flush, so that a change made meanwhile can queue another one, and so
        // that the destructor does not try to remove a source that has already ended.
        menu->flush_source_ = 0;
        menu->flush();
        return G_SOURCE_REMOVE;
      },
      this);
}

void DbusMenu::flush() {
  if (!pending_properties_.empty()) {
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    bool any = false;
    for (const auto& [handle, properties] : pending_properties_) {
      const MenuNode* node = model_.find(handle);
      if (!node) continue;  // removed since: the layout update covers it
      Names names(properties.begin(), properties.end());
      g_variant_builder_add(&updated, "(i@a{sv})", handle, node_properties(*node, names));
      any = true;
    }
    pending_properties_.clear();
    if (any) {
      // The null stands for an empty removedProps array, which GVariant allows where the array
      // type is definite.
      g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), menu_interface,
                                    "ItemsPropertiesUpdated",
                                    g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr), nullptr);
    } else {
      // With every changed node gone, nothing consumes the builder, so its memory is released by
      // hand.
      g_variant_builder_clear(&updated);
    }
  }
  if (layout_pending_) {
    layout_pending_ = false;
    // Parent 0 is the protocol's root id: the host is told to read the whole tree again.
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), menu_interface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
  }
}

void DbusMenu::method_call_thunk(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                 gpointer self) {
  static_cast<DbusMenu*>(self)->method_call(method, parameters, invocation);
}

GVariant* DbusMenu::get_property_thunk(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* name, GError** error, gpointer) {
  // The answers are the same for all menus, so the user data stays unused. GDBus requires the
  // error to be set whenever null is returned.
  std::string_view n(name);
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Each path replies exactly once. A format with "@" yields a new reference, which goes to
// hold_variant; "&s" yields a pointer borrowed from the variant being read.
void DbusMenu::method_call(const std::string& method, GVariant* parameters,
                           GDBusMethodInvocation* invocation) {
  if (method == "GetLayout") {
    int32_t parent = 0, depth = 0;
    GVariant* raw_names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &raw_names);
    auto names_variant = hold_variant(raw_names);
    const MenuNode* node = model_.find(parent);
    if (!node) return return_unknown(invocation, parent);
    auto layout = layout_node(*node, depth, read_names(names_variant.get()));
    return g_dbus_method_invocation_return_value(invocation,
                                                 g_variant_new("(u@(ia{sv}av))", revision_, layout));
  }
  if (method == "GetGroupProperties") {
    GVariant *raw_ids = nullptr, *raw_names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &raw_ids, &raw_names);
    auto ids_variant = hold_variant(raw_ids), names_variant = hold_variant(raw_names);
    auto ids = read_ids(ids_variant.get());
    auto names = read_names(names_variant.get());
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
    auto add = [&](const MenuNode& node) {
      g_variant_builder_add(&result, "(i@a{sv})", node.handle, node_properties(node, names));
    };
    // No ids asks for every item, as the reference library answers.
    if (ids.empty()) {
      // A depth-first walk with its own stack. Children are pushed in reverse so that the first
      // one is popped first: a root with A (holding A1) and B comes out as root, A, A1, B.
      std::vector<const MenuNode*> todo{&model_.root()};
      while (!todo.empty()) {
        const MenuNode* node = todo.back();
        todo.pop_back();
        add(*node);
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) todo.push_back(it->get());
      }
    }
    // Ids that the model does not have are left out without an error, so the answer may hold fewer
    // entries than were asked for.
    for (int32_t id : ids)
      if (const MenuNode* node = model_.find(id)) add(*node);
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
  }
  if (method == "GetProperty") {
    int32_t id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    const MenuNode* node = model_.find(id);
    if (!node) return return_unknown(invocation, id);
    GVariant* value = node_property(*node, name);
    // Null covers both an unknown property name and one that this kind of node lacks; the host
    // gets the same error for either.
    if (!value)
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "menu item %d has no property %s", static_cast<int>(id),
                                                   name);
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }
  if (method == "Event") {
    int32_t id = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!model_.find(id)) return return_unknown(invocation, id);
    // The text is borrowed from the parameters, so it is compared while the call is still
    // unanswered.
    const bool clicked = std::string_view(event) == "clicked";
    // Answer first: the handler may take its time (the quit path waits for the client).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Other events are acknowledged and go no further.
    if (clicked) on_click_(id);
    return;
  }
  if (method == "EventGroup") {
    GVariantIter iter;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<int32_t> clicks;
    size_t count = 0, unknown = 0;
    int32_t id = 0;
    const gchar* event = nullptr;
    GVariant* child = nullptr;
    auto events = hold_variant(g_variant_get_child_value(parameters, 0));
    g_variant_iter_init(&iter, events.get());
    // The event text points into child and is good for this pass only; what is kept for later is
    // the id.
    while ((child = g_variant_iter_next_value(&iter))) {
      auto held = hold_variant(child);
      g_variant_get(child, "(i&svu)", &id, &event, nullptr, nullptr);
      ++count;
      if (!model_.find(id)) {
        ++unknown;
        g_variant_builder_add(&errors, "i", id);
      } else if (std::string_view(event) == "clicked") {
        clicks.push_back(id);
      }
    }
    // The call fails as a whole when no id was found. With ids 4 and 99 where 99 is unknown,
    // unknown is 1 of 2, so the reply lists 99 and a click on 4 still goes out. An empty group has
    // count 0 and gets an empty list.
    if (count > 0 && unknown == count) {
      g_variant_builder_clear(&errors);
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "no menu item of the group exists");
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    // Clicks run after the reply, in the order received. A handler may change the menu, so handles
    // are passed on, not node pointers.
    for (int32_t handle : clicks) on_click_(handle);
    return;
  }
  if (method == "AboutToShow") {
    int32_t id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!model_.find(id)) return return_unknown(invocation, id);
    // The menu is always current: nothing to build before it opens.
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  }
  if (method == "AboutToShowGroup") {
    GVariant* raw_ids = nullptr;
    g_variant_get(parameters, "(@ai)", &raw_ids);
    auto ids_variant = hold_variant(raw_ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (int32_t id : read_ids(ids_variant.get()))
      if (!model_.find(id)) g_variant_builder_add(&errors, "i", id);
    // The empty first array is updatesNeeded, empty for the same reason that AboutToShow answers
    // false.
    return g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
  }
  // GDBus itself turns away methods that the XML does not declare, so this answers for one that is
  // declared but has no branch above.
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                        method.c_str());
}

}  // namespace korvane::platform::linux_layer
