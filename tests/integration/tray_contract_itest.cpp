// ctest-label: platform
// The tray's contract on the Linux tray, with a panel's host and watcher on a private session
// bus playing the desktop: clicks are dbusmenu events, an icon click is Activate.
#include "contracts/tray_contract.h"
#include "tray_test_fixture.h"

namespace korvane::contract {
namespace {

using tray_test::BusPeer;
using tray_test::LayoutNode;

// Plays the desktop's side of the typed contract suite: user input goes in as D-Bus calls from
// host_, and what the user would see is read back from the item's properties and the menu layout.
// The remote calls all get their target from service(), which waits for the registration that
// watcher_ records, so the watcher has to be started first. Tray and peers share the default main
// context, so waiting for a reply here also runs the tray's answer.
class LinuxTrayImpl {
 public:
  LinuxTrayImpl() {
    // Runs once per process, and GTK is initialised only if the private display was set up; each
    // later instance reports the same stored result.
    static const bool desktop = tray_test::use_private_display() && gtk_init_check(nullptr, nullptr);
    EXPECT_TRUE(desktop) << "no display for the tray";
    EXPECT_TRUE(watcher_.start());
  }

  platform::Tray& tray() { return tray_; }

  // The entry the user sees with the item's label, clicked.
  void click(const std::string& item_id) {
    // Goes from item id to label to the numeric id in the layout. The search returns the first
    // match depth first, so labels have to be unique.
    auto items = tray_.menu_items("main");
    ASSERT_TRUE(items);
    auto item = find_item(*items, item_id);
    ASSERT_TRUE(item) << item_id;
    const LayoutNode root = layout();
    const LayoutNode* node = root.find(item->label);
    ASSERT_NE(node, nullptr) << "no entry labelled " << item->label;
    auto sent =
        menu_call("Event", g_variant_new("(isvu)", node->id, "clicked", g_variant_new_int32(0), 0u), "()");
    EXPECT_TRUE(sent.value) << sent.error;
  }

  void activate(const std::string&, platform::PhysicalPosition at) {
    auto sent = host_.call(service(), "/StatusNotifierItem", tray_test::item_iface, "Activate",
                           g_variant_new("(ii)", at.x, at.y), "()");
    EXPECT_TRUE(sent.value) << sent.error;
  }

  bool settle(const std::function<bool()>& done) { return tray_test::spin_until(done); }
  void idle() { tray_test::spin_for(std::chrono::milliseconds(300)); }

  std::string shown_tooltip(const std::string&) {
    auto tooltip = host_.property(service(), "/StatusNotifierItem", tray_test::item_iface, "ToolTip");
    if (!tooltip) return "<none>";
    const gchar* title = nullptr;
    g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    return title ? title : "";
  }

  platform::PhysicalSize shown_icon_size(const std::string&) {
    auto pixmaps = host_.property(service(), "/StatusNotifierItem", tray_test::item_iface, "IconPixmap");
    // Without a pixmap the size is default; otherwise only the first one counts.
    if (!pixmaps || g_variant_n_children(pixmaps.get()) == 0) return {};
    int32_t width = 0, height = 0;
    g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, nullptr);
    return {width, height};
  }

 private:
  // The bus name of the first icon, once the watcher has its registration.
  std::string service() {
    // The check is not fatal because a string must be returned, so the next line guards front()
    // against an empty list.
    EXPECT_TRUE(tray_test::spin_until([&] { return !watcher_.registrations.empty(); })) << "no registration";
    return watcher_.registrations.empty() ? std::string() : watcher_.registrations.front().service;
  }
  BusPeer::Reply menu_call(const std::string& method, GVariant* args, const char* reply_type) {
    return host_.call(service(), "/MenuBar", tray_test::menu_iface, method, args, reply_type);
  }
  LayoutNode layout() {
    auto reply = menu_call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                           "(u(ia{sv}av))");
    if (!reply.value) {
      ADD_FAILURE() << "GetLayout: " << reply.error;
      return {};
    }
    GVariant* node = nullptr;
    g_variant_get(reply.value.get(), "(u@(ia{sv}av))", nullptr, &node);
    // The @ format handed over a reference, which is released after parsing.
    auto held = platform::linux_layer::hold_variant(node);
    return LayoutNode::parse(node);
  }

  tray_test::TestWatcher watcher_;
  BusPeer host_;
  // Declared last, so the tray is destroyed while both peers still exist.
  platform::linux_layer::LinuxTray tray_{{"korvane", "Korvane"}};
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, TrayContract, LinuxTrayImpl);

}  // namespace
}  // namespace korvane::contract
