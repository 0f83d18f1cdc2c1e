// ctest-label: platform
// The Linux tray as a panel sees it over D-Bus: registration with a StatusNotifierWatcher, the
// item's properties, the dbusmenu layout, clicks on entries and activations of the icon.
#include <unistd.h>

#include "tray_test_fixture.h"

namespace korvane::tray_test {
namespace {

// Tests one tray icon from the outside: every test first runs start_registered(), then uses host
// to call the tray by its bus name and compares the answers with the menu, image or text that was
// put in. Effects show up in a reply, in a signal log, or in the clicks and icon_events lists. The
// tests turn the main context until an effect arrives instead of expecting it along with the
// reply. To show that something did not happen, they send a later request with a visible effect
// and then check the whole list.
TEST_F(TrayDbusTest, RegistersItsOwnNameAndLeavesTheBusWhenDestroyed) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  EXPECT_EQ(service.rfind(prefix, 0), 0u) << service;
  // The name belongs to the peer that registered it.
  EXPECT_EQ(host.name_owner(service), watcher.registrations.back().sender);
  EXPECT_TRUE(tray->has_icon("main"));
  EXPECT_FALSE(tray->has_icon("other"));

  tray.reset();
  // An unowned name makes GetNameOwner fail, which name_owner() returns as an empty string. The
  // bus may take a moment to drop the name, hence the wait.
  EXPECT_TRUE(spin_until([&] { return host.name_owner(service).empty(); }));
}

TEST_F(TrayDbusTest, ItemPropertiesDescribeTheIcon) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  // A failed read becomes a text that matches none of the expected values, so the comparison fails
  // instead of a null variant being read. The getter takes object paths as well as strings.
  auto text = [&](const char* name) {
    auto v = host.property(service, "/StatusNotifierItem", item_iface, name);
    return v ? std::string(g_variant_get_string(v.get(), nullptr)) : std::string("<error>");
  };
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  EXPECT_EQ(text("Id"), "korvane-main");
  EXPECT_EQ(text("Title"), "Korvane");
  EXPECT_EQ(text("Status"), "Active");
  EXPECT_EQ(text("Menu"), "/MenuBar");
  auto is_menu = host.property(service, "/StatusNotifierItem", item_iface, "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));

  auto tooltip = host.property(service, "/StatusNotifierItem", item_iface, "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  // The type is checked first because g_variant_get needs a format that fits the value.
  ASSERT_TRUE(g_variant_is_of_type(tooltip.get(), G_VARIANT_TYPE("(sa(iiay)ss)")));
  const gchar *title = nullptr, *body = nullptr;
  g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &body);
  EXPECT_STREQ(title, "Korvane: Starting");
  EXPECT_STREQ(body, "");

  auto pixmaps = host.property(service, "/StatusNotifierItem", item_iface, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_TRUE(g_variant_is_of_type(pixmaps.get(), G_VARIANT_TYPE("a(iiay)")));
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  int32_t width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
  // argb below points into these bytes, so this reference has to last until the pixel checks are
  // done.
  auto held = hold_variant(bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize size = 0;
  // With an element size of 1 the count is in bytes, so 32 by 32 pixels give 4096.
  const auto* argb = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  ASSERT_EQ(size, 32u * 32u * 4u);
  // ARGB32 in network byte order: alpha, red, green, blue, whatever the machine's order.
  const auto rgba = gradient(32);
  // Two corners on the axes, the origin and two inner points, so that swapped axes or a wrong row
  // length would show up.
  for (auto [x, y] : {std::pair{0, 0}, {3, 1}, {31, 0}, {0, 31}, {17, 29}}) {
    SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
    // For pixel 3,1 this is (1 * 32 + 3) * 4 = 140: the alpha at argb[140] must equal pixels[143],
    // and the red at argb[141] must equal pixels[140].
    const size_t at = (static_cast<size_t>(y) * 32 + static_cast<size_t>(x)) * 4;
    EXPECT_EQ(argb[at], rgba.pixels[at + 3]);
    EXPECT_EQ(argb[at + 1], rgba.pixels[at]);
    EXPECT_EQ(argb[at + 2], rgba.pixels[at + 1]);
    EXPECT_EQ(argb[at + 3], rgba.pixels[at + 2]);
  }
}

TEST_F(TrayDbusTest, IconAndTooltipChangesAreSignalledOnlyWhenTheyChange) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  // Subscribes before the first change. watch_signals() also waits for the bus to take the match
  // rule, otherwise an early NewIcon could be missed.
  auto& signals = host.watch_signals(service, "/StatusNotifierItem", item_iface);

  // All four setters must return true, even where the value stays the same; the result means
  // accepted, not changed.
  ASSERT_TRUE(tray->set_icon("main", gradient(16, 40)));
  ASSERT_TRUE(tray->set_icon("main", gradient(16, 40)));        // the same again
  ASSERT_TRUE(tray->set_tooltip("main", "Korvane: Starting"));  // unchanged
  ASSERT_TRUE(tray->set_tooltip("main", "Korvane: Signed in"));
  ASSERT_TRUE(spin_until([&] { return count_of(signals, "NewToolTip") == 1; }));
  // Signals keep their order, so any signal for the repeats would have come by now.
  EXPECT_EQ(count_of(signals, "NewIcon"), 1u);
  // Counts every member of the interface: one NewIcon and one NewToolTip, with nothing else beside
  // them.
  EXPECT_EQ(signals.size(), 2u);

  auto pixmaps = host.property(service, "/StatusNotifierItem", item_iface, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  int32_t width = 0, height = 0;
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, nullptr);
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 16);
  auto tooltip = host.property(service, "/StatusNotifierItem", item_iface, "ToolTip");
  const gchar* title = nullptr;
  g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  EXPECT_STREQ(title, "Korvane: Signed in");

  RgbaImage short_of_pixels = gradient(16);
  // At four bytes a pixel, a 16 by 16 image needs 1024 bytes; this leaves 1023, which set_icon has
  // to refuse.
  short_of_pixels.pixels.pop_back();
  EXPECT_FALSE(tray->set_icon("main", short_of_pixels));
  EXPECT_FALSE(tray->set_icon("other", gradient(16)));
  EXPECT_FALSE(tray->set_tooltip("other", "x"));
}

TEST_F(TrayDbusTest, LayoutShowsEveryEntryWithItsState) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  auto root = layout();
  EXPECT_EQ(root.id, 0);
  EXPECT_EQ(root.text("children-display"), "submenu");
  const auto menu = sample_menu();
  // Fatal, because the loop below indexes both lists with the same i. It also ties the order of
  // the entries to the order of the menu.
  ASSERT_EQ(root.children.size(), menu.size());
  for (size_t i = 0; i < menu.size(); ++i) expect_shows(root.children[i], menu[i]);

  auto version = host.property(service, "/MenuBar", menu_iface, "Version");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(g_variant_get_uint32(version.get()), 3u);
}

TEST_F(TrayDbusTest, LayoutAnswersForADepthAPartAndAFilter) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  // Entries are looked up by label, so the test does not depend on how the tray numbers them.
  const int32_t notifications = handle_of("Desktop notifications");
  const int32_t status = handle_of("Korvane: Starting");
  const char* label_only[] = {"label", nullptr};
  // Only the terminating null, so an empty list of names, which dbusmenu takes as a request for
  // all properties.
  const char* all[] = {nullptr};

  struct Case {
    const char* name;
    int32_t parent;
    int32_t depth;
    const char* const* names;
    size_t children;       // of the answer's node
    // Compared only when the parent is the root, so the 0 in the submenu case is never checked.
    size_t grandchildren;  // of the submenu among them, when there is one
  };
  const Case cases[] = {
      {"whole menu", 0, -1, all, 15, 3},         {"top level only", 0, 1, all, 15, 0},
      {"the root alone", 0, 0, all, 0, 0},       {"one submenu", notifications, -1, all, 3, 0},
      {"labels only", 0, -1, label_only, 15, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply =
        menu_call("GetLayout", g_variant_new("(ii^as)", c.parent, c.depth, c.names), "(u(ia{sv}av))");
    ASSERT_NE(reply.value, nullptr) << reply.error;
    GVariant* raw = nullptr;
    g_variant_get(reply.value.get(), "(u@(ia{sv}av))", nullptr, &raw);
    auto held = hold_variant(raw);
    auto node = LayoutNode::parse(raw);
    EXPECT_EQ(node.id, c.parent);
    ASSERT_EQ(node.children.size(), c.children);
    for (const auto& child : node.children) {
      // Compares array addresses, which works because the case stores the pointer itself. An entry
      // without a label passes too; the check is that no other property came along.
      if (c.names == label_only) {
        for (const auto& [name, value] : child.properties) EXPECT_EQ(name, "label");
      }
      if (c.parent == 0 && child.id == notifications) {
        EXPECT_EQ(child.children.size(), c.grandchildren);
      }
    }
  }

  // The vectors are temporaries that live until the end of this statement, which is enough because
  // the variants copy their contents while being built.
  auto group = menu_call(
      "GetGroupProperties",
      g_variant_new("(@ai^as)",
                    g_variant_new_fixed_array(G_VARIANT_TYPE_INT32,
                                              std::vector<int32_t>{status, 9999, notifications}.data(), 3,
                                              sizeof(int32_t)),
                    std::vector<const char*>{"enabled", nullptr}.data()),
      "(a(ia{sv}))");
  ASSERT_NE(group.value, nullptr) << group.error;
  GVariant* entries = g_variant_get_child_value(group.value.get(), 0);
  auto held_entries = hold_variant(entries);
  ASSERT_EQ(g_variant_n_children(entries), 2u);  // the unknown id is left out
  // Keyed by id, so the order of the answer does not matter.
  std::map<int32_t, std::map<std::string, TrayVariantPtr>> by_id;
  for (size_t i = 0; i < 2; ++i) {
    int32_t id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(entries, i, "(i@a{sv})", &id, &props);
    auto held = hold_variant(props);
    by_id[id] = LayoutNode::read_properties(props);
  }
  ASSERT_EQ(by_id[status].size(), 1u);
  EXPECT_FALSE(g_variant_get_boolean(by_id[status]["enabled"].get()));
  // True is the protocol's default for this property, yet it is read from the answer, so the tray
  // has to send it when asked by name.
  EXPECT_TRUE(g_variant_get_boolean(by_id[notifications]["enabled"].get()));

  auto one = menu_call("GetProperty", g_variant_new("(is)", status, "label"), "(v)");
  ASSERT_NE(one.value, nullptr) << one.error;
  GVariant* label = nullptr;
  g_variant_get(one.value.get(), "(v)", &label);
  auto held_label = hold_variant(label);
  EXPECT_STREQ(g_variant_get_string(label, nullptr), "Korvane: Starting");

  for (auto [method, args] : {std::pair{"GetProperty", g_variant_new("(is)", status, "toggle-state")},
                              {"GetProperty", g_variant_new("(is)", 9999, "label")},
                              {"GetLayout", g_variant_new("(ii^as)", 9999, -1, all)},
                              {"AboutToShow", g_variant_new("(i)", 9999)}}) {
    // No reply type is given, so any answer at all counts as a value. With a type, an answer of
    // the wrong shape would turn into an error and pass the check.
    auto reply = menu_call(method, args, nullptr);
    EXPECT_EQ(reply.value, nullptr) << method << " answered for a missing item or property";
  }
  // Only a well-formed answer is required; either boolean will do.
  auto about = menu_call("AboutToShow", g_variant_new("(i)", notifications), "(b)");
  ASSERT_NE(about.value, nullptr) << about.error;
}

TEST_F(TrayDbusTest, ClickedEventsReachTheMenuHandlerAsAUserCouldClick) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  auto& signals = host.watch_signals(service, "/MenuBar", menu_iface);
  const int32_t ship = handle_of("Show the ship on the desktop");

  ASSERT_NE(send_event(handle_of("Open Korvane"), "clicked").value, nullptr);
  ASSERT_NE(send_event(ship, "clicked").value, nullptr);
  // None of these is a click a user could make on a live menu.
  struct Refused {
    const char* label;
    const char* event;
  };
  // These ids exist, so each event gets a normal reply. The refusal shows only in the clicks list,
  // where no entry may appear for them.
  for (auto [label, event] : {Refused{"Korvane: Starting", "clicked"},      // disabled
                              Refused{"For 30 minutes", "clicked"},         // in a disabled submenu
                              Refused{"Desktop notifications", "clicked"},  // a submenu
                              Refused{"Open chat", "hovered"}}) {
    SCOPED_TRACE(label);
    EXPECT_NE(send_event(handle_of(label), event).value, nullptr);
  }
  // The root is a known id and is answered like the others, while an unknown id gives an error.
  EXPECT_NE(send_event(0, "clicked").value, nullptr);
  EXPECT_EQ(send_event(9999, "clicked").value, nullptr);
  // Sent last as a marker: once quit is recorded, the events before it have had their turn, so the
  // exact list below also proves that the refused ones left nothing.
  ASSERT_NE(send_event(handle_of("Quit"), "clicked").value, nullptr);
  ASSERT_TRUE(spin_until([&] { return !clicks.empty() && clicks.back() == "quit"; }));
  EXPECT_EQ(clicks, (std::vector<std::string>{"settings", "ship", "quit"}));
  for (auto id : handler_threads) EXPECT_EQ(id, main_thread);

  // The check item toggled itself before its handler ran, and the host heard of it.
  auto items = tray->menu_items("main");
  ASSERT_TRUE(items);
  EXPECT_FALSE((*items)[3].checked);
  // At least one rather than exactly one, because the number of update signals is not part of what
  // is tested.
  ASSERT_TRUE(spin_until([&] { return count_of(signals, "ItemsPropertiesUpdated") >= 1; }));
  const auto root = layout();
  const auto* node = root.find("Show the ship on the desktop");
  ASSERT_NE(node, nullptr);
  // Comparing optionals tells a state of 0, meaning off, from a property that is absent.
  EXPECT_EQ(node->number("toggle-state"), std::optional<int32_t>(0));

  // A group: the clicks arrive in order and the unknown id comes back as an error.
  clicks.clear();
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  // The unknown id sits in the middle, so a tray that stopped at the first bad id would lose the
  // settings click.
  for (int32_t handle : {handle_of("Open chat"), 9999, handle_of("Open Korvane")})
    g_variant_builder_add(&events, "(isvu)", handle, "clicked", g_variant_new_int32(0), 0u);
  // Building the tuple ends the builder and takes its contents, so it needs no clearing and cannot
  // be used again.
  auto group = menu_call("EventGroup", g_variant_new("(a(isvu))", &events), "(ai)");
  ASSERT_NE(group.value, nullptr) << group.error;
  GVariant* errors = g_variant_get_child_value(group.value.get(), 0);
  auto held = hold_variant(errors);
  ASSERT_EQ(g_variant_n_children(errors), 1u);
  int32_t bad = 0;
  g_variant_get_child(errors, 0, "i", &bad);
  EXPECT_EQ(bad, 9999);
  ASSERT_TRUE(spin_until([&] { return clicks.size() == 2; }));
  EXPECT_EQ(clicks, (std::vector<std::string>{"chat", "settings"}));
}

TEST_F(TrayDbusTest, HostActivationsReachTheIconHandlerAsWholeClicks) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  struct Case {
    const char* method;
    MouseButton button;
  };
  for (auto [method, button] :
       {Case{"Activate", MouseButton::left}, Case{"SecondaryActivate", MouseButton::middle},
        Case{"ContextMenu", MouseButton::right}}) {
    SCOPED_TRACE(method);
    // The wait below counts from zero, so events of the previous method must be gone before the
    // call.
    icon_events.clear();
    // The negative y shows that the coordinates keep their sign on the way to the handler.
    auto reply =
        host.call(service, "/StatusNotifierItem", item_iface, method, g_variant_new("(ii)", 1500, -20), "()");
    ASSERT_NE(reply.value, nullptr) << reply.error;
    // One call from the host becomes two events, the press first and then the release, both with
    // the same button and position.
    ASSERT_TRUE(spin_until([&] { return icon_events.size() == 2; }));
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(icon_events[i].kind, TrayIconEvent::Kind::click);
      EXPECT_EQ(icon_events[i].button, button);
      EXPECT_EQ(icon_events[i].position, (platform::PhysicalPosition{1500, -20}));
    }
    EXPECT_FALSE(icon_events[0].button_up);
    EXPECT_TRUE(icon_events[1].button_up);
  }
  icon_events.clear();
  // The scroll must be answered without error although it produces no icon event.
  auto scroll = host.call(service, "/StatusNotifierItem", item_iface, "Scroll",
                          g_variant_new("(is)", 120, "vertical"), "()");
  ASSERT_NE(scroll.value, nullptr) << scroll.error;
  ASSERT_NE(
      host.call(service, "/StatusNotifierItem", item_iface, "Activate", g_variant_new("(ii)", 1, 2), "()")
          .value,
      nullptr);
  // An event from the scroll would come ahead of the click, so it would take the first place in
  // the list.
  ASSERT_TRUE(spin_until([&] { return icon_events.size() == 2; }));
  EXPECT_EQ(icon_events[0].button, MouseButton::left);  // the scroll before it gave nothing
  // The list is not cleared between the cases, so this looks back over the whole test.
  for (auto id : handler_threads) EXPECT_EQ(id, main_thread);
}

}  // namespace
}  // namespace korvane::tray_test
