// ctest-label: gui
// Physical and logical pixels on a desktop scaled by 2: sizes given in logical pixels come out
// twice as large on the X server, and the shell reports and takes positions in physical pixels.
#include "shell_test_support.h"

namespace {

using namespace shell_test;

TEST(Scaled, PhysicalPixelsAreLogicalPixelsTimesTheScale) {
  // Read by the toolkit when it opens the display, which has not happened yet in this process.
  setenv("GDK_SCALE", "2", 1);
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  Recorder rec;
  kp::WindowSpec spec = local_window(rec, "settings", "/index.html");
  spec.inner_size = {300, 200};
  kp::ShellConfig config;
  config.app_id = "com.korvane.test";
  config.page_server = page_server({{"/index.html", html_page("Scaled")}});
  config.windows.push_back(std::move(spec));
  ASSERT_TRUE(shell->build(std::move(config)).has_value());

  run_with_driver(*shell, rec, [&] {
    std::vector<unsigned long> ids;
    ASSERT_TRUE(wait_for([&] { return (ids = x_windows_named("Korvane test settings", true)).size() == 1; }));
    EXPECT_EQ(shell->scale_factor("settings").value_or(0), 2.0);

    auto monitors = shell->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].bounds, (kp::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(monitors[0].scale_factor, 2.0);

    // 300 x 200 logical, centred in 960 x 540 logical.
    auto geometry = x_geometry(ids[0]);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 600);
    EXPECT_EQ(geometry->height, 400);
    EXPECT_EQ(geometry->x, 2 * ((960 - 300) / 2));
    EXPECT_EQ(geometry->y, 2 * ((540 - 200) / 2));
    EXPECT_EQ(shell->inner_size("settings").value_or(kp::PhysicalSize{}), (kp::PhysicalSize{600, 400}));

    ASSERT_TRUE(shell->set_position("settings", {400, 300}).has_value());
    EXPECT_TRUE(wait_x_geometry(ids[0], {.x = 400, .y = 300}, true));
    EXPECT_EQ(shell->outer_position("settings").value_or(kp::PhysicalPosition{}),
              (kp::PhysicalPosition{400, 300}));

    ASSERT_TRUE(shell->set_inner_size("settings", {250, 150}).has_value());
    EXPECT_TRUE(wait_x_geometry(ids[0], {.width = 500, .height = 300}, false));
  });
}

}  // namespace
