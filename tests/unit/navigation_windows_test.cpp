// Portal places in the system browser, new-window requests of portal windows, and the window set:
// the settings window brought forward and the close rules of every label.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/chat_window.h"
#include "desktop/portal.h"
#include "desktop_test_app.h"

namespace korvane {
namespace {

using test::DesktopTestApp;

TEST(OpenPortal, ThreePlacesByExactNameInTheSystemBrowser) {
  struct Case {
    const char* place;
    std::optional<std::string> suffix;  // nothing: "unknown_place"
  };
  const Case cases[] = {
      {"home", ""},       {"machines", "/machines"}, {"messages", "/messages"}, {"Machines", std::nullopt},
      {"", std::nullopt}, {"home ", std::nullopt},   {"chat", std::nullopt}};
  for (const Case& c : cases) {
    DesktopTestApp t;
    auto answer = t.call("open_portal", {{"place", c.place}});
    if (c.suffix) {
      ASSERT_TRUE(answer) << c.place << ": " << answer.error();
      EXPECT_EQ(*answer, nullptr);
      EXPECT_EQ(t.shell.opened_urls(), std::vector<std::string>{t.portal(*c.suffix)}) << c.place;
    } else {
      ASSERT_FALSE(answer) << c.place;
      EXPECT_EQ(answer.error(), "unknown_place");
      EXPECT_TRUE(t.shell.opened_urls().empty());
    }
  }
}

TEST(OpenPortal, TheOpenersErrorTextIsTheAnswer) {
  DesktopTestApp t;
  t.shell.set_open_in_browser_error("No application is set up to open https links");
  auto answer = t.call("open_portal", {{"place", "home"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No application is set up to open https links");
}

TEST(OpenPortal, OnlyTheSettingsPageMayAsk) {
  DesktopTestApp t;
  auto answer = t.call("open_portal", {{"place", "home"}}, "chat", t.portal("/messages"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "settings_only");
  EXPECT_TRUE(t.shell.opened_urls().empty());
}

// What a link with a new-window target does in the chat window.
TEST(PortalNewWindow, SortedByKindAndAlwaysDenied) {
  struct Case {
    std::string link;
    bool loads_in_chat;
    bool opens_in_browser;
  };
  DesktopTestApp probe;
  const std::string host = probe.context.service_host;
  const Case cases[] = {
      {probe.portal("/studios/2"), true, false},
      {probe.portal("/ship?x=1"), true, false},
      {"https://unrelated.test/docs", false, true},
      {"https://" + probe.context.signin_hosts[1] + "/login", false, true},
      {"https://" + host + "/auth/openauth/callback", false, true},  // not signing in here
      {"https://" + host + "/auth/login?next=/portal", false, false},
      {probe.portal("/ship"), false, false},
      {"http://" + host + "/portal/studios", false, false},
      {"http://unrelated.test/", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const Case& c : cases) {
    DesktopTestApp t;
    desktop::ChatWindowLock lock;
    desktop::open_chat_window(t.app, lock, t.portal("/messages"));
    EXPECT_EQ(t.shell.deliver_new_window("chat", c.link), platform::NewWindowAnswer::deny) << c.link;
    t.finish_jobs();
    EXPECT_EQ(t.shell.window("chat")->url, c.loads_in_chat ? c.link : t.portal("/messages")) << c.link;
    EXPECT_EQ(t.shell.opened_urls(),
              c.opens_in_browser ? std::vector<std::string>{c.link} : std::vector<std::string>{})
        << c.link;
    EXPECT_EQ(t.shell.window_labels(), (std::vector<std::string>{"settings", "chat"})) << c.link;
  }
}

TEST(PortalNewWindow, APortalLinkBuildsTheChatWindowWhenThereIsNone) {
  DesktopTestApp t;
  const std::string link = t.portal("/studios/9/report");
  EXPECT_EQ(desktop::on_portal_new_window(t.app, link), platform::NewWindowAnswer::deny);
  t.finish_jobs();
  ASSERT_TRUE(t.shell.has_window("chat"));
  EXPECT_EQ(t.shell.window("chat")->url, link);
}

TEST(PortalNewWindow, APopoutGoesToItsViewerAndNowhereElse) {
  DesktopTestApp t;
  std::vector<std::string> popouts;
  t.app.subsystems.open_popout = [&](app::App&, const std::string& url) {
    popouts.push_back(url);
    return url.find("popout=1") != std::string::npos;
  };
  const std::string popout = t.portal("/media/view?id=4&popout=1");
  const std::string page = t.portal("/studios/9");
  EXPECT_EQ(desktop::on_portal_new_window(t.app, popout), platform::NewWindowAnswer::deny);
  EXPECT_EQ(desktop::on_portal_new_window(t.app, page), platform::NewWindowAnswer::deny);
  t.finish_jobs();
  EXPECT_EQ(popouts, (std::vector<std::string>{popout, page}));  // asked first, whatever the kind
  ASSERT_TRUE(t.shell.has_window("chat"));
  EXPECT_EQ(t.shell.window("chat")->url, page);
  EXPECT_TRUE(t.shell.opened_urls().empty());
}

TEST(PortalNewWindow, ABrowserFailureIsIgnored) {
  DesktopTestApp t;
  t.shell.set_open_in_browser_error("no browser");
  desktop::handle_outside_navigation(t.app, desktop::NavKind::external, "https://unrelated.test/");
  EXPECT_EQ(t.shell.calls().back(), "open_in_browser");
}

TEST(SettingsWindow, ShownRestoredAndFocusedButNeverCreated) {
  DesktopTestApp t;
  ASSERT_TRUE(t.shell.hide("settings"));
  desktop::on_second_instance(t.app);
  auto w = t.shell.window("settings");
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_FALSE(w->minimized);
  auto calls = t.shell.calls();
  const std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"show:settings", "unminimize:settings", "set_focus:settings"}));

  ASSERT_TRUE(t.shell.destroy("settings"));
  desktop::show_settings_window(t.app);
  EXPECT_FALSE(t.shell.has_window("settings"));
  calls = t.shell.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create_window:settings"), 1);
}

TEST(CloseRules, ByLabel) {
  struct Case {
    std::string label;
    bool kept;
    std::string owner_call;  // which hook the close reaches, if any
  };
  const Case cases[] = {
      {"settings", true, ""},
      {"ship", true, "set_ship_enabled:false"},
      {"agent", true, "stop_agents"},
      {"live", true, "stop_live_view"},
      {"chat", false, ""},
      {"viewer-0b7f3c2e-5a4d-4e1b-9c1a-2f4d6e8a0b1c", false, ""},
      {"Settings", false, ""},
      {"other", false, ""},
  };
  for (const Case& c : cases) {
    DesktopTestApp t;
    std::vector<std::string> owner;
    std::mutex owner_mutex;
    auto note = [&](std::string call) {
      std::lock_guard lock(owner_mutex);
      owner.push_back(std::move(call));
    };
    t.app.subsystems.set_ship_enabled = [&](app::App&, bool on) -> std::expected<void, std::string> {
      note(std::string("set_ship_enabled:") + (on ? "true" : "false"));
      return {};
    };
    t.app.subsystems.stop_agents = [&](app::App&) { note("stop_agents"); };
    t.app.subsystems.stop_live_view = [&](app::App&) { note("stop_live_view"); };
    if (c.label != "settings") {
      platform::WindowSpec spec;
      spec.label = c.label;
      spec.content = platform::LocalPage{"/index.html"};
      ASSERT_TRUE(t.shell.create_window(spec));
    }
    EXPECT_EQ(t.shell.deliver_close_request(c.label), c.kept) << c.label;
    EXPECT_EQ(t.shell.has_window(c.label), c.kept) << c.label;
    t.finish_jobs();
    EXPECT_EQ(owner,
              c.owner_call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.owner_call})
        << c.label;
    if (c.label == "settings") {
      EXPECT_FALSE(t.shell.window("settings")->visible);
    }
  }
}

TEST(CloseRules, OtherEventsAreLeftAlone) {
  DesktopTestApp t;
  bool stopped = false;
  t.app.subsystems.stop_live_view = [&](app::App&) { stopped = true; };
  for (auto kind : {platform::WindowEventKind::destroyed, platform::WindowEventKind::focused,
                    platform::WindowEventKind::moved, platform::WindowEventKind::resized}) {
    platform::WindowEvent event;
    event.label = "live";
    event.kind = kind;
    EXPECT_FALSE(desktop::on_window_event(t.app, event));
  }
  EXPECT_FALSE(stopped);
}

TEST(CloseRules, OwnersNotYetInstalledStillKeepTheirWindows) {
  DesktopTestApp t;
  for (const char* label : {"ship", "agent", "live"}) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.content = platform::LocalPage{"/index.html"};
    ASSERT_TRUE(t.shell.create_window(spec));
    EXPECT_TRUE(t.shell.deliver_close_request(label)) << label;
    EXPECT_TRUE(t.shell.has_window(label)) << label;
  }
}

}  // namespace
}  // namespace korvane
