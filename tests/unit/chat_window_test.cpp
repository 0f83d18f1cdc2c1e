// The chat window: reuse without reloading, the notice rule, one window for concurrent requests,
// the system browser when the window cannot show the page; show_chats and the open_chat command.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "desktop/chat_window.h"
#include "desktop_test_app.h"

namespace korvane {
namespace {

using test::DesktopTestApp;

// GoogleTest builds a new fixture for every test, so each one starts without a chat window. open()
// does its work on the calling thread, and its effects can be checked as soon as it returns.
struct ChatTest : ::testing::Test {
  DesktopTestApp t;

  void open(const std::string& url) { desktop::open_chat_window(t.app, t.desktop, url); }
};

TEST_F(ChatTest, FirstRequestBuildsTheWindowThenShowsAndFocusesIt) {
  // A recognisable text, so the checks below can tell which list of scripts it ended up in.
  t.doubles.surfaces.audio_script = "/* audio */";
  const std::string url = t.portal("/messages");
  open(url);

  auto w = t.shell.window("chat");
  ASSERT_TRUE(w);
  EXPECT_EQ(std::get<platform::RemoteUrl>(w->spec.content).url, url);
  EXPECT_EQ(w->spec.title, "Korvane chat");
  EXPECT_EQ(w->spec.inner_size, (platform::LogicalSize{460, 720}));
  EXPECT_EQ(w->spec.min_inner_size, (platform::LogicalSize{360, 480}));
  EXPECT_FALSE(w->spec.visible);  // built invisible, then shown
  EXPECT_TRUE(w->spec.resizable);
  EXPECT_TRUE(w->spec.decorations);
  EXPECT_FALSE(w->spec.always_on_top);
  EXPECT_FALSE(w->spec.skip_taskbar);
  EXPECT_FALSE(w->spec.maximized);
  // The audio script belongs to the frame scripts; the window has no other script at its start.
  EXPECT_TRUE(w->spec.init_scripts.empty());
  EXPECT_EQ(w->spec.frame_scripts, std::vector<std::string>{"/* audio */"});
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_TRUE(t.shell.opened_urls().empty());

  // Its page loads route audio once finished; a started load does nothing.
  t.shell.deliver_page_load("chat", platform::PageLoadPhase::started, url);
  EXPECT_TRUE(t.calls.calls("audio_route:").empty());
  t.shell.deliver_page_load("chat", platform::PageLoadPhase::finished, url);
  EXPECT_EQ(t.calls.calls("audio_route:"), std::vector<std::string>{"audio_route:chat"});
}

TEST_F(ChatTest, TheUrlItAlreadyShowsNeitherNavigatesNorReloads) {
  // A query and a fragment are part of the URL, so the comparison has to hold for the whole text
  // and not only for the path.
  const std::string url = t.portal("/studios/3/chat?thread=8#last");
  open(url);
  // Hidden first, so that the last check proves the second request brings the window back.
  ASSERT_TRUE(t.shell.hide("chat"));
  open(url);

  // One build serves both requests, while show, unminimize and set_focus run once for each,
  // whether the window is new or reused.
  EXPECT_EQ(t.shell.count("create_window", "chat"), 1u);
  EXPECT_EQ(t.shell.count("navigate", "chat"), 0u);
  EXPECT_EQ(t.shell.count("show", "chat"), 2u);
  EXPECT_EQ(t.shell.count("unminimize", "chat"), 2u);
  EXPECT_EQ(t.shell.count("set_focus", "chat"), 2u);
  EXPECT_TRUE(t.shell.window("chat")->visible);
}

TEST_F(ChatTest, NavigatesWhenTheUrlDiffersOrCarriesANotice) {
  struct Case {
    std::string shown;
    std::string requested;
    bool navigates;
  };
  // The rows fix the rule: a request navigates when the URL differs, even only in its fragment, or
  // when its query has a key named exactly "notice", with or without a value. "notices" is another
  // key, and text after # is no query.
  const Case cases[] = {
      {"/messages", "/messages", false},
      {"/messages", "/messages/2", true},
      {"/messages", "/messages#x", true},
      {"/messages?notice=1", "/messages?notice=1", true},
      {"/messages?notice", "/messages?notice", true},
      {"/messages?notice=", "/messages?notice=", true},
      {"/messages?a=1&notice=0", "/messages?a=1&notice=0", true},
      {"/messages?notices=1", "/messages?notices=1", false},
      {"/messages#notice=1", "/messages#notice=1", false},
  };
  for (const Case& c : cases) {
    // Each row gets its own app, so the navigate count starts at 0.
    DesktopTestApp app;
    desktop::open_chat_window(app.app, app.desktop, app.portal(c.shown));
    desktop::open_chat_window(app.app, app.desktop, app.portal(c.requested));
    EXPECT_EQ(app.shell.count("navigate", "chat"), c.navigates ? 1u : 0u) << c.requested;
    // Holds for both outcomes, since the rows that do not navigate ask for the URL already shown.
    EXPECT_EQ(app.shell.window("chat")->url, app.portal(c.requested));
  }
}

TEST_F(ChatTest, AnUnreadableCurrentUrlNavigates) {
  const std::string url = t.portal("/messages");
  open(url);
  // Without a current URL there is nothing to compare, so the request navigates even though the
  // page is the same. It reuses the window and does not turn to the browser.
  t.shell.set_url_unavailable("chat", true);
  open(url);
  EXPECT_EQ(t.shell.count("navigate", "chat"), 1u);
  EXPECT_TRUE(t.shell.opened_urls().empty());
}

TEST_F(ChatTest, AWindowThatCannotBeBuiltSendsTheUrlToTheBrowserAndIsTriedAgainLater) {
  const std::string url = t.portal("/studios/1?notice=1");
  // Fails one build only, so the second request below can succeed.
  t.shell.fail_next("create_window");
  open(url);
  EXPECT_FALSE(t.shell.has_window("chat"));
  // The browser gets the URL unchanged, with its notice.
  EXPECT_EQ(t.shell.opened_urls(), std::vector<std::string>{url});

  open(url);
  EXPECT_TRUE(t.shell.has_window("chat"));
  // Still the one URL from the failed build: the second request went to the window alone.
  EXPECT_EQ(t.shell.opened_urls().size(), 1u);
}

TEST_F(ChatTest, AFailingBrowserAfterAFailedBuildIsIgnored) {
  t.shell.fail_next("create_window");
  // Now both ways of showing the page fail, and the request must still return normally.
  t.shell.set_open_in_browser_error("no browser");
  open(t.portal("/messages"));
  EXPECT_FALSE(t.shell.has_window("chat"));
  // The lock is free again: the next request runs.
  open(t.portal("/messages"));
  EXPECT_TRUE(t.shell.has_window("chat"));
}

TEST_F(ChatTest, ClosingDestroysTheWindowAndTheNextRequestBuildsANewOne) {
  open(t.portal("/messages"));
  // A false answer goes with the window being destroyed, not kept hidden for later. The next
  // request therefore has to build a window and cannot reuse this one.
  EXPECT_FALSE(t.shell.deliver_close_request("chat"));
  EXPECT_FALSE(t.shell.has_window("chat"));
  open(t.portal("/studios"));
  ASSERT_TRUE(t.shell.has_window("chat"));
  EXPECT_EQ(t.shell.window("chat")->url, t.portal("/studios"));
  EXPECT_EQ(t.shell.count("create_window", "chat"), 2u);
}

// Holds the first window build until a second request reaches the same point or the time runs
// out: with the chat-window lock, the second waits outside and finds the window built.
TEST(ChatConcurrency, TwoRequestsAtOnceBuildOneWindow) {
  // Which request comes first is up to the threads, so the test runs several rounds, each with a
  // new app.
  for (int round = 0; round < 5; ++round) {
    DesktopTestApp t;
    std::mutex m;
    std::condition_variable cv;
    int builders = 0;
    // Called while a window is being built. Waiting on the condition variable releases `m`, so a
    // second builder could get in, raise the count to 2 and wake the first. With one builder the
    // wait ends after 100 ms.
    t.doubles.surfaces.on_page_script = [&] {
      std::unique_lock held(m);
      ++builders;
      cv.notify_all();
      cv.wait_for(held, std::chrono::milliseconds(100), [&] { return builders > 1; });
    };
    desktop::open_chat_at(t.app, t.desktop, t.portal("/messages"));
    desktop::open_chat_at(t.app, t.desktop, t.portal("/studios"));
    // Ends both jobs before `builders` is read without its mutex.
    t.finish_jobs();

    EXPECT_EQ(builders, 1);
    EXPECT_EQ(t.shell.count("create_window", "chat"), 1u);
    // Whichever request built the window, the other finds it and navigates to its own URL.
    EXPECT_EQ(t.shell.count("navigate", "chat"), 1u);  // the two URLs differ
    EXPECT_TRUE(t.shell.opened_urls().empty());
    EXPECT_TRUE(t.shell.window("chat")->visible);
  }
}

TEST(OpenChatAt, ReturnsAtOnceAndBuildsOnTheBlockingPoolAtTheChosenUrl) {
  DesktopTestApp t;
  std::promise<void> release;
  // Lets the build wait for the caller; the wait is limited to five seconds, so a failure cannot
  // block the test for good.
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> builder_thread;
  // The build waits until the caller has returned, so a build on the caller's thread would hang
  // here (and time out) instead of passing.
  t.doubles.surfaces.on_page_script = [&] {
    // A std::promise takes its value once and throws on a second try, so this also relies on the
    // script being asked for once.
    builder_thread.set_value(test::current_thread_name());
    released.wait_for(std::chrono::seconds(5));
  };
  // The URL is an http one, and the window ends up on the messages page instead, as the last check
  // shows.
  desktop::open_chat_at(t.app, t.desktop, std::string("http://") + t.context.service_host + "/portal/x");
  // Reached only after open_chat_at has returned; until then the build is held in the hook.
  release.set_value();
  t.finish_jobs();
  EXPECT_EQ(builder_thread.get_future().get(), "blocking");
  ASSERT_TRUE(t.shell.has_window("chat"));
  EXPECT_EQ(t.shell.window("chat")->url, t.portal("/messages"));
}

TEST(ShowChats, TheShipWindowShowsTheChatsWhenItExists) {
  DesktopTestApp t;
  // A hidden ship window, so the checks below prove that showing the chats also makes it visible
  // and focuses it.
  platform::WindowSpec ship;
  ship.label = "ship";
  ship.content = platform::RemoteUrl{t.portal("/ship")};
  ship.visible = false;
  ASSERT_TRUE(t.shell.create_window(ship));

  desktop::show_chats(t.app, t.desktop);
  t.finish_jobs();
  auto w = t.shell.window("ship");
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  // The page is told by an event and is not navigated, so it keeps its state.
  EXPECT_EQ(w->evaluated, std::vector<std::string>{"window.dispatchEvent(new Event('studio-chats'))"});
  // Run for the click in the tray: the ship page may open the one window it asks for.
  EXPECT_EQ(w->evaluated_causes, std::vector<platform::ScriptCause>{platform::ScriptCause::user_input});
  EXPECT_FALSE(t.shell.has_window("chat"));
}

TEST(OpenChatCommand, FromTheSettingsPageOpensTheMessagesPage) {
  DesktopTestApp t;
  auto answer = t.call("open_chat", {{"place", "chat"}});
  ASSERT_TRUE(answer) << answer.error();
  // Success carries no data: the answer is JSON null.
  EXPECT_EQ(*answer, nullptr);
  // The window is built by a background job, so the jobs have to end before it can be checked.
  t.finish_jobs();
  ASSERT_TRUE(t.shell.has_window("chat"));
  EXPECT_EQ(t.shell.window("chat")->url, t.portal("/messages"));
}

TEST(OpenChatCommand, FromTheAgentBarOpensNothing) {
  DesktopTestApp t;
  auto answer =
      t.call("open_chat", nlohmann::json::object(), "agent", std::string("korvane://localhost/agent.html"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "settings_only");
  // Lets any queued job end first; otherwise a window built late would go unnoticed.
  t.finish_jobs();
  EXPECT_FALSE(t.shell.has_window("chat"));
}

}  // namespace
}  // namespace korvane
