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

// Each case gets its own DesktopTestApp, so the list of opened URLs holds only what that one call
// did. The match is exact: "Machines", "home " with its trailing space and the empty string are
// refused like any unknown name.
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
    // This tests presence, not emptiness. "home" has an empty suffix, which stands for the portal
    // address itself, and still takes this branch; "chat" has no suffix at all and takes the other
    // one.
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
  // The place asked for below is a valid one, so the error can only come from the opener, and its
  // text must arrive unchanged.
  t.shell.set_open_in_browser_error("No application is set up to open https links");
  auto answer = t.call("open_portal", {{"place", "home"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No application is set up to open https links");
}

TEST(OpenPortal, OnlyTheSettingsPageMayAsk) {
  DesktopTestApp t;
  // The last two arguments name the asking window and its page. The place is valid, so the refusal
  // depends on who asks, and it must come before any browser is opened.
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
  // The probe only supplies host names for the table. Each case then runs in a new DesktopTestApp,
  // so the comparisons hold only because every instance uses the same hosts.
  DesktopTestApp probe;
  const std::string host = probe.context.service_host;
  // At most one flag is true per link. When both are false the link is dropped: "/ship" goes
  // nowhere while "/ship?x=1" loads in the chat, and plain http is dropped even on the portal's
  // own host.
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
    desktop::open_chat_window(t.app, t.desktop, t.portal("/messages"));
    EXPECT_EQ(t.shell.deliver_new_window("chat", c.link), platform::NewWindowAnswer::deny) << c.link;
    // Work queued by the request has to end before the state is read; otherwise a load still
    // pending would look like a link that did nothing.
    t.finish_jobs();
    // The chat starts at "/messages", so a link that must not load shows up here as an unchanged
    // address.
    EXPECT_EQ(t.shell.window("chat")->url, c.loads_in_chat ? c.link : t.portal("/messages")) << c.link;
    EXPECT_EQ(t.shell.opened_urls(),
              c.opens_in_browser ? std::vector<std::string>{c.link} : std::vector<std::string>{})
        << c.link;
    // Denying the request must also leave the window set as it was: no case may add a third
    // window.
    EXPECT_EQ(t.shell.window_labels(), (std::vector<std::string>{"settings", "chat"})) << c.link;
  }
}

TEST(PortalNewWindow, APortalLinkBuildsTheChatWindowWhenThereIsNone) {
  DesktopTestApp t;
  const std::string link = t.portal("/studios/9/report");
  // The handler is called directly because there is no chat window yet through which the request
  // could be delivered.
  EXPECT_EQ(desktop::on_portal_new_window(t.app, t.desktop, link), platform::NewWindowAnswer::deny);
  t.finish_jobs();
  ASSERT_TRUE(t.shell.has_window("chat"));
  EXPECT_EQ(t.shell.window("chat")->url, link);
}

TEST(PortalNewWindow, APopoutGoesToItsViewerAndNowhereElse) {
  DesktopTestApp t;
  std::vector<std::string> asked;
  // The replacement records every URL it is asked about and claims only those containing
  // "popout=1", so the test can check both the questions and where each link went.
  t.doubles.surfaces.is_popout = [&](const std::string& url) {
    asked.push_back(url);
    return url.find("popout=1") != std::string::npos;
  };
  const std::string popout = t.portal("/media/view?id=4&popout=1");
  const std::string page = t.portal("/studios/9");
  EXPECT_EQ(desktop::on_portal_new_window(t.app, t.desktop, popout), platform::NewWindowAnswer::deny);
  EXPECT_EQ(desktop::on_portal_new_window(t.app, t.desktop, page), platform::NewWindowAnswer::deny);
  t.finish_jobs();
  EXPECT_EQ(asked, (std::vector<std::string>{popout, page}));  // asked first, whatever the kind
  EXPECT_EQ(t.calls.calls("popout:"), std::vector<std::string>{"popout:" + popout});
  ASSERT_TRUE(t.shell.has_window("chat"));
  EXPECT_EQ(t.shell.window("chat")->url, page);
  EXPECT_TRUE(t.shell.opened_urls().empty());
}

// A browser that fails changes nothing else: no fallback into the chat, the link is still
// denied, and the next link tries the browser again.
TEST(PortalNewWindow, ABrowserFailureOpensNothingElse) {
  DesktopTestApp t;
  desktop::open_chat_window(t.app, t.desktop, t.portal("/messages"));
  t.shell.set_open_in_browser_error("no browser");
  EXPECT_EQ(t.shell.deliver_new_window("chat", "https://unrelated.test/a"), platform::NewWindowAnswer::deny);
  t.finish_jobs();
  // Exactly one attempt was made: the failure is neither skipped nor retried.
  EXPECT_EQ(t.shell.count("open_in_browser"), 1u);
  EXPECT_EQ(t.shell.window("chat")->url, t.portal("/messages"));
  EXPECT_EQ(t.shell.window_labels(), (std::vector<std::string>{"settings", "chat"}));
  t.shell.set_open_in_browser_error(std::nullopt);
  EXPECT_EQ(t.shell.deliver_new_window("chat", "https://unrelated.test/b"), platform::NewWindowAnswer::deny);
  // Only the second link is listed, since the fake does not count the failed attempt on ".../a" as
  // an opened URL.
  EXPECT_EQ(t.shell.opened_urls(), std::vector<std::string>{"https://unrelated.test/b"});
}

TEST(SettingsWindow, ShownRestoredAndFocusedButNeverCreated) {
  DesktopTestApp t;
  // The window is hidden first so that the visible check below proves something.
  ASSERT_TRUE(t.shell.hide("settings"));
  desktop::on_second_instance(t.app);
  auto w = t.shell.window("settings");
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_FALSE(w->minimized);
  auto calls = t.shell.calls();
  // Creation and the hide above are in the log too, so only the last three calls are compared.
  // Their order is part of the check: show, then unminimize, then focus.
  const std::vector<platform::fake::FakeCall> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<platform::fake::FakeCall>{
                      {"show", "settings"}, {"unminimize", "settings"}, {"set_focus", "settings"}}));

  // With the window gone, asking for it must do nothing. The single create_window counted below is
  // the one made when the test app was set up.
  ASSERT_TRUE(t.shell.destroy("settings"));
  desktop::show_settings_window(t.app);
  EXPECT_FALSE(t.shell.has_window("settings"));
  EXPECT_EQ(t.shell.count("create_window", "settings"), 1u);
}

// A kept window either has an owner hook that its close request reaches, or is "settings", which
// is merely hidden. Other labels really close, including "Settings", because labels are compared
// with case.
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
    // The test app already has a settings window; the other labels must be created before they can
    // receive a close request.
    if (c.label != "settings") {
      platform::WindowSpec spec;
      spec.label = c.label;
      spec.content = platform::LocalPage{"/index.html"};
      ASSERT_TRUE(t.shell.create_window(spec));
    }
    // A true result means the close was held back, so it must agree with the window still being
    // there on the next line.
    EXPECT_EQ(t.shell.deliver_close_request(c.label), c.kept) << c.label;
    EXPECT_EQ(t.shell.has_window(c.label), c.kept) << c.label;
    t.finish_jobs();
    // The whole call log is compared, so this also proves that no other label's hook was reached.
    EXPECT_EQ(t.calls.calls(),
              c.owner_call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.owner_call})
        << c.label;
    if (c.label == "settings") {
      EXPECT_FALSE(t.shell.window("settings")->visible);
    }
  }
}

TEST(CloseRules, OtherEventsAreLeftAlone) {
  DesktopTestApp t;
  for (auto kind : {platform::WindowEventKind::destroyed, platform::WindowEventKind::focused,
                    platform::WindowEventKind::moved, platform::WindowEventKind::resized}) {
    platform::WindowEvent event;
    // The label "live" is chosen because its close request does reach a hook, stop_live_view. An
    // event wrongly treated as a close would therefore show up in the call log.
    event.label = "live";
    event.kind = kind;
    EXPECT_FALSE(desktop::on_window_event(t.app, t.desktop, event));
  }
  t.finish_jobs();
  EXPECT_TRUE(t.calls.calls().empty());
}

}  // namespace
}  // namespace korvane
