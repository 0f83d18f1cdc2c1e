// ctest-label: gui
// A window's own navigations in the real engine, as its navigation handler hears them: only the
// main frame's (a frame navigates within itself, whatever it loads), each with whether the
// user's input started it; one input opens at most one window; a refused page never replaces
// the one shown, not even a page that commits at once.
#include <string>
#include <vector>

#include "shell_test_support.h"

namespace {

using namespace shell_test;

// A page that tells its parent it loaded, and then goes on within its frame by itself.
std::string framed_page(const std::string& name, const std::string& then) {
  return "<!doctype html><title>" + name + "</title><script>parent.postMessage('" + name + "', '*');" +
         (then.empty() ? "" : "setTimeout(function () { location.href = '" + then + "'; }, 100);") +
         "</script>";
}

// The page that holds the frames: its title lists, in order, what its frames told it.
std::string frames_page(const std::vector<std::string>& sources) {
  std::string out =
      "<!doctype html><title>frames:</title><script>addEventListener('message', function (e) {"
      " document.title += ' ' + e.data; });</script>";
  for (const auto& src : sources) out += "<iframe src=\"" + src + "\"></iframe>";
  return out;
}

class Navigations : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = make_shell();
    ASSERT_TRUE(shell);
  }

  // A portal-like window at `url` whose handler lets in only URLs containing "/stay" and records
  // every navigation it hears.
  void build(const std::string& url) {
    kp::WindowSpec spec = remote_window(rec, "ship", url);
    spec.decorations = false;
    spec.position = kp::PhysicalPosition{100, 100};
    spec.handlers.on_navigation = [this](const kp::Navigation& n) {
      rec.update([&](Seen& s) { s.navigations.push_back(n); });
      return n.url.find("/stay") != std::string::npos;
    };
    spec.handlers.on_new_window = [this](const std::string& url) {
      rec.update([&](Seen& s) { s.new_windows.push_back(url); });
      return kp::NewWindowAnswer::deny;
    };
    build_shell(*shell, {std::move(spec)});
  }

  // Serves `page` at /stay/start of a loopback site (whose other pages are plain ones the handler
  // refuses) and builds the window there; its URL.
  std::string build_at_page(const std::string& page) {
    site = std::make_unique<LoopbackServer>(Routes{{"/stay/start", {page}}},
                                            HttpReply("<!doctype html><title>away</title>"));
    const std::string start = site->origin() + "/stay/start";
    build(start);
    return start;
  }

  bool loaded(const std::string& url_part) {
    return rec.wait([&](const Seen& s) { return s.finished_loading(url_part); });
  }
  // A click of the user into the window's page at (x, y).
  void click(int x, int y) {
    std::vector<unsigned long> ids;
    ASSERT_TRUE(wait_for([&] { return (ids = x_windows_named("Korvane test ship", true)).size() == 1; }));
    x_click(ids[0], x, y);
  }
  std::vector<kp::Navigation> navigations() { return rec.snapshot().navigations; }
  // Lets the engine finish what it was doing: nothing more arrives for a while.
  void settle() { std::this_thread::sleep_for(1500ms); }

  Recorder rec;
  std::unique_ptr<LinuxShell> shell;
  std::unique_ptr<LoopbackServer> site;
};

TEST_F(Navigations, FramesLoadWithinThemselvesAndNeverReachTheHandler) {
  LoopbackServer other(Routes{{"/other", {framed_page("other", "/other-next")}},
                              {"/other-next", {framed_page("other-next", "")}}});
  // The main page, its frame on the same origin that moves on by itself, and a frame on another
  // host that does too; none of the frames' URLs is one the handler would let in.
  const std::string other_host = "http://localhost:" + std::to_string(other.port());
  LoopbackServer main_site(
      Routes{{"/stay/start", {frames_page({"/portal/framed-page", other_host + "/other"})}},
             {"/portal/framed-page", {framed_page("framed", "/portal/framed-next")}},
             {"/portal/framed-next", {framed_page("framed-next", "")}}});
  const std::string main_url = main_site.origin() + "/stay/start";
  build(main_url);
  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded(main_url));
    // Each frame loaded, and went on to its next page, inside the window's page.
    EXPECT_TRUE(rec.wait([](const Seen& s) {
      const std::string t = s.last_title("ship");
      return t.find("framed-next") != std::string::npos && t.find("other-next") != std::string::npos;
    })) << rec.snapshot().last_title("ship");
    settle();
    EXPECT_EQ(main_site.requests("/portal/framed-next"), 1);
    EXPECT_EQ(other.requests("/other-next"), 1);
    EXPECT_EQ(shell->current_url("ship").value_or(""), main_url);
  });
  EXPECT_EQ(navigations(), (std::vector<kp::Navigation>{{main_url, false}}));
  EXPECT_TRUE(rec.snapshot().new_windows.empty());
}

TEST_F(Navigations, AScriptsNavigationsComeWithoutTheUsersGestureAndRefusedOnesLeaveThePage) {
  // Thirty changes of location.href from a timer, with no input at all.
  const std::string page =
      "<!doctype html><title>start</title><script>var n = 0; var t = setInterval(function () {"
      " if (++n > 30) { clearInterval(t); document.title = 'done'; return; }"
      " location.href = '/away/' + n + (n % 2 ? '' : '#m' + n); }, 60);</script>";
  const std::string start = build_at_page(page);
  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded(start));
    EXPECT_EQ(rec.wait_title("ship", "done"), "done");
    settle();
    // The page that set them is still there, and none of the others ever loaded.
    EXPECT_EQ(shell->current_url("ship").value_or(""), start);
    EXPECT_EQ(rec.snapshot().last_title("ship"), "done");
  });
  const auto heard = navigations();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), (kp::Navigation{start, false}));
  // Each later navigation cancels the one before it; those the handler heard came from no input.
  EXPECT_GT(heard.size(), 1u);
  for (size_t i = 1; i < heard.size(); ++i) {
    EXPECT_NE(heard[i].url.find("/away/"), std::string::npos) << heard[i].url;
    EXPECT_FALSE(heard[i].user_gesture) << heard[i].url;
  }
  const Seen seen = rec.snapshot();
  for (const auto& [phase, url] : seen.loads) EXPECT_EQ(url, start);
}

TEST_F(Navigations, AClickIsTheUsersOnceAndAPageThatCommitsAtOnceIsBroughtBack) {
  // A click on the link navigates, and the click's handler goes on a moment later, still as the
  // engine's gesture; later (from no input) the page tries about:blank, which the engine commits
  // before it asks anything else.
  const std::string page =
      "<!doctype html><title>start</title><body style=\"margin:0\">"
      "<a id=\"go\" href=\"/refused-by-click\" style=\"display:block;width:300px;height:300px\">go</a>"
      "<script>document.getElementById('go').addEventListener('click', function () {"
      " setTimeout(function () { location.href = '/refused-later'; }, 300); });"
      " setTimeout(function () { location.href = 'about:blank'; }, 4000);</script></body>";
  const std::string start = build_at_page(page);
  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded(start));
    ASSERT_NO_FATAL_FAILURE(click(100, 100));
    ASSERT_TRUE(rec.wait([](const Seen& s) {
      for (const auto& n : s.navigations)
        if (n.url == "about:blank") return true;
      return false;
    })) << ::testing::PrintToString(navigations());
    // about:blank showed for a moment; the page the handler let in comes back in its place.
    EXPECT_TRUE(rec.wait([&](const Seen& s) {
      int finished = 0;
      for (const auto& [phase, url] : s.loads)
        finished += phase == kp::PageLoadPhase::finished && url == start;
      return finished == 2;
    }));
    settle();
    EXPECT_EQ(shell->current_url("ship").value_or(""), start);
  });
  const auto heard = navigations();
  ASSERT_GE(heard.size(), 4u) << ::testing::PrintToString(heard);
  EXPECT_EQ(heard[0], (kp::Navigation{start, false}));
  EXPECT_EQ(heard[1], (kp::Navigation{site->origin() + "/refused-by-click", true}));
  // The click has started its one navigation already.
  EXPECT_EQ(heard[2], (kp::Navigation{site->origin() + "/refused-later", false}));
  EXPECT_EQ(heard[3], (kp::Navigation{"about:blank", false}));
}

TEST_F(Navigations, OneClickOpensAtMostOneWindow) {
  const std::string page =
      "<!doctype html><title>start</title><body style=\"margin:0\">"
      "<button id=\"b\" style=\"width:300px;height:300px\">open</button><script>"
      "document.getElementById('b').addEventListener('click', function () {"
      " for (var i = 0; i < 20; ++i) window.open('/popup/' + i);"
      " document.title = 'opened:' + (++window.clicks || (window.clicks = 1)); });</script></body>";
  const std::string start = build_at_page(page);
  run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(loaded(start));
    ASSERT_NO_FATAL_FAILURE(click(100, 100));
    EXPECT_EQ(rec.wait_title("ship", "opened:1"), "opened:1");
    settle();
    EXPECT_EQ(rec.snapshot().new_windows, std::vector<std::string>{site->origin() + "/popup/0"});
    // The next click is an input of its own.
    ASSERT_NO_FATAL_FAILURE(click(120, 120));
    EXPECT_EQ(rec.wait_title("ship", "opened:2"), "opened:2");
    settle();
  });
  EXPECT_EQ(rec.snapshot().new_windows,
            (std::vector<std::string>{site->origin() + "/popup/0", site->origin() + "/popup/0"}));
}

}  // namespace
