#pragma once
// The fixture of the D-Bus tray tests: a tray with one icon "main" over a menu shaped like the
// program's, handlers that record what reaches them, a watcher and a host connection.
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/linux/linux_tray.h"
#include "tray_test_bus.h"

namespace korvane::tray_test {

using platform::MenuItem;
using platform::MouseButton;
using platform::RgbaImage;
using platform::TrayIconEvent;
using platform::linux_layer::LinuxTray;

// Points DISPLAY at an X server of this test program's own, one that Xvfb numbers itself
// (-displayfd), so test programs run side by side never share a display: the desktop script picks
// its display by looking for lock files, and two scripts started together can pick the same one,
// after which the first to finish takes the other's X server down. The server ends with the
// program. False (reported) when it cannot start.
inline bool use_private_display() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const std::string fd = std::to_string(fds[1]);
  // -noreset, as every X server of the tests: a server that resets when its last client goes
  // refuses the connections made meanwhile.
  const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen",  "0",
                        "1920x1080x24", "-nolisten",  "tcp",      "-noreset", nullptr};
  GError* raw = nullptr;
  const bool spawned = g_spawn_async(
      nullptr, const_cast<char**>(argv), nullptr,
      // Not reaped by GLib: a direct child, which the death signal ties to this program.
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_LEAVE_DESCRIPTORS_OPEN | G_SPAWN_STDOUT_TO_DEV_NULL |
                               G_SPAWN_STDERR_TO_DEV_NULL),
      [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr, &raw);
  GErrorPtr error(raw);
  close(fds[1]);
  std::string number;
  char c = 0;
  // Xvfb writes the number once it takes connections.
  while (spawned && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    ADD_FAILURE() << "no X server: " << (error ? error->message : "Xvfb gave no display");
    return false;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

inline constexpr const char* item_iface = "org.kde.StatusNotifierItem";

// A picture whose every pixel differs from its neighbours in each channel.
inline RgbaImage gradient(int32_t size, uint8_t salt = 0) {
  RgbaImage image{size, size, {}};
  for (int32_t y = 0; y < size; ++y)
    for (int32_t x = 0; x < size; ++x) {
      image.pixels.push_back(static_cast<uint8_t>(x * 7 + salt));
      image.pixels.push_back(static_cast<uint8_t>(y * 5 + 1));
      image.pixels.push_back(static_cast<uint8_t>((x ^ y) + 2));
      image.pixels.push_back(static_cast<uint8_t>(255 - x - y));
    }
  return image;
}

inline std::vector<MenuItem> sample_menu() {
  using M = MenuItem;
  return {
      M::plain("status", "Korvane: Starting", false),
      M::plain("settings", "Open Korvane"),
      M::plain("chat", "Open chat"),
      M::check_item("ship", "Show the ship on the desktop", true),
      M::submenu("notifications", "Desktop notifications",
                 {M::check_item("notify:brief", "Brief (silent, hide automatically)", true),
                  M::check_item("notify:windows", "System default", false),
                  M::check_item("notify:off", "Off (keep unread badge)", false)}),
      M::separator(),
      M::check_item("autostart", "Start at sign-in", false, false),
      M::separator(),
      M::submenu("pause", "Pause commands and timed pictures",
                 {M::plain("pause:30", "For 30 minutes"), M::plain("pause:60", "For 1 hour")}, false),
      M::plain("resume", "Resume now", false),
      M::separator(),
      M::plain("restart_client", "Restart the Korvane client"),
      M::plain("update", "Check for updates"),
      M::separator(),
      M::plain("quit", "Quit"),
  };
}

// The layout node shows the item: kind, label, enabled state, check mark and children.
inline void expect_shows(const LayoutNode& node, const MenuItem& item) {
  SCOPED_TRACE("item " + item.id + " \"" + item.label + "\"");
  EXPECT_EQ(node.flag("visible"), std::optional<bool>(true));
  if (item.kind == MenuItem::Kind::separator) {
    EXPECT_EQ(node.text("type"), "separator");
    EXPECT_FALSE(node.has("label"));
    return;
  }
  EXPECT_FALSE(node.has("type"));
  EXPECT_EQ(node.text("label"), item.label);
  EXPECT_EQ(node.flag("enabled"), std::optional<bool>(item.enabled));
  if (item.kind == MenuItem::Kind::check) {
    EXPECT_EQ(node.text("toggle-type"), "checkmark");
    EXPECT_EQ(node.number("toggle-state"), std::optional<int32_t>(item.checked ? 1 : 0));
  } else {
    EXPECT_FALSE(node.has("toggle-type"));
    EXPECT_FALSE(node.has("toggle-state"));
  }
  if (item.kind == MenuItem::Kind::submenu) {
    EXPECT_EQ(node.text("children-display"), "submenu");
    ASSERT_EQ(node.children.size(), item.children.size());
    for (size_t i = 0; i < item.children.size(); ++i) expect_shows(node.children[i], item.children[i]);
  } else {
    EXPECT_FALSE(node.has("children-display"));
    EXPECT_TRUE(node.children.empty());
  }
}

class TrayDbusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(use_private_display());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void SetUp() override { main_thread = std::this_thread::get_id(); }

  // Makes the tray and its icon "main".
  [[nodiscard]] bool start_tray() {
    tray = std::make_unique<LinuxTray>(LinuxTray::Options{"korvane", "Korvane"});
    auto made = tray->create(
        {"main", gradient(32), "Korvane: Starting", sample_menu(), false},
        [this](const std::string& id) {
          clicks.push_back(id);
          handler_threads.push_back(std::this_thread::get_id());
        },
        [this](const TrayIconEvent& event) {
          icon_events.push_back(event);
          handler_threads.push_back(std::this_thread::get_id());
        });
    if (!made) ADD_FAILURE() << made.error().message;
    return static_cast<bool>(made);
  }

  // A watcher, then the tray, then its registration.
  void start_registered() {
    ASSERT_TRUE(watcher.start());
    ASSERT_TRUE(start_tray());
    ASSERT_TRUE(wait_for_registration()) << "no registration";
  }

  // The tray's own account of the menu of "main".
  void expect_menu(const std::vector<MenuItem>& expected) {
    auto items = tray->menu_items("main");
    ASSERT_TRUE(items) << items.error().message;
    EXPECT_EQ(*items, expected);
  }

  // Waits for the watcher's `count`th registration and keeps its service name.
  [[nodiscard]] bool wait_for_registration(size_t count = 1) {
    if (!spin_until([&] { return watcher.registrations.size() >= count; })) return false;
    service = watcher.registrations.back().service;
    return true;
  }

  BusPeer::Reply menu_call(const std::string& method, GVariant* args, const char* reply_type) {
    return host.call(service, "/MenuBar", menu_iface, method, args, reply_type);
  }

  // The whole menu as the host reads it.
  LayoutNode layout(uint32_t* revision = nullptr) {
    auto reply = menu_call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                           "(u(ia{sv}av))");
    if (!reply.value) {
      ADD_FAILURE() << "GetLayout: " << reply.error;
      return {};
    }
    uint32_t rev = 0;
    GVariant* node = nullptr;
    g_variant_get(reply.value.get(), "(u@(ia{sv}av))", &rev, &node);
    auto held = hold_variant(node);
    if (revision) *revision = rev;
    return LayoutNode::parse(node);
  }

  int32_t handle_of(const std::string& label) {
    const auto root = layout();
    const auto* node = root.find(label);
    if (!node) ADD_FAILURE() << "no menu entry " << label;
    return node ? node->id : -1;
  }

  BusPeer::Reply send_event(int32_t handle, const char* event) {
    return menu_call("Event", g_variant_new("(isvu)", handle, event, g_variant_new_int32(0), 0u), "()");
  }

  TestWatcher watcher;
  BusPeer host;
  std::unique_ptr<LinuxTray> tray;
  std::string service;
  std::thread::id main_thread;
  std::vector<std::string> clicks;
  std::vector<TrayIconEvent> icon_events;
  std::vector<std::thread::id> handler_threads;
};

}  // namespace korvane::tray_test
