// ctest-label: platform
// The XEmbed fallback on a real system tray (trayer) under the test's X server: the icon docks
// when the tray starts after it, a left click from the pointer reaches the icon handler, the
// right button opens the menu and a click on an entry reaches the menu handler; a watcher that
// appears takes the icon over and the icon docks again when it goes.
#include <signal.h>
#include <sys/wait.h>

#include "tray_test_fixture.h"
// After GoogleTest: Xlib's None macro would clash with a GoogleTest name.
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

namespace korvane::tray_test {
namespace {

// Runs a command of the test desktop to its end; true when it exited with 0.
bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int status = -1;
  const bool spawned = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                    nullptr, nullptr, &status, nullptr);
  return spawned && g_spawn_check_wait_status(status, nullptr);
}

// The pointer goes to the point and clicks a button there. One command: the server takes the
// XTest motion and the button in order, so the click lands where the pointer went.
bool click_at(int x, int y, int button) {
  return run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

bool tray_manager_present() {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
}

template <class Match>
GtkWidget* find_toplevel(Match match) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l && !found; l = l->next)
    if (match(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// The status icon's window once it sits in a tray.
GtkWidget* docked_icon() {
  return find_toplevel([](GtkWidget* w) {
    return GTK_IS_PLUG(w) && gtk_plug_get_embedded(GTK_PLUG(w)) && gtk_widget_get_mapped(w) &&
           gtk_widget_get_allocated_width(w) > 1;
  });
}

// The icon's menu: the one menu of the process not attached to an entry.
GtkMenu* icon_menu() {
  GtkWidget* window = find_toplevel([](GtkWidget* w) {
    GtkWidget* child = GTK_IS_WINDOW(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    return child && GTK_IS_MENU(child) && !gtk_menu_get_attach_widget(GTK_MENU(child));
  });
  return window ? GTK_MENU(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
}

std::vector<GtkWidget*> entries(GtkMenu* menu) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  return out;
}

// The GTK entry shows the item: kind, label, sensitivity, check mark and submenu.
void expect_entry_shows(GtkWidget* entry, const MenuItem& item) {
  SCOPED_TRACE("item " + item.id);
  if (item.kind == MenuItem::Kind::separator) {
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(entry));
    return;
  }
  ASSERT_TRUE(GTK_IS_MENU_ITEM(entry));
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(entry)), item.label.c_str());
  EXPECT_EQ(static_cast<bool>(gtk_widget_get_sensitive(entry)), item.enabled);
  EXPECT_EQ(GTK_IS_CHECK_MENU_ITEM(entry), item.kind == MenuItem::Kind::check);
  if (item.kind == MenuItem::Kind::check) {
    EXPECT_EQ(static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(entry))), item.checked);
  }
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(entry));
  ASSERT_EQ(submenu != nullptr, item.kind == MenuItem::Kind::submenu);
  if (!submenu) return;
  auto children = entries(GTK_MENU(submenu));
  ASSERT_EQ(children.size(), item.children.size());
  for (size_t i = 0; i < children.size(); ++i) expect_entry_shows(children[i], item.children[i]);
}

// The centre of a widget on the screen.
std::pair<int, int> centre_of(GtkWidget* widget) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  if (!gtk_widget_get_has_window(widget)) {
    x += a.x;
    y += a.y;
  }
  return {x + a.width / 2, y + a.height / 2};
}

class TrayXembedTest : public TrayDbusTest {
 protected:
  void TearDown() override {
    tray.reset();
    if (trayer_ > 0) {
      kill(trayer_, SIGTERM);
      waitpid(trayer_, nullptr, 0);
    }
  }

  bool start_trayer() {
    const char* argv[] = {"trayer",      "--edge",        "top",      "--align", "right",
                          "--widthtype", "request",       "--height", "32",      "--SetDockType",
                          "false",       "--transparent", "false",    nullptr};
    GError* raw = nullptr;
    const bool spawned =
        g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                      nullptr, &trayer_, &raw);
    GErrorPtr error(raw);
    if (!spawned) ADD_FAILURE() << "trayer: " << error->message;
    return spawned && spin_until(tray_manager_present);
  }

  GPid trayer_ = 0;
};

TEST_F(TrayXembedTest, DocksInALateTrayAndAnswersThePointer) {
  ASSERT_TRUE(start_tray());
  EXPECT_EQ(docked_icon(), nullptr);
  ASSERT_TRUE(start_trayer()) << "the system tray did not start";
  GtkWidget* icon = nullptr;
  ASSERT_TRUE(spin_until([&] { return (icon = docked_icon()) != nullptr; })) << "the icon did not dock";

  // A left click: down, then up, where the pointer is.
  auto [x, y] = centre_of(icon);
  ASSERT_TRUE(click_at(x, y, 1));
  ASSERT_TRUE(spin_until([&] { return icon_events.size() >= 2; }));
  EXPECT_EQ(icon_events[0].kind, TrayIconEvent::Kind::click);
  EXPECT_EQ(icon_events[0].button, MouseButton::left);
  EXPECT_FALSE(icon_events[0].button_up);
  EXPECT_TRUE(icon_events[1].button_up);
  EXPECT_EQ(icon_events[1].position, (platform::PhysicalPosition{x, y}));
  EXPECT_TRUE(clicks.empty());

  // The right button opens the menu, which shows the model; a click on an entry reaches the
  // menu handler, a check item having toggled first.
  GtkMenu* menu = icon_menu();
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(click_at(x, y, 3));
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(menu)); })) << "no menu";
  auto shown = entries(menu);
  const auto expected = sample_menu();
  ASSERT_EQ(shown.size(), expected.size());
  for (size_t i = 0; i < shown.size(); ++i) expect_entry_shows(shown[i], expected[i]);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_allocated_height(shown[3]) > 1; }));
  auto [sx, sy] = centre_of(shown[3]);
  ASSERT_TRUE(click_at(sx, sy, 1));
  ASSERT_TRUE(spin_until([&] { return !clicks.empty(); }));
  EXPECT_EQ(clicks, std::vector<std::string>{"ship"});
  EXPECT_FALSE((*tray->menu_items("main"))[3].checked);
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(shown[3])));
  EXPECT_TRUE(spin_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(menu)); }));
}

TEST_F(TrayXembedTest, TheMenuFollowsEveryChange) {
  ASSERT_TRUE(start_trayer());
  ASSERT_TRUE(start_tray());
  ASSERT_TRUE(spin_until([] { return docked_icon() != nullptr; }));
  ASSERT_TRUE(tray->set_label("status", "Korvane: Signed in"));
  ASSERT_TRUE(tray->set_enabled("pause", true));
  ASSERT_TRUE(tray->set_checked("notify:brief", false));
  ASSERT_TRUE(tray->set_checked("notify:off", true));
  ASSERT_TRUE(tray->insert_item("main", 12, MenuItem::plain("install:abc", "Install update 2.0")));
  ASSERT_TRUE(tray->remove_item("main", "update"));
  // The check mark set from the model is no click.
  EXPECT_TRUE(clicks.empty());

  auto expected = sample_menu();
  expected[0].label = "Korvane: Signed in";
  expected[8].enabled = true;
  expected[4].children[0].checked = false;
  expected[4].children[2].checked = true;
  expected[12] = MenuItem::plain("install:abc", "Install update 2.0");
  GtkMenu* menu = icon_menu();
  ASSERT_NE(menu, nullptr);
  auto shown = entries(menu);
  ASSERT_EQ(shown.size(), expected.size());
  for (size_t i = 0; i < shown.size(); ++i) expect_entry_shows(shown[i], expected[i]);

  // The replacement answers under its own id.
  gtk_menu_item_activate(GTK_MENU_ITEM(shown[12]));
  EXPECT_EQ(clicks, std::vector<std::string>{"install:abc"});
}

TEST_F(TrayXembedTest, AWatcherTakesTheIconOverAndGivesItBack) {
  ASSERT_TRUE(start_trayer());
  ASSERT_TRUE(start_tray());
  ASSERT_TRUE(spin_until([] { return docked_icon() != nullptr; }));

  ASSERT_TRUE(watcher.start());
  ASSERT_TRUE(wait_for_registration()) << "no registration";
  EXPECT_TRUE(spin_until([] { return docked_icon() == nullptr; })) << "the icon shows twice";

  watcher.stop();
  EXPECT_TRUE(spin_until([] { return docked_icon() != nullptr; })) << "the icon did not come back";
}

}  // namespace
}  // namespace korvane::tray_test
