// ctest-label: gui
// The route's text in the real engine: a portal page of the service origin hands the route to
// the page's audio bridge; a page of the same window off the portal path ignores it.
#include "desktop/audio_route.h"
#include "shell_test_support.h"
#include "test_service.h"

namespace {

using namespace shell_test;
using korvane::testing::TestService;

// The page reports in its title whether its bridge took a route whose input is the default.
constexpr char report_script[] =
    "<script>setInterval(() => { document.title = 'bridge ' + (window.__KORVANE_AUDIO__ ? "
    "(window.__KORVANE_AUDIO__.usesInput() ? 'waiting' : 'routed') : 'none'); }, 50);</script>";

TEST(AudioRouteScript, OnlyPortalPagesOfTheServiceTakeTheRoute) {
  TestService service({.hosts = {"korvane.test"},
                       .config = {{"portal",
                                   {{"/portal/messages", {{"title", "portal"}, {"body", report_script}}},
                                    {"/auth/login", {{"title", "login"}, {"body", report_script}}}}}}});
  ASSERT_TRUE(service.running());
  service.set_hook_environment({"korvane.test"});
  const std::string page_script = korvane::desktop::audio_page_script(service.origin());
  ASSERT_FALSE(page_script.empty());
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  Recorder rec;
  auto spec = remote_window(rec, "chat", "https://korvane.test/portal/messages");
  spec.frame_scripts = {page_script};
  auto login = remote_window(rec, "viewer-1", "https://korvane.test/auth/login");
  login.frame_scripts = {page_script};
  build_shell(*shell, {spec, login});
  const std::string route =
      korvane::desktop::audio_route_script(service.origin(), R"({"input":null,"output":null,"rev":0})");
  std::string portal_title, login_title;
  const int code = run_with_driver(*shell, rec, [&] {
    // Off the portal the bridge may not even be there; it must never take the route.
    if (rec.wait_title("chat", "bridge waiting").empty() || rec.wait_title("viewer-1", "bridge ").empty())
      return;
    run_js(*shell, "chat", route);
    run_js(*shell, "viewer-1", route);
    portal_title = rec.wait_title("chat", "bridge routed");
    std::this_thread::sleep_for(500ms);
    login_title = rec.snapshot().last_title("viewer-1");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(portal_title, "bridge routed");
  EXPECT_TRUE(login_title.starts_with("bridge ")) << login_title;
  EXPECT_NE(login_title, "bridge routed");
}

}  // namespace
