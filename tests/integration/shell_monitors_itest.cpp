// ctest-label: gui
// Monitors as the shell reports them when a panel takes the bottom 40 pixels of the screen
// (announced as a window manager does). GTK 3 counts only monitors with an output, and Xvfb has
// one output, so a desktop of several monitors cannot be made here.
#include "shell_test_support.h"

namespace {

using namespace shell_test;

// Announces a window manager that publishes a work area, through the root window's properties.
// The check window lives as long as this connection.
class FakePanel {
 public:
  explicit FakePanel(long work_height) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    Window root = DefaultRootWindow(display_);
    Window check = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
    auto set_window = [&](Window on, const char* name, Window value) {
      XChangeProperty(display_, on, atom(name), XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&value), 1);
    };
    set_window(root, "_NET_SUPPORTING_WM_CHECK", check);
    set_window(check, "_NET_SUPPORTING_WM_CHECK", check);
    Atom supported[] = {atom("_NET_WORKAREA"), atom("_NET_CURRENT_DESKTOP")};
    XChangeProperty(display_, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(supported), 2);
    long desktop = 0;
    XChangeProperty(display_, root, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&desktop), 1);
    long work[] = {0, 0, 1920, work_height};
    XChangeProperty(display_, root, atom("_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(work), 4);
    XSync(display_, False);
  }
  ~FakePanel() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_ = nullptr;
};

TEST(Monitors, WorkAreaLeavesOutThePanelAndCentresWindows) {
  // Before the shell opens the display, so that the toolkit sees the panel from the start.
  FakePanel panel(1040);
  ASSERT_TRUE(panel.ok());

  auto shell = make_shell();
  ASSERT_TRUE(shell);
  Recorder rec;
  kp::ShellConfig config;
  config.app_id = "com.korvane.test";
  config.page_server = page_server({{"/index.html", html_page("Monitors")}});
  config.windows.push_back(local_window(rec, "settings", "/index.html", false));
  ASSERT_TRUE(shell->build(std::move(config)).has_value());

  run_with_driver(*shell, rec, [&] {
    auto monitors = shell->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].bounds, (kp::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(monitors[0].work_area, (kp::Rect{0, 0, 1920, 1040}));
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_EQ(shell->primary_monitor(), monitors[0]);

    // A window without a position is centred in the primary monitor's work area.
    ASSERT_TRUE(shell->show("settings").has_value());
    std::vector<unsigned long> ids;
    ASSERT_TRUE(wait_for([&] { return (ids = x_windows_named("Korvane test settings", true)).size() == 1; }));
    auto geometry = x_geometry(ids[0]);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->x, (1920 - 520) / 2);
    EXPECT_EQ(geometry->y, (1040 - 720) / 2);
    EXPECT_EQ(shell->current_monitor("settings").value_or(std::nullopt), monitors[0]);
  });
}

}  // namespace
