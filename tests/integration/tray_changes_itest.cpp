// ctest-label: platform
// Changes to a live Linux tray as a panel sees them over D-Bus: property updates, an entry
// replaced in place, refused changes, a second icon, a watcher that comes late or restarts, and
// calls from other threads.
#include <atomic>
#include <functional>

#include "tray_test_fixture.h"

namespace korvane::tray_test {
namespace {

using Updates = std::map<int32_t, std::map<std::string, TrayVariantPtr>>;

// The properties that ItemsPropertiesUpdated signals from `first` on carried, by handle.
Updates updates_in(const std::vector<BusPeer::Signal>& signals, size_t first = 0) {
  // Keyed by handle and then by property name, so several signals merge and a later value replaces
  // an earlier one. The map's size therefore counts the entries touched, not the signals received,
  // and a handle whose property list was empty does not appear at all.
  Updates updates;
  for (size_t i = first; i < signals.size(); ++i) {
    if (signals[i].member != "ItemsPropertiesUpdated") continue;
    // The signal's first argument lists changed properties. Its second, the list of removed ones,
    // is not looked at, so a property dropped back to its default does not show up in the result.
    GVariant* changed = g_variant_get_child_value(signals[i].args.get(), 0);
    auto held = hold_variant(changed);
    for (size_t n = 0; n < g_variant_n_children(changed); ++n) {
      int32_t id = 0;
      GVariant* props = nullptr;
      // The @ in the format hands out the dictionary as a variant with a reference of its own,
      // hence a holder for each entry as well as for the outer array.
      g_variant_get_child(changed, n, "(i@a{sv})", &id, &props);
      auto held_props = hold_variant(props);
      for (auto& [name, value] : LayoutNode::read_properties(props)) updates[id][name] = std::move(value);
    }
  }
  return updates;
}

using TrayChangesTest = TrayDbusTest;

TEST_F(TrayChangesTest, PropertyChangesAreSentOnceAndShown) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  auto& signals = host.watch_signals(service, "/MenuBar", menu_iface);
  // Handles are looked up by label, so this has to happen before apply() renames the status and
  // quit entries; the handles themselves stay the same through a change of label.
  const int32_t status = handle_of("Korvane: Starting"), autostart = handle_of("Start at sign-in"),
                off = handle_of("Off (keep unread badge)"), quit = handle_of("Quit");

  // An ASSERT inside a lambda returns from the lambda alone, so after a failed change the test
  // still goes on to the wait that follows.
  auto apply = [&] {
    ASSERT_TRUE(tray->set_label("status", "Korvane: Signed in"));
    ASSERT_TRUE(tray->set_enabled("autostart", true));
    ASSERT_TRUE(tray->set_checked("notify:off", true));
    ASSERT_TRUE(tray->set_label("quit", "Quit_now"));
  };
  apply();
  // Waits for four distinct handles. The four changes may arrive in one signal or spread over
  // several, and the test accepts either.
  ASSERT_TRUE(spin_until([&] { return updates_in(signals).size() == 4; }));
  auto updates = updates_in(signals);
  // Each update names the changed property alone.
  for (int32_t handle : {status, autostart, off, quit}) EXPECT_EQ(updates[handle].size(), 1u) << handle;
  EXPECT_STREQ(g_variant_get_string(updates[status]["label"].get(), nullptr), "Korvane: Signed in");
  EXPECT_TRUE(g_variant_get_boolean(updates[autostart]["enabled"].get()));
  EXPECT_EQ(g_variant_get_int32(updates[off]["toggle-state"].get()), 1);
  // An underscore would mark a mnemonic on the wire: it goes doubled.
  EXPECT_STREQ(g_variant_get_string(updates[quit]["label"].get(), nullptr), "Quit__now");

  // The same four changes made to the model: entry 0 is the status line, 6 is autostart, 14 is
  // Quit, and notify:off is the third child of the submenu at 4.
  auto expected = sample_menu();
  expected[0].label = "Korvane: Signed in";
  expected[6].enabled = true;
  expected[4].children[2].checked = true;
  expected[14].label = "Quit_now";
  expect_menu(expected);
  // Two expectations from here on: menu_items() gives back the label as it was set, with one
  // underscore, while the layout read over the bus has it doubled.
  auto wire = expected;
  wire[14].label = "Quit__now";
  auto root = layout();
  ASSERT_EQ(root.children.size(), wire.size());
  for (size_t i = 0; i < wire.size(); ++i) expect_shows(root.children[i], wire[i]);

  // The same values again are no change; the next real one comes alone.
  const size_t before = signals.size();
  // Repeats all four calls with values already in place. If one were sent again, its handle would
  // be counted next to the status entry's and the size check below would see more than one.
  apply();
  ASSERT_TRUE(tray->set_label("status", "Korvane: Paused"));
  ASSERT_TRUE(spin_until([&] { return updates_in(signals, before).size() == 1; }));
  // The wait above ends at the first update, so a stray one could still be on its way; this pause
  // gives it time to arrive before the count is final.
  spin_for(std::chrono::milliseconds(100));
  auto later = updates_in(signals, before);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_STREQ(g_variant_get_string(later[status]["label"].get(), nullptr), "Korvane: Paused");
}

// Sets every label, check mark and enabled state of the items to what they show now, as the
// program's refresh does every 2 s.
void set_all_again(LinuxTray& tray, const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    // A separator has nothing to set. Check marks are set on check items alone because set_checked
    // refuses a plain entry, which would end the walk with a failure.
    if (item.kind == MenuItem::Kind::separator) continue;
    ASSERT_TRUE(tray.set_label(item.id, item.label));
    ASSERT_TRUE(tray.set_enabled(item.id, item.enabled));
    if (item.kind == MenuItem::Kind::check) {
      ASSERT_TRUE(tray.set_checked(item.id, item.checked));
    }
    // Submenus are walked the same way, and an entry without children ends the recursion. Failures
    // are fatal inside this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    set_all_again(tray, item.children);
  }
}

TEST_F(TrayChangesTest, ARefreshThatChangesNothingSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  auto& menu_signals = host.watch_signals(service, "/MenuBar", menu_iface);
  auto& item_signals = host.watch_signals(service, "/StatusNotifierItem", item_iface);
  // A snapshot of the menu before any change. It is reused for the last refresh below, so that one
  // too sets the old label of "resume" before the new label goes in.
  auto items = tray->menu_items("main");
  ASSERT_TRUE(items);
  for (int refresh = 0; refresh < 3; ++refresh) {
    ASSERT_NO_FATAL_FAILURE(set_all_again(*tray, *items));
    ASSERT_TRUE(tray->set_icon("main", gradient(32)));
    ASSERT_TRUE(tray->set_tooltip("main", "Korvane: Starting"));
  }
  // A round trip to the tray's own connection: anything it sent before is in by then.
  spin_for(std::chrono::milliseconds(300));
  EXPECT_EQ(menu_signals.size(), 0u);
  EXPECT_EQ(item_signals.size(), 0u);

  // Within the same refresh, one changed label is the one thing sent.
  ASSERT_NO_FATAL_FAILURE(set_all_again(*tray, *items));
  // Has to follow set_all_again, which would otherwise put the old label back and send a second
  // update.
  ASSERT_TRUE(tray->set_label("resume", "Resume at once"));
  ASSERT_TRUE(tray->set_icon("main", gradient(32)));
  ASSERT_TRUE(tray->set_tooltip("main", "Korvane: Starting"));
  ASSERT_TRUE(spin_until([&] { return !menu_signals.empty(); }));
  spin_for(std::chrono::milliseconds(300));
  // Counts signals rather than merged handles: nothing was received in the three idle refreshes,
  // so this one is the total since the test began.
  ASSERT_EQ(menu_signals.size(), 1u);
  EXPECT_EQ(menu_signals[0].member, "ItemsPropertiesUpdated");
  auto updates = updates_in(menu_signals);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates.begin()->first, handle_of("Resume at once"));
  EXPECT_EQ(item_signals.size(), 0u);
}

TEST_F(TrayChangesTest, TextThatIsNotUtf8GoesOutMended) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  auto& signals = host.watch_signals(service, "/StatusNotifierItem", item_iface);
  // The byte ff cannot occur in UTF-8, and c3 opens a two-byte sequence that the space after it
  // breaks off. Each comes out as U+FFFD, the bytes ef bf bd. The space also ends the hex escape,
  // which would otherwise swallow the c of "chat".
  ASSERT_TRUE(tray->set_label("chat", "Open \xff chat"));
  ASSERT_TRUE(tray->set_tooltip("main", "Bad \xc3 tip"));
  ASSERT_TRUE(spin_until([&] { return count_of(signals, "NewToolTip") == 1; }));

  const auto root = layout();
  EXPECT_NE(root.find("Open \xef\xbf\xbd chat"), nullptr);
  auto tooltip = host.property(service, "/StatusNotifierItem", item_iface, "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* title = nullptr;
  // The & makes title point into the tooltip variant instead of copying, so it is valid only while
  // that variant is held. The null arguments skip the icon name, the pictures and the body text.
  g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  EXPECT_STREQ(title, "Bad \xef\xbf\xbd tip");
  // The menu itself keeps what it was given.
  EXPECT_EQ((*tray->menu_items("main"))[2].label, "Open \xff chat");
}

TEST_F(TrayChangesTest, AnEntryReplacedInPlaceKeepsItsPosition) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  auto& signals = host.watch_signals(service, "/MenuBar", menu_iface);
  uint32_t first_revision = 0;
  layout(&first_revision);
  const int32_t old_handle = handle_of("Check for updates");
  auto items = tray->menu_items("main");
  ASSERT_TRUE(items);
  auto pos = static_cast<size_t>(
      std::find_if(items->begin(), items->end(), [](const MenuItem& m) { return m.id == "update"; }) -
      items->begin());
  ASSERT_EQ(pos, 12u);

  // Inserting at 12 pushes "update" to 13, and removing it closes the gap, so the entries after it
  // end up at their old positions and the menu has 15 entries again.
  ASSERT_TRUE(tray->insert_item("main", pos, MenuItem::plain("install:abc", "Install update 2.0")));
  ASSERT_TRUE(tray->remove_item("main", "update"));
  ASSERT_TRUE(spin_until([&] { return count_of(signals, "LayoutUpdated") >= 1; }));
  uint32_t signalled = 0;
  int32_t parent = -1;
  // Keeps the values of the last LayoutUpdated received, whether the two changes were announced
  // together or one by one. Parent 0 is the root of the menu.
  for (const auto& s : signals)
    if (s.member == "LayoutUpdated") g_variant_get(s.args.get(), "(ui)", &signalled, &parent);
  EXPECT_GT(signalled, first_revision);
  EXPECT_EQ(parent, 0);

  auto expected = sample_menu();
  expected[pos] = MenuItem::plain("install:abc", "Install update 2.0");
  expect_menu(expected);
  uint32_t now_revision = 0;
  auto root = layout(&now_revision);
  EXPECT_EQ(now_revision, signalled);
  ASSERT_EQ(root.children.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) expect_shows(root.children[i], expected[i]);

  // The old entry's handle is gone for good; the new one clicks under its own id.
  EXPECT_NE(root.children[pos].id, old_handle);
  // A null value means the call was answered with an error. The click count below then shows that
  // the old handle did not reach the click handler either.
  EXPECT_EQ(send_event(old_handle, "clicked").value, nullptr);
  ASSERT_NE(send_event(root.children[pos].id, "clicked").value, nullptr);
  ASSERT_TRUE(spin_until([&] { return clicks.size() == 1; }));
  EXPECT_EQ(clicks[0], "install:abc");

  // A lone insertion at the front, a lone removal and an append are layout changes each.
  struct Step {
    const char* name;
    std::function<platform::Result<void>()> change;
    std::function<void(std::vector<MenuItem>&)> expect;
  };
  // Each step pairs a change to the tray with the same change to the model. The steps build on
  // each other: the append reads expected.size() when it runs, which is 15 again once "front" has
  // come and gone.
  const Step steps[] = {
      {"insert at the front", [&] { return tray->insert_item("main", 0, MenuItem::plain("front", "Front")); },
       [](auto& menu) { menu.insert(menu.begin(), MenuItem::plain("front", "Front")); }},
      {"remove it again", [&] { return tray->remove_item("main", "front"); },
       [](auto& menu) { menu.erase(menu.begin()); }},
      {"append",
       [&] { return tray->insert_item("main", expected.size(), MenuItem::plain("extra", "Extra")); },
       [](auto& menu) { menu.push_back(MenuItem::plain("extra", "Extra")); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Counted before the change, so a signal left over from an earlier step cannot end the wait
    // below.
    const size_t seen = count_of(signals, "LayoutUpdated");
    ASSERT_TRUE(step.change());
    step.expect(expected);
    expect_menu(expected);
    ASSERT_TRUE(spin_until([&] { return count_of(signals, "LayoutUpdated") > seen; }));
    const auto now = layout();
    ASSERT_EQ(now.children.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) expect_shows(now.children[i], expected[i]);
  }
}

TEST_F(TrayChangesTest, RefusedChangesLeaveTheMenuAsItWas) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  auto& signals = host.watch_signals(service, "/MenuBar", menu_iface);
  auto& t = *tray;
  struct Case {
    const char* name;
    std::function<platform::Result<void>()> change;
  };
  // The menu has 15 top-level entries, so position 15 would append and 16 is the first one
  // refused. Removal looks at the top level alone, whereas set_checked also finds entries inside
  // submenus.
  const Case cases[] = {
      {"insert past the end", [&] { return t.insert_item("main", 16, MenuItem::plain("x", "X")); }},
      {"insert a used id", [&] { return t.insert_item("main", 0, MenuItem::plain("quit", "Quit again")); }},
      {"insert a used id in a submenu",
       [&] {
         return t.insert_item("main", 0,
                              MenuItem::submenu("more", "More", {MenuItem::plain("notify:off", "X")}));
       }},
      {"insert into another icon", [&] { return t.insert_item("other", 0, MenuItem::plain("x", "X")); }},
      {"remove an entry of a submenu", [&] { return t.remove_item("main", "pause:30"); }},
      {"remove a missing entry", [&] { return t.remove_item("main", "nothing"); }},
      {"remove from another icon", [&] { return t.remove_item("other", "quit"); }},
      {"label a missing entry", [&] { return t.set_label("nothing", "X"); }},
      {"enable a missing entry", [&] { return t.set_enabled("nothing", true); }},
      {"check a plain entry", [&] { return t.set_checked("settings", true); }},
      {"check a missing entry", [&] { return t.set_checked("nothing", true); }},
  };
  // All the refusals run first and the menu is compared once afterwards, so a half-done change,
  // such as "more" inserted without its child, would show there.
  for (const auto& c : cases) EXPECT_FALSE(c.change()) << c.name;
  expect_menu(sample_menu());

  // Nothing was sent for them: the first signal is the one real change that follows.
  ASSERT_TRUE(tray->set_enabled("resume", true));
  ASSERT_TRUE(spin_until([&] { return !signals.empty(); }));
  spin_for(std::chrono::milliseconds(100));
  ASSERT_EQ(signals.size(), 1u);
  auto updates = updates_in(signals);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates.begin()->first, handle_of("Resume now"));
}

TEST_F(TrayChangesTest, ASecondIconIsAnItemOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  auto second = [&](std::vector<MenuItem> menu, RgbaImage image = gradient(24)) {
    // Clicks of this icon are recorded with a "second/" prefix, which tells them apart from those
    // of the first icon in the shared list.
    return tray->create(
        {"second", std::move(image), "Second", std::move(menu), false},
        [&](const std::string& id) { clicks.push_back("second/" + id); }, nullptr);
  };
  RgbaImage empty;
  EXPECT_FALSE(tray->create({"main", gradient(32), "Again", {}, false}, nullptr, nullptr)) << "same tray id";
  EXPECT_FALSE(second({MenuItem::plain("one", "One")}, empty)) << "no picture";
  EXPECT_FALSE(second({MenuItem::plain("quit", "Quit")})) << "an id of the first icon";
  EXPECT_FALSE(
      second({MenuItem::plain("one", "One"), MenuItem::submenu("sub", "Sub", {MenuItem::plain("one", "1")})}))
      << "an id twice";
  EXPECT_FALSE(tray->has_icon("second"));
  ASSERT_EQ(watcher.registrations.size(), 1u);

  // Id "one" was part of three refused attempts above. That it is accepted here shows that a
  // refused icon leaves none of its ids taken.
  ASSERT_TRUE(second({MenuItem::plain("one", "One"), MenuItem::check_item("two", "Two", false)}));
  // Copied first because wait_for_registration moves service on to the newly registered icon; from
  // then on layout() and send_event() address the second one.
  const std::string first_service = service;
  ASSERT_TRUE(wait_for_registration(2)) << "no registration";
  EXPECT_NE(service, first_service);
  auto id = host.property(service, "/StatusNotifierItem", item_iface, "Id");
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(g_variant_get_string(id.get(), nullptr), "korvane-second");

  ASSERT_TRUE(tray->set_label("two", "Two!"));  // found in the second icon's menu
  ASSERT_TRUE(spin_until([&] {
    const auto root = layout();
    return root.children.size() == 2 && root.children[1].text("label") == "Two!";
  }));
  ASSERT_NE(send_event(layout().children[0].id, "clicked").value, nullptr);
  ASSERT_TRUE(spin_until([&] { return !clicks.empty(); }));
  EXPECT_EQ(clicks, std::vector<std::string>{"second/one"});
  auto items = tray->menu_items("second");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 2u);
}

TEST_F(TrayChangesTest, RegistersWithAWatcherThatComesLateOrRestarts) {
  // Neither a watcher nor a system tray: the icon is made all the same.
  ASSERT_TRUE(start_tray());
  EXPECT_TRUE(tray->has_icon("main"));
  spin_for(std::chrono::milliseconds(200));

  ASSERT_TRUE(watcher.start());
  ASSERT_TRUE(wait_for_registration(1)) << "no registration";
  EXPECT_EQ(host.name_owner(service), watcher.registrations[0].sender);
  auto title = host.property(service, "/StatusNotifierItem", item_iface, "Title");
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(g_variant_get_string(title.get(), nullptr), "Korvane");

  // The recorded registrations outlast the stop, so the renewed one is number 2 and can be
  // compared with the first: the tray comes back under the same service name.
  watcher.stop();
  ASSERT_TRUE(watcher.start());
  ASSERT_TRUE(wait_for_registration(2)) << "no registration";
  EXPECT_EQ(watcher.registrations[1].service, watcher.registrations[0].service);
  EXPECT_EQ(layout().children.size(), sample_menu().size());
}

TEST_F(TrayChangesTest, CallsFromOtherThreadsAreCarriedToTheMainThreadInOrder) {
  ASSERT_NO_FATAL_FAILURE(start_registered());
  {
    // While the main thread does not turn its loop, another thread's call waits for it.
    std::atomic<bool> returned = false;
    std::thread waiting([&] {
      tray->set_label("resume", "Resume soon");
      returned = true;
    });
    // A plain sleep, not spin_for, which would turn the loop and let the waiting call through.
    g_usleep(200 * 1000);
    EXPECT_FALSE(returned) << "the call ran off the main thread";
    // The loop has to turn before the join: joining first would block this thread while the other
    // waits for it, and neither would get on.
    const bool done = spin_until([&] { return returned.load(); });
    waiting.join();
    ASSERT_TRUE(done);
    EXPECT_EQ((*tray->menu_items("main"))[9].label, "Resume soon");
  }

  std::atomic<int> finished = 0;
  std::atomic<bool> labels_in_order = true, marks_in_order = true, created = false;
  std::thread labels([&] {
    for (int i = 0; i < 40; ++i) {
      const std::string label = "Korvane: step " + std::to_string(i);
      const bool set = static_cast<bool>(tray->set_label("status", label));
      // set_label returns after the main thread has made the change, and no other thread touches
      // this entry, so reading it back has to give the label just set.
      auto items = tray->menu_items("main");
      if (!set || !items || (*items)[0].label != label) labels_in_order = false;
    }
    ++finished;
  });
  std::thread marks([&] {
    for (int i = 0; i < 40; ++i) {
      // Odd rounds check the entry and even ones clear it. The last round is 39, so it ends
      // checked, which is the toggle-state 1 awaited below.
      const bool on = i % 2 == 1;
      const bool set = static_cast<bool>(tray->set_checked("ship", on));
      auto items = tray->menu_items("main");
      if (!set || !items || (*items)[3].checked != on) marks_in_order = false;
    }
    created = static_cast<bool>(tray->create(
        {"worker", gradient(16), "Worker", {MenuItem::plain("w", "W")}, false}, nullptr, nullptr));
    ++finished;
  });
  const bool done = spin_until([&] { return finished == 2; });
  // Both threads are joined before the assertion, since a failed one leaves the test at once and
  // destroying a thread that is still joinable ends the process.
  labels.join();
  marks.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(labels_in_order);
  EXPECT_TRUE(marks_in_order);
  EXPECT_TRUE(created);
  EXPECT_TRUE(tray->has_icon("worker"));

  // Has to come before the wait for the second registration, while service still names the first
  // icon, whose menu holds these two entries.
  ASSERT_TRUE(spin_until([&] {
    const auto root = layout();
    const auto* ship = root.find("Show the ship on the desktop");
    return root.find("Korvane: step 39") && ship && ship->number("toggle-state") == 1;
  }));
  ASSERT_TRUE(wait_for_registration(2))
      << "no registration";  // the icon made on the worker is served like the first
  ASSERT_EQ(layout().children.size(), 1u);
}

}  // namespace
}  // namespace korvane::tray_test
